// Everyday edits that once failed, hung or drifted, rendered through the runner with
// the real ffmpeg: each must end "done" with exactly as many frames as the timeline
// lasts on the output's frame grid, sound as long as the picture within a frame,
// square pixels at the (even) size asked for, and its marks where the editor puts
// them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/job.h"
#include "render/running/runner.h"
#include "render/document/timeline.h"
#include "support/marks.h"
#include "support/media.h"
#include "support/plans.h"
#include "support/run_tool.h"
#include "support/scratch_dir.h"

namespace quarn {

namespace {

constexpr int sourceSeconds = 12;
constexpr int flashFrames = 2;

class FrameExact : public MediaSuite {
 protected:
  static void SetUpTestSuite() {
    setUpMedia("frame-exact-e2e", [] {
      const std::vector<std::vector<std::string>> makes = {
          marksSourceArgs(path("marks.mp4"), sourceSeconds, flashFrames, true),
          marksSourceArgs(path("mute.mp4"), sourceSeconds, flashFrames, false),
          // A phone held upright: 1080x1920 in small, 30 fps, with sound.
          {"-f", "lavfi", "-i", "testsrc2=s=90x160:r=30:d=4", "-f", "lavfi", "-i",
           "sine=frequency=300:sample_rate=48000:duration=4", "-c:v", "libx264", "-preset", "ultrafast",
           "-c:a", "aac", "-pix_fmt", "yuv420p", path("portrait.mp4")},
          // Anamorphic PAL: 720x576 stored, shown 4:3; all white, so its width shows.
          {"-f", "lavfi", "-i", "color=c=white:s=180x144:r=25:d=3,setsar=16/15", "-c:v", "libx264", "-preset",
           "ultrafast", "-pix_fmt", "yuv420p", path("sd.mp4")},
          {"-f", "lavfi", "-i", "testsrc2=s=800x600:r=1:d=1", "-frames:v", "1", path("photo.jpg")},
          {"-f", "lavfi", "-i", "testsrc2=s=300x400:r=1:d=1", "-frames:v", "1", path("photo.png")},
          {"-f", "lavfi", "-i", "sine=frequency=200:duration=3", path("tone.wav")},
          // A broadcast recording: MPEG-TS leaves AAC's 1,024 priming samples in, and
          // starts the picture after them, flash and beep together 1024/48000 s in.
          {"-f", "lavfi", "-i",
           "color=c=black:s=160x90:r=25:d=4,drawbox=c=white:t=fill:enable='lt(mod(t,1),0.06)'", "-f", "lavfi",
           "-i", "aevalsrc=exprs='if(lt(mod(t,1),0.08),0.8*sin(2*PI*1000*t),0)':s=48000:d=4", "-c:v",
           "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", path("broadcast.ts")},
          // A large camera photo, decoded once and held, not once a frame.
          {"-f", "lavfi", "-i", "color=c=gray:s=8000x6000:d=1", "-frames:v", "1", path("large.jpg")},
      };
      return makes;
    });
  }

  struct Rendered {
    std::string State, Error, Out;
    MediaInfo Info;
  };

  static Rendered render(const ScratchDir& dir, const Timeline& t, const std::vector<std::string>& files) {
    std::vector<std::string> inputs;
    for (const auto& f : files) inputs.push_back(path(f));
    auto j = std::make_shared<Job>("ffffffffffffffffffffffff", dir.path().string());
    runJobAt(tools(), j, t, inputs);
    Rendered r;
    r.State = stateName(j->status().State);
    r.Error = j->status().Error;
    r.Out = (dir.path() / "output.mp4").string();
    if (r.State == "done") r.Info = probeMedia(ffprobe, r.Out);
    return r;
  }
};

Clip clip(double in, double out, double speed = 1) {
  Clip c;
  c.InPt = in;
  c.OutPt = out;
  c.Speed = speed;
  c.Volume = 1;
  return c;
}

Clip crossfaded(Clip c, double dur) {
  c.Transition = Transition{"fade", dur};
  return c;
}

Timeline timeline(std::int64_t w, std::int64_t h, double fps, std::vector<Clip> clips) {
  Timeline t;
  t.Width = w;
  t.Height = h;
  t.FPS = fps;
  t.Clips = std::move(clips);
  return t;
}

// Where the editor puts each clip: it begins where everything before it ends, less
// its crossfade, shortened to the clip and to what is before it.
std::vector<double> editorStarts(const Timeline& t, double* total) {
  std::vector<double> starts;
  double end = 0;
  for (std::size_t i = 0; i < t.Clips.size(); ++i) {
    const Clip& c = t.Clips[i];
    const double dur = std::max(0.0, (c.OutPt - c.InPt) / (c.Speed > 0 ? c.Speed : 1));
    double start = end;
    if (i > 0 && c.Transition && c.Transition->Dur > 0.01) {
      start = end - std::min({c.Transition->Dur, dur, end});
    }
    starts.push_back(start);
    end = start + dur;
  }
  *total = end;
  return starts;
}

// A mark the render must show: a flash in the picture, a beep in the sound, or both.
struct Mark {
  double At;
  bool Picture, Sound;
};

struct Row {
  std::string Name;
  Timeline T;
  std::vector<std::string> Files;  // one per clip, then one per track
  std::vector<Mark> Marks;
  std::function<void(const std::string& out)> Check;  // more to check, if any
};

// The white columns of the middle row of the frame at seconds.
int whiteColumns(const std::string& ffmpeg, const std::string& file, double seconds, int width) {
  ToolRun r = runTool(ffmpeg, {"-v", "error", "-ss", std::to_string(seconds), "-i", file, "-frames:v", "1",
                               "-vf", "crop=iw:1:0:ih/2,format=gray", "-f", "rawvideo", "-"});
  EXPECT_EQ(r.Status, 0) << r.Err;
  int n = 0;
  for (int x = 0; x < width && x < static_cast<int>(r.Out.size()); ++x) {
    if (static_cast<unsigned char>(r.Out[static_cast<std::size_t>(x)]) > 200) ++n;
  }
  return n;
}

std::vector<Row> rows(const std::string& ffmpeg) {
  std::vector<Row> out;
  out.push_back({"a 16:9 clip, a cut, then a portrait phone clip",
                 timeline(640, 360, 25, {clip(1, 3), clip(0.5, 2.5)}),
                 {"marks.mp4", "portrait.mp4"},
                 {{0, true, true}, {1, true, true}},
                 nullptr});
  {
    Row r{"an anamorphic SD clip next to a cut, shown 4:3",
          timeline(320, 180, 25, {clip(2, 3), clip(0, 2)}),
          {"marks.mp4", "sd.mp4"},
          {{0, true, true}},
          nullptr};
    r.Check = [ffmpeg](const std::string& file) {
      // 4:3 in 180 rows is 240 columns; the stored 5:4 would be 225.
      EXPECT_NEAR(whiteColumns(ffmpeg, file, 2, 320), 240, 2) << "the SD clip's width";
    };
    out.push_back(std::move(r));
  }
  out.push_back({"a photo as a 3 s clip",
                 timeline(640, 360, 25, {clip(1, 3), clip(0, 3), clip(4, 6)}),
                 {"marks.mp4", "photo.jpg", "marks.mp4"},
                 {{0, true, true}, {5, true, true}},
                 nullptr});
  out.push_back(
      {"a crossfade into a photo and out of it",
       timeline(640, 360, 25, {clip(1, 3), crossfaded(clip(7, 10), 1), crossfaded(clip(4, 6), 0.5)}),
       {"marks.mp4", "photo.png", "marks.mp4"},
       {{0, true, true}},
       nullptr});
  out.push_back({"an 8000x6000 photo for five seconds",
                 timeline(640, 360, 25, {clip(0, 5)}),
                 {"large.jpg"},
                 {},
                 nullptr});
  out.push_back({"a photo at speed 2, whatever its in-point",
                 timeline(320, 180, 30, {clip(3, 7, 2)}),
                 {"photo.jpg"},
                 {},
                 nullptr});
  {
    // Forty clips of 0.513 s, each starting at a flash of a silent source, and a track
    // that beeps where the editor puts clip 35.
    Row r{"forty short clips, and a track placed on the output time line",
          timeline(320, 180, 25, {}),
          {},
          {},
          nullptr};
    for (int k = 0; k < 40; ++k) {
      r.T.Clips.push_back(clip(1 + k % 10, 1 + k % 10 + 0.513));
      r.Files.push_back("mute.mp4");
      r.Marks.push_back({k * 0.513, true, false});
    }
    AudioClip beep;
    beep.InPt = 1;
    beep.OutPt = 1.5;
    beep.Volume = 1;
    beep.Start = 35 * 0.513;
    r.T.Audio.push_back(beep);
    r.Files.push_back("marks.mp4");
    r.Marks.push_back({35 * 0.513, false, true});
    out.push_back(std::move(r));
  }
  out.push_back({"a crossfade covering its whole incoming clip",
                 timeline(320, 180, 25, {clip(4.746, 5.922, 2), crossfaded(clip(6.293, 6.730, 1.5), 0.535)}),
                 {"marks.mp4", "marks.mp4"},
                 {},
                 nullptr});
  {
    Row r{"cuts, then a crossfade, with speeds and fades", timeline(320, 180, 25, {}), {}, {}, nullptr};
    const double speeds[] = {1, 1.5, 0.75, 2, 1, 1.25, 1, 0.5};
    for (int k = 0; k < 8; ++k) {
      Clip c = clip(1 + k, 1 + k + 0.9 * speeds[k], speeds[k]);
      if (k % 3 == 1) c.FadeIn = 0.3;
      if (k % 3 == 2) c.FadeOut = 0.4;
      if (k == 6) c = crossfaded(c, 0.6);
      r.T.Clips.push_back(c);
      r.Files.push_back("marks.mp4");
    }
    out.push_back(std::move(r));
  }
  out.push_back({"a crossfade shorter than a frame",
                 timeline(320, 180, 30, {clip(1, 2.5), crossfaded(clip(4, 5.857), 0.037)}),
                 {"marks.mp4", "marks.mp4"},
                 {{0, true, true}},
                 nullptr});
  {
    // At 60 fps a frame is shorter than the priming: the TS clip's sound must stay
    // with its picture, where the file's own time puts both.
    const double primed = 1024.0 / 48000;
    out.push_back(
        {"an MPEG-TS clip after a cut and a crossfade, at 60 fps",
         timeline(320, 180, 60, {clip(1, 2), clip(0.5, 2.5), crossfaded(clip(0.673, 3.6), 0.11)}),
         {"marks.mp4", "broadcast.ts", "broadcast.ts"},
         {{0, true, true}, {1 + 1 + primed - 0.5, true, true}, {3 - 0.11 + 2 + primed - 0.673, true, true}},
         nullptr});
  }
  out.push_back({"an odd frame size renders one pixel smaller",
                 timeline(641, 361, 25, {clip(1, 2)}),
                 {"marks.mp4"},
                 {{0, true, true}},
                 nullptr});
  out.push_back({"an out-point past the source's end, then a crossfade",
                 timeline(320, 180, 25, {clip(10, 14), crossfaded(clip(1, 3), 0.5)}),
                 {"marks.mp4", "marks.mp4"},
                 {{0, true, true}},
                 nullptr});
  out.push_back({"an in-point past the source's end holds black",
                 timeline(320, 180, 25, {clip(1, 2), clip(30, 31), crossfaded(clip(3, 4), 0.5)}),
                 {"marks.mp4", "marks.mp4", "marks.mp4"},
                 {{0, true, true}},
                 nullptr});
  {
    Clip c = clip(1, 2);
    c.FadeOut = 1.5;
    Clip d = clip(3, 3.5);
    d.FadeIn = 0.4;
    d.FadeOut = 0.4;
    out.push_back({"a fade-out longer than its clip, and fades that overlap",
                   timeline(320, 180, 25, {c, d}),
                   {"marks.mp4", "marks.mp4"},
                   {},
                   nullptr});
  }
  return out;
}

std::optional<double> nearest(const std::vector<double>& found, double at) {
  std::optional<double> best;
  for (double f : found) {
    if (!best || std::abs(f - at) < std::abs(*best - at)) best = f;
  }
  return best;
}

TEST_F(FrameExact, EverydayEditsRenderFrameExact) {
  for (const Row& row : rows(ffmpeg)) {
    SCOPED_TRACE(row.Name);
    ScratchDir dir;
    Rendered r = render(dir, row.T, row.Files);
    ASSERT_EQ(r.State, "done") << r.Error;
    EXPECT_TRUE(playsInBrowsers(r.Info));
    const double fps = row.T.FPS;
    double total = 0;
    editorStarts(row.T, &total);
    EXPECT_EQ(r.Info.Frames, std::llround(total * fps)) << "frames for " << total << " s";
    EXPECT_NEAR(r.Info.AudioDuration, static_cast<double>(r.Info.Frames) / fps, 1 / fps) << "sound";
    EXPECT_EQ(r.Info.Sar, "1:1");
    EXPECT_EQ(r.Info.Width, row.T.Width - row.T.Width % 2);
    EXPECT_EQ(r.Info.Height, row.T.Height - row.T.Height % 2);

    const auto pictures = pictureMarks(ffmpeg, r.Out, fps);
    const auto sounds = soundMarks(ffmpeg, r.Out, 0.2);
    for (const Mark& m : row.Marks) {
      SCOPED_TRACE("mark at " + std::to_string(m.At));
      // Within a frame of the editor's time, and a millisecond for the finders' rounding.
      const double reach = 1 / fps + 1e-3;
      if (m.Picture) {
        auto p = nearest(pictures, m.At);
        ASSERT_TRUE(p) << "no flash";
        EXPECT_NEAR(*p, m.At, reach) << "flash";
      }
      if (m.Sound) {
        auto s = nearest(sounds, m.At);
        ASSERT_TRUE(s) << "no beep";
        EXPECT_NEAR(*s, m.At, reach) << "beep";
      }
    }
    if (row.Check) row.Check(r.Out);
  }
}

// A clip whose file has no picture, or whose file ffmpeg cannot read, is named in the
// error, between "render failed: " and ffmpeg's own words.
TEST_F(FrameExact, ErrorsNameTheClip) {
  ScratchDir dir;
  {
    std::FILE* junk = std::fopen((dir.path() / "junk.mp4").string().c_str(), "wb");
    ASSERT_NE(junk, nullptr);
    std::fputs("this is not a video file at all", junk);
    std::fclose(junk);
  }
  const struct {
    const char* Name;
    std::string File;
    std::string Want;
  } cases[] = {
      {"a file ffmpeg cannot read", (dir.path() / "junk.mp4").string(),
       "render failed: clip 2 (file \"" + (dir.path() / "junk.mp4").string() + "\"): "},
      {"a file without a picture", path("tone.wav"),
       "render failed: clip 2 (file \"" + path("tone.wav") + "\"): "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ScratchDir out;
    Timeline t = timeline(320, 180, 25, {clip(1, 2), clip(0, 1)});
    auto j = std::make_shared<Job>("ffffffffffffffffffffffff", out.path().string());
    runJobAt(tools(), j, t, {path("marks.mp4"), c.File});
    EXPECT_EQ(j->status().State, JobState::error);
    EXPECT_EQ(j->status().Error.rfind(c.Want, 0), 0u) << j->status().Error;
  }
}

}  // namespace

}  // namespace quarn
