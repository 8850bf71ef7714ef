// Input seeking against the real ffmpeg: for every kind of input, a clip or track cut
// late in its source renders to the same video frames and the same audio samples
// whether its input is seeked or decoded from the start, and the inputs where that
// does not hold are left unseeked.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "render/commands.h"
#include "render/graph.h"
#include "render/probes.h"
#include "render/seeking.h"
#include "render/timeline.h"
#include "support/media.h"
#include "support/run_tool.h"
#include "support/scratch_dir.h"
#include "platform/paths.h"
#include "support/plans.h"

namespace quarn {

namespace fs = std::filesystem;

namespace {

// Where the clips and tracks start in their 20 s sources: past the keyframe at 10 s,
// so that a seek skips most of the file and lands on a keyframe well before the cut.
constexpr double lateIn = 13.3;
constexpr double lateOut = 16.1;

struct Kind {
  std::string name;
  std::string file;
  bool track;  // used as an audio track over a silent clip, not as the clip
  bool seeks;  // whether the agent seeks in it
};

const std::vector<Kind> kinds = {
    {"MP4, H.264 with B-frames + AAC", "h264.mp4", false, true},
    {"MOV, H.264 + AAC", "h264.mov", false, true},
    {"MKV, H.264 + AAC", "h264.mkv", false, true},
    {"WebM, VP8 + Vorbis", "vp8.webm", false, true},
    {"MP4 starting at 7.3 s", "late-start.mp4", false, true},
    {"MP4 with an edit list", "edit-list.mp4", false, true},
    {"WebM, VP9 + Opus", "vp9.webm", false, false},
    {"MPEG-TS starting at 1.4 s", "h264.ts", false, false},
    {"PNG still", "still.png", false, false},
    {"WAV track", "sound.wav", true, true},
    {"MP3 track", "sound.mp3", true, true},
};

struct Rendered {
  std::vector<std::string> frames;  // one hash per video frame
  std::string samples;              // 32-bit float, stereo, 44100 Hz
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
          av(with(x264, {"-c:a", "aac", path("h264.ts")})),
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
        "-filter_complex", g.graph, "-map", g.vOut, "-c:v", "rawvideo", "-f", "framemd5",
        pathToUtf8(frames), "-map", g.aOut, "-c:a", "pcm_f32le", "-f", "f32le", pathToUtf8(samples)};
    args.insert(args.end(), outputs.begin(), outputs.end());
    ToolRun r = runTool(ffmpeg, args);
    EXPECT_EQ(r.status, 0) << r.err;
    Rendered out;
    std::istringstream lines(readAll(frames));
    for (std::string line; std::getline(lines, line);) {
      if (line.empty() || line[0] == '#') continue;
      out.frames.push_back(line.substr(line.rfind(',') + 1));
    }
    out.samples = readAll(samples);
    return out;
  }

};

// The timeline of one case: a late clip of the file, or a late track of it over a
// silent clip that starts at the beginning of its own file (so it is never seeked).
Timeline caseTimeline(const Kind& k, double speed) {
  Timeline t;
  t.Width = 160;
  t.Height = 120;
  t.FPS = 25;
  Clip c;
  c.InPt = k.track ? 0 : lateIn;
  c.OutPt = k.track ? 3 : lateOut;
  c.Speed = k.track ? 1 : speed;
  c.Volume = 1;
  c.FadeIn = 0.5;
  c.FadeOut = 0.7;
  t.Clips.push_back(c);
  if (k.track) {
    AudioClip a;
    a.Start = 0.25;
    a.InPt = lateIn;
    a.OutPt = lateOut;
    a.Speed = speed;
    a.Volume = 0.8;
    a.FadeIn = 0.3;
    a.FadeOut = 0.4;
    t.Audio.push_back(a);
  }
  return t;
}

TEST_F(SeekFfmpeg, SeekedRenderEqualsTheUnseekedOne) {
  for (const Kind& k : kinds) {
    for (double speed : {1.0, 2.0}) {
      SCOPED_TRACE(k.name + " at speed " + std::to_string(speed));
      Timeline t = caseTimeline(k, speed);
      std::vector<std::string> paths = {k.track ? path("mute.mp4") : path(k.file)};
      if (k.track) paths.push_back(path(k.file));

      auto stored = storeAt(t, paths);
      const RenderPlan seeked = planRender(t, stored, probes());
      RenderPlan unseeked = seeked;
      for (auto& in : unseeked.Clips) in.Seek = 0;
      for (auto& in : unseeked.Tracks) in.Seek = 0;
      EXPECT_EQ(seeked.inputs().back().Seek, k.seeks ? lateIn - seekPreRoll : 0);

      Rendered want = render(unseeked);
      Rendered got = render(seeked);
      if (k.file != "still.png") {
        // A still has one frame at 0 s, so a late trim keeps nothing either way.
        EXPECT_GT(want.frames.size(), 10u);
      }
      EXPECT_GT(want.samples.size(), 44100u);
      EXPECT_EQ(got.frames, want.frames);
      EXPECT_EQ(got.samples.size(), want.samples.size());
      EXPECT_TRUE(got.samples == want.samples) << "audio samples differ";
    }
  }
}

}  // namespace

}  // namespace quarn
