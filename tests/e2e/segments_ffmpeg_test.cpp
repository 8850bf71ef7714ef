// Long timelines against the real ffmpeg: a render of a few hundred short clips is
// made in segments and joined, and picture and sound stay together across every
// join. Each clip starts on a white frame with a beep, so the test finds every clip's
// start twice in the result, once in the picture and once in the sound.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/job.h"
#include "render/planning/graph.h"
#include "render/running/runner.h"
#include "render/planning/segments.h"
#include "render/document/timeline.h"
#include "support/marks.h"
#include "support/media.h"
#include "support/scratch_dir.h"
#include "support/plans.h"

namespace quarn {

namespace fs = std::filesystem;

namespace {

constexpr int sourceSeconds = 30;

class SegmentsFfmpeg : public MediaSuite {
 protected:
  static void SetUpTestSuite() {
    setUpMedia("segments-e2e", [] {
      const std::vector<std::vector<std::string>> makes = {
          marksSourceArgs(path("marks.mkv"), sourceSeconds, 1, true),
          {"-f", "lavfi", "-i",
           "sine=frequency=200:sample_rate=44100:duration=" + std::to_string(sourceSeconds), path("hum.wav")},
      };
      return makes;
    });
  }
};

struct Case {
  std::string Name;
  double Fps;
  std::vector<double> Lengths;  // clip lengths, used in turn
  bool WholeFrames;             // every length a whole number of frames
  bool Track;                   // a quiet hum mixed over the whole render
};

TEST_F(SegmentsFfmpeg, HundredsOfClipsStayInSyncAcrossTheJoins) {
  const std::vector<Case> cases = {
      {"whole frames at the source's rate", 25, {0.4, 0.52, 0.6, 0.8, 1.0}, true, false},
      {"lengths between frames, another rate, a track", 30, {0.43, 0.55, 0.71, 0.9}, false, true},
  };
  constexpr std::size_t clips = 200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ScratchDir jobDir;
    Timeline t;
    t.Width = 160;
    t.Height = 90;
    t.FPS = c.Fps;
    std::vector<std::string> inputs;
    std::vector<double> starts;
    double total = 0;
    for (std::size_t i = 0; i < clips; ++i) {
      Clip k;
      k.InPt = static_cast<double>(1 + (i * 7) % (sourceSeconds - 2));
      k.OutPt = k.InPt + c.Lengths[i % c.Lengths.size()];
      k.Volume = 1;
      t.Clips.push_back(k);
      inputs.push_back(path("marks.mkv"));
      starts.push_back(total);
      total += k.OutPt - k.InPt;
    }
    if (c.Track) {
      AudioClip hum;
      hum.InPt = 2;
      hum.OutPt = sourceSeconds;
      hum.Volume = 0.1;
      t.Audio.push_back(hum);
      inputs.push_back(path("hum.wav"));
    }
    ASSERT_GT(splitAtCuts(planFrames(t)).size(), 10u) << "the render is made in segments";

    auto j = std::make_shared<Job>("ffffffffffffffffffffffff", jobDir.path().string());
    runJobAt(tools(), j, t, inputs);
    ASSERT_EQ(j->status().State, JobState::done) << j->status().Error;
    const std::string out = (jobDir.path() / "output.mp4").string();
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(jobDir.path())) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"output.mp4"}) << "no intermediate file stays";

    MediaInfo m = probeMedia(ffprobe, out);
    EXPECT_TRUE(playsInBrowsers(m));
    const double frame = 1 / c.Fps;
    auto pictures = pictureMarks(ffmpeg, out, c.Fps);
    auto sounds = soundMarks(ffmpeg, out);
    ASSERT_EQ(pictures.size(), clips);
    ASSERT_EQ(sounds.size(), clips);
    for (std::size_t i = 0; i < clips; ++i) {
      SCOPED_TRACE("clip " + std::to_string(i));
      EXPECT_NEAR(sounds[i], pictures[i], frame) << "picture and sound apart";
      if (c.WholeFrames) {
        EXPECT_NEAR(pictures[i], starts[i], 1e-6) << "clip not where it belongs";
      }
    }
    if (c.WholeFrames) {
      EXPECT_NEAR(m.VideoDuration, total, 1e-6);
    } else {
      // Each clip's picture is a whole number of frames; the error never adds up past
      // one frame per clip, and the sound ends with the picture.
      EXPECT_NEAR(m.VideoDuration, total, clips * frame);
    }
    EXPECT_NEAR(m.FormatDuration, m.VideoDuration, frame) << "sound as long as the picture";
  }
}

// A render longer than two minutes of a few long clips is cut by length, at the cuts
// after each minute, so that a stop costs at most about a minute: its every second's
// flash and beep stand where the timeline puts them, together, across the joins.
TEST_F(SegmentsFfmpeg, ALongRenderOfLongClipsIsCutByLengthAndStaysInSync) {
  constexpr std::size_t clips = 9;
  constexpr double length = 15;
  ScratchDir jobDir;
  Timeline t;
  t.Width = 160;
  t.Height = 90;
  t.FPS = 25;
  std::vector<std::string> inputs;
  std::vector<double> want;
  for (std::size_t i = 0; i < clips; ++i) {
    Clip k;
    k.InPt = static_cast<double>(1 + (i * 5) % 13);
    k.OutPt = k.InPt + length;
    k.Volume = 1;
    t.Clips.push_back(k);
    inputs.push_back(path("marks.mkv"));
    for (int n = 0; n < static_cast<int>(length); ++n) want.push_back(static_cast<double>(i) * length + n);
  }
  const FramePlan f = planFrames(t);
  ASSERT_EQ(splitAtCuts(f, maxSegmentClips, segmentFrames(f)).size(), 3u) << "cut by length";

  auto j = std::make_shared<Job>("ffffffffffffffffffffffff", jobDir.path().string());
  runJobAt(tools(), j, t, inputs);
  ASSERT_EQ(j->status().State, JobState::done) << j->status().Error;
  const std::string out = (jobDir.path() / "output.mp4").string();
  MediaInfo m = probeMedia(ffprobe, out);
  EXPECT_TRUE(playsInBrowsers(m));
  EXPECT_EQ(m.Frames, f.Frames);
  const auto pictures = pictureMarks(ffmpeg, out, t.FPS);
  const auto sounds = soundMarks(ffmpeg, out);
  ASSERT_EQ(pictures.size(), want.size());
  ASSERT_EQ(sounds.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("mark " + std::to_string(i));
    EXPECT_NEAR(pictures[i], want[i], 1e-6);
    EXPECT_NEAR(sounds[i], want[i], 1 / t.FPS);
  }
  EXPECT_NEAR(m.FormatDuration, m.VideoDuration, 1 / t.FPS) << "sound as long as the picture";
}

}  // namespace

}  // namespace quarn
