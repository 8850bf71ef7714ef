// The real agent with the real ffmpeg and ffprobe: renders and a transcode submitted
// over HTTP, polled, downloaded and examined with ffprobe.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <random>
#include <regex>

#include "core/agent.h"
#include "support/agent_process.h"
#include "support/http_client.h"
#include "support/media.h"
#include "support/multipart_body.h"
#include "support/run_tool.h"
#include "support/scratch_dir.h"
#include "support/wait_for.h"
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
    const std::vector<std::vector<std::string>> makes = {
        {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=7", "-f", "lavfi", "-i",
         "sine=frequency=440:duration=7", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac",
         file("sound.mp4")},
        {"-f", "lavfi", "-i", "testsrc2=size=240x320:rate=15:duration=8", "-c:v", "libx264",
         "-pix_fmt", "yuv420p", file("mute.mp4")},
        {"-f", "lavfi", "-i", "sine=frequency=660:duration=16", file("music.wav")},
        {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=10:duration=2", "-f", "lavfi", "-i",
         "sine=duration=2", "-c:v", "mpeg4", "-c:a", "pcm_s16le", file("old.avi")},
    };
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
    auth = "X-QUARN-Token: " + *tok + "\r\n";
  }

  static std::string file(const std::string& name) { return pathToUtf8(media->path() / name); }
  static std::string bytesOf(const std::string& name) { return readAll(media->path() / name); }

  std::string submit(const std::string& target, const std::vector<FormPart>& parts) {
    auto r = request(listenPort, postForm(target, multipartBody(parts), auth));
    std::smatch m;
    EXPECT_TRUE(std::regex_match(r.body, m, std::regex(R"re(\{"id":"([0-9a-f]{24})","ok":true\}\n)re")))
        << r.status << " " << r.body;
    return m.size() > 1 ? std::string(m[1]) : std::string();
  }

  // follow polls the job until it ends, recording every state and progress seen.
  nlohmann::json follow(const std::string& id) {
    nlohmann::json last;
    bool sawRunning = false;
    double lastProgress = 0;
    EXPECT_TRUE(waitFor(
        [&] {
          auto r = request(listenPort, getRequest("/job/" + id, auth));
          last = nlohmann::json::parse(r.body, nullptr, false);
          if (last.is_discarded()) return true;
          std::string state = last.value("state", "");
          double p = last.value("progress", -1.0);
          if (state == "running") {
            sawRunning = true;
            // Only a new encoder attempt takes it back, to 0.
            if (p != 0) {
              EXPECT_GE(p, lastProgress);
            }
            lastProgress = p;
          } else if (state == "queued") {
            EXPECT_EQ(p, 0);
          }
          return state == "done" || state == "error";
        },
        std::chrono::minutes(5)));
    EXPECT_TRUE(sawRunning);
    return last;
  }

  MediaInfo download(const std::string& id) {
    auto r = request(listenPort, getRequest("/job/" + id + "/result", auth));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "video/mp4");
    fs::path out = home.path() / (id + ".mp4");
    std::ofstream(out, std::ios::binary) << r.body;
    return probeMedia(ffprobePath, pathToUtf8(out));
  }

  static inline std::string ffmpegPath, ffprobePath, skipReason, setupError;
  static inline ScratchDir* media = nullptr;
  ScratchDir home;
  std::unique_ptr<AgentProcess> agent;
  std::string auth;
};

const char* const crossfadeWithTrack = R"({
  "width": 1280, "height": 720, "fps": 25,
  "clips": [
    {"file": "sound", "inPt": 1, "outPt": 6, "speed": 1, "volume": 1, "fadeIn": 0.5},
    {"file": "mute", "inPt": 0, "outPt": 8, "speed": 2, "volume": 0.8, "fadeOut": 1,
     "transition": {"type": "dissolve", "dur": 1.5}}
  ],
  "audio": [
    {"file": "music", "start": 2.5, "inPt": 10, "outPt": 16, "speed": 1, "volume": 0.5,
     "fadeIn": 1, "fadeOut": 2}
  ]
})";

}  // namespace

TEST_F(AgentRenderE2E, WorkedExampleRendersAt720p) {
  std::string id = submit("/job", {{"timeline", std::nullopt, crossfadeWithTrack},
                                   {"sound", "sound.mp4", bytesOf("sound.mp4")},
                                   {"mute", "mute.mp4", bytesOf("mute.mp4")},
                                   {"music", "music.wav", bytesOf("music.wav")}});
  ASSERT_FALSE(id.empty());
  auto last = follow(id);
  ASSERT_EQ(last.value("state", ""), "done") << last.dump();
  EXPECT_EQ(last.value("progress", 0.0), 1);
  EXPECT_EQ(last.value("error", "x"), "");
  MediaInfo p = download(id);
  EXPECT_TRUE(playsInBrowsers(p));
  EXPECT_EQ(p.width, 1280);
  EXPECT_EQ(p.height, 720);
  // The crossfade starts on a whole frame: 3.5 s at 25 frames per second lies
  // between two, so the picture may run up to two frames past 7.5 s.
  EXPECT_NEAR(p.formatDuration, 7.5, 2 * 0.04 + 1e-3);
}

TEST_F(AgentRenderE2E, TwoClipCut) {
  const char* tl = R"({"width": 320, "height": 240, "fps": 25, "clips": [
      {"file": "sound", "inPt": 0, "outPt": 3, "volume": 1},
      {"file": "mute", "inPt": 1, "outPt": 3}]})";
  std::string id = submit("/job", {{"timeline", std::nullopt, tl},
                                   {"sound", "sound.mp4", bytesOf("sound.mp4")},
                                   {"mute", "mute.mp4", bytesOf("mute.mp4")}});
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(follow(id).value("state", ""), "done");
  MediaInfo p = download(id);
  EXPECT_TRUE(playsInBrowsers(p));
  EXPECT_EQ(p.width, 320);
  EXPECT_EQ(p.height, 240);
  EXPECT_NEAR(p.formatDuration, 5, 0.04 + 1e-3);
}

TEST_F(AgentRenderE2E, TranscodeOfAnAviBecomesBrowserFriendly) {
  std::string id = submit("/transcode", {{"file", "old.avi", bytesOf("old.avi")}});
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(follow(id).value("state", ""), "done");
  MediaInfo p = download(id);
  EXPECT_TRUE(playsInBrowsers(p));
  EXPECT_EQ(p.width, 160);
  EXPECT_EQ(p.height, 120);
  EXPECT_NEAR(p.formatDuration, 2, 0.1 + 1e-3);
}

}  // namespace quarn
