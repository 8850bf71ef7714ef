// The probe cache through the submission endpoints, with the fake tools: media sent
// again is planned from what ffprobe said of it before, without a run, and anything
// that might probe differently is asked again.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "api/endpoints.h"
#include "core/agent.h"
#include "core/jobstore.h"
#include "platform/paths.h"
#include "render/running/probe_cache.h"
#include "support/fake_agent.h"
#include "support/fake_script.h"
#include "support/fake_tools.h"
#include "support/job_client.h"
#include "support/test_server.h"

namespace quarn {

namespace fs = std::filesystem;

namespace {

constexpr const char* goodToken = "probe-cache-test-token-0123456789";

// A file with picture and no sound, 2.5 s long: the render then takes its sound from a
// silence source and the transcode counts its progress against 2.5 s, which shows
// whether an answer, asked or kept, was used.
const std::string answering =
    "[ffprobe]\nlog probes.log\n"
    "stdout {\"format\":{\"format_name\":\"mov,mp4,m4a,3gp,3g2,mj2\",\"start_time\":\"0.000000\","
    "\"duration\":\"2.500000\"},\"streams\":[{\"codec_type\":\"video\",\"codec_name\":\"h264\"}]}\n"
    "[ffmpeg]\nlog runs.log\nprogress 1000000\ncopy-input\n";
const std::string failing = "[ffprobe]\nlog probes.log\nexit 1\n[ffmpeg]\nlog runs.log\ncopy-input\n";
const std::string notAnAnswer =
    "[ffprobe]\nlog probes.log\nstdout audio\n[ffmpeg]\nlog runs.log\ncopy-input\n";

const char* const timeline = R"({"width":320,"height":240,"clips":[{"file":"v","outPt":2}]})";

class ProbeCacheTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { agent = startFakeAgent("probe-cache-test", goodToken, answering); }
  static void TearDownTestSuite() { agent.remove(); }
  void SetUp() override { script(answering); }

  static void script(const std::string& text) { agent.script(text); }
  static std::size_t probes() { return readFakeLog(agent.tools() / "probes.log").size(); }

  struct Run {
    std::size_t Probes = 0;         // ffprobe runs the job made
    std::vector<std::string> Args;  // its last ffmpeg run, its folder written "JOB"
    double Total = 0;
  };
  // submit posts one file of content under the name filename, to /job in a one-clip
  // render or to /transcode, and waits for the job to end.
  static Run submit(const std::string& target, const std::string& filename, const std::string& content) {
    const std::size_t before = probes();
    JobClient jobs = agent.client();
    std::vector<FormPart> parts = {{"file", filename, content}};
    if (target == "/job") parts = {{"timeline", std::nullopt, timeline}, {"v", filename, content}};
    std::string id = jobs.submit(target, parts);
    auto followed = jobs.follow(id);
    EXPECT_EQ(followed.state(), "done") << followed.error();
    Run r;
    r.Probes = probes() - before;
    if (JobPtr j = agent.Store->find(id)) {
      r.Total = j->total();
      auto runs = readFakeLog(agent.tools() / "runs.log");
      if (!runs.empty()) r.Args = runs.back();
      for (std::string& a : r.Args) {
        for (std::size_t at; (at = a.find(j->Dir)) != std::string::npos;) a.replace(at, j->Dir.size(), "JOB");
      }
    }
    return r;
  }

  static inline FakeAgent agent;
};

bool takesSilence(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    if (a.find("anullsrc") != std::string::npos) return true;
  }
  return false;
}

}  // namespace

TEST_F(ProbeCacheTest, MediaSentAgainIsPlannedFromTheKeptAnswer) {
  const std::string content = "picture only, first take";
  Run first = submit("/job", "take.mp4", content);
  EXPECT_EQ(first.Probes, 1u);
  EXPECT_TRUE(takesSilence(first.Args));
  EXPECT_DOUBLE_EQ(submit("/transcode", "take.mp4", content + ".").Total, 2.5);

  struct Case {
    const char* What;
    std::string Target, Filename, Content;
    std::size_t Probes;
  };
  const Case cases[] = {
      {"the same bytes under another name", "/job", "other name.mp4", content, 0},
      {"the same bytes, extension in capitals", "/job", "take.MP4", content, 1},
      {"the same bytes as a .mov", "/job", "take.mov", content, 1},
      {"one byte more", "/job", "take.mp4", content + "!", 1},
      {"one byte changed", "/job", "take.mp4", "Picture only, first take", 1},
      {"the same bytes to a transcode", "/transcode", "take.mp4", content, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    Run again = submit(c.Target, c.Filename, c.Content);
    EXPECT_EQ(again.Probes, c.Probes);
    if (c.Target == "/job") {
      EXPECT_TRUE(takesSilence(again.Args));
      // Stored as the first was: the command line is the same too.
      if (fs::path(c.Filename).extension() == ".mp4") {
        EXPECT_EQ(again.Args, first.Args);
      }
    } else {
      EXPECT_DOUBLE_EQ(again.Total, 2.5) << "the kept length counts the progress";
    }
  }
  // Asked once more, each of those is kept by now.
  EXPECT_EQ(submit("/job", "take.mov", content).Probes, 0u);
}

TEST_F(ProbeCacheTest, OnlyAnswersAreKept) {
  struct Case {
    const char* What;
    const std::string& Script;
  };
  const Case cases[] = {{"ffprobe failed", failing}, {"ffprobe answered no format", notAnAnswer}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    const std::string content = std::string("asked while ") + c.What;
    script(c.Script);
    Run bad = submit("/job", "clip.mp4", content);
    EXPECT_EQ(bad.Probes, 1u);
    script(answering);
    EXPECT_EQ(submit("/job", "clip.mp4", content).Probes, 1u) << "asked again";
    EXPECT_EQ(submit("/job", "clip.mp4", content).Probes, 0u) << "that answer is kept";
  }
}

TEST(ProbeCache, TheAnswerUsedLongestAgoGoesFirst) {
  ProbeCache cache;
  const MediaProbe answer{true, MediaFormat("wav", {"pcm_s16le"})};
  for (std::size_t i = 0; i < probeCacheSize; ++i) cache.keep("k" + std::to_string(i), answer);
  ASSERT_TRUE(cache.find("k0"));  // k0 used again: k1 is now the oldest
  cache.keep("one more", answer);
  EXPECT_TRUE(cache.find("k0"));
  EXPECT_FALSE(cache.find("k1"));
  EXPECT_TRUE(cache.find("k2"));
  EXPECT_TRUE(cache.find("one more"));
  EXPECT_FALSE(cache.find("")) << "no digest, no entry";
  cache.keep("", answer);
  EXPECT_FALSE(cache.find(""));
}

}  // namespace quarn
