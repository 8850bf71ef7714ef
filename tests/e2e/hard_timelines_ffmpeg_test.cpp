// Timelines that once went wrong in ways a viewer sees or hears, each rendered through
// the runner with the real ffmpeg and read back: its frame count, its sound's length,
// and where its marks and pixels stand (support/hard_timelines.h holds the table).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/job.h"
#include "platform/paths.h"
#include "render/running/runner.h"
#include "render/document/timeline.h"
#include "support/hard_timelines.h"
#include "support/media.h"
#include "support/run_tool.h"

namespace quarn {

namespace {

class HardTimelines : public MediaSuite {
 protected:
  static void SetUpTestSuite() {
    setUpMedia("hard-timelines-e2e", [] { return hardTimelineSources(pathToUtf8(dir)); });
  }
};

TEST_F(HardTimelines, RenderAsEdited) {
  int n = 0;
  for (const HardTimeline& c : hardTimelines()) {
    SCOPED_TRACE(c.Name);
    auto t = decodeTimeline(c.Document);
    ASSERT_TRUE(t) << t.error();
    std::vector<std::string> inputs;
    for (const auto& f : c.Files) inputs.push_back(path(f));
    auto failures = [] {
      return testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
    };
    const int before = failures();
    const std::string out = renderJob("job-" + std::to_string(n++), *t, inputs);
    if (failures() != before) continue;  // not done: nothing to read back
    const MediaInfo info = probeMedia(ffprobe, out);
    EXPECT_TRUE(playsInBrowsers(info));
    EXPECT_EQ(info.Colours, bt709Colours);
    EXPECT_EQ(info.Frames, c.Frames);
    EXPECT_NEAR(info.AudioDuration, static_cast<double>(c.Frames) / c.Fps, 1 / c.Fps) << "sound";
    c.Check(ffmpeg, out);
  }
}

// keyframeGap: the longest time between two keyframes of file's picture, or from the
// last to its end, in seconds.
double keyframeGap(const std::string& ffprobe, const std::string& file) {
  ToolRun r = runTool(ffprobe, {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                "packet=pts_time,flags", "-of", "csv=p=0", file});
  EXPECT_EQ(r.Status, 0) << r.Err;
  std::vector<double> keys;
  double last = 0;
  std::istringstream lines(r.Out);
  for (std::string line; std::getline(lines, line);) {
    const auto comma = line.find(',');
    if (comma == std::string::npos) continue;
    const double at = std::stod(line.substr(0, comma));
    last = std::max(last, at);
    if (line[comma + 1] == 'K') keys.push_back(at);
  }
  std::sort(keys.begin(), keys.end());
  double gap = keys.empty() ? last : 0;
  for (std::size_t i = 1; i < keys.size(); ++i) gap = std::max(gap, keys[i] - keys[i - 1]);
  if (!keys.empty()) gap = std::max(gap, last - keys.back());
  return gap;
}

// A keyframe every two seconds, in renders at film rates and in an encoded transcode
// of a picture without a cut (where x264 would set none of its own for 10 s), so that
// a browser seeks the result at once.
TEST_F(HardTimelines, KeyframesAtMostTwoSecondsApart) {
  for (const char* fps : {"24", "23.976"}) {
    SCOPED_TRACE(fps);
    auto t = decodeTimeline(std::string(R"({"width": 160, "height": 90, "fps": )") + fps +
                            R"(, "clips": [{"file": "steady", "inPt": 0, "outPt": 9}]})");
    ASSERT_TRUE(t) << t.error();
    const std::string out = renderJob(std::string("keys-") + fps, *t, {path("steady.mp4")});
    EXPECT_LE(keyframeGap(ffprobe, out), 2 + 1 / std::stod(fps) + 1e-3);
  }
  std::filesystem::create_directories(dir / "keys-transcode");
  auto j = std::make_shared<Job>("dddddddddddddddddddddddd", path("keys-transcode"));
  runTranscode(tools(), j, path("steady-10bit.mkv"));
  ASSERT_EQ(j->status().State, JobState::done) << j->status().Error;
  EXPECT_LE(keyframeGap(ffprobe, path("keys-transcode/output.mp4")), 2 + 1.0 / 25 + 1e-3);
}

// A transcode's sound ends in the same limiter: speech turned up past full scale
// comes out unclipped, each of its channels as it is kept.
TEST_F(HardTimelines, TranscodeSoundIsLimited) {
  ToolRun loud = runTool(ffmpeg, {"-v", "error", "-y", "-i", path("speech.mkv"), "-c:v", "copy", "-af",
                                  "volume=4", "-c:a", "pcm_f32le", path("loud.mkv")});
  ASSERT_EQ(loud.Status, 0) << loud.Err;
  std::filesystem::create_directories(dir / "transcode");
  auto j = std::make_shared<Job>("eeeeeeeeeeeeeeeeeeeeeeee", path("transcode"));
  runTranscode(tools(), j, path("loud.mkv"));
  ASSERT_EQ(j->status().State, JobState::done) << j->status().Error;
  const Sound s = soundOf(ffmpeg, path("transcode/output.mp4"));
  ASSERT_FALSE(s.Samples.empty());
  EXPECT_LT(s.peak(), 0.9);
}

}  // namespace

}  // namespace quarn
