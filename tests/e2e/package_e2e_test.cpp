// The release packages that scripts/package puts into dist/: what each archive holds,
// the corresponding source of the Windows ffmpeg beside them, the Linux archive
// unpacked and started, and the Windows installer run silently under Wine (then a
// render with what it installed alone), then its uninstaller. Skips, saying why, when
// the packages are not built.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "core/agent.h"
#include "platform/paths.h"
#include "support/agent_process.h"
#include "support/example_timelines.h"
#include "support/http_client.h"
#include "support/job_client.h"
#include "support/media.h"
#include "support/run_tool.h"
#include "support/scratch_dir.h"
#include "support/wine_agent.h"
#include "support/wait_for.h"

namespace quarn {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const fs::path dist = QUARN_DIST_DIR;
const std::string name = std::string("quarn-agent-") + QUARN_VERSION;
const fs::path zipFile = dist / (name + "-windows-x64.zip");
const fs::path tarFile = dist / (name + "-linux-x86_64.tar.gz");
const fs::path setupExe = dist / (name + "-windows-x64-setup.exe");
const fs::path sourcesDir = dist / (name + "-windows-x64-ffmpeg-sources");
const std::string notBuilt = " is not built (scripts/package)";

// A prefix of the package tests' own, so that installing and uninstalling is seen
// against a registry and a drive that nothing else touches.
const fs::path packagePrefix = fs::path(QUARN_AGENT_BIN).parent_path() / "package-wineprefix";

// What the Windows packages carry besides the agent: the project's own ffmpeg, in the
// folder the agent looks in last, and the licences it and what it holds come under.
const std::vector<std::string> bundledTools = {"ffmpeg/ffmpeg.exe", "ffmpeg/ffprobe.exe"};
const std::vector<std::string> windowsLicences = {
    "licenses/boost.txt",       "licenses/nlohmann-json.txt",
    "licenses/xxhash.txt",      "licenses/mingw-w64-runtime.txt",
    "licenses/gcc-runtime.txt", "licenses/ffmpeg.txt",
    "licenses/GPL-2.0.txt",     "licenses/LGPL-2.1.txt",
    "licenses/x264.txt",        "licenses/zlib.txt",
    "licenses/zimg.txt",        "licenses/nv-codec-headers.txt"};

constexpr auto startPatience = 120s;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

ToolRun tool(const std::string& program, const std::vector<std::string>& args) {
  return runTool(pathToUtf8(lookPath(program)), args);
}

// health asks the agent on the port: status 0 while nobody answers, or when an answer
// takes longer than a few seconds (under Wine a socket can be accepted by a process
// that is being torn down, and a plain read would wait for ever).
HttpResponse health() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return {};
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(listenPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string raw;
  const std::string get = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, get.data(), get.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(get.size())) {
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) raw.append(buf, n);
  }
  ::close(fd);
  HttpResponse r;
  std::smatch m;
  static const std::regex statusLine(R"(^HTTP/1\.1 (\d{3}) )");
  std::size_t bodyAt = raw.find("\r\n\r\n");
  if (!std::regex_search(raw, m, statusLine) || bodyAt == std::string::npos) return {};
  r.Status = std::stoi(m[1]);
  r.Body = raw.substr(bodyAt + 4);
  return r;
}

const std::string healthReply = std::string("{\"ffmpeg\":true,\"ok\":true,\"transcode\":true,") +
                                "\"version\":\"" + QUARN_VERSION + "\"}\n";

TEST(ReleaseArchives, HoldExactlyTheIntendedFilesWithOneTimeAndOwner) {
  struct Case {
    fs::path Archive;
    std::vector<std::string> List;     // the lister's arguments before the archive
    std::vector<std::string> Verbose;  // one line per entry: mode, owner, time, name
    std::string Program;
    std::set<std::string> Expected;
    std::set<std::string> Executables;
  };
  const std::string d = name + "/";
  std::set<std::string> zipped = {d + "quarn-agent.exe", d + "quarn-agentw.exe", d + "README.txt"};
  std::set<std::string> zipExes = {d + "quarn-agent.exe", d + "quarn-agentw.exe"};
  for (const std::string& f : bundledTools) zipped.insert(d + f), zipExes.insert(d + f);
  for (const std::string& f : windowsLicences) zipped.insert(d + f);
  const std::vector<Case> cases = {
      {zipFile, {"-Z1"}, {"-Z", "-T"}, "unzip", zipped, zipExes},
      {tarFile,
       {"-tzf"},
       {"--full-time", "-tvzf"},
       "tar",
       {d, d + "quarn-agent", d + "quarn-agent.service", d + "README.txt", d + "licenses/",
        d + "licenses/boost.txt", d + "licenses/nlohmann-json.txt", d + "licenses/xxhash.txt",
        d + "licenses/gcc-runtime.txt"},
       {d + "quarn-agent"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Archive.filename().string());
    if (!fs::exists(c.Archive)) GTEST_SKIP() << c.Archive << notBuilt;
    auto args = c.List;
    args.push_back(c.Archive.string());
    auto listed = tool(c.Program, args);
    ASSERT_EQ(listed.Status, 0) << listed.Err;
    auto entries = lines(listed.Out);
    EXPECT_EQ(std::set<std::string>(entries.begin(), entries.end()), c.Expected);
    EXPECT_EQ(entries.size(), c.Expected.size()) << "an entry twice";

    // Every entry: the same time, no build machine's user, and only the program
    // executable.
    args = c.Verbose;
    args.push_back(c.Archive.string());
    auto verbose = tool(c.Program, args);
    ASSERT_EQ(verbose.Status, 0) << verbose.Err;
    std::set<std::string> times;
    std::size_t read = 0;
    for (const std::string& line : lines(verbose.Out)) {
      std::smatch m;
      // unzip -Z -T: "-rwxr-xr-x  3.0 unx  2044928 b- defN 20261216.144900 name"
      // tar -tv:     "-rwxr-xr-x 0/0  2212664 2026-12-16 14:49:00 name"
      static const std::regex zipEntry(R"(^([-d][rwx-]{9}) +\S+ +unx +\d+ +\S+ +\S+ +(\d{8}\.\d{6}) +(.+)$)");
      static const std::regex tarEntry(R"(^([-d][rwx-]{9}) +(\S+) +\d+ +(\S+ \S+) +(.+)$)");
      std::string mode, time, entry;
      if (std::regex_match(line, m, zipEntry)) {
        mode = m[1], time = m[2], entry = m[3];
      } else if (std::regex_match(line, m, tarEntry)) {
        mode = m[1], time = m[3], entry = m[4];
        EXPECT_EQ(m[2], "0/0") << line;
      } else {
        continue;  // unzip's own head and tail lines
      }
      ++read;
      times.insert(time);
      bool dir = entry.back() == '/';
      std::string want = dir || c.Executables.count(entry) ? "rwxr-xr-x" : "rw-r--r--";
      EXPECT_EQ(mode.substr(1), want) << line;
    }
    EXPECT_EQ(times.size(), 1u) << verbose.Out;
    EXPECT_EQ(read, entries.size()) << "an entry the patterns did not read: " << verbose.Out;
  }
}

// The executables need only what every machine of their kind has (no MinGW, GCC or
// C++ runtime beside them) and hold no path of the tree they were built from, so the
// same tree built elsewhere gives the same bytes.
TEST(ReleaseArchives, ExecutablesStandAloneAndHoldNoBuildPath) {
  struct Case {
    fs::path Archive;
    std::vector<std::string> Extract;
    std::string Lister;
    std::vector<std::string> ListArgs;
    std::regex Needed;
    std::set<std::string> Allowed;
  };
  const std::regex dllName(R"(^\s*DLL Name: (\S+)$)");
  // The tray icon's calls (USER32, SHELL32) and the known folder's memory (ole32) are
  // Windows' own as well.
  const std::set<std::string> agentDlls = {"ADVAPI32.dll", "bcrypt.dll", "KERNEL32.dll", "msvcrt.dll",
                                           "WS2_32.dll",   "USER32.dll", "SHELL32.dll",  "ole32.dll"};
  std::vector<Case> cases = {
      {zipFile,
       {"unzip", "-p", zipFile.string(), name + "/quarn-agent.exe"},
       "x86_64-w64-mingw32-objdump",
       {"-p"},
       dllName,
       agentDlls},
      {zipFile,
       {"unzip", "-p", zipFile.string(), name + "/quarn-agentw.exe"},
       "x86_64-w64-mingw32-objdump",
       {"-p"},
       dllName,
       agentDlls},
      {tarFile,
       {"tar", "-xzOf", tarFile.string(), name + "/quarn-agent"},
       "readelf",
       {"-d"},
       std::regex(R"(\(NEEDED\)\s+Shared library: \[(\S+)\]$)"),
       {"libc.so.6", "libm.so.6", "ld-linux-x86-64.so.2"}},
  };
  // ffmpeg loads the hardware encoders' DLLs (nvcuda.dll, mfplat.dll) only when they
  // are used: imported, a machine without them (no NVIDIA driver, a Windows "N"
  // edition) could not start ffmpeg.exe at all. ole32.dll, which Media Foundation's
  // COM objects need, is on every Windows.
  for (const std::string& f : bundledTools) {
    cases.push_back({zipFile,
                     {"unzip", "-p", zipFile.string(), name + "/" + f},
                     "x86_64-w64-mingw32-objdump",
                     {"-p"},
                     dllName,
                     {"KERNEL32.dll", "SHELL32.dll", "bcrypt.dll", "msvcrt.dll", "ole32.dll"}});
  }
  const std::string sourceDir = fs::path(TESTS_SOURCE_DIR).parent_path().string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Extract.back());
    if (!fs::exists(c.Archive)) GTEST_SKIP() << c.Archive << notBuilt;
    if (lookPath(c.Lister).empty()) GTEST_SKIP() << c.Lister << " is not installed";
    auto exe = tool(c.Extract[0], {c.Extract.begin() + 1, c.Extract.end()});
    ASSERT_EQ(exe.Status, 0) << exe.Err;
    ASSERT_GT(exe.Out.size(), 100000u);
    EXPECT_EQ(exe.Out.find(sourceDir), std::string::npos) << "the source folder inside";

    ScratchDir tmp;
    std::ofstream(tmp.path() / "exe", std::ios::binary) << exe.Out;
    auto args = c.ListArgs;
    args.push_back((tmp.path() / "exe").string());
    auto listed = tool(c.Lister, args);
    ASSERT_EQ(listed.Status, 0) << listed.Err;
    std::set<std::string> needed;
    for (const std::string& line : lines(listed.Out)) {
      std::smatch m;
      if (std::regex_search(line, m, c.Needed)) needed.insert(m[1]);
    }
    EXPECT_FALSE(needed.empty()) << listed.Out;
    for (const std::string& lib : needed) EXPECT_EQ(c.Allowed.count(lib), 1u) << lib;
  }
}

// The README names the version and the editor; the Windows one has Windows line ends.
TEST(ReleaseArchives, ReadmesAreFilledIn) {
  struct Case {
    fs::path Archive;
    std::vector<std::string> Extract;
    bool Crlf;
  };
  const std::string readme = name + "/README.txt";
  for (const Case& c : std::vector<Case>{{zipFile, {"-p", zipFile.string(), readme}, true},
                                         {tarFile, {"-xzOf", tarFile.string(), readme}, false}}) {
    SCOPED_TRACE(c.Archive.filename().string());
    if (!fs::exists(c.Archive)) GTEST_SKIP() << c.Archive << notBuilt;
    auto text = tool(c.Crlf ? "unzip" : "tar", c.Extract);
    ASSERT_EQ(text.Status, 0) << text.Err;
    EXPECT_NE(text.Out.find(std::string("Quarn Render Agent ") + QUARN_VERSION), std::string::npos);
    EXPECT_NE(text.Out.find(QUARN_TRUSTED_ORIGIN), std::string::npos);
    EXPECT_EQ(text.Out.find('@'), std::string::npos) << "a placeholder left";
    std::size_t bare = 0;
    for (std::size_t i = 0; i < text.Out.size(); ++i) {
      if (text.Out[i] == '\n' && (i == 0 || text.Out[i - 1] != '\r')) ++bare;
    }
    if (c.Crlf) {
      EXPECT_EQ(bare, 0u) << "a line without its carriage return";
    } else {
      EXPECT_EQ(text.Out.find('\r'), std::string::npos);
    }
  }
}

// The corresponding source of the Windows ffmpeg lies beside the packages, where their
// README says: every file each Debian source package's .dsc names, with the size and
// checksum it gives, for each package the build recorded, the codec headers and the
// script that built them.
TEST(WindowsFfmpegSources, ArePublishedBesideThePackagesComplete) {
  if (!fs::exists(zipFile)) GTEST_SKIP() << zipFile << notBuilt;
  ASSERT_TRUE(fs::is_directory(sourcesDir)) << sourcesDir;
  auto readme = tool("unzip", {"-p", zipFile.string(), name + "/README.txt"});
  EXPECT_NE(readme.Out.find(sourcesDir.filename().string()), std::string::npos)
      << "the README does not say where the sources are";

  // "Version: 7:5.1.9-0+deb12u1" lines of the build's record, as "package version".
  std::set<std::string> built;
  const std::string info = readAll(sourcesDir / "build-info.txt");
  for (const char* p : {"zlib", "x264", "ffmpeg"}) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(info, m, std::regex("(^|\n)" + std::string(p) + " (\\S+)")))
        << p << " is not in build-info.txt";
    std::string v = m[2];
    if (auto colon = v.find(':'); colon != std::string::npos) v = v.substr(colon + 1);  // epoch
    built.insert(std::string(p) + "_" + v + ".dsc");
  }
  for (const std::string& dsc : built) {
    SCOPED_TRACE(dsc);
    const std::string text = readAll(sourcesDir / dsc);
    ASSERT_FALSE(text.empty()) << "missing";
    // The "Files:" section: " <md5> <size> <name>" lines.
    std::size_t at = text.find("\nFiles:\n");
    ASSERT_NE(at, std::string::npos);
    std::istringstream files(text.substr(at + 8));
    std::size_t named = 0;
    for (std::string line; std::getline(files, line) && line.rfind(' ', 0) == 0;) {
      std::istringstream words(line);
      std::string md5, size, file;
      words >> md5 >> size >> file;
      ++named;
      SCOPED_TRACE(file);
      ASSERT_TRUE(fs::is_regular_file(sourcesDir / file)) << "named but not published";
      EXPECT_EQ(fs::file_size(sourcesDir / file), std::stoull(size));
      auto sum = tool("md5sum", {(sourcesDir / file).string()});
      EXPECT_EQ(sum.Out.substr(0, 32), md5);
    }
    EXPECT_GE(named, 2u) << "a .dsc names its archives";
  }
  for (const std::string& f : {std::string("build-ffmpeg-windows"), std::string("README.txt")}) {
    EXPECT_TRUE(fs::is_regular_file(sourcesDir / f)) << f;
  }
  bool headers = false;
  for (const auto& e : fs::directory_iterator(sourcesDir)) {
    headers = headers || e.path().filename().string().rfind("nv-codec-headers_", 0) == 0;
  }
  EXPECT_TRUE(headers) << "no nv-codec-headers archive";
}

TEST(LinuxArchive, UnpackedIntoAnEmptyFolderStartsAndAnswersHealth) {
  if (!fs::exists(tarFile)) GTEST_SKIP() << tarFile << notBuilt;
  ScratchDir tmp;
  auto unpacked = tool("tar", {"-xzf", tarFile.string(), "-C", tmp.path().string()});
  ASSERT_EQ(unpacked.Status, 0) << unpacked.Err;
  const fs::path dir = tmp.path() / name;

  AgentProcess agent(dir, {(dir / "quarn-agent").string()},
                     {"PATH=/usr/bin:/bin", "TMPDIR=" + tmp.path().string()});
  ASSERT_TRUE(agent.waitReady()) << agent.log();
  auto reply = health();
  EXPECT_EQ(reply.Status, 200);
  EXPECT_EQ(reply.Body, healthReply);
  EXPECT_TRUE(fs::exists(dir / std::string(tokenFileName))) << "the token beside the binary";
}

// The user unit, linked from where it was unpacked, starts the binary beside it.
TEST(LinuxArchive, UserUnitStartsTheBinaryBesideIt) {
  if (!fs::exists(tarFile)) GTEST_SKIP() << tarFile << notBuilt;
  if (lookPath("systemd-analyze").empty()) GTEST_SKIP() << "systemd-analyze is not installed";
  ScratchDir tmp;
  fs::path runtime = tmp.path() / "runtime";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  ASSERT_EQ(tool("tar", {"-xzf", tarFile.string(), "-C", tmp.path().string()}).Status, 0);
  const fs::path unit = tmp.path() / name / "quarn-agent.service";

  // verify loads the unit as a user manager would and fails when its command is not
  // there; a unit whose binary went is the control.
  auto verify = [&] {
    return tool("env", {"XDG_RUNTIME_DIR=" + runtime.string(), pathToUtf8(lookPath("systemd-analyze")),
                        "verify", "--user", unit.string()});
  };
  auto good = verify();
  EXPECT_EQ(good.Status, 0) << good.Out << good.Err;
  EXPECT_EQ(good.Err, "") << "a warning about the unit";

  fs::rename(tmp.path() / name / "quarn-agent", tmp.path() / "elsewhere");
  auto moved = verify();
  EXPECT_NE(moved.Status, 0);
  EXPECT_NE(moved.Err.find((tmp.path() / name / "quarn-agent").string()), std::string::npos) << moved.Err;
}

// Registry values as "wine reg query" shows them: "    Name    REG_SZ    value".
std::map<std::string, std::string> regValues(const std::string& out) {
  std::map<std::string, std::string> values;
  static const std::regex value(R"(^    (.+?)    REG_\w+    (.*)$)");
  for (const std::string& line : lines(out)) {
    std::smatch m;
    if (std::regex_match(line, m, value)) values[m[1]] = m[2];
  }
  return values;
}

// windowsArgs splits a command line as the registry holds it into its arguments:
// quoted or between blanks (no escapes, which a path cannot hold).
std::vector<std::string> windowsArgs(const std::string& line) {
  std::vector<std::string> out;
  static const std::regex arg(R"re("([^"]*)"|(\S+))re");
  for (auto it = std::sregex_iterator(line.begin(), line.end(), arg); it != std::sregex_iterator(); ++it) {
    out.push_back((*it)[1].matched ? (*it)[1].str() : (*it)[2].str());
  }
  return out;
}

// Every file and folder of the prefix's drive, relative to it.
std::set<std::string> driveEntries() {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(packagePrefix / "drive_c", ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    out.insert(fs::relative(it->path(), packagePrefix / "drive_c").string() +
               (it->is_directory() ? "/" : ""));
  }
  return out;
}

const std::string runKey = R"(HKCU\Software\Microsoft\Windows\CurrentVersion\Run)";
const std::string uninstallKey =
    R"(HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\QuarnRenderAgent)";

class WindowsInstaller : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!fs::exists(setupExe)) {
      skipReason = setupExe.string() + notBuilt;
      return;
    }
    wine = {pathToUtf8(lookPath("wine")), pathToUtf8(lookPath("wineserver")), ""};
    if (wine.Wine.empty() || wine.Wineserver.empty()) {
      skipReason = "wine is not installed";
      return;
    }
    // A fresh prefix each run: nothing an earlier, failed run left may hide or fake
    // what this one leaves.
    if (!freshPrefix()) skipReason = "the Wine prefix could not be made by " + wineInit.string();
  }

  static bool freshPrefix() {
    inPrefix(shellQuoted(wineInit) + " stop");
    std::error_code ec;
    fs::remove_all(packagePrefix, ec);
    return inPrefix(shellQuoted(wineInit) + " start") == 0;
  }

  static void TearDownTestSuite() {
    if (!wine.Wine.empty()) inPrefix(shellQuoted(wineInit) + " stop");
  }

  void SetUp() override {
    if (!skipReason.empty()) GTEST_SKIP() << skipReason;
  }

  static int inPrefix(const std::string& command) { return inWinePrefix(command, packagePrefix); }

  // inWine runs a Windows program with its arguments to its end, its output dropped:
  // what it starts in turn keeps none of the test's pipes. Its exit status.
  static int inWine(const std::vector<std::string>& args) { return inPrefix(wineLine(args)); }

  // startAtSignIn starts what the Run entry names, as Windows does at sign-in: on its
  // own, not awaited, its output dropped. The shell's status.
  static int startAtSignIn() {
    return inPrefix(wineLine(windowsArgs(regQuery(runKey)["Quarn Render Agent"])) + " &");
  }

  // wineLine is the shell's command line that runs a Windows program, its output dropped.
  static std::string wineLine(const std::vector<std::string>& args) {
    std::string line = shellQuoted(wine.Wine);
    for (const std::string& a : args) line += " " + shellQuoted(a);
    return line + " </dev/null >/dev/null 2>&1";
  }

  // inWineOut runs one to its end and returns what it printed.
  static ToolRun inWineOut(const std::vector<std::string>& args) {
    return runUnderWine(wine, args.front(), {args.begin() + 1, args.end()}, std::chrono::seconds(120),
                        packagePrefix);
  }

  static std::map<std::string, std::string> regQuery(const std::string& key) {
    return regValues(inWineOut({"reg", "query", key}).Out);
  }

  static fs::path unixPath(const std::string& windowsPath) {
    auto run = inWineOut({"winepath", "-u", windowsPath});
    auto out = lines(run.Out);
    return out.empty() ? fs::path() : fs::path(out.back());
  }

  static std::string windowsFolder(const std::string& variable) {
    ToolRun run = inWineOut({"cmd", "/c", "echo", "%" + variable + "%"});
    auto out = lines(run.Out);
    EXPECT_FALSE(out.empty()) << "cmd said nothing of " << variable << ": status " << run.Status
                              << ", standard error: " << run.Err;
    return out.empty() ? "" : out.back();
  }

  static inline std::string skipReason;
  static inline WineTools wine;
};

TEST_F(WindowsInstaller, InstallsStartsAndUninstallsSilentlyLeavingNothing) {
  const std::string localAppData = windowsFolder("LOCALAPPDATA");
  const std::string appData = windowsFolder("APPDATA");
  ASSERT_FALSE(localAppData.empty());
  ASSERT_FALSE(appData.empty());
  ASSERT_TRUE(regQuery(uninstallKey).empty()) << "installed before the test";
  const auto before = driveEntries();

  ASSERT_EQ(inWine({setupExe.string(), "/S"}), 0);

  // The program and its README and licences in the user's own programs folder, the
  // same executable as the zip's.
  const std::string installWin = localAppData + R"(\Programs\Quarn Render Agent)";
  const fs::path installDir = unixPath(installWin);
  ASSERT_FALSE(installDir.empty());
  std::vector<std::string> installed = {"quarn-agent.exe", "quarn-agentw.exe", "README.txt", "uninstall.exe"};
  installed.insert(installed.end(), bundledTools.begin(), bundledTools.end());
  installed.insert(installed.end(), windowsLicences.begin(), windowsLicences.end());
  for (const std::string& f : installed) {
    EXPECT_TRUE(fs::is_regular_file(installDir / f)) << f;
  }
  if (fs::exists(zipFile)) {
    std::vector<std::string> executables = bundledTools;
    executables.push_back("quarn-agent.exe");
    executables.push_back("quarn-agentw.exe");
    for (const std::string& f : executables) {
      auto zipped = tool("unzip", {"-p", zipFile.string(), name + "/" + f});
      EXPECT_TRUE(zipped.Out == readAll(installDir / f)) << "the installer and the zip carry different " << f;
    }
  }
  const fs::path startMenu =
      unixPath(appData + R"(\Microsoft\Windows\Start Menu\Programs\Quarn Render Agent.lnk)");
  EXPECT_TRUE(fs::is_regular_file(startMenu)) << startMenu;

  // The entry in the user's Apps list.
  auto entry = regQuery(uninstallKey);
  EXPECT_EQ(entry["DisplayName"], "Quarn Render Agent");
  EXPECT_EQ(entry["DisplayVersion"], QUARN_VERSION);
  EXPECT_EQ(entry["InstallLocation"], installWin);
  EXPECT_EQ(entry["UninstallString"], "\"" + installWin + "\\uninstall.exe\"");
  EXPECT_EQ(entry["QuietUninstallString"], "\"" + installWin + "\\uninstall.exe\" /S");

  // Started at sign-in as the Run entry says: the agent without a console. It writes
  // its token beside itself, its log into the user's local application data, and
  // answers.
  auto run = regQuery(runKey);
  ASSERT_EQ(run.count("Quarn Render Agent"), 1u) << "no Run entry";
  EXPECT_EQ(windowsArgs(run["Quarn Render Agent"]),
            std::vector<std::string>{installWin + "\\quarn-agentw.exe"});
  ASSERT_EQ(health().Status, 0) << "something else answers on the agent's port";
  ASSERT_EQ(startAtSignIn(), 0);
  EXPECT_TRUE(waitFor([] { return health().Status == 200; }, startPatience));
  auto reply = health();
  EXPECT_EQ(reply.Body, healthReply) << "the bundled ffmpeg is not found";
  EXPECT_TRUE(fs::is_regular_file(installDir / std::string(tokenFileName)));
  // Its log names the encoder once the encoders' check is over: ended before that, a
  // check's ffmpeg.exe being started could outlive the prefix's server.
  const fs::path logFile = unixPath(localAppData + R"(\Quarn Render Agent\agent.log)");
  EXPECT_TRUE(
      waitFor([&] { return readAll(logFile).find("rendering with ") != std::string::npos; }, startPatience))
      << readAll(logFile);

  ASSERT_EQ(inPrefix("wineserver -k"), 0);
  ASSERT_TRUE(waitFor([] { return health().Status == 0; }, 30s));

  // Uninstalled as the Apps list does it silently: the uninstaller copies itself away
  // and returns at once, so its end is awaited.
  auto quiet = windowsArgs(entry["QuietUninstallString"]);
  ASSERT_EQ(inWine(quiet), 0);
  EXPECT_TRUE(waitFor([&] { return !fs::exists(installDir); }, 60s)) << installDir;
  EXPECT_TRUE(waitFor([] { return regQuery(uninstallKey).empty(); }, 30s));
  EXPECT_EQ(regQuery(runKey).count("Quarn Render Agent"), 0u);
  EXPECT_FALSE(fs::exists(startMenu));

  // Nothing of the agent is left on the drive after the next start of Windows, which
  // removes the uninstaller's copy of itself in the temporary folder (a running program
  // cannot delete itself, so it leaves that to the restart). Left alone: the user's
  // programs folder that the installer made (shared by every per-user program), and
  // the copy's folder, empty.
  ASSERT_EQ(inPrefix("wineserver -w"), 0);
  ASSERT_EQ(inWine({"wineboot", "-r"}), 0);
  auto left = [&] {
    std::string shown;
    for (const std::string& e : driveEntries()) {
      if (before.count(e)) continue;
      if (std::regex_search(e, std::regex(R"(^users/[^/]+/(AppData/Local/Programs/|Temp/~nsu\w*\.tmp/)$)"))) {
        continue;
      }
      shown += e + "\n";
    }
    return shown;
  };
  EXPECT_EQ(left(), "") << "left on the drive";

  // ... and nothing in the registry, once the server has written it out.
  inPrefix("wineserver -k");
  for (const char* hive : {"user.reg", "system.reg", "userdef.reg"}) {
    std::string text = readAll(packagePrefix / hive);
    EXPECT_EQ(text.find("Quarn"), std::string::npos) << hive;
    EXPECT_EQ(text.find("quarn"), std::string::npos) << hive;
  }
}

// Installed into a folder of the user's choice. While the agent runs, it holds its
// executable: neither the uninstaller (run in place here, so that its end is its exit)
// nor an update can remove it; they say so, fail and change nothing. Ended, the agent
// is updated or removed, and what the user put into the folder (the tools, most
// likely) stays, with the folder.
TEST_F(WindowsInstaller, UpdateAndUninstallWaitForTheAgentAndKeepTheUsersFiles) {
  // No blank in the folder: an installer's /D= and an uninstaller's _?= take the rest
  // of the command line unquoted, which Wine's quoting of an argument would break.
  const std::string installWin = R"(C:\QuarnAgentTest)";
  ASSERT_EQ(inWine({setupExe.string(), "/S", "/D=" + installWin}), 0);
  auto entry = regQuery(uninstallKey);
  EXPECT_EQ(entry["InstallLocation"], installWin);
  const fs::path installDir = unixPath(installWin);
  ASSERT_TRUE(fs::is_regular_file(installDir / "quarn-agent.exe")) << installDir;
  std::ofstream(installDir / "ffmpeg.exe") << "the user's own";
  std::ofstream(installDir / "ffmpeg" / "notes.txt") << "the user's own";
  const std::string bundled = readAll(installDir / "ffmpeg" / "ffmpeg.exe");
  std::ofstream(installDir / "ffmpeg" / "ffmpeg.exe") << "an earlier version's";

  ASSERT_EQ(health().Status, 0) << "something else answers on the agent's port";
  ASSERT_EQ(startAtSignIn(), 0);
  ASSERT_TRUE(waitFor([] { return health().Status == 200; }, startPatience));
  EXPECT_NE(health().Body.find("\"ffmpeg\":true"), std::string::npos) << "the tool beside it";
  ASSERT_TRUE(waitFor([&] { return fs::exists(installDir / std::string(tokenFileName)); }));

  const auto installed = driveEntries();
  EXPECT_NE(inWine({installWin + R"(\uninstall.exe)", "/S", "_?=" + installWin}), 0);
  EXPECT_EQ(driveEntries(), installed);
  EXPECT_EQ(regQuery(uninstallKey), entry);
  EXPECT_EQ(regQuery(runKey).count("Quarn Render Agent"), 1u);
  EXPECT_EQ(health().Status, 200) << "the agent was ended";

  // An update cannot replace it either while it runs, and fails the same way.
  EXPECT_NE(inWine({setupExe.string(), "/S", "/D=" + installWin}), 0);
  EXPECT_EQ(driveEntries(), installed);

  // Ended, the agent is updated in place: the token the user's pages know stays.
  ASSERT_EQ(inPrefix("wineserver -k"), 0);
  ASSERT_TRUE(waitFor([] { return health().Status == 0; }, 30s));
  const std::string token = readAll(installDir / std::string(tokenFileName));
  ASSERT_EQ(inWine({setupExe.string(), "/S", "/D=" + installWin}), 0);
  EXPECT_EQ(readAll(installDir / std::string(tokenFileName)), token);
  EXPECT_EQ(readAll(installDir / "ffmpeg.exe"), "the user's own");
  EXPECT_TRUE(readAll(installDir / "ffmpeg" / "ffmpeg.exe") == bundled) << "the bundled one updated";
  EXPECT_EQ(regQuery(uninstallKey), entry);

  ASSERT_EQ(inWine(windowsArgs(entry["QuietUninstallString"])), 0);
  EXPECT_TRUE(waitFor([] { return regQuery(uninstallKey).empty(); }, 60s));
  EXPECT_EQ(regQuery(runKey).count("Quarn Render Agent"), 0u);
  std::set<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(installDir)) {
    left.insert(fs::relative(e.path(), installDir).string());
  }
  EXPECT_EQ(left, (std::set<std::string>{"ffmpeg.exe", "ffmpeg", "ffmpeg/notes.txt"}));
  fs::remove_all(installDir);
}

// Installing is the only step before the first render: a silent install into a fresh
// prefix, the installed agent started as at sign-in, and the worked example (a
// crossfade into a silent clip under a music track) rendered through it with the
// ffmpeg it brought, nothing else placed. The time from the installer's start to the
// result is reported, not held to a limit.
TEST_F(WindowsInstaller, FirstRenderNeedsNothingButTheInstall) {
  const std::string ffmpeg = pathToUtf8(lookPath("ffmpeg"));
  const std::string ffprobe = pathToUtf8(lookPath("ffprobe"));
  if (ffmpeg.empty() || ffprobe.empty()) GTEST_SKIP() << "the Linux ffmpeg is not installed";
  ScratchDir media;
  auto file = [&](const std::string& n) { return pathToUtf8(media.path() / n); };
  ASSERT_EQ(makeMedia(ffmpeg, exampleSourceArgs(file)), "");
  // Nothing an earlier test of the suite installed or left may help.
  ASSERT_TRUE(freshPrefix());
  const std::string installWin = windowsFolder("LOCALAPPDATA") + R"(\Programs\Quarn Render Agent)";

  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(inWine({setupExe.string(), "/S"}), 0);
  const fs::path installDir = unixPath(installWin);
  ASSERT_TRUE(fs::is_regular_file(installDir / "quarn-agent.exe")) << installDir;
  ASSERT_EQ(health().Status, 0) << "something else answers on the agent's port";
  ASSERT_EQ(startAtSignIn(), 0);
  ASSERT_TRUE(waitFor([] { return health().Status == 200; }, startPatience));
  EXPECT_EQ(health().Body, healthReply) << "the bundled ffmpeg is not found";
  const fs::path tokenFile = installDir / std::string(tokenFileName);
  ASSERT_TRUE(waitFor([&] { return fs::exists(tokenFile); }));

  JobClient jobs(listenPort, readAll(tokenFile), wineJobPace);
  const std::string id =
      jobs.submit("/job", {{"timeline", std::nullopt, encodeTimeline(crossfadeWithTrack())},
                           {"sound", "sound.mp4", readAll(media.path() / "sound.mp4")},
                           {"mute", "mute.mp4", readAll(media.path() / "mute.mp4")},
                           {"music", "music.wav", readAll(media.path() / "music.wav")}});
  ASSERT_FALSE(id.empty());
  FollowedJob f = jobs.follow(id);
  ASSERT_EQ(f.state(), "done") << f.LastBody;
  const fs::path out = media.path() / "render.mp4";
  jobs.saveResult(id, out);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::cout << "install to first render: " << seconds << " s; installer " << fs::file_size(setupExe)
            << " bytes"
            << (fs::exists(zipFile) ? ", zip " + std::to_string(fs::file_size(zipFile)) + " bytes"
                                    : std::string())
            << std::endl;
  RecordProperty("install_to_first_render_s", std::to_string(seconds));

  MediaInfo p = probeMedia(ffprobe, pathToUtf8(out));
  EXPECT_TRUE(playsInBrowsers(p));
  EXPECT_EQ(p.Width, 1280);
  EXPECT_EQ(p.Height, 720);
  EXPECT_NEAR(p.FormatDuration, 7.5, 0.1);

  // The bundled ffmpeg lists NVIDIA's and Media Foundation's encoders; without their
  // hardware both checks fail for the device's reason, read as hardware missing, and
  // x264 renders.
  HttpResponse encoders = request(listenPort, getRequest("/encoders", jobs.auth()));
  EXPECT_EQ(
      encoders.Body,
      R"({"encoders":[{"missingHardware":true,"name":"h264_nvenc","reason":"Cannot load nvcuda.dll",)"
      R"("state":"failed"},{"name":"h264_qsv","state":"absent"},{"name":"h264_amf","state":"absent"},)"
      R"({"missingHardware":true,"name":"h264_mf","reason":"could not find any MFT for the given media type",)"
      R"("state":"failed"},)"
      R"({"name":"libx264","state":"ready"}],"inUse":"libx264","ok":true})"
      "\n");
  inPrefix("wineserver -k");
}

}  // namespace

}  // namespace quarn
