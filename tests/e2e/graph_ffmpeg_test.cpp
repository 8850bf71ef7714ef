// The filter graph and the command lines against the real ffmpeg and ffprobe: every
// kind of timeline renders, and the result is the browser-friendly MP4 it should be.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "render/planning/commands.h"
#include "render/planning/graph.h"
#include "render/running/probes.h"
#include "render/planning/seeking.h"
#include "render/planning/transitions.h"
#include "render/document/timeline.h"
#include "support/example_timelines.h"
#include "support/media.h"
#include "support/run_tool.h"
#include "support/plans.h"

namespace quarn {

namespace fs = std::filesystem;

namespace {

class GraphFfmpeg : public MediaSuite {
 protected:
  static void SetUpTestSuite() {
    setUpMedia("graph-e2e", [] {
      // Short, small sources: a clip with sound, a portrait clip without sound at
      // another frame rate, a music track, and an old-style AVI for the transcode.
      const std::vector<std::vector<std::string>> makes = {
          {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=8", "-f", "lavfi", "-i",
           "sine=frequency=440:sample_rate=48000:duration=8", "-c:v", "libx264", "-preset", "ultrafast",
           "-pix_fmt", "yuv420p", "-c:a", "aac", path("sound.mp4")},
          {"-f", "lavfi", "-i", "testsrc2=size=180x320:rate=15:duration=8", "-c:v", "libx264", "-preset",
           "ultrafast", "-pix_fmt", "yuv420p", path("mute.mp4")},
          {"-f", "lavfi", "-i", "sine=frequency=660:sample_rate=22050:duration=16", path("music.wav")},
          {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=10:duration=2", "-f", "lavfi", "-i",
           "sine=duration=2", "-c:v", "mpeg4", "-c:a", "pcm_s16le", path("old.avi")},
      };
      return makes;
    });
  }

  // render runs the software attempt of a render, as the runner would, and checks
  // the file ffmpeg wrote.
  void render(const std::string& name, Timeline t, const std::vector<std::string>& inputs) {
    auto stored = storeAt(t, inputs);
    const RenderPlan plan = planRender(t, stored, probes());
    Graph g = buildGraph(plan);
    std::string out = path(name + ".mp4");
    ToolRun r = runTool(ffmpeg, renderArgs(plan, g, encoderLadder().back(), out));
    ASSERT_EQ(r.Status, 0) << "graph: " << g.Text << "\nstderr: " << r.Err;
    EXPECT_NE(r.Out.find("out_time_us="), std::string::npos) << "no progress lines";

    MediaInfo p = probeMedia(ffprobe, out);
    EXPECT_TRUE(playsInBrowsers(p));
    EXPECT_EQ(p.Width, t.Width);
    EXPECT_EQ(p.Height, t.Height);
    // xfade starts the incoming clip on a whole output frame, so an offset between
    // two frames (3.5 s at 25 frames per second) adds up to one more frame.
    double frame = 1 / frameRate(t);
    EXPECT_NEAR(p.VideoDuration, g.Total, 2 * frame + 1e-6) << "graph: " << g.Text;
  }
};

// kindsOf is the xfade each clip's crossfade draws, as the runner fills it in.
std::vector<std::string> kindsOf(const Timeline& t) {
  std::vector<std::string> kinds;
  for (const Clip& c : t.Clips)
    kinds.push_back(joinsByCrossfade(c) ? transitionKind(c.Transition->Type) : "fade");
  return kinds;
}

Clip clip(double in, double out, double volume = 1) {
  Clip c;
  c.InPt = in;
  c.OutPt = out;
  c.Volume = volume;
  return c;
}

AudioClip track(double start, double in, double out, double volume = 0.5) {
  AudioClip a;
  a.Start = start;
  a.InPt = in;
  a.OutPt = out;
  a.Volume = volume;
  return a;
}

// CrossfadeOrder: clips of sound.mp4 with the crossfade that brings each in (0 for a
// cut), in the orders of cuts and crossfades the crossfade tests walk: long crossfades
// over short clips among them.
struct CrossfadeOrder {
  const char* What;
  std::vector<Clip> Clips;
  std::vector<double> Crossfades;
};

std::vector<CrossfadeOrder> crossfadeOrders() {
  return {
      {"one crossfade", {clip(0, 3), clip(1, 4)}, {0, 1}},
      {"a cut, then a crossfade", {clip(0, 2), clip(2, 4), clip(0, 2)}, {0, 0, 0.5}},
      {"crossfades in a row", {clip(0, 2), clip(2, 4), clip(0, 2)}, {0, 0.5, 0.7}},
      {"a crossfade over a short clip into the one before",
       {clip(0, 3), clip(0, 0.4), clip(1, 3)},
       {0, 0, 1}},
      {"a crossfade longer than the clip it follows", {clip(0, 2), clip(0, 0.5), clip(0, 2)}, {0, 0.3, 1.2}},
  };
}

TEST_F(GraphFfmpeg, ProbesAnswerAsTheRunnersExpect) {
  EXPECT_TRUE(hasAudio(path("sound.mp4")));
  EXPECT_FALSE(hasAudio(path("mute.mp4")));
  auto music = formatOf(path("music.wav"));
  ASSERT_TRUE(music.has_value());
  EXPECT_NEAR(music->Duration, 16, 0.05);
}

// The crossfade example, the graph's unit test's timeline, at a quarter of its frame
// size to keep the test short.
TEST_F(GraphFfmpeg, CrossfadeIntoASilentClipWithAMusicTrack) {
  Timeline t = crossfadeWithTrack();
  t.Width = 640;
  t.Height = 360;
  render("crossfade", t, {path("sound.mp4"), path("mute.mp4"), path("music.wav")});
}

TEST_F(GraphFfmpeg, CutsOnly) {
  Timeline t;
  t.Width = 320;
  t.Height = 240;
  t.FPS = 10;
  t.Clips = {clip(0, 2), clip(1, 3), clip(2, 3.5)};
  t.Clips[1].Speed = 0.5;
  t.Clips[2].Transition = Transition{"fade", 0.01};
  render("cuts", t, {path("sound.mp4"), path("mute.mp4"), path("sound.mp4")});
}

// Outside its crossfades a render shows every clip's own frames as they are, with no
// round trip through another pixel format: encoded losslessly, its frames before and
// after each blend equal those of each clip rendered alone. A table of cut and
// crossfade orders, long crossfades over short clips among them.
TEST_F(GraphFfmpeg, FramesOutsideCrossfadesAreTheClipsOwn) {
  const Encoder lossless = {"-c:v", "libx264", "-preset", "ultrafast", "-qp", "0", "-pix_fmt", "yuv420p"};
  auto frames = [&](const std::string& name, Timeline t, const std::vector<std::string>& inputs) {
    auto stored = storeAt(t, inputs);
    RenderPlan plan = planRender(t, stored, probes());
    plan.Transitions = kindsOf(t);
    const std::string out = path(name + ".mkv");
    std::vector<std::string> args = renderArgs(plan, buildGraph(plan), lossless, out);
    args.erase(args.end() - 3, args.end() - 1);  // no -movflags for Matroska
    ToolRun r = runTool(ffmpeg, args);
    EXPECT_EQ(r.Status, 0) << r.Err;
    return std::pair{frameHashes(ffmpeg, out), plan.Frames};
  };
  const std::vector<CrossfadeOrder> cases = crossfadeOrders();
  for (const CrossfadeOrder& c : cases) {
    SCOPED_TRACE(c.What);
    Timeline t;
    t.Width = 320;
    t.Height = 240;
    t.FPS = 25;
    t.Clips = c.Clips;
    for (std::size_t i = 0; i < t.Clips.size(); ++i) {
      if (c.Crossfades[i] > 0) t.Clips[i].Transition = Transition{"wipeleft", c.Crossfades[i]};
    }
    std::vector<std::string> inputs(t.Clips.size(), path("sound.mp4"));
    const auto [whole, plan] = frames(std::string("whole-") + c.What, t, inputs);
    ASSERT_EQ(static_cast<std::int64_t>(whole.size()), plan.Frames);
    // Frames inside any blend are left out.
    std::vector<bool> blended(whole.size(), false);
    for (const ClipFrames& k : plan.Clips) {
      for (std::int64_t n = k.First; n < k.First + k.Overlap; ++n)
        blended[static_cast<std::size_t>(n)] = true;
    }
    int compared = 0;
    for (std::size_t i = 0; i < t.Clips.size(); ++i) {
      Timeline alone = t;
      alone.Clips = {t.Clips[i]};
      alone.Clips[0].Transition.reset();
      const auto [own, ownPlan] =
          frames("alone-" + std::to_string(i) + "-" + c.What, alone, {path("sound.mp4")});
      const ClipFrames& k = plan.Clips[i];
      for (std::int64_t n = k.First; n < k.First + k.Count; ++n) {
        const std::size_t at = static_cast<std::size_t>(n), mine = static_cast<std::size_t>(n - k.First);
        if (blended[at] || mine >= own.size()) continue;
        // A later clip's crossfade may cover this clip's last frames.
        bool covered = false;
        for (std::size_t j = i + 1; j < plan.Clips.size(); ++j) {
          covered = covered || (n >= plan.Clips[j].First && plan.Clips[j].Count > 0);
        }
        if (covered) continue;
        EXPECT_EQ(whole[at], own[mine]) << "clip " << i << ", frame " << n;
        ++compared;
      }
    }
    EXPECT_GT(compared, static_cast<int>(whole.size()) / 2);
  }
}

// A crossfade blends its own frames as a crossfade over both whole streams does: each
// blend of a render up to its incoming clip matches xfade over everything joined
// before it and the whole incoming clip (each rendered losslessly alone), within luma
// PSNR 44 dB on average and 40 dB on every frame, for a fade and a wipe, over the same
// orders of cuts and crossfades.
TEST_F(GraphFfmpeg, BlendsMatchACrossfadeOfTheWholeStreams) {
  const Encoder lossless = {"-c:v", "libx264", "-preset", "ultrafast", "-qp", "0", "-pix_fmt", "yuv420p"};
  constexpr int width = 320, height = 240;
  const std::size_t plane = static_cast<std::size_t>(width) * height;
  auto render = [&](const std::string& name, Timeline t) {
    std::vector<std::string> inputs(t.Clips.size(), path("sound.mp4"));
    const auto stored = storeAt(t, inputs);
    RenderPlan plan = planRender(t, stored, probes());
    plan.Transitions = kindsOf(t);
    const std::string out = path(name + ".mkv");
    std::vector<std::string> args = renderArgs(plan, buildGraph(plan), lossless, out);
    args.erase(args.end() - 3, args.end() - 1);  // no -movflags for Matroska
    ToolRun r = runTool(ffmpeg, args);
    EXPECT_EQ(r.Status, 0) << r.Err;
    return std::pair{out, plan.Frames};
  };
  // The luma plane of every frame of file.
  auto lumas = [&](const std::string& file) {
    // Passed as they are: Matroska's millisecond times would make a constant rate repeat frames.
    ToolRun r = runTool(ffmpeg, {"-v", "error", "-i", file, "-map", "0:v", "-fps_mode", "passthrough", "-f",
                                 "rawvideo", "-pix_fmt", "gray", "-"});
    EXPECT_EQ(r.Status, 0) << r.Err;
    std::vector<std::string> frames;
    for (std::size_t at = 0; at + plane <= r.Out.size(); at += plane)
      frames.push_back(r.Out.substr(at, plane));
    return frames;
  };
  auto psnr = [&](const std::string& a, const std::string& b) {
    double sum = 0;
    for (std::size_t i = 0; i < plane; ++i) {
      const double d = static_cast<unsigned char>(a[i]) - static_cast<unsigned char>(b[i]);
      sum += d * d;
    }
    const double mse = sum / static_cast<double>(plane);
    return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
  };
  const std::vector<CrossfadeOrder> cases = crossfadeOrders();
  int blends = 0;
  for (const char* kind : {"fade", "wipeleft"}) {
    for (const CrossfadeOrder& c : cases) {
      SCOPED_TRACE(std::string(kind) + ": " + c.What);
      Timeline t;
      t.Width = width;
      t.Height = height;
      t.FPS = 25;
      t.Clips = c.Clips;
      for (std::size_t i = 0; i < t.Clips.size(); ++i) {
        if (c.Crossfades[i] > 0) t.Clips[i].Transition = Transition{kind, c.Crossfades[i]};
      }
      const std::string name = std::string(kind) + "-" + c.What;
      for (std::size_t i = 1; i < t.Clips.size(); ++i) {
        // Up to the incoming clip, so that no later crossfade covers its blend.
        Timeline upTo = t, before = t, incoming = t;
        upTo.Clips.resize(i + 1);
        const auto [upToFile, plan] = render("up-to-" + std::to_string(i) + "-" + name, upTo);
        const ClipFrames& k = plan.Clips[i];
        if (k.Overlap == 0) continue;
        const std::vector<std::string> whole = lumas(upToFile);
        ASSERT_EQ(static_cast<std::int64_t>(whole.size()), plan.Frames);
        before.Clips.resize(i);
        incoming.Clips = {t.Clips[i]};
        incoming.Clips[0].Transition.reset();
        const std::string beforeFile = render("before-" + std::to_string(i) + "-" + name, before).first;
        const std::string incomingFile = render("incoming-" + std::to_string(i) + "-" + name, incoming).first;
        const double fps = plan.Fps;
        const std::string reference = path("reference-" + std::to_string(i) + "-" + name + ".mkv");
        std::vector<std::string> args = {
            "-y",
            "-v",
            "error",
            "-i",
            beforeFile,
            "-i",
            incomingFile,
            "-filter_complex",
            "[0:v][1:v]xfade=transition=" + std::string(kind) +
                ":duration=" + std::to_string(static_cast<double>(k.Overlap) / fps) +
                ":offset=" + std::to_string(std::max(0.0, (static_cast<double>(k.First) - 0.5) / fps)) +
                ",format=yuv420p"};
        args.insert(args.end(), lossless.begin(), lossless.end());
        args.push_back(reference);
        ToolRun r = runTool(ffmpeg, args);
        ASSERT_EQ(r.Status, 0) << r.Err;
        const std::vector<std::string> want = lumas(reference);
        double sum = 0;
        for (std::int64_t n = k.First; n < k.First + k.Overlap; ++n) {
          const std::size_t at = static_cast<std::size_t>(n);
          ASSERT_LT(at, want.size());
          const double p = psnr(whole[at], want[at]);
          EXPECT_GE(p, 40) << "clip " << i << ", frame " << n;
          sum += p;
        }
        EXPECT_GE(sum / static_cast<double>(k.Overlap), 44) << "clip " << i;
        ++blends;
      }
    }
  }
  EXPECT_GT(blends, 0);
}

TEST_F(GraphFfmpeg, SilentClipsWithCrossfades) {
  Timeline t;
  t.Width = 240;
  t.Height = 240;
  t.FPS = 0;  // the default rate
  t.Clips = {clip(0, 1.5), clip(2, 4), clip(0, 1)};
  t.Clips[0].FadeIn = 0.5;
  t.Clips[1].Speed = 4;
  t.Clips[1].Transition = Transition{"", 5};  // shortened to the incoming clip
  t.Clips[2].Transition = Transition{"", 0.5};
  render("silent", t, {path("mute.mp4"), path("mute.mp4"), path("mute.mp4")});
}

TEST_F(GraphFfmpeg, AudioTracksOverTheClips) {
  Timeline t;
  t.Width = 320;
  t.Height = 180;
  t.FPS = 12;
  t.Clips = {clip(0, 2), clip(0, 2, 0)};
  t.Clips[1].Muted = true;
  t.Clips[1].Transition = Transition{"x", 0.5};
  AudioClip slow = track(0.25, 0, 1);
  slow.Speed = 0.25;
  AudioClip late = track(2.9999, 3, 5, 2);
  late.FadeOut = 0.5;
  AudioClip muted = track(1, 0, 2);
  muted.Muted = true;
  t.Audio = {slow, late, muted};
  render("tracks", t,
         {path("sound.mp4"), path("mute.mp4"), path("music.wav"), path("music.wav"), path("sound.mp4")});
}

TEST_F(GraphFfmpeg, TranscodeMakesBrowserFriendlyMp4) {
  std::string out = path("transcoded.mp4");
  ToolRun r = runTool(ffmpeg, transcodeArgs(path("old.avi"), out));
  ASSERT_EQ(r.Status, 0) << r.Err;
  MediaInfo p = probeMedia(ffprobe, out);
  EXPECT_TRUE(playsInBrowsers(p));
  EXPECT_EQ(p.Width, 160);
  EXPECT_EQ(p.Height, 120);
  EXPECT_NEAR(p.VideoDuration, 2, 0.1 + 1e-6);
}

}  // namespace

}  // namespace quarn
