/*
 * Checks how a timeline of trimmed clips becomes whole frames. Small builders make clips and
 * timelines, planFrames turns them into a plan, and the tests compare each clip's first frame,
 * count and overlap with worked figures. The rule behind most figures is that positions are
 * rounded on the timeline, not lengths clip by clip, so a clip's count is the difference of two
 * rounded ends. Later tests take a plan further: into sound samples, into a slice, and through
 * planFault, which gets plans filled in by hand.
 */
#include "render/planning/frame_plan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace quarn {

namespace {

Clip clip(double in, double out, double speed = 1) {
  Clip c;
  c.InPt = in;
  c.OutPt = out;
  c.Speed = speed;
  return c;
}

// Adds the crossfade to the later of two clips: a clip's Transition describes the join with what
// comes before it.
Clip crossfaded(Clip c, double dur) {
  c.Transition = Transition{"fade", dur};
  return c;
}

Timeline at(double fps, std::vector<Clip> clips) {
  Timeline t;
  t.FPS = fps;
  t.Clips = std::move(clips);
  return t;
}

struct Span {
  std::int64_t First, Count, Overlap;
  bool operator==(const Span&) const = default;
};

std::vector<Span> spans(const FramePlan& f) {
  std::vector<Span> out;
  for (const ClipFrames& k : f.Clips) out.push_back({k.First, k.Count, k.Overlap});
  return out;
}

// GoogleTest finds this by the argument's type, so it has to stay in Span's own namespace; without
// it a failed comparison prints raw bytes.
void PrintTo(const Span& s, std::ostream* os) {
  *os << "{" << s.First << "," << s.Count << "," << s.Overlap << "}";
}

// In the first case each clip lasts 12.5 frames and the ends fall at 12.5, 25 and 37.5. They round
// to 13, 25 and 38, so the counts are 13, 12 and 13. In the fully covered case the incoming clip
// lasts 7.28 frames, yet shows 8: it starts at 7.42, which rounds to 7, and ends at 14.7, which
// rounds to 15.
TEST(FramePlan, EveryBoundaryRoundsOnce) {
  const struct {
    const char* Name;
    Timeline T;
    std::vector<Span> Want;
    std::int64_t Frames;
  } cases[] = {
      {"cuts between frames: each clip ends where its end rounds, not where its length does",
       at(25, {clip(0.013, 0.513), clip(1.017, 1.517), clip(2.019, 2.519)}),
       {{0, 13, 0}, {13, 12, 0}, {25, 13, 0}},
       38},
      {"a crossfade of whole frames",
       at(10, {clip(0, 2), crossfaded(clip(0, 2), 0.5)}),
       {{0, 20, 0}, {15, 20, 5}},
       35},
      {"a crossfade shorter than a frame blends one",
       at(30, {clip(0, 1.5), crossfaded(clip(0, 1.857), 0.037)}),
       {{0, 45, 0}, {44, 56, 1}},
       100},
      {"a crossfade covering its whole incoming clip",
       at(25, {clip(4.746, 5.922, 2), crossfaded(clip(6.293, 6.730, 1.5), 0.535)}),
       {{0, 15, 0}, {7, 8, 8}},
       15},
      {"a crossfade longer than everything before it",
       at(10, {clip(0, 1), crossfaded(clip(0, 3), 2)}),
       {{0, 10, 0}, {0, 30, 10}},
       30},
      {"clips under half a frame and reversed trims are left out",
       at(10, {clip(0, 0.04), clip(5, 3), clip(0, 1), crossfaded(clip(0, 0.02), 1), clip(0, 1)}),
       {{0, 0, 0}, {0, 0, 0}, {0, 10, 0}, {0, 0, 0}, {10, 10, 0}},
       20},
      {"a crossfade into the first clip that shows frames is a cut",
       at(10, {clip(0, 0.01), crossfaded(clip(0, 1), 0.5)}),
       {{0, 0, 0}, {0, 10, 0}},
       10},
      {"crossfades are no longer than ffmpeg takes",
       at(1, {clip(0, 100), crossfaded(clip(0, 100), 90)}),
       {{0, 100, 0}, {40, 100, 60}},
       140},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    FramePlan f = planFrames(c.T);
    EXPECT_FALSE(f.TooLong);
    EXPECT_EQ(spans(f), c.Want);
    EXPECT_EQ(f.Frames, c.Frames);
  }
}

// Forty or four hundred clips whose lengths fall between frames last exactly as long
// as the timeline, rounded once: the rounding never adds up.
TEST(FramePlan, ManyShortClipsDoNotDrift) {
  // A clip lasts 0.496 s, or 12.4 frames at 25 fps. Rounding each to 12 would lose 0.4 of a frame
  // a clip: 40 clips would give 480 frames instead of 496.
  for (int n : {40, 400, 4000}) {
    SCOPED_TRACE(n);
    std::vector<Clip> clips;
    for (int i = 0; i < n; ++i) clips.push_back(clip(0.013 * i, 0.013 * i + 0.496));
    FramePlan f = planFrames(at(25, clips));
    EXPECT_EQ(f.Frames, std::llround(n * 0.496 * 25));
    for (int i = 0; i < n; ++i) {
      const ClipFrames& k = f.Clips[static_cast<std::size_t>(i)];
      // One rounding moves a start by half a frame at most, so a larger gap means that errors have
      // added up.
      ASSERT_LE(std::abs(static_cast<double>(k.First) - i * 0.496 * 25), 0.5) << "clip " << i;
    }
  }
}

// At 25 fps a frame is 44100 / 25 = 1,764 samples. Frame 2997 at 29.97 fps starts at exactly 100
// s, so rounding up must not add a sample there. A rate of 0 gives sample 0.
TEST(FramePlan, SoundSamplesFollowTheFrames) {
  const struct {
    double Fps;
    std::int64_t Frame, Sample;
  } cases[] = {
      {25, 1, 1764},
      {25, 1000, 1764000},
      {30, 1000, 1470000},
      // 1,471.47 samples a frame: the sample at or after the frame's start.
      {29.97, 1, 1472},
      {29.97, 2997, 4410000},
      {23.976, 1, 1840},
      {0, 5, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.Fps) + " fps, frame " + std::to_string(c.Frame));
    FramePlan f;
    f.Fps = c.Fps;
    EXPECT_EQ(f.sampleAt(c.Frame), c.Sample);
  }
}

TEST(FramePlan, TimelinesPastTheLimitAreTooLong) {
  // The second length, 2e308, is past what a double holds and becomes infinite, so the limit has
  // to catch that too.
  for (Timeline t : {at(30, {clip(0, maxRenderSeconds + 1)}), at(30, {clip(-1e308, 1e308)}),
                     at(30, {clip(0, 1e9), clip(0, 1e9)})}) {
    FramePlan f = planFrames(t);
    EXPECT_TRUE(f.TooLong);
    EXPECT_EQ(f.Frames, 0);
  }
  // The limit itself is still allowed.
  EXPECT_FALSE(planFrames(at(30, {clip(0, maxRenderSeconds)})).TooLong);
}

// A segment is counted from its own first frame.
TEST(FramePlan, SliceCountsFromTheFirstClip) {
  // The clips start at frames 0, 10 and 15, and the last shows none. Slicing from clip 1 takes 10
  // off: 15 becomes 5 and the total 25 becomes 15, while the clip without frames stays at zero
  // rather than moving to -10.
  FramePlan f = planFrames(at(10, {clip(0, 1), clip(0, 1), crossfaded(clip(0, 1), 0.5), clip(0, 0.01)}));
  FramePlan s = sliceFrames(f, 1, 3);
  EXPECT_EQ(spans(s), (std::vector<Span>{{0, 10, 0}, {5, 10, 5}, {0, 0, 0}}));
  EXPECT_EQ(s.Frames, 15);
  EXPECT_EQ(s.Fps, 10);
}

// The planner refuses a plan whose joins cannot be made as written, rather than hand
// ffmpeg a crossfade longer than what it joins.
TEST(FramePlan, PlanFaultNamesTheClipThatCannotJoin) {
  struct Case {
    std::string Name;
    std::vector<ClipFrames> Clips;
    std::int64_t Frames;
    std::optional<std::string> Want;
  };
  // A clip that shows frames must start where the joined picture ends, less its overlap: after 20
  // frames, an overlap of 5 means a start at 15. The start at -5 meets that sum (10 - 15), so it
  // needs a test of its own, as does an overlap of 5 on a clip of 3 frames. Messages count clips
  // from 1.
  const std::vector<Case> cases = {
      {"cuts and a crossfade", {{0, 10, 0}, {10, 10, 0}, {15, 10, 5}}, 25, std::nullopt},
      {"a clip left out", {{0, 10, 0}, {0, 0, 0}, {10, 5, 0}}, 15, std::nullopt},
      {"a crossfade longer than what it joins",
       {{0, 10, 0}, {-5, 20, 15}},
       15,
       "the plan's clip 2 starts before its segment, at frame -5"},
      {"a crossfade from nothing", {{0, 10, 3}}, 10, "the plan's clip 1 crossfades from nothing"},
      {"a gap",
       {{0, 10, 0}, {12, 10, 0}},
       22,
       "the plan's clip 2 starts at frame 12 with 0 frames blended, where what is joined before it ends at "
       "frame 10"},
      {"blends more than it shows",
       {{0, 10, 0}, {5, 3, 5}},
       8,
       "the plan's clip 2 blends more frames than it shows"},
      {"a wrong length", {{0, 10, 0}}, 12, "the plan ends at frame 12, its clips at 10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    FramePlan f;
    f.Fps = 10;
    f.Clips = c.Clips;
    f.Frames = c.Frames;
    EXPECT_EQ(planFault(f), c.Want);
  }
}

}  // namespace

}  // namespace quarn
