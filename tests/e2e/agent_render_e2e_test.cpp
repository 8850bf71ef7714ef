// The real agent with the real ffmpeg and ffprobe: renders and a transcode submitted
// over HTTP, polled, downloaded and examined with ffprobe.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <map>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "core/agent.h"
#include "support/agent_process.h"
#include "support/example_timelines.h"
#include "support/http_client.h"
#include "support/job_client.h"
#include "support/media.h"
#include "support/run_tool.h"
#include "support/scratch_dir.h"
#include "support/wait_for.h"
#include "platform/own_files.h"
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
    makes.push_back({"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=10:duration=2", "-f", "lavfi", "-i",
                     "sine=duration=2", "-c:v", "mpeg4", "-c:a", "pcm_s16le", file("old.avi")});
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
  // the way: queued at 0, and while running never back, not even when x264 takes
  // over from a hardware encoder.
  FollowedJob follow(const std::string& id) {
    FollowedJob f = jobs->follow(id);
    bool sawRunning = false;
    double lastProgress = 0;
    for (const JobPoll& p : f.Polls) {
      if (p.State == "running") {
        sawRunning = true;
        EXPECT_GE(p.Progress, lastProgress);
        lastProgress = p.Progress;
      } else if (p.State == "queued") {
        EXPECT_EQ(p.Progress, 0);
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

  // slowRender submits a slowed full-HD clip, an encode long enough to be caught in
  // the middle, and waits until the render's own ffmpeg runs (with progress, so not a
  // probe or the encoder check); it yields the job's id and the agent's children.
  std::pair<std::string, std::vector<pid_t>> slowRender() {
    Timeline t = twoClipCut();
    t.Width = 1920;
    t.Height = 1080;
    t.Clips.resize(1);
    t.Clips[0].Speed = 0.05;
    std::string id = jobs->submit("/job", {{"timeline", std::nullopt, encodeTimeline(t)},
                                           {"sound", "sound.mp4", bytesOf("sound.mp4")}});
    std::vector<pid_t> children;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!id.empty() && std::chrono::steady_clock::now() < giveUp) {
      auto s = nlohmann::json::parse(jobs->status(id).Body, nullptr, false);
      const std::string state = s.is_object() ? s.value("state", "") : "";
      if (state != "queued" && state != "running") {
        ADD_FAILURE() << "the render ended before it could be interrupted: " << s.dump();
        break;
      }
      if (s.value("progress", 0.0) > 0) {
        children = agent->children();
        if (!children.empty()) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return {id, children};
  }

  // allEnd: whether every one of pids has ended within a second.
  static bool allEnd(const std::vector<pid_t>& pids) {
    auto anyAlive = [&] {
      for (pid_t p : pids) {
        if (isRunning(p)) return true;
      }
      return false;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (anyAlive() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return !anyAlive();
  }

  static inline std::string ffmpegPath, ffprobePath, skipReason, setupError;
  static inline ScratchDir* media = nullptr;
  ScratchDir home;
  std::unique_ptr<AgentProcess> agent;
  std::unique_ptr<JobClient> jobs;
};

}  // namespace

// Without a GPU, the agent checks the hardware encoders this ffmpeg lists at start-up,
// logs why each cannot be used, and tells a page that x264 renders.
TEST_F(AgentRenderE2E, TheAgentSaysWhichEncoderRendersAndWhy) {
  const std::string get = "GET /encoders HTTP/1.1\r\nHost: 127.0.0.1\r\n" + jobs->auth() + "\r\n";
  nlohmann::json answer;
  ASSERT_TRUE(waitFor(
      [&] {
        answer = nlohmann::json::parse(request(listenPort, get).Body, nullptr, false);
        return answer.is_object() && answer.contains("inUse") && !answer["inUse"].is_null();
      },
      std::chrono::seconds(30)))
      << answer.dump();
  EXPECT_EQ(answer["inUse"], "libx264");
  std::map<std::string, nlohmann::json> byName;
  for (const auto& e : answer["encoders"]) byName[e["name"]] = e;
  EXPECT_EQ(byName["h264_nvenc"]["state"], "failed");
  EXPECT_EQ(byName["h264_nvenc"]["reason"], "Cannot load libcuda.so.1");
  EXPECT_EQ(byName["h264_nvenc"]["missingHardware"], true) << "no driver reads as no fault";
  EXPECT_FALSE(byName["libx264"].contains("missingHardware"));
  EXPECT_EQ(byName["libx264"]["state"], "ready");
  EXPECT_TRUE(waitFor([&] { return agent->log().find("rendering with libx264") != std::string::npos; }))
      << agent->log();
  EXPECT_NE(agent->log().find("encoder h264_nvenc cannot be used: Cannot load libcuda.so.1\n"),
            std::string::npos)
      << agent->log();
}

TEST_F(AgentRenderE2E, WorkedExampleRendersAt720p) {
  std::string id = jobs->submit("/job", {{"timeline", std::nullopt, encodeTimeline(crossfadeWithTrack())},
                                         {"sound", "sound.mp4", bytesOf("sound.mp4")},
                                         {"mute", "mute.mp4", bytesOf("mute.mp4")},
                                         {"music", "music.wav", bytesOf("music.wav")}});
  ASSERT_FALSE(id.empty());
  FollowedJob f = follow(id);
  ASSERT_EQ(f.state(), "done") << f.LastBody;
  EXPECT_EQ(f.progress(), 1);
  EXPECT_EQ(f.Last.value("error", "x"), "");
  MediaInfo p = download(id);
  EXPECT_TRUE(playsInBrowsers(p));
  EXPECT_EQ(p.Width, 1280);
  EXPECT_EQ(p.Height, 720);
  // The crossfade starts on a whole frame: 3.5 s at 25 frames per second lies
  // between two, so the picture may run up to two frames past 7.5 s.
  EXPECT_NEAR(p.FormatDuration, 7.5, 2 * 0.04 + 1e-3);
}

TEST_F(AgentRenderE2E, TwoClipCut) {
  std::string id = jobs->submit("/job", {{"timeline", std::nullopt, encodeTimeline(twoClipCut())},
                                         {"sound", "sound.mp4", bytesOf("sound.mp4")},
                                         {"mute", "mute.mp4", bytesOf("mute.mp4")}});
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(follow(id).state(), "done");
  MediaInfo p = download(id);
  EXPECT_TRUE(playsInBrowsers(p));
  EXPECT_EQ(p.Width, 320);
  EXPECT_EQ(p.Height, 240);
  EXPECT_NEAR(p.FormatDuration, 5, 0.04 + 1e-3);
}

TEST_F(AgentRenderE2E, TranscodeOfAnAviBecomesBrowserFriendly) {
  std::string id = jobs->submit("/transcode", {{"file", "old.avi", bytesOf("old.avi")}});
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(follow(id).state(), "done");
  MediaInfo p = download(id);
  EXPECT_TRUE(playsInBrowsers(p));
  EXPECT_EQ(p.Width, 160);
  EXPECT_EQ(p.Height, 120);
  EXPECT_NEAR(p.FormatDuration, 2, 0.1 + 1e-3);
}

// An agent killed in the middle of a render takes its ffmpeg with it: nothing of the
// job goes on running, re-parented and out of anybody's reach.
TEST_F(AgentRenderE2E, KilledAgentTakesItsFfmpegWithIt) {
  auto jobDirs = [] {
    std::set<fs::path> dirs;
    for (const auto& e : fs::directory_iterator(tempDir())) {
      if (e.path().filename().string().rfind("quarn-job-", 0) == 0) dirs.insert(e.path());
    }
    return dirs;
  };
  const auto before = jobDirs();
  auto [id, children] = slowRender();
  ASSERT_FALSE(children.empty()) << "no ffmpeg of the agent's was seen running";
  agent->kill(SIGKILL);
  EXPECT_TRUE(allEnd(children)) << "an ffmpeg of the killed agent still runs";
  // A killed agent leaves its job's folder, which a later start sweeps once it is old;
  // the test does not wait for that.
  std::error_code ec;
  for (const fs::path& d : jobDirs()) {
    if (!before.count(d)) fs::remove_all(d, ec);
  }
}

// A render cancelled in the middle stops within a second and leaves nothing behind.
TEST_F(AgentRenderE2E, CancelledRenderStopsItsFfmpeg) {
  auto [id, children] = slowRender();
  ASSERT_FALSE(children.empty()) << "no ffmpeg of the agent's was seen running";
  HttpResponse r =
      request(listenPort, "DELETE /job/" + id + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + jobs->auth() + "\r\n");
  EXPECT_EQ(r.Status, 200);
  EXPECT_TRUE(allEnd(children)) << "the cancelled render's ffmpeg still runs";
  FollowedJob f = jobs->follow(id);
  EXPECT_EQ(f.state(), "error");
  EXPECT_EQ(f.error(), "cancelled");
  EXPECT_TRUE(waitFor([&] { return agent->children().empty(); }));
}

}  // namespace quarn
