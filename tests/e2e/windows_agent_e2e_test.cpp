// The Windows agent (the cross build's quarn-agent.exe) under Wine, driven from Linux
// on 127.0.0.1:47701: its log lines, the health probe, the token file and a transcode
// through the fake tool built for Windows as ffmpeg.exe and ffprobe.exe. Runs after
// the Windows build and skips, saying why, when that build or wine is missing.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <functional>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <regex>
#include <set>

#include "core/agent.h"
#include "core/job_record.h"
#include "core/jobstore.h"
#include "render/planning/commands.h"
#include "render/planning/segments.h"
#include "support/agent_process.h"
#include "support/fake_script.h"
#include "support/http_client.h"
#include "support/job_client.h"
#include "support/media.h"
#include "support/multipart_body.h"
#include "support/run_tool.h"
#include "support/scratch_dir.h"
#include "support/virtual_display.h"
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

// How an agent is asked to stop, once it has jobs of every state and a half-sent
// upload.
using StopAsk = std::function<void(AgentProcess&)>;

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
    std::error_code ec;
    fs::remove_all(wineAgentLog().parent_path(), ec);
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
    // Each test reads the log file of its own agents alone.
    fs::remove_all(wineAgentLog().parent_path(), ec);
  }

  // install puts the agent into dir, and with tools the fake as ffmpeg.exe and
  // ffprobe.exe beside it with its script.
  static void install(const fs::path& dir, const std::string& script) {
    fs::create_directories(dir);
    for (const char* exe : {"quarn-agent.exe", "quarn-agentw.exe"}) {
      fs::copy_file(windowsBuild / exe, dir / exe, fs::copy_options::overwrite_existing);
    }
    if (script.empty()) return;
    for (const char* tool : {"ffmpeg.exe", "ffprobe.exe"}) {
      fs::copy_file(fakeExe, dir / tool, fs::copy_options::overwrite_existing);
    }
    std::ofstream(dir / "fake-script", std::ios::binary) << script;
  }

  // startAgent runs exe from dir: the one with a console, or the one the sign-in
  // start runs, without.
  static std::unique_ptr<AgentProcess> startAgent(const fs::path& dir,
                                                  const std::string& exe = "quarn-agent.exe") {
    return std::make_unique<AgentProcess>(dir, std::vector<std::string>{wine, (dir / exe).string()},
                                          wineEnv());
  }

  // expectCleanStop runs exe, asks it to stop and checks the stop (below).
  void expectCleanStop(const std::string& exe, const StopAsk& ask);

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
  // none here: the fake lists no encoder) are done, and the tray icon that Wine without
  // a desktop cannot show, whichever comes first: the agent runs on without it.
  ASSERT_TRUE(waitFor([&] { return agentLines(agent->log()).size() == 4; })) << agent->log();
  auto lines = agentLines(agent->log());
  EXPECT_EQ(lines[0], std::string("Quarn Render Agent v") + QUARN_VERSION +
                          " on http://127.0.0.1:47701  (ffmpeg: true)");
  EXPECT_EQ(lines[1], "auth token in agent-token.txt (beside the executable)");
  std::set<std::string> later(lines.begin() + 2, lines.end());
  EXPECT_EQ(later.count("rendering with libx264"), 1u) << agent->log();
  EXPECT_EQ(
      std::count_if(later.begin(), later.end(),
                    [](const std::string& l) { return l.starts_with("no tray icon: CreateWindowEx: "); }),
      1)
      << agent->log();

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

// runningWith are the running processes whose command line holds every one of parts.
std::vector<pid_t> runningWith(const std::vector<std::string>& parts) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string pid = e.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "cmdline", std::ios::binary);
    const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const pid_t p = std::stoi(pid);
    if (std::all_of(parts.begin(), parts.end(),
                    [&](const std::string& part) { return cmdline.find(part) != std::string::npos; }) &&
        isRunning(p)) {
      out.push_back(p);
    }
  }
  return out;
}

// The Wine processes whose command line names folder: the fake tools run from there.
std::vector<pid_t> toolsRunningFrom(const fs::path& folder) {
  return runningWith({folder.filename().string(), "ffmpeg.exe"});
}

// expectCleanStop runs exe (quarn-agent.exe or quarn-agentw.exe), asks it to stop, and
// checks the stop: the render's ffmpeg.exe stopped, a half-sent upload's spill folder
// gone, every job's folder kept with its record, all within its budget, which the
// agent's log says it overran when it does ("did not end"); and then that the next
// start takes each job up and ends it.
void WindowsAgentE2E::expectCleanStop(const std::string& exe, const StopAsk& ask) {
  ScratchDir tmp;
  const fs::path dir = tmp.path() / "stopped agent";
  install(dir,
          "[ffprobe]\nstdout {\"format\":{\"format_name\":\"mov\",\"duration\":\"2.0\"}}\n"
          "[ffmpeg]\nif-arg -filter_complex sleep 600000\nprogress 1000000\ncopy-input\n");
  auto agent = startAgent(dir, exe);
  ASSERT_TRUE(agent->waitReady(wineStartPatience)) << agent->log();
  auto tok = readWholeFile(dir / "agent-token.txt");
  ASSERT_TRUE(tok.ok()) << tok.error();
  const JobClient jobs(listenPort, *tok, wineJobPace);

  const JobsOfEveryState three = submitJobsOfEveryState(jobs);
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

  ask(*agent);
  EXPECT_EQ(agent->waitExit(), 0) << agent->log();
  EXPECT_EQ(toolsRunningFrom(dir), std::vector<pid_t>{}) << "ffmpeg.exe outlived the agent";
  EXPECT_EQ(spillFolders(), std::set<fs::path>{}) << agent->log();
  const std::set<fs::path> kept = folders();
  EXPECT_EQ(kept.size(), 3u) << agent->log();
  for (const fs::path& d : kept) EXPECT_TRUE(fs::exists(d / recordName)) << d;
  const auto lines = agentLines(agent->log());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "stopped"), lines.end()) << agent->log();
  EXPECT_EQ(agent->log().find("did not end"), std::string::npos) << agent->log();

  // Started again, with renders that end at once: every job comes back and ends.
  std::ofstream(dir / "fake-script")
      << "[ffprobe]\nstdout {\"format\":{\"format_name\":\"mov\",\"duration\":\"2.0\"}}\n"
         "[ffmpeg]\nprogress 1000000\ncopy-input\n";
  auto again = startAgent(dir, exe);
  ASSERT_TRUE(again->waitReady(wineStartPatience)) << again->log();
  for (const std::string& id : {three.Finished, three.Running, three.Queued}) {
    EXPECT_EQ(jobs.follow(id).state(), "done") << id << "\n" << again->log();
  }
  ask(*again);
  EXPECT_EQ(again->waitExit(), 0) << again->log();
  // Kept by that stop as well: gone before the next case, whose count they would spoil.
  std::error_code ec;
  for (const fs::path& d : wineJobDirs()) {
    if (!jobsBefore.count(d)) fs::remove_all(d, ec);
  }
}

// Ctrl-C in the agent's console, which Wine delivers for the SIGINT of a console
// program, stops it as on Windows. The console's close takes the same handler, which
// Wine without a console window has no way to send; log-off and shut-down come to the
// tray icon's window (WindowsTrayE2E below).
TEST_F(WindowsAgentE2E, CtrlCStopsTheAgentLeavingNoChildAndItsJobsForTheNextStart) {
  expectCleanStop("quarn-agent.exe", [](AgentProcess& agent) { ::kill(agent.pid(), SIGINT); });
}

// The Windows agent with its own ffmpeg.exe, killed without warning in the middle of a
// render in segments (its ffmpeg.exe goes with it) and started again: it goes on from
// the segments it had made, under the same identifier, and makes the frames and sound
// an uninterrupted render makes.
TEST_F(WindowsAgentE2E, AKilledRenderGoesOnFromTheSegmentsItMade) {
  const char* tools = std::getenv("QUARN_WINDOWS_FFMPEG");
  if (tools == nullptr || *tools == '\0') GTEST_SKIP() << "QUARN_WINDOWS_FFMPEG names no Windows ffmpeg.exe";
  const std::string ffmpeg = pathToUtf8(lookPath("ffmpeg"));
  if (ffmpeg.empty()) GTEST_SKIP() << "the Linux ffmpeg is not on the search path";
  ScratchDir tmp;
  const fs::path dir = tmp.path() / "killed agent";
  install(dir, "");
  for (const char* exe : {"ffmpeg.exe", "ffprobe.exe"}) fs::copy_file(fs::path(tools) / exe, dir / exe);
  const fs::path source = tmp.path() / "s.mp4";
  ASSERT_EQ(makeMedia(ffmpeg,
                      {{"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25:duration=20", "-f", "lavfi", "-i",
                        "sine=frequency=440:sample_rate=48000:duration=20", "-c:v", "libx264", "-preset",
                        "ultrafast", "-g", "25", "-pix_fmt", "yuv420p", "-c:a", "aac", pathToUtf8(source)}}),
            "");
  constexpr std::size_t segments = 6;
  std::string tl = R"({"width":320,"height":180,"fps":25,"clips":[)";
  for (std::size_t i = 0; i < segments * maxSegmentClips; ++i) {
    const double in = static_cast<double>((i * 7) % 17) + 0.013;
    tl += (i ? "," : "") + std::string(R"({"file":"s","volume":1,"inPt":)") + std::to_string(in) +
          R"(,"outPt":)" + std::to_string(in + 0.6) + (i % 3 == 2 ? R"(,"transition":{"dur":0.2}})" : "}");
  }
  tl += "]}";
  const std::string bytes = readAll(source);
  auto recordOf = [](const std::string& id) -> std::optional<JobRecord> {
    for (const fs::path& d : wineJobDirs()) {
      auto text = readWholeFile(d / recordName);
      if (!text) continue;
      auto r = decodeJobRecord(*text);
      if (r && r->ID == id) return *r;
    }
    return std::nullopt;
  };
  auto decoded = [&](const fs::path& file) {
    ToolRun v =
        runTool(ffmpeg, {"-v", "error", "-i", pathToUtf8(file), "-map", "0:v", "-f", "framemd5", "-"});
    ToolRun a = runTool(ffmpeg, {"-v", "error", "-i", pathToUtf8(file), "-map", "0:a", "-f", "md5", "-"});
    std::string frames;
    std::istringstream lines(v.Out);
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line[0] != '#') frames += line.substr(line.rfind(',') + 1) + "\n";
    }
    return std::pair{frames, a.Out};
  };

  auto agent = startAgent(dir);
  ASSERT_TRUE(agent->waitReady(wineStartPatience)) << agent->log();
  auto tok = readWholeFile(dir / "agent-token.txt");
  ASSERT_TRUE(tok.ok()) << tok.error();
  const JobClient jobs(listenPort, *tok, wineJobPace);
  const std::string whole = jobs.submit("/job", {{"timeline", std::nullopt, tl}, {"s", "s.mp4", bytes}});
  ASSERT_EQ(jobs.follow(whole).state(), "done") << agent->log();
  jobs.saveResult(whole, tmp.path() / "whole.mp4");

  const std::string id = jobs.submit("/job", {{"timeline", std::nullopt, tl}, {"s", "s.mp4", bytes}});
  ASSERT_TRUE(waitFor(
      [&] {
        auto r = recordOf(id);
        return r && r->Segments.size() >= 2;
      },
      std::chrono::seconds(240)))
      << agent->log();
  agent->kill(SIGKILL);
  // Windows ends every process of the agent's job object when its last handle closes,
  // as it does when the agent dies; Wine does not for a process killed from outside
  // (measured: its ffmpeg.exe still ran 30 s later), so the test ends it, as Windows
  // would have.
  for (pid_t p : toolsRunningFrom(dir)) ::kill(p, SIGKILL);
  EXPECT_TRUE(waitFor([&] { return toolsRunningFrom(dir).empty(); }, std::chrono::seconds(30)));
  auto atKill = recordOf(id);
  ASSERT_TRUE(atKill);
  ASSERT_LT(atKill->Segments.size(), segments) << "the render ended before the kill";

  agent = startAgent(dir);
  ASSERT_TRUE(agent->waitReady(wineStartPatience)) << agent->log();
  FollowedJob f = jobs.follow(id);
  ASSERT_EQ(f.state(), "done") << f.LastBody << "\n" << agent->log();
  EXPECT_NE(agent->log().find("goes on from " + std::to_string(atKill->Segments.size()) + " of 6 segments"),
            std::string::npos)
      << agent->log();
  jobs.saveResult(id, tmp.path() / "resumed.mp4");
  const auto want = decoded(tmp.path() / "whole.mp4");
  const auto got = decoded(tmp.path() / "resumed.mp4");
  EXPECT_FALSE(want.first.empty());
  EXPECT_EQ(got.first, want.first) << "the frames differ from an uninterrupted render's";
  EXPECT_EQ(got.second, want.second) << "the sound differs from an uninterrupted render's";
}

// le reads a little-endian number of bytes at at.
std::uint32_t le(const std::string& b, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b.at(at + i));
  return v;
}

// Both executables name their product and version in their resource, carry the icon,
// declare the Windows versions and long paths they support, and have no build time in
// their header; the one the sign-in start runs is a windowed program, which Windows
// starts without a console.
TEST(WindowsExecutable, CarriesItsVersionIconAndManifest) {
  if (!fs::exists(windowsAgentExe)) GTEST_SKIP() << "no Windows build at " << windowsAgentExe;
  struct Case {
    const char* Name;
    std::uint16_t Subsystem;  // 2: windowed, 3: console
  };
  for (const Case& c : {Case{"quarn-agent.exe", 3}, Case{"quarn-agentw.exe", 2}}) {
    SCOPED_TRACE(c.Name);
    auto exe = readWholeFile(windowsBuild / c.Name);
    ASSERT_TRUE(exe.ok()) << exe.error();
    const std::string& b = *exe;
    auto utf16 = [](std::string_view s) {
      std::string out;
      for (char ch : s) out += {ch, '\0'};
      return out;
    };
    ASSERT_GT(b.size(), 0x40u);
    const std::uint32_t pe = le(b, 0x3C, 4);
    ASSERT_LT(pe + 24 + 70, b.size());
    ASSERT_EQ(b.substr(pe, 4), std::string("PE\0\0", 4));
    EXPECT_EQ(b.substr(pe + 8, 4), std::string(4, '\0')) << "a time stamp in the COFF header";
    // The optional header's subsystem, at the same place in PE32 and PE32+.
    EXPECT_EQ(le(b, pe + 24 + 68, 2), c.Subsystem);
    for (std::string_view text :
         {std::string_view("ProductName"), std::string_view("Quarn Render Agent"),
          std::string_view("ProductVersion"), std::string_view(QUARN_VERSION), std::string_view(c.Name)}) {
      EXPECT_NE(b.find(utf16(text)), std::string::npos) << text;
    }
    // The icon's 32 x 32 image, as the build took it from packaging/windows/agent.ico.
    auto ico = readWholeFile(fs::path(TESTS_SOURCE_DIR).parent_path() / "packaging/windows/agent.ico");
    ASSERT_TRUE(ico.ok()) << ico.error();
    const std::string& i = *ico;
    std::string image32;
    for (std::size_t e = 0; e < le(i, 4, 2); ++e) {
      const std::size_t at = 6 + 16 * e;
      if (le(i, at, 1) == 32) image32 = i.substr(le(i, at + 12, 4), le(i, at + 8, 4));
    }
    ASSERT_FALSE(image32.empty()) << "agent.ico has no 32 x 32 image";
    EXPECT_NE(b.find(image32), std::string::npos) << "no icon in the executable";
    EXPECT_NE(b.find("<longPathAware"), std::string::npos);
    EXPECT_NE(b.find("supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\""), std::string::npos);
  }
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

// The tray icon needs a desktop: these tests give Wine an X display of their own
// (Xvfb), the others none, as on a machine without a desktop.
class WindowsTrayE2E : public WindowsAgentE2E {
 protected:
  void SetUp() override {
    WindowsAgentE2E::SetUp();
    if (IsSkipped()) return;
    if (!display.start()) {
      if (display.missing()) GTEST_SKIP() << display.failure();
      FAIL() << display.failure();
    }
    setWineDisplay(display.name());
    // Wine's server and desktop first, on this display and away from any test's
    // output: whichever Wine program comes first starts them, and they would hold that
    // program's pipes open. The poke finds no agent yet.
    ASSERT_EQ(inWinePrefix(shellQuoted(wineserver) + " -p60 </dev/null >/dev/null 2>&1"), 0);
    ASSERT_NE(inWinePrefix(shellQuoted(wine) + " " + shellQuoted(trayPokeExe) +
                           " console </dev/null >/dev/null 2>&1"),
              -1);
  }

  void TearDown() override {
    WindowsAgentE2E::TearDown();
    setWineDisplay("");
  }

  // poke does to the agent's tray icon what the shell or a user does (tests/fakes/tray_poke.cpp).
  static ToolRun poke(const std::string& what, const std::vector<std::string>& more = {}) {
    std::vector<std::string> args = {what};
    args.insert(args.end(), more.begin(), more.end());
    return runUnderWine(WineTools{wine, wineserver, ""}, trayPokeExe, args, std::chrono::seconds(60));
  }

  // logFile is what the agents wrote to their log file so far.
  static std::string logFile() {
    auto text = readWholeFile(wineAgentLog());
    return text.ok() ? *text : std::string();
  }
  static bool logged(const std::string& line) {
    const auto lines = agentLines(logFile());
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  static inline const fs::path trayPokeExe = windowsBuild / "tests" / "tray-poke.exe";
  VirtualDisplay display;
};

// The icon is in the notification area, as the area itself says, and so say the log
// file the menu opens and the status page; when Explorer restarts without it and says
// so, the icon comes back.
TEST_F(WindowsTrayE2E, TrayIconShowsAndComesBackWithTheTaskbar) {
  ScratchDir tmp;
  install(tmp.path() / "agent", "");
  auto agent = startAgent(tmp.path() / "agent", "quarn-agentw.exe");
  ASSERT_TRUE(agent->waitReady(wineStartPatience)) << agent->log();
  ASSERT_TRUE(waitFor([] { return logged("tray icon in the notification area"); })) << logFile();
  EXPECT_EQ(poke("icon").Out, "icon\n");

  ToolRun taskbar = poke("taskbar");
  ASSERT_EQ(taskbar.Status, 0) << taskbar.Err;
  EXPECT_EQ(taskbar.Out, "icon back\n");
  EXPECT_TRUE(waitFor([] { return logged("tray icon shown again: the taskbar came back"); })) << logFile();

  auto tok = readWholeFile(tmp.path() / "agent" / "agent-token.txt");
  ASSERT_TRUE(tok.ok()) << tok.error();
  auto listing = request(listenPort, getRequest("/jobs", "X-QUARN-Token: " + *tok + "\r\n"));
  ASSERT_EQ(listing.Status, 200);
  EXPECT_NE(listing.Body.find("tray icon in the notification area"), std::string::npos) << listing.Body;
}

// A click on the icon opens the status page in the default browser (Wine hands an
// http address to the browsers its registry lists: here a recorder), once for a
// double click; the menu, chosen from with the keyboard, opens the page as well, and
// the log in what opens ".log" files, or in Notepad where nothing does (as in Wine's
// prefix). Each menu closes once an entry is chosen.
TEST_F(WindowsTrayE2E, ClickAndMenuOpenTheStatusPageAndTheLog) {
  ScratchDir tmp;
  install(tmp.path() / "agent", "");
  const fs::path opened = tmp.path() / "opened";
  const fs::path browser = tmp.path() / "browser";
  std::ofstream(browser) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> " << shellQuoted(opened) << "\n";
  fs::permissions(browser, fs::perms::owner_all);
  const std::string browsers = R"(HKCU\Software\Wine\WineBrowser)";
  const WineTools w{wine, wineserver, ""};
  ASSERT_EQ(runUnderWine(w, "reg", {"add", browsers, "/v", "Browsers", "/d", browser.string(), "/f"}).Status,
            0);
  struct BrowserReset {
    const WineTools& W;
    const std::string& Key;
    ~BrowserReset() { runUnderWine(W, "reg", {"delete", Key, "/v", "Browsers", "/f"}); }
  } reset{w, browsers};

  auto agent = startAgent(tmp.path() / "agent", "quarn-agentw.exe");
  ASSERT_TRUE(agent->waitReady(wineStartPatience)) << agent->log();
  ASSERT_TRUE(waitFor([] { return logged("tray icon in the notification area"); })) << logFile();

  std::string pages;
  for (const char* how : {"click", "double-click"}) {
    SCOPED_TRACE(how);
    ASSERT_EQ(poke(how).Status, 0);
    pages += "http://127.0.0.1:47701/\n";
    EXPECT_TRUE(waitFor([&] { return readAll(opened) == pages; })) << readAll(opened);
  }
  ToolRun menu = poke("menu", {"1"});
  ASSERT_EQ(menu.Status, 0) << menu.Err;
  EXPECT_EQ(menu.Out, "menu closed\n");
  pages += "http://127.0.0.1:47701/\n";
  EXPECT_TRUE(waitFor([&] { return readAll(opened) == pages; })) << readAll(opened);

  menu = poke("menu", {"2"});
  ASSERT_EQ(menu.Status, 0) << menu.Err;
  EXPECT_EQ(menu.Out, "menu closed\n");
  const std::string logWin = "AppData\\Local\\Quarn Render Agent\\agent.log";
  EXPECT_TRUE(waitFor([&] { return !runningWith({"notepad.exe", logWin}).empty(); })) << logFile();
  // A double click that opened two pages would show by now.
  EXPECT_EQ(readAll(opened), pages);
  const auto lines = agentLines(logFile());
  EXPECT_EQ(
      std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("tray:"); }),
      0)
      << logFile();
}

// Quit in the icon's menu, a polite end of its window (taskkill without /f, a task
// manager) and the session's end (sign-out, shut-down: Wine's wineboot sends the same
// messages) stop the agent started at sign-in as Ctrl-C stops the one in a console.
TEST_F(WindowsTrayE2E, QuitWindowCloseAndSessionEndStopTheAgentCleanly) {
  struct Case {
    const char* Name;
    std::string Program;
    std::vector<std::string> Args;
  };
  const Case cases[] = {
      {"Quit in the menu", trayPokeExe.string(), {"menu", "3"}},
      {"window closed", trayPokeExe.string(), {"close"}},
      {"session ended", "wineboot", {"--end-session"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    expectCleanStop("quarn-agentw.exe", [&c](AgentProcess&) {
      ToolRun asked =
          runUnderWine(WineTools{wine, wineserver, ""}, c.Program, c.Args, std::chrono::seconds(60));
      EXPECT_EQ(asked.Status, 0) << asked.Err;
    });
    EXPECT_TRUE(logged("stopped")) << logFile();
    std::error_code ec;
    fs::remove(wineAgentLog(), ec);
  }
}

// answers: whether an agent answers on the port.
bool answers() {
  try {
    return request(listenPort, getRequest("/health")).Status == 200;
  } catch (const std::exception&) {
    return false;
  }
}

// Started as the sign-in start starts it (by the shell, which gives a console program
// a console of its own), the agent has no console, and its lines go to its log file;
// the one with a console, started the same way, shows that the check sees a console.
TEST_F(WindowsTrayE2E, SignInStartShowsNoConsole) {
  struct Case {
    const char* Exe;
    const char* Console;
  };
  for (const Case& c : {Case{"quarn-agentw.exe", "none 6\n"}, Case{"quarn-agent.exe", "console\n"}}) {
    SCOPED_TRACE(c.Exe);
    ScratchDir tmp;
    const fs::path dir = tmp.path() / "agent";
    install(dir, "");
    std::string winDir = "Z:" + dir.string();
    std::replace(winDir.begin(), winDir.end(), '/', '\\');
    // The agent keeps what start.exe's unix side holds open: nothing of the test's.
    ASSERT_EQ(inWinePrefix(shellQuoted(wine) + " start /d " + shellQuoted(winDir) + " " +
                           shellQuoted(winDir + "\\" + c.Exe) + " </dev/null >/dev/null 2>&1"),
              0);
    ASSERT_TRUE(waitFor(answers, wineStartPatience));
    ASSERT_TRUE(waitFor([] { return logged("tray icon in the notification area"); })) << logFile();
    ToolRun console = poke("console");
    EXPECT_EQ(console.Status, 0) << console.Err;
    EXPECT_EQ(console.Out, c.Console);
    EXPECT_TRUE(logged(std::string("Quarn Render Agent v") + QUARN_VERSION +
                       " on http://127.0.0.1:47701  (ffmpeg: false)"))
        << logFile();

    ASSERT_EQ(poke("menu", {"3"}).Status, 0);
    EXPECT_TRUE(waitFor([] { return !answers(); }));
    EXPECT_TRUE(waitFor([] { return logged("stopped"); })) << logFile();
    std::error_code ec;
    fs::remove(wineAgentLog(), ec);
  }
}

}  // namespace

}  // namespace quarn
