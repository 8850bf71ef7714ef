// Timelines that once went wrong in ways a viewer sees or hears, each rendered through
// the runner with the real ffmpeg and read back: its frame count, its sound's length,
// and where its marks and pixels stand (support/hard_timelines.h holds the table).
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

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
    EXPECT_EQ(info.Frames, c.Frames);
    EXPECT_NEAR(info.AudioDuration, static_cast<double>(c.Frames) / c.Fps, 1 / c.Fps) << "sound";
    c.Check(ffmpeg, out);
  }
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
