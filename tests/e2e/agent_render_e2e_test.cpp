// The real agent with the real ffmpeg and ffprobe: renders and a transcode submitted
// over HTTP, polled, downloaded and examined with ffprobe.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <thread>
#include <vector>

#include "core/agent.h"
#include "support/agent_process.h"
#include "support/example_timelines.h"
#include "support/job_client.h"
#include "support/media.h"
#include "support/run_tool.h"
#include "support/scratch_dir.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace quarn {

namespace fs = std::filesystem;

namespace {

class AgentRenderE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ffmpegPath = pathToUtf8(lookPath("ffmpeg"));
    ffprobePath = pathToUtf8(lookPath("ffprobe"));
    if (ffmpegPath.empty() || ffprobePath.empty()) {
      skipReason = "ffmpeg or ffprobe not found on the search path";
      return;
    }
    media = new ScratchDir;
    std::vector<std::vector<std::string>> makes = exampleSourceArgs(file);
    makes.push_back({"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=10:duration=2", "-f",
                     "lavfi", "-i", "sine=duration=2", "-c:v", "mpeg4", "-c:a", "pcm_s16le",
                     file("old.avi")});
    setupError = makeMedia(ffmpegPath, makes);
  }
  static void TearDownTestSuite() { delete media; }

  void SetUp() override {
    if (!skipReason.empty()) GTEST_SKIP() << skipReason;
    ASSERT_TRUE(setupError.empty()) << setupError;
    agent = std::make_unique<AgentProcess>(home.path(), "/usr/local/bin:/usr/bin:/bin");
    ASSERT_TRUE(agent->waitReady()) << agent->log();
    auto tok = readWholeFile(home.path() / "agent-token.txt");
    ASSERT_TRUE(tok) << tok.error();
    jobs = std::make_unique<JobClient>(listenPort, *tok);
  }

  static std::string file(const std::string& name) { return pathToUtf8(media->path() / name); }
  static std::string bytesOf(const std::string& name) { return readAll(media->path() / name); }

  // follow follows the job to its end and checks every state and progress seen on
  // the way: queued at 0, and while running never back, but for a new encoder
  // attempt, which starts again at 0.
  FollowedJob follow(const std::string& id) {
    FollowedJob f = jobs->follow(id);
    bool sawRunning = false;
    double lastProgress = 0;
    for (const JobPoll& p : f.polls) {
      if (p.state == "running") {
        sawRunning = true;
        if (p.progress != 0) {
          EXPECT_GE(p.progress, lastProgress);
        }
        lastProgress = p.progress;
      } else if (p.state == "queued") {
        EXPECT_EQ(p.progress, 0);
      }
    }
    EXPECT_TRUE(sawRunning);
    return f;
  }

  MediaInfo download(const std::string& id) {
    fs::path out = home.path() / (id + ".mp4");
    jobs->saveResult(id, out);
    return probeMedia(ffprobePath, pathToUtf8(out));
  }

  static inline std::string ffmpegPath, ffprobePath, skipReason, setupError;
  static inline ScratchDir* media = nullptr;
  ScratchDir home;
  std::unique_ptr<AgentProcess> agent;
  std::unique_ptr<JobClient> jobs;
};

}  // namespace

TEST_F(AgentRenderE2E, WorkedExampleRendersAt720p) {
  std::string id =
      jobs->submit("/job", {{"timeline", std::nullopt, timelineJson(crossfadeWithTrack())},
                            {"sound", "sound.mp4", bytesOf("sound.mp4")},
                            {"mute", "mute.mp4", bytesOf("mute.mp4")},
                            {"music", "music.wav", bytesOf("music.wav")}});
  ASSERT_FALSE(id.empty());
  FollowedJob f = follow(id);
  ASSERT_EQ(f.state(), "done") << f.lastBody;
  EXPECT_EQ(f.progress(), 1);
  EXPECT_EQ(f.last.value("error", "x"), "");
  MediaInfo p = download(id);
  EXPECT_TRUE(playsInBrowsers(p));
  EXPECT_EQ(p.width, 1280);
  EXPECT_EQ(p.height, 720);
  // The crossfade starts on a whole frame: 3.5 s at 25 frames per second lies
  // between two, so the picture may run up to two frames past 7.5 s.
  EXPECT_NEAR(p.formatDuration, 7.5, 2 * 0.04 + 1e-3);
}

TEST_F(AgentRenderE2E, TwoClipCut) {
  std::string id = jobs->submit("/job", {{"timeline", std::nullopt, timelineJson(twoClipCut())},
                                         {"sound", "sound.mp4", bytesOf("sound.mp4")},
                                         {"mute", "mute.mp4", bytesOf("mute.mp4")}});
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(follow(id).state(), "done");
  MediaInfo p = download(id);
  EXPECT_TRUE(playsInBrowsers(p));
  EXPECT_EQ(p.width, 320);
  EXPECT_EQ(p.height, 240);
  EXPECT_NEAR(p.formatDuration, 5, 0.04 + 1e-3);
}

TEST_F(AgentRenderE2E, TranscodeOfAnAviBecomesBrowserFriendly) {
  std::string id = jobs->submit("/transcode", {{"file", "old.avi", bytesOf("old.avi")}});
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(follow(id).state(), "done");
  MediaInfo p = download(id);
  EXPECT_TRUE(playsInBrowsers(p));
  EXPECT_EQ(p.width, 160);
  EXPECT_EQ(p.height, 120);
  EXPECT_NEAR(p.formatDuration, 2, 0.1 + 1e-3);
}

// An agent killed in the middle of a render takes its ffmpeg with it: nothing of the
// job goes on running, re-parented and out of anybody's reach.
TEST_F(AgentRenderE2E, KilledAgentTakesItsFfmpegWithIt) {
  // A slowed full-HD clip: long enough an encode to be caught in the middle.
  Timeline t = twoClipCut();
  t.Width = 1920;
  t.Height = 1080;
  t.Clips.resize(1);
  t.Clips[0].Speed = 0.05;
  std::string id = jobs->submit("/job", {{"timeline", std::nullopt, timelineJson(t)},
                                         {"sound", "sound.mp4", bytesOf("sound.mp4")}});
  ASSERT_FALSE(id.empty());
  std::vector<pid_t> children;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < giveUp) {
    auto s = nlohmann::json::parse(jobs->status(id).body, nullptr, false);
    if (s.is_object() && s.value("state", "") != "queued" && s.value("state", "") != "running") {
      FAIL() << "the render ended before it could be interrupted: " << s.dump();
    }
    // Running with progress: the render's own ffmpeg, not a probe or the check.
    if (s.is_object() && s.value("progress", 0.0) > 0) {
      children = agent->children();
      if (!children.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_FALSE(children.empty()) << "no ffmpeg of the agent's was seen running";
  agent->kill(SIGKILL);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  auto anyAlive = [&] {
    for (pid_t p : children) {
      if (isRunning(p)) return true;
    }
    return false;
  };
  while (anyAlive() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(anyAlive()) << "an ffmpeg of the killed agent still runs";
}

}  // namespace quarn
