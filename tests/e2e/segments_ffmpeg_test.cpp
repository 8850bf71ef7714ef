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
#include "render/graph.h"
#include "render/runner.h"
#include "render/segments.h"
#include "render/timeline.h"
#include "support/media.h"
#include "support/run_tool.h"
#include "support/scratch_dir.h"

namespace fs = std::filesystem;

namespace {

// The source's marks: a white frame and a 1 kHz beep of 40 ms at every whole second.
constexpr int sourceSeconds = 30;
constexpr double lumaWhite = 128;
constexpr int soundCheckRate = 8000;
constexpr int beepLevel = 8000;                // of 32767; the beep is made at 0.8
constexpr double quietBeforeBeep = 0.2;        // seconds of quiet that make a new beep

class SegmentsFfmpeg : public MediaSuite {
 protected:
  static void SetUpTestSuite() {
    setUpMedia("segments-e2e", [] {
      const std::string secs = std::to_string(sourceSeconds);
      const std::vector<std::vector<std::string>> makes = {
          {"-f", "lavfi", "-i",
           "color=c=black:s=160x90:r=25:d=" + secs +
               ",drawbox=c=white:t=fill:enable='lt(mod(t,1),0.02)'",
           "-f", "lavfi", "-i",
           "aevalsrc=exprs='if(lt(mod(t,1),0.04),0.8*sin(2*PI*1000*t),0)':s=48000:d=" + secs,
           "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-pix_fmt", "yuv420p", "-c:a",
           "pcm_s16le", path("marks.mkv")},
          {"-f", "lavfi", "-i", "sine=frequency=200:sample_rate=44100:duration=" + secs,
           path("hum.wav")},
      };
      return makes;
    });
  }

  // pictureMarks: the times of the frames that turn white.
  static std::vector<double> pictureMarks(const std::string& file, double fps) {
    ToolRun r = runTool(ffmpeg, {"-v", "error", "-i", file, "-map", "0:v", "-vf",
                                 "scale=1:1,format=gray", "-f", "rawvideo", "-"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<double> out;
    bool white = false;
    for (std::size_t i = 0; i < r.out.size(); ++i) {
      bool now = static_cast<unsigned char>(r.out[i]) > lumaWhite;
      if (now && !white) out.push_back(static_cast<double>(i) / fps);
      white = now;
    }
    return out;
  }

  // soundMarks: the times where a beep starts after a quiet stretch.
  static std::vector<double> soundMarks(const std::string& file) {
    ToolRun r = runTool(ffmpeg, {"-v", "error", "-i", file, "-map", "0:a", "-ac", "1", "-ar",
                                 std::to_string(soundCheckRate), "-f", "s16le", "-"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<double> out;
    const auto quietNeeded = static_cast<std::int64_t>(quietBeforeBeep * soundCheckRate);
    std::int64_t quiet = quietNeeded;
    for (std::size_t i = 0; i + 1 < r.out.size(); i += 2) {
      auto lo = static_cast<unsigned char>(r.out[i]);
      auto hi = static_cast<unsigned char>(r.out[i + 1]);
      int sample = static_cast<std::int16_t>(lo | (hi << 8));
      if (std::abs(sample) > beepLevel) {
        if (quiet >= quietNeeded) out.push_back(static_cast<double>(i / 2) / soundCheckRate);
        quiet = 0;
      } else {
        ++quiet;
      }
    }
    return out;
  }
};

struct Case {
  std::string name;
  double fps;
  std::vector<double> lengths;  // clip lengths, used in turn
  bool wholeFrames;             // every length a whole number of frames
  bool track;                   // a quiet hum mixed over the whole render
};

TEST_F(SegmentsFfmpeg, HundredsOfClipsStayInSyncAcrossTheJoins) {
  const std::vector<Case> cases = {
      {"whole frames at the source's rate", 25, {0.4, 0.52, 0.6, 0.8, 1.0}, true, false},
      {"lengths between frames, another rate, a track", 30, {0.43, 0.55, 0.71, 0.9}, false, true},
  };
  constexpr std::size_t clips = 200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir jobDir;
    Timeline t;
    t.Width = 160;
    t.Height = 90;
    t.FPS = c.fps;
    std::vector<std::string> inputs;
    std::vector<double> starts;
    double total = 0;
    for (std::size_t i = 0; i < clips; ++i) {
      Clip k;
      k.InPt = static_cast<double>(1 + (i * 7) % (sourceSeconds - 2));
      k.OutPt = k.InPt + c.lengths[i % c.lengths.size()];
      k.Volume = 1;
      t.Clips.push_back(k);
      inputs.push_back(path("marks.mkv"));
      starts.push_back(total);
      total += k.OutPt - k.InPt;
    }
    if (c.track) {
      AudioClip hum;
      hum.InPt = 2;
      hum.OutPt = sourceSeconds;
      hum.Volume = 0.1;
      t.Audio.push_back(hum);
      inputs.push_back(path("hum.wav"));
    }
    ASSERT_GT(splitAtCuts(t).size(), 10u) << "the render is made in segments";

    auto j = std::make_shared<Job>("ffffffffffffffffffffffff", jobDir.path().string());
    runJob(tools(), j, t, inputs);
    ASSERT_EQ(j->status().State, stateDone) << j->status().Error;
    const std::string out = (jobDir.path() / "output.mp4").string();
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(jobDir.path())) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"output.mp4"}) << "no intermediate file stays";

    MediaInfo m = probeMedia(ffprobe, out);
    EXPECT_TRUE(playsInBrowsers(m));
    const double frame = 1 / c.fps;
    auto pictures = pictureMarks(out, c.fps);
    auto sounds = soundMarks(out);
    ASSERT_EQ(pictures.size(), clips);
    ASSERT_EQ(sounds.size(), clips);
    for (std::size_t i = 0; i < clips; ++i) {
      SCOPED_TRACE("clip " + std::to_string(i));
      EXPECT_NEAR(sounds[i], pictures[i], frame) << "picture and sound apart";
      if (c.wholeFrames) {
        EXPECT_NEAR(pictures[i], starts[i], 1e-6) << "clip not where it belongs";
      }
    }
    if (c.wholeFrames) {
      EXPECT_NEAR(m.videoDuration, total, 1e-6);
    } else {
      // Each clip's picture is a whole number of frames; the error never adds up past
      // one frame per clip, and the sound ends with the picture.
      EXPECT_NEAR(m.videoDuration, total, clips * frame);
    }
    EXPECT_NEAR(m.formatDuration, m.videoDuration, frame) << "sound as long as the picture";
  }
}

}  // namespace
