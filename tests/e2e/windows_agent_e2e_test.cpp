// The Windows agent (the cross build's quarn-agent.exe) under Wine, driven from Linux
// on 127.0.0.1:47701: its log lines, the health probe, the token file and a transcode
// through the fake tool built for Windows as ffmpeg.exe and ffprobe.exe. Runs after
// the Windows build and skips, saying why, when that build or wine is missing.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>

#include "core/agent.h"
#include "render/planning/commands.h"
#include "support/agent_process.h"
#include "support/fake_script.h"
#include "support/http_client.h"
#include "support/job_client.h"
#include "support/multipart_body.h"
#include "support/scratch_dir.h"
#include "support/wait_for.h"
#include "support/wine_agent.h"
#include "platform/own_files.h"
#include "platform/paths.h"

namespace quarn {

namespace fs = std::filesystem;

namespace {

const fs::path fakeExe = windowsBuild / "tests" / "fake-tool.exe";

const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
constexpr std::size_t stampLength = 20;

// The agent's own lines: those that begin with its time stamp, without the carriage
// return that the Windows C runtime puts before each line end. Anything else in the
// log (Wine's own messages) is left out.
std::vector<std::string> agentLines(const std::string& log) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < log.size()) {
    std::size_t nl = log.find('\n', start);
    if (nl == std::string::npos) nl = log.size();
    std::string line = log.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (std::regex_search(line, stamp)) out.push_back(line.substr(stampLength));
    start = nl + 1;
  }
  return out;
}

class WindowsAgentE2E : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!fs::exists(fakeExe)) {
      skipReason = "no Windows build at " + windowsBuild.string() +
                   " (cmake --preset windows && cmake --build --preset windows)";
      return;
    }
    WineTools w = findWine();
    skipReason = w.SkipReason;
    wine = w.Wine;
    wineserver = w.Wineserver;
  }

  void SetUp() override {
    if (!skipReason.empty()) GTEST_SKIP() << skipReason;
    jobsBefore = wineJobDirs();
    spillBefore = wineJobDirs(spillDirPrefix);
  }

  void TearDown() override {
    if (!skipReason.empty()) return;
    // Ends every process of the prefix: agents, the fake tools, Wine's services.
    EXPECT_EQ(inWinePrefix(shellQuoted(wineserver) + " -k"), 0);
    std::error_code ec;
    for (const fs::path& d : wineJobDirs()) {
      if (!jobsBefore.count(d)) fs::remove_all(d, ec);
    }
    // A killed agent leaves its spill folder to the next one's start.
    for (const fs::path& d : wineJobDirs(spillDirPrefix)) {
      if (!spillBefore.count(d)) fs::remove_all(d, ec);
    }
  }

  // install puts the agent into dir, and with tools the fake as ffmpeg.exe and
  // ffprobe.exe beside it with its script.
  static void install(const fs::path& dir, const std::string& script) {
    fs::create_directories(dir);
    fs::copy_file(windowsAgentExe, dir / "quarn-agent.exe", fs::copy_options::overwrite_existing);
    if (script.empty()) return;
    for (const char* tool : {"ffmpeg.exe", "ffprobe.exe"}) {
      fs::copy_file(fakeExe, dir / tool, fs::copy_options::overwrite_existing);
    }
    std::ofstream(dir / "fake-script", std::ios::binary) << script;
  }

  static std::unique_ptr<AgentProcess> startAgent(const fs::path& dir) {
    return std::make_unique<AgentProcess>(
        dir, std::vector<std::string>{wine, (dir / "quarn-agent.exe").string()}, wineEnv());
  }

  static std::string skipReason, wine, wineserver;
  std::set<fs::path> jobsBefore, spillBefore;
};

std::string WindowsAgentE2E::skipReason, WindowsAgentE2E::wine, WindowsAgentE2E::wineserver;

TEST_F(WindowsAgentE2E, StartsServesAndTranscodesThroughTheFakeTools) {
  ScratchDir tmp;
  // Blanks and a letter outside ASCII in the folder: the tool paths must reach
  // CreateProcessW intact.
  fs::path dir = tmp.path() / "Quarn Agent \xc3\xa9";
  install(dir,
          "log calls.log\n"
          "[ffprobe]\nstdout {\"format\":{\"format_name\":\"mov,mp4,m4a,3gp,3g2,mj2\","
          "\"duration\":\"2.500000\"}}\n"
          "[ffmpeg]\nprogress 1000000\ncopy-input\nprogress-end\n");
  auto agent = startAgent(dir);
  ASSERT_TRUE(agent->waitReady(wineStartPatience)) << agent->log();

  // The two lines of the start, then the encoder that renders, once the checks (of
  // none here: the fake lists no encoder) are done.
  ASSERT_TRUE(waitFor([&] { return agentLines(agent->log()).size() == 3; })) << agent->log();
  auto lines = agentLines(agent->log());
  EXPECT_EQ(lines[0], std::string("Quarn Render Agent v") + QUARN_VERSION +
                          " on http://127.0.0.1:47701  (ffmpeg: true)");
  EXPECT_EQ(lines[1], "auth token in agent-token.txt (beside the executable)");
  EXPECT_EQ(lines[2], "rendering with libx264");

  auto health = request(listenPort, getRequest("/health"));
  EXPECT_EQ(health.Status, 200);
  EXPECT_EQ(health.Body, std::string("{\"ffmpeg\":true,\"ok\":true,\"transcode\":true,\"version\":\"") +
                             QUARN_VERSION + "\"}\n");

  auto tok = readWholeFile(dir / "agent-token.txt");
  ASSERT_TRUE(tok.ok()) << tok.error();
  EXPECT_TRUE(std::regex_match(*tok, std::regex("[0-9a-f]{48}"))) << *tok;
  EXPECT_EQ(agent->log().find(*tok), std::string::npos) << "the token is never logged";

  // Bytes that a text-mode copy anywhere on the way would change.
  std::string upload = std::string("\r\n\x1a\x00\xff", 5);
  for (int i = 0; upload.size() < 300000; ++i) upload += static_cast<char>(i * 7 % 256);
  const JobClient jobs(listenPort, *tok, wineJobPace);
  std::string id = jobs.submit("/transcode", {{"file", "holiday clip.MOV", upload}});
  ASSERT_FALSE(id.empty());
  FollowedJob followed = jobs.follow(id);
  ASSERT_EQ(followed.state(), "done") << followed.LastBody;
  EXPECT_EQ(followed.Last.at("progress"), 1);

  auto result = jobs.result(id);
  EXPECT_EQ(result.Status, 200);
  EXPECT_EQ(result.header("Content-Type"), "video/mp4");
  EXPECT_TRUE(result.Body == upload) << "the download differs from what the fake ffmpeg wrote";

  // The Windows children got their arguments whole: ffmpeg and then ffprobe asked their
  // versions at start-up, then ffmpeg its encoders, then the probe and ffmpeg, both on
  // the stored upload, the output in the same job folder.
  auto calls = readFakeLog(dir / "calls.log");
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0], std::vector<std::string>{"-version"});
  EXPECT_EQ(calls[1], std::vector<std::string>{"-version"});
  EXPECT_EQ(calls[2], (std::vector<std::string>{"-hide_banner", "-encoders"}));
  const std::vector<std::string>& probe = calls[3];
  const std::vector<std::string>& ffmpeg = calls[4];
  ASSERT_FALSE(probe.empty());
  ASSERT_GE(ffmpeg.size(), 4u);
  EXPECT_EQ(ffmpeg[0], "-y");
  auto input = std::find(ffmpeg.begin(), ffmpeg.end(), "-i");
  ASSERT_NE(input, ffmpeg.end());
  ASSERT_NE(input + 1, ffmpeg.end());
  EXPECT_EQ(probe.back(), *(input + 1));
  EXPECT_TRUE(std::regex_match(*(input + 1), std::regex(R"([A-Z]:\\.*\\quarn-job-\d+\\src\.MOV)")))
      << *(input + 1);
  std::string jobFolder = (input + 1)->substr(0, (input + 1)->rfind('\\'));
  EXPECT_EQ(ffmpeg.back(), jobFolder + "\\output.mp4");
}

// A timeline of a thousand clips: every command line the Windows agent starts stays
// within what CreateProcessW takes (Wine would cut a longer one short without a word),
// and the render ends "done".
TEST_F(WindowsAgentE2E, StartsAThousandClipRender) {
  ScratchDir tmp;
  fs::path dir = tmp.path() / "Quarn Agent \xc3\xa9";
  install(dir,
          "log calls.log\n"
          "[ffprobe]\nexit 1\n"
          "[ffmpeg]\nprogress 1000000\ntouch-last-arg\nprogress-end\n");
  auto agent = startAgent(dir);
  ASSERT_TRUE(agent->waitReady(wineStartPatience)) << agent->log();
  auto tok = readWholeFile(dir / "agent-token.txt");
  ASSERT_TRUE(tok.ok()) << tok.error();
  const JobClient jobs(listenPort, *tok, wineJobPace);

  constexpr std::size_t clips = 1000;
  std::string tl = R"({"width": 1280, "height": 720, "fps": 25, "clips": [)";
  for (std::size_t i = 0; i < clips; ++i) {
    tl += (i ? "," : "") + std::string(R"({"file": "clip", "inPt": )") + std::to_string(600 + i) +
          R"(, "outPt": )" + std::to_string(601 + i) + R"(, "volume": 1})";
  }
  tl += "]}";
  std::string id = jobs.submit("/job", {{"timeline", std::nullopt, tl}, {"clip", "long recording.mp4", "x"}});
  ASSERT_FALSE(id.empty());
  FollowedJob followed = jobs.follow(id);
  ASSERT_EQ(followed.state(), "done") << followed.LastBody;

  const std::string ffmpegExe = pathToUtf8(dir / "ffmpeg.exe");
  std::size_t inputs = 0;
  std::size_t renders = 0;
  for (const auto& call : readFakeLog(dir / "calls.log")) {
    if (call.empty() || call[0] != "-y") continue;
    ++renders;
    EXPECT_TRUE(fitsCommandLine(ffmpegExe, call, CommandPlatform::windows)) << call.size();
    for (std::size_t i = 0; i + 1 < call.size(); ++i) {
      if (call[i] == "-i" && call[i + 1].ends_with("\\src-clip.mp4")) ++inputs;
    }
  }
  EXPECT_EQ(inputs, clips) << "every clip reached one run, and only one";
  EXPECT_GT(renders, 1u);
}

// The Wine processes whose command line names folder: the fake tools run from there.
std::vector<pid_t> toolsRunningFrom(const fs::path& folder) {
  std::vector<pid_t> out;
  const std::string name = folder.filename().string();
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string pid = e.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "cmdline", std::ios::binary);
    const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const pid_t p = std::stoi(pid);
    if (cmdline.find(name) != std::string::npos && cmdline.find("ffmpeg.exe") != std::string::npos &&
        isRunning(p)) {
      out.push_back(p);
    }
  }
  return out;
}

// Ctrl-C in the agent's console, which Wine delivers for the SIGINT of a console
// program, stops it as on Windows: jobs cancelled, the render's ffmpeg.exe stopped,
// every job folder gone, finished jobs' and a half-sent upload's spill folder
// included, within 5 s. The console's close, log-off and shut-down events take the
// same handler, which Wine without a console window has no way to send.
TEST_F(WindowsAgentE2E, CtrlCStopsTheAgentAndLeavesNoChildAndNoJobFolder) {
  ScratchDir tmp;
  const fs::path dir = tmp.path() / "stopped agent";
  install(dir,
          "[ffprobe]\nstdout {\"format\":{\"format_name\":\"mov\",\"duration\":\"2.0\"}}\n"
          "[ffmpeg]\nif-arg -filter_complex sleep 600000\nprogress 1000000\ncopy-input\n");
  auto agent = startAgent(dir);
  ASSERT_TRUE(agent->waitReady(wineStartPatience)) << agent->log();
  auto tok = readWholeFile(dir / "agent-token.txt");
  ASSERT_TRUE(tok.ok()) << tok.error();
  const JobClient jobs(listenPort, *tok, wineJobPace);

  submitJobsOfEveryState(jobs);
  ASSERT_TRUE(waitFor([&] { return !toolsRunningFrom(dir).empty(); }, std::chrono::seconds(60)))
      << agent->log();
  const std::string body = multipartBody({{"file", "big.mp4", std::string(1 << 20, 'x')}});
  const std::string upload = postForm("/transcode", body, "X-QUARN-Token: " + *tok + "\r\n");
  HttpConn arriving(listenPort);
  ASSERT_TRUE(arriving.send(upload.substr(0, upload.size() / 2)));
  auto spillFolders = [&] {
    std::set<fs::path> out;
    for (const fs::path& d : wineJobDirs(spillDirPrefix)) {
      if (!spillBefore.count(d)) out.insert(d);
    }
    return out;
  };
  ASSERT_TRUE(waitFor([&] {
    for (const fs::path& d : spillFolders()) {
      if (!fs::is_empty(d)) return true;
    }
    return false;
  })) << agent->log();
  auto folders = [&] {
    std::set<fs::path> out = spillFolders();
    for (const fs::path& d : wineJobDirs()) {
      if (!jobsBefore.count(d)) out.insert(d);
    }
    return out;
  };
  ASSERT_EQ(folders().size(), 4u) << "three job folders and the spill folder";

  const auto asked = std::chrono::steady_clock::now();
  ::kill(agent->pid(), SIGINT);
  EXPECT_EQ(agent->waitExit(), 0) << agent->log();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));
  EXPECT_EQ(toolsRunningFrom(dir), std::vector<pid_t>{}) << "ffmpeg.exe outlived the agent";
  std::string left;
  for (const fs::path& d : folders()) {
    left += d.filename().string() + ":";
    for (const auto& e : fs::directory_iterator(d)) left += " " + e.path().filename().string();
    left += "\n";
  }
  EXPECT_EQ(left, "") << agent->log();
  const auto lines = agentLines(agent->log());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "stopped"), lines.end()) << agent->log();
  EXPECT_EQ(agent->log().find("did not end"), std::string::npos) << agent->log();
}

// The executable names its product and version in its resource, declares the Windows
// versions and long paths it supports, and has no build time in its header.
TEST(WindowsExecutable, CarriesItsVersionAndManifest) {
  if (!fs::exists(windowsAgentExe)) GTEST_SKIP() << "no Windows build at " << windowsAgentExe;
  auto exe = readWholeFile(windowsAgentExe);
  ASSERT_TRUE(exe.ok()) << exe.error();
  const std::string& b = *exe;
  auto utf16 = [](std::string_view s) {
    std::string out;
    for (char c : s) out += {c, '\0'};
    return out;
  };
  ASSERT_GT(b.size(), 0x40u);
  std::uint32_t pe = 0;
  for (int i = 3; i >= 0; --i) pe = pe << 8 | static_cast<unsigned char>(b[0x3C + i]);
  ASSERT_LT(pe + 12, b.size());
  ASSERT_EQ(b.substr(pe, 4), std::string("PE\0\0", 4));
  EXPECT_EQ(b.substr(pe + 8, 4), std::string(4, '\0')) << "a time stamp in the COFF header";
  for (std::string_view text : {"ProductName", "Quarn Render Agent", "ProductVersion", QUARN_VERSION}) {
    EXPECT_NE(b.find(utf16(text)), std::string::npos) << text;
  }
  EXPECT_NE(b.find("<longPathAware"), std::string::npos);
  EXPECT_NE(b.find("supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\""), std::string::npos);
}

TEST_F(WindowsAgentE2E, SecondAgentOnTheSamePortExitsWithStatusOne) {
  ScratchDir tmp;
  install(tmp.path() / "first", "");
  install(tmp.path() / "second", "");
  auto first = startAgent(tmp.path() / "first");
  ASSERT_TRUE(first->waitReady(wineStartPatience)) << first->log();
  EXPECT_NE(first->log().find("(ffmpeg: false)"), std::string::npos) << first->log();

  auto second = startAgent(tmp.path() / "second");
  EXPECT_EQ(second->waitExit(), 1) << second->log();
  auto lines = agentLines(second->log());
  ASSERT_EQ(lines.size(), 3u) << second->log();
  EXPECT_EQ(lines[1], "auth token in agent-token.txt (beside the executable)");
  EXPECT_NE(lines[2].find("127.0.0.1:47701"), std::string::npos) << lines[2];

  // The first one still serves.
  EXPECT_EQ(request(listenPort, getRequest("/health")).Status, 200);
}

}  // namespace

}  // namespace quarn
