#include "render/planning/segments.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "render/planning/commands.h"
#include "render/planning/graph.h"
#include "render/planning/plan.h"
#include "render/planning/seeking.h"
#include "support/plans.h"

namespace quarn {

namespace {

using Args = std::vector<std::string>;

// clips makes n one-second cut clips; crossfades lists the clips that fade in from
// the one before.
Timeline clips(std::size_t n, const std::vector<std::size_t>& crossfades = {}) {
  Timeline t;
  t.Width = 1280;
  t.Height = 720;
  for (std::size_t i = 0; i < n; ++i) {
    Clip c;
    c.InPt = 30 + static_cast<double>(i);
    c.OutPt = c.InPt + 1;
    c.Volume = 1;
    t.Clips.push_back(c);
  }
  for (std::size_t i : crossfades) t.Clips[i].Transition = Transition{"fade", 0.5};
  return t;
}

std::vector<std::pair<std::size_t, std::size_t>> split(const Timeline& t, std::size_t maxClips) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  for (Segment s : splitAtCuts(planFrames(t), maxClips)) out.emplace_back(s.First, s.Count);
  return out;
}

TEST(Segments, SplitOnlyAtCuts) {
  struct Case {
    std::string Name;
    Timeline T;
    std::size_t MaxClips;
    std::vector<std::pair<std::size_t, std::size_t>> Want;
  };
  Timeline shortCut = clips(5);
  shortCut.Clips[2].Transition = Transition{"fade", cutMaxDur};  // as short as a cut
  const std::vector<Case> cases = {
      {"no clips", clips(0), 4, {}},
      {"one run holds it", clips(4), 4, {{0, 4}}},
      {"one past", clips(5), 4, {{0, 4}, {4, 1}}},
      {"even", clips(8), 4, {{0, 4}, {4, 4}}},
      {"a crossfade at the split point moves it on", clips(6, {4}), 4, {{0, 5}, {5, 1}}},
      {"crossfade chain longer than a segment stays whole", clips(9, {2, 3, 4, 5, 6}), 4, {{0, 7}, {7, 2}}},
      {"all crossfades: one run", clips(12, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}), 4, {{0, 12}}},
      {"a transition no longer than a cut is a cut", shortCut, 2, {{0, 2}, {2, 2}, {4, 1}}},
      {"the default size", clips(33), maxSegmentClips, {{0, 16}, {16, 16}, {32, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(split(c.T, c.MaxClips), c.Want);
  }
}

// lengths makes cut clips of the given lengths (seconds); fades gives, by clip, the
// crossfade that brings it in.
Timeline clipsOf(const std::vector<double>& lengths, const std::map<std::size_t, double>& fades) {
  Timeline t = clips(lengths.size());
  for (std::size_t i = 0; i < lengths.size(); ++i) t.Clips[i].OutPt = t.Clips[i].InPt + lengths[i];
  for (auto [i, d] : fades) t.Clips[i].Transition = Transition{"fade", d};
  return t;
}

// A long render is cut by length as well, at the first cut after about a minute of
// output, never inside a crossfade, or inside a clip that runs on well past the minute;
// a short one is not. A clip cut inside sounds whole, with the clips it crossfades
// with, in the segment that holds their last frame. Each segment: its clips (first,
// count), its frames [from, to) at 30 fps, and the clips it makes the sound of.
TEST(Segments, ALongRenderIsCutByLength) {
  using Cut = std::tuple<std::size_t, std::size_t, std::int64_t, std::int64_t, std::size_t, std::size_t>;
  auto longClips = [](std::size_t n, double seconds, const std::vector<std::size_t>& crossfades = {}) {
    Timeline t = clips(n, crossfades);
    for (Clip& c : t.Clips) c.OutPt = c.InPt + seconds;
    return t;
  };
  auto byLength = [](const Timeline& t) {
    const FramePlan f = planFrames(t);
    std::vector<Cut> out;
    for (Segment s : splitAtCuts(f, maxSegmentClips, segmentFrames(f))) {
      out.emplace_back(s.First, s.Count, s.From, s.To, s.SoundFirst, s.SoundCount);
    }
    return out;
  };
  Timeline between = clipsOf({10, 200, 10}, {{1, 2.0}, {2, 2.0}});
  Timeline shortBefore = clipsOf({50, 100}, {});
  const struct {
    const char* Name;
    Timeline T;
    std::vector<Cut> Want;
  } cases[] = {
      {"two minutes or less: one run", longClips(4, 30), {{0, 4, 0, 3600, 0, 4}}},
      {"a minute at each cut", longClips(6, 25), {{0, 3, 0, 2250, 0, 3}, {3, 3, 2250, 4500, 3, 3}}},
      {"a crossfade at the minute moves the cut on",
       longClips(6, 25, {3}),
       {{0, 4, 0, 2985, 0, 4}, {4, 2, 2985, 4485, 4, 2}}},
      {"one long clip is cut inside by the minute",
       longClips(1, 300),
       {{0, 1, 0, 1800, 0, 0},
        {0, 1, 1800, 3600, 0, 0},
        {0, 1, 3600, 5400, 0, 0},
        {0, 1, 5400, 7200, 0, 0},
        {0, 1, 7200, 9000, 0, 1}}},
      {"not where less than half a minute would be left",
       longClips(1, 130),
       {{0, 1, 0, 1800, 0, 0}, {0, 1, 1800, 3900, 0, 1}}},
      {"a cut clip's crossfades stay whole, and its sound with theirs",
       between,
       {{0, 2, 0, 1800, 0, 0}, {1, 1, 1800, 3600, 0, 0}, {1, 2, 3600, 6480, 0, 3}}},
      {"inside a clip after short ones, a minute from the segment's start",
       shortBefore,
       {{0, 2, 0, 1800, 0, 1}, {1, 1, 1800, 3600, 1, 0}, {1, 1, 3600, 4500, 1, 1}}},
      {"and the clip count still counts",
       longClips(40, 3.2),
       {{0, 16, 0, 1536, 0, 16}, {16, 16, 1536, 3072, 16, 16}, {32, 8, 3072, 3840, 32, 8}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(byLength(c.T), c.Want);
  }
}

// A crossfade longer than the clips since the last cut reaches back over that cut: a
// segment starting there would begin after frames the crossfade blends.
TEST(Segments, NoSegmentStartsWhereACrossfadeReachesBackOverIt) {
  struct Case {
    std::string Name;
    Timeline T;
    std::size_t MaxClips;
    std::vector<std::pair<std::size_t, std::size_t>> Want;
  };
  const std::vector<Case> cases = {
      // Clip 3 (0.2 s) is cut in; clip 4's 1 s crossfade reaches back into clip 2.
      {"over one short clip", clipsOf({1, 1, 1, 0.2, 1, 1}, {{4, 1.0}}), 3, {{0, 5}, {5, 1}}},
      {"over a run of short clips", clipsOf({1, 1, 0.2, 0.2, 0.2, 2, 1, 1}, {{5, 1.5}}), 2, {{0, 6}, {6, 2}}},
      {"into the clip before the cut alone is fine",
       clipsOf({1, 1, 1, 1, 1, 1}, {{4, 0.5}}),
       3,
       {{0, 3}, {3, 3}}},
      {"reaching the cut exactly is fine", clipsOf({1, 1, 1, 0.5, 1, 1}, {{4, 0.5}}), 3, {{0, 3}, {3, 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(split(c.T, c.MaxClips), c.Want);
  }
}

// Every segment of every split is a plan that joins as planned, over timelines with
// crossfades of every length over clips of every length, cut by clip count and by
// length (inside long clips too): the segments hold the whole render's frames one after
// another, and every clip's sound once, never a crossfade's sound apart.
TEST(Segments, EverySegmentPlanJoinsAsPlanned) {
  std::mt19937 rng(20270103);
  std::uniform_real_distribution<double> length(0.02, 2), longLength(2, 12), fade(0.02, 4);
  for (int n = 0; n < 400; ++n) {
    std::vector<double> lengths(5 + n % 60);
    std::map<std::size_t, double> fades;
    for (std::size_t i = 0; i < lengths.size(); ++i) {
      lengths[i] = rng() % 4 == 0 ? longLength(rng) : length(rng);
      if (i > 0 && rng() % 3 == 0) fades[i] = fade(rng);
    }
    Timeline t = clipsOf(lengths, fades);
    t.FPS = 1 + n % 120;
    const RenderPlan p = withSound(t, std::vector<bool>(lengths.size(), true));
    const FramePlan& f = p.Frames;
    ASSERT_EQ(planFault(f), std::nullopt);
    const std::int64_t maxFrames = n % 2 == 0 ? 0 : 10 + static_cast<std::int64_t>(rng() % 200);
    std::int64_t at = 0;
    std::size_t sound = 0;
    for (Segment s : splitAtCuts(f, 1 + n % 5, maxFrames)) {
      SCOPED_TRACE("timeline " + std::to_string(n) + ", segment at frame " + std::to_string(s.From));
      EXPECT_EQ(s.From, at);
      EXPECT_GT(s.To, s.From);
      at = s.To;
      const RenderPlan sp = segmentPlan(p, s);
      EXPECT_EQ(planFault(pictureFrames(sp)), std::nullopt);
      EXPECT_EQ(sp.Frames.Frames, s.To - s.From);
      EXPECT_EQ(s.SoundFirst, sound);
      sound += s.SoundCount;
      if (sound < f.Clips.size()) {
        EXPECT_TRUE(f.Clips[sound].Count == 0 || f.Clips[sound].Overlap == 0) << "a crossfade's sound apart";
      }
    }
    EXPECT_EQ(at, f.Frames) << "timeline " << n;
    EXPECT_EQ(sound, f.Clips.size()) << "timeline " << n;
  }
}

TEST(Segments, SegmentPlanHoldsItsClipsAndNoTracks) {
  Timeline t = clips(6, {4});
  t.FPS = 24;
  t.Audio.push_back(AudioClip{});
  auto stored = storeAt(t, {"0.mp4", "1.mp4", "2.mp4", "3.mp4", "4.mp4", "5.mp4", "m.wav"});
  RenderPlan p = segmentPlan(planRender(t, stored, everyFileWithSound), {3, 2});
  const Timeline& s = p.Edit;
  ASSERT_EQ(s.Clips.size(), 2u);
  ASSERT_EQ(p.Clips.size(), 2u);
  EXPECT_EQ(p.Clips[0].Path, "3.mp4");
  EXPECT_EQ(p.Clips[1].Path, "4.mp4");
  EXPECT_TRUE(p.Tracks.empty());
  EXPECT_EQ(s.Clips[0].InPt, t.Clips[3].InPt);
  EXPECT_TRUE(s.Clips[1].Transition.has_value()) << "the crossfade inside stays";
  EXPECT_TRUE(s.Audio.empty());
  EXPECT_EQ(s.Width, 1280);
  EXPECT_EQ(s.Height, 720);
  EXPECT_EQ(s.FPS, 24);
}

// What a render of n cut clips asks the platform to start, each segment and the join,
// with paths as long as a Windows user's temporary folder makes them.
std::vector<Args> renderCommandLines(std::size_t n) {
  const std::string dir = "C:\\Users\\Editor Name\\AppData\\Local\\Temp\\quarn-job-123456789012\\";
  Timeline t = clips(n);
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < n; ++i) paths.push_back(dir + "clip-" + std::to_string(i) + ".mp4");
  auto stored = storeAt(t, paths);
  const RenderPlan plan =
      planRender(t, stored, answerAll({true, MediaFormat{"mov,mp4,m4a,3gp,3g2,mj2", {"aac"}}}));
  std::vector<Args> out;
  auto segments = splitAtCuts(plan.Frames);
  if (segments.size() == 1) {
    out.push_back(renderArgs(plan, buildGraph(plan), encoderLadder().front(), dir + "output.mp4"));
    return out;
  }
  for (Segment s : segments) {
    RenderPlan sp = segmentPlan(plan, s);
    out.push_back(segmentArgs(sp, buildGraph(sp), encoderLadder().front(), dir + "segment-0001.mp4",
                              dir + "segment-0001.pcm"));
  }
  out.push_back(joinArgs(dir + "segments.txt", dir + "sound.pcm", {}, mixGraph({}, {}, 2, "[1:a]", 44100),
                         dir + "output.mp4"));
  return out;
}

TEST(Segments, EveryCommandLineFitsBothPlatforms) {
  const std::string ffmpegExe = "C:\\Program Files\\Quarn Render Agent\\ffmpeg.exe";
  for (std::size_t n : {1, 60, 1000, 10000}) {
    SCOPED_TRACE(std::to_string(n) + " clips");
    auto lines = renderCommandLines(n);
    EXPECT_EQ(lines.size(), n <= maxSegmentClips ? 1 : (n + maxSegmentClips - 1) / maxSegmentClips + 1);
    for (const Args& args : lines) {
      EXPECT_TRUE(fitsCommandLine(ffmpegExe, args, CommandPlatform::windows));
      EXPECT_TRUE(fitsCommandLine("/usr/bin/ffmpeg", args, CommandPlatform::posix));
    }
  }
}

}  // namespace

}  // namespace quarn
