// Input seeking against the real ffmpeg: for every kind of input, a clip or track cut
// late in its source renders to the same video frames and the same audio samples
// whether its input is seeked or decoded from the start, and the inputs where that
// does not hold are left unseeked.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "render/planning/commands.h"
#include "render/planning/graph.h"
#include "render/running/probes.h"
#include "render/planning/seeking.h"
#include "render/document/timeline.h"
#include "support/media.h"
#include "support/run_tool.h"
#include "support/scratch_dir.h"
#include "platform/paths.h"
#include "support/plans.h"

namespace quarn {

namespace fs = std::filesystem;

namespace {

// Where the clips and tracks are cut in their 20 s sources: past the keyframe at
// 10 s, so that a seek skips most of the file and lands on a keyframe well before the
// cut; and at the very end of the file.
struct Cut {
  double In, Out;
};
constexpr Cut late{13.3, 16.1};

// How a kind's seeked render is held against its unseeked one.
enum class Seeks {
  no,       // decoded from the start
  exactly,  // the same frames and samples
  // The same frames; the sound within a millisecond (Opus in Matroska, see
  // render/planning/seeking.cpp): at speed 1 the same samples but for that shift, at other
  // speeds atempo's rendering of it, as loud window for window.
  withinMs,
};

struct Kind {
  std::string Name;
  std::string File;
  bool Track;     // used as an audio track over a silent clip, not as the clip
  Seeks Seeking;  // whether and how the agent seeks in it
};

const std::vector<Kind> kinds = {
    {"MP4, H.264 with B-frames + AAC", "h264.mp4", false, Seeks::exactly},
    {"MOV, H.264 + AAC", "h264.mov", false, Seeks::exactly},
    {"MKV, H.264 + AAC", "h264.mkv", false, Seeks::exactly},
    {"WebM, VP8 + Vorbis", "vp8.webm", false, Seeks::exactly},
    {"MP4 starting at 7.3 s", "late-start.mp4", false, Seeks::exactly},
    {"MP4 with an edit list", "edit-list.mp4", false, Seeks::exactly},
    {"WebM, VP8 + Opus", "vp8-opus.webm", false, Seeks::withinMs},
    {"WebM, VP9 + Opus", "vp9.webm", false, Seeks::withinMs},
    {"MP4, H.264 + Opus", "opus.mp4", false, Seeks::exactly},
    {"MPEG-TS starting at 1.4 s", "h264.ts", false, Seeks::exactly},
    {"M2TS, H.264 with short GOPs + AAC", "h264.m2ts", false, Seeks::exactly},
    {"MPEG-TS, MPEG-2 + AC-3", "mpeg2.ts", false, Seeks::no},
    {"Ogg, Theora + Vorbis", "theora.ogv", false, Seeks::no},
    {"PNG still", "still.png", false, Seeks::no},
    {"WAV track", "sound.wav", true, Seeks::exactly},
    {"MP3 track", "sound.mp3", true, Seeks::exactly},
    {"Opus track in WebM", "sound.webm", true, Seeks::withinMs},
    {"AAC track in MPEG-TS", "sound.ts", true, Seeks::exactly},
};

struct Rendered {
  std::vector<std::string> Frames;  // one hash per video frame
  std::string Samples;              // 32-bit float, stereo, 44100 Hz
};

class SeekFfmpeg : public MediaSuite {
 protected:
  static void SetUpTestSuite() {
    setUpMedia("seek-e2e", [] {
      // Pink noise, not a tone: a shift of even one sample changes it.
      const std::vector<std::string> video = {"-f", "lavfi", "-i",
                                              "testsrc2=size=160x120:rate=25:duration=20"};
      const std::vector<std::string> noise = {
          "-f", "lavfi", "-i", "anoisesrc=color=pink:sample_rate=48000:duration=20:seed=7,volume=0.3"};
      auto av = [&](std::vector<std::string> codecs) {
        std::vector<std::string> args = video;
        args.insert(args.end(), noise.begin(), noise.end());
        args.insert(args.end(), codecs.begin(), codecs.end());
        return args;
      };
      auto audio = [&](std::vector<std::string> codecs) {
        std::vector<std::string> args = noise;
        args.insert(args.end(), codecs.begin(), codecs.end());
        return args;
      };
      const std::vector<std::string> x264 = {"-c:v", "libx264", "-preset", "veryfast", "-bf", "3"};
      auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
      };
      const std::vector<std::vector<std::string>> makes = {
          av(with(x264, {"-c:a", "aac", path("h264.mp4")})),
          av(with(x264, {"-c:a", "aac", path("h264.mov")})),
          av(with(x264, {"-c:a", "aac", path("h264.mkv")})),
          av({"-c:v", "libvpx", "-deadline", "realtime", "-cpu-used", "8", "-b:v", "200k", "-c:a",
              "libvorbis", path("vp8.webm")}),
          av(with(x264, {"-c:a", "aac", "-output_ts_offset", "7.3", path("late-start.mp4")})),
          // Cut without re-encoding at a point between keyframes, as phones trim.
          {"-ss", "3.3", "-i", path("h264.mp4"), "-c", "copy", path("edit-list.mp4")},
          av({"-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8", "-b:v", "200k", "-c:a",
              "libopus", path("vp9.webm")}),
          av({"-c:v", "libvpx", "-deadline", "realtime", "-cpu-used", "8", "-b:v", "200k", "-c:a", "libopus",
              path("vp8-opus.webm")}),
          av(with(x264, {"-c:a", "libopus", path("opus.mp4")})),
          av(with(x264, {"-c:a", "aac", path("h264.ts")})),
          // AVCHD's: a keyframe every half second, 192-byte packets.
          av(with(x264,
                  {"-g", "12", "-c:a", "aac", "-mpegts_m2ts_mode", "1", "-f", "mpegts", path("h264.m2ts")})),
          av({"-c:v", "mpeg2video", "-g", "12", "-c:a", "ac3", path("mpeg2.ts")}),
          av({"-c:v", "libtheora", "-q:v", "5", "-c:a", "libvorbis", path("theora.ogv")}),
          audio({"-c:a", "libopus", path("sound.webm")}),
          audio({"-c:a", "aac", path("sound.ts")}),
          {"-f", "lavfi", "-i", "testsrc2=size=160x120", "-frames:v", "1", path("still.png")},
          audio({path("sound.wav")}),
          audio({"-c:a", "libmp3lame", "-q:a", "4", path("sound.mp3")}),
          // The picture under the tracks, without sound of its own.
          with(video, {"-t", "4", "-c:v", "libx264", "-preset", "ultrafast", path("mute.mp4")}),
      };
      return makes;
    });
  }

  // render runs t's graph with inputs as given and keeps the raw result: a hash per
  // decoded video frame and every audio sample, with no encoder in between.
  static Rendered render(const RenderPlan& plan) {
    Graph g = buildGraph(plan);
    fs::path frames = dir / "frames.txt", samples = dir / "samples.f32";
    std::vector<std::string> args = {"-y", "-hide_banner", "-nostats", "-loglevel", "error"};
    for (const RenderInput& in : plan.inputs()) {
      auto more = inputArgs(in);
      args.insert(args.end(), more.begin(), more.end());
    }
    std::vector<std::string> outputs = {
        "-filter_complex",  g.Text, "-map", g.VOut, "-c:v",      "rawvideo", "-f",    "framemd5",
        pathToUtf8(frames), "-map", g.AOut, "-c:a", "pcm_f32le", "-f",       "f32le", pathToUtf8(samples)};
    args.insert(args.end(), outputs.begin(), outputs.end());
    ToolRun r = runTool(ffmpeg, args);
    EXPECT_EQ(r.Status, 0) << r.Err;
    Rendered out;
    std::istringstream lines(readAll(frames));
    for (std::string line; std::getline(lines, line);) {
      if (line.empty() || line[0] == '#') continue;
      out.Frames.push_back(line.substr(line.rfind(',') + 1));
    }
    out.Samples = readAll(samples);
    return out;
  }
};

// The timeline of one case: a clip of the file cut at cut, or a track of it cut so
// over a silent clip that starts at the beginning of its own file (never seeked).
Timeline caseTimeline(const Kind& k, Cut cut, double speed) {
  Timeline t;
  t.Width = 160;
  t.Height = 120;
  t.FPS = 25;
  Clip c;
  c.InPt = k.Track ? 0 : cut.In;
  c.OutPt = k.Track ? 3 : cut.Out;
  c.Speed = k.Track ? 1 : speed;
  c.Volume = 1;
  c.FadeIn = 0.5;
  c.FadeOut = 0.7;
  t.Clips.push_back(c);
  if (k.Track) {
    AudioClip a;
    a.Start = 0.25;
    a.InPt = cut.In;
    a.OutPt = cut.Out;
    a.Speed = speed;
    a.Volume = 0.8;
    a.FadeIn = 0.3;
    a.FadeOut = 0.4;
    t.Audio.push_back(a);
  }
  return t;
}

std::vector<float> floats(const std::string& bytes) {
  std::vector<float> v(bytes.size() / sizeof(float));
  std::memcpy(v.data(), bytes.data(), v.size() * sizeof(float));
  return v;
}

constexpr std::size_t channels = 2;
constexpr double rate = 44100;

// The best normalised correlation of the left channels of a and b with b shifted by
// at most maxLag samples either way.
double bestCorrelation(const std::vector<float>& a, const std::vector<float>& b, int maxLag) {
  const std::size_t frames = std::min(a.size(), b.size()) / channels;
  double best = -1;
  for (int lag = -maxLag; lag <= maxLag; ++lag) {
    double ab = 0, aa = 0, bb = 0;
    for (std::size_t i = maxLag; i + maxLag < frames; ++i) {
      const double x = a[i * channels], y = b[(i + lag) * channels];
      ab += x * y;
      aa += x * x;
      bb += y * y;
    }
    if (aa > 0 && bb > 0) best = std::max(best, ab / std::sqrt(aa * bb));
  }
  return best;
}

// The loudness of each whole tenth of a second, in dB.
std::vector<double> loudness(const std::vector<float>& s) {
  const std::size_t window = static_cast<std::size_t>(rate / 10) * channels;
  std::vector<double> out;
  for (std::size_t at = 0; at + window <= s.size(); at += window) {
    double sum = 0;
    for (std::size_t i = at; i < at + window; ++i) sum += double(s[i]) * s[i];
    out.push_back(10 * std::log10(sum / window + 1e-20));
  }
  return out;
}

// soundWithinMs: got is want heard a millisecond or less away. At speed 1 the samples
// line up to within that shift; at other speeds atempo lays the shifted sound out
// differently, so every tenth of a second must be as loud within 1 dB, and the length
// the same within atempo's own shortfall (up to 60 ms).
void expectSoundWithinMs(const Rendered& want, const Rendered& got, double speed) {
  const auto a = floats(want.Samples), b = floats(got.Samples);
  const int ms = static_cast<int>(rate / 1000);
  if (speed == 1) {
    // At the file's end, the last packet may end that millisecond apart too.
    EXPECT_NEAR(double(a.size()), double(b.size()), ms * channels);
    EXPECT_GT(bestCorrelation(a, b, ms), 0.999);
    return;
  }
  EXPECT_NEAR(double(a.size()), double(b.size()), 0.06 * rate * channels);
  const auto la = loudness(a), lb = loudness(b);
  // Under -40 dB (the fades' ends) a dB is too fine a measure: such tenths stay quiet.
  constexpr double quiet = -40;
  for (std::size_t i = 0; i < std::min(la.size(), lb.size()); ++i) {
    if (la[i] < quiet || lb[i] < quiet) {
      EXPECT_LT(std::max(la[i], lb[i]), quiet + 3) << "tenth " << i;
    } else {
      EXPECT_NEAR(la[i], lb[i], 1.0) << "tenth " << i;
    }
  }
}

TEST_F(SeekFfmpeg, SeekedRenderEqualsTheUnseekedOne) {
  for (const Kind& k : kinds) {
    // The end cut is the last 2.5 s of what the file holds.
    const auto format = formatOf(path(k.File));
    ASSERT_TRUE(format.has_value());
    const double length = format->Duration - format->StartTime;
    for (Cut cut : {late, Cut{length - 2.5, length}}) {
      for (double speed : {1.0, 2.0}) {
        SCOPED_TRACE(k.Name + " cut at " + std::to_string(cut.In) + " at speed " + std::to_string(speed));
        Timeline t = caseTimeline(k, cut, speed);
        std::vector<std::string> paths = {k.Track ? path("mute.mp4") : path(k.File)};
        if (k.Track) paths.push_back(path(k.File));

        auto stored = storeAt(t, paths);
        const RenderPlan seeked = planRender(t, stored, probes(), keyframes());
        RenderPlan unseeked = planRender(t, stored, probes());
        for (auto& in : unseeked.Clips) in.Seek = 0;
        for (auto& in : unseeked.Tracks) in.Seek = 0;
        const double seek = seeked.inputs().back().Seek;
        if (k.Seeking == Seeks::no) {
          EXPECT_EQ(seek, 0);
        } else {
          EXPECT_GT(seek, 0);
          EXPECT_LE(seek, cut.In - seekPreRoll);
        }

        Rendered want = render(unseeked);
        Rendered got = render(seeked);
        if (k.File != "still.png") {
          // A still has one frame at 0 s, so a late trim keeps nothing either way.
          EXPECT_GT(want.Frames.size(), 10u);
        }
        EXPECT_GT(want.Samples.size(), 44100u);
        EXPECT_EQ(got.Frames, want.Frames);
        if (k.Seeking == Seeks::withinMs) {
          expectSoundWithinMs(want, got, speed);
        } else {
          EXPECT_EQ(got.Samples.size(), want.Samples.size());
          EXPECT_TRUE(got.Samples == want.Samples) << "audio samples differ";
        }
      }
    }
  }
}

}  // namespace

}  // namespace quarn
