// What phones record, against the real ffmpeg through the runner: a long clip with a
// variable frame rate keeps its sound in step with its picture to its end, through a
// late trim and a speed change; a portrait clip stored turned, with a rotation flag,
// comes out upright, pillarboxed in a landscape render.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/job.h"
#include "platform/paths.h"
#include "render/running/runner.h"
#include "support/media.h"
#include "support/plans.h"
#include "support/run_tool.h"
#include "support/scratch_dir.h"

namespace quarn {

namespace {

namespace fs = std::filesystem;

constexpr double fps = 25;
constexpr double flashEvery = 10;  // seconds, in the source
constexpr double sourceLength = 600;

class PhoneMediaFfmpeg : public MediaSuite {
 protected:
  static void SetUpTestSuite() {
    setUpMedia("phone-e2e", [] {
      const std::string secs = std::to_string(int(sourceLength));
      return std::vector<std::vector<std::string>>{
          // Ten minutes at about 25 frames per second, each frame up to 8 ms off its
          // place (kept in 1/90000 s, as phones keep them), with a white flash and a
          // beep of 120 ms together every 10 s.
          {"-f",
           "lavfi",
           "-i",
           "color=c=black:s=160x120:r=25:d=" + secs,
           "-f",
           "lavfi",
           "-i",
           "sine=frequency=1000:sample_rate=48000:duration=" + secs,
           "-filter_complex",
           "[0:v]drawbox=enable='lt(mod(t\\,10)\\,0.12)':color=white:t=fill,settb=1/90000,"
           "setpts='(N/25+0.008*sin(N*1.7))/TB'[v];"
           "[1:a]volume=enable='gte(mod(t\\,10)\\,0.12)':volume=0[a]",
           "-map",
           "[v]",
           "-map",
           "[a]",
           "-fps_mode",
           "passthrough",
           "-enc_time_base:v",
           "1:90000",
           "-video_track_timescale",
           "90000",
           "-c:v",
           "libx264",
           "-preset",
           "ultrafast",
           "-c:a",
           "aac",
           path("vfr.mp4")},
          // A portrait picture, red over blue, stored turned on its side with the flag
          // that turns it back, as phones store what they film upright.
          {"-f",
           "lavfi",
           "-i",
           "color=c=red:s=180x160:r=25:d=2",
           "-f",
           "lavfi",
           "-i",
           "color=c=blue:s=180x160:r=25:d=2",
           "-f",
           "lavfi",
           "-i",
           "sine=duration=2",
           "-filter_complex",
           "[0][1]vstack,transpose=1[v]",
           "-map",
           "[v]",
           "-map",
           "2:a",
           "-c:v",
           "libx264",
           "-pix_fmt",
           "yuv420p",
           "-c:a",
           "aac",
           path("sideways.mp4")},
          {"-i", path("sideways.mp4"), "-c", "copy", "-metadata:s:v:0", "rotate=90", path("portrait.mp4")},
      };
    });
  }

  // flashes: the time of every frame whose picture turns bright after a dark one.
  static std::vector<double> flashes(const std::string& file) {
    const std::string stats = path("stats.txt");
    fs::remove(stats);
    ToolRun r = runTool(ffmpeg, {"-v", "error", "-i", file, "-vf",
                                 "signalstats,metadata=mode=print:key=lavfi.signalstats.YAVG:file=" + stats,
                                 "-f", "null", "-"});
    EXPECT_EQ(r.Status, 0) << r.Err;
    std::ifstream in(stats);
    std::vector<double> out;
    double at = 0;
    bool bright = false;
    for (std::string line; std::getline(in, line);) {
      if (auto p = line.find("pts_time:"); p != std::string::npos) at = std::stod(line.substr(p + 9));
      if (auto p = line.find("YAVG="); p != std::string::npos) {
        const bool now = std::stod(line.substr(p + 5)) > 128;
        if (now && !bright) out.push_back(at);
        bright = now;
      }
    }
    return out;
  }

  // beeps: the time of every onset of sound after at least half a second of silence.
  static std::vector<double> beeps(const std::string& file) {
    constexpr double rate = 44100;
    const std::string raw = path("sound.f32");
    ToolRun r = runTool(ffmpeg, {"-y", "-v", "error", "-i", file, "-map", "0:a", "-ac", "1", "-ar", "44100",
                                 "-f", "f32le", raw});
    EXPECT_EQ(r.Status, 0) << r.Err;
    const std::string bytes = readAll(raw);
    std::vector<float> s(bytes.size() / sizeof(float));
    std::memcpy(s.data(), bytes.data(), s.size() * sizeof(float));
    std::vector<double> out;
    std::size_t quietSince = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (std::fabs(s[i]) > 0.1) {
        if (i - quietSince >= rate / 2 || (out.empty() && i == quietSince)) out.push_back(i / rate);
        quietSince = i + 1;
      }
    }
    return out;
  }
};

// Cut 290 s out of the second half, at speed 1 and 2: every flash of the render has
// its beep within one output frame, at the place the timeline gives it, to the end.
TEST_F(PhoneMediaFfmpeg, VariableFrameRateKeepsSoundInStepToTheEnd) {
  constexpr double in = 300.5, out = 590.5;
  for (double speed : {1.0, 2.0}) {
    SCOPED_TRACE("speed " + std::to_string(speed));
    Timeline t;
    t.Width = 160;
    t.Height = 120;
    t.FPS = fps;
    Clip c;
    c.InPt = in;
    c.OutPt = out;
    c.Speed = speed;
    c.Volume = 1;
    t.Clips.push_back(c);
    const std::string rendered = renderJob("vfr-" + std::to_string(int(speed)), t, {path("vfr.mp4")});

    const std::vector<double> seen = flashes(rendered), heard = beeps(rendered);
    // The source's flashes at 310, 320 ... 590 s.
    const std::size_t expected = 29;
    ASSERT_EQ(seen.size(), expected);
    ASSERT_EQ(heard.size(), expected);
    for (std::size_t i = 0; i < expected; ++i) {
      SCOPED_TRACE("flash " + std::to_string(i));
      const double want = ((i + 31) * flashEvery - in) / speed;
      EXPECT_NEAR(seen[i], want, 1 / fps);
      EXPECT_NEAR(heard[i], want, 1 / fps);
      EXPECT_NEAR(seen[i], heard[i], 1 / fps);
    }
  }
}

// pixel reads the colour at (x, y) of the first frame shown at 0.5 s, turned as a
// player turns it.
struct Rgb {
  int R, G, B;
};

class Frame {
 public:
  Frame(const std::string& ffmpeg, const std::string& file) {
    ToolRun size = runTool(ffmpeg, {"-v", "error", "-ss", "0.5", "-i", file, "-frames:v", "1", "-f",
                                    "image2pipe", "-c:v", "ppm", "-"});
    EXPECT_EQ(size.Status, 0) << size.Err;
    std::istringstream in(size.Out);
    std::string magic;
    int maxval = 0;
    in >> magic >> width_ >> height_ >> maxval;
    in.get();
    pixels_ = size.Out.substr(static_cast<std::size_t>(in.tellg()));
  }
  int width() const { return width_; }
  int height() const { return height_; }
  Rgb at(int x, int y) const {
    const std::size_t i = (static_cast<std::size_t>(y) * width_ + x) * 3;
    if (i + 2 >= pixels_.size()) return {-1, -1, -1};
    auto c = [&](std::size_t k) { return static_cast<int>(static_cast<unsigned char>(pixels_[k])); };
    return {c(i), c(i + 1), c(i + 2)};
  }

 private:
  int width_ = 0, height_ = 0;
  std::string pixels_;
};

testing::AssertionResult isColour(Rgb got, Rgb want) {
  if (std::abs(got.R - want.R) < 60 && std::abs(got.G - want.G) < 60 && std::abs(got.B - want.B) < 60) {
    return testing::AssertionSuccess();
  }
  return testing::AssertionFailure() << "rgb(" << got.R << "," << got.G << "," << got.B << ")";
}

const Rgb red{255, 0, 0}, blue{0, 0, 255}, black{0, 0, 0};

TEST_F(PhoneMediaFfmpeg, PortraitClipComesOutUprightAndPillarboxed) {
  Timeline t;
  t.Width = 640;
  t.Height = 360;
  t.FPS = fps;
  Clip c;
  c.InPt = 0;
  c.OutPt = 2;
  c.Volume = 1;
  t.Clips.push_back(c);
  const Frame rendered(ffmpeg, renderJob("portrait", t, {path("portrait.mp4")}));
  ASSERT_EQ(rendered.width(), 640);
  ASSERT_EQ(rendered.height(), 360);
  // 180x320 upright, fitted to 360 lines: 202 columns in the middle, bars beside.
  EXPECT_TRUE(isColour(rendered.at(320, 60), red));
  EXPECT_TRUE(isColour(rendered.at(320, 300), blue));
  EXPECT_TRUE(isColour(rendered.at(40, 180), black));
  EXPECT_TRUE(isColour(rendered.at(600, 180), black));

  fs::create_directories(dir / "portrait-transcode");
  auto j = std::make_shared<Job>("ffffffffffffffffffffffff", path("portrait-transcode"));
  runTranscode(tools(), j, path("portrait.mp4"));
  ASSERT_EQ(j->status().State, JobState::done) << j->status().Error;
  const Frame transcoded(ffmpeg, path("portrait-transcode/output.mp4"));
  ASSERT_EQ(transcoded.width(), 180);
  ASSERT_EQ(transcoded.height(), 320);
  EXPECT_TRUE(isColour(transcoded.at(90, 40), red));
  EXPECT_TRUE(isColour(transcoded.at(90, 280), blue));
}

}  // namespace

}  // namespace quarn
