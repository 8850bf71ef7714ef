// Long renders in segments: a timeline of more clips than one ffmpeg run should hold
// is rendered as runs of consecutive clips, each one ffmpeg run of its own, whose
// pictures are then joined without being encoded again and whose sound is joined to
// the pictures' length, sample for sample, with the tracks mixed over it at the end.
//
// Measured on 720p H.264 inputs: a run holds about 20 to 30 MB per clip input
// (decoder threads and the frames queued for inputs not yet reached), so 1,000 clips
// in one run would need some 25 GB; 16 clips take 0.6 GB and render faster per
// output second than 50 in one run.
//
// Pure functions, safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "render/planning/frame_plan.h"

namespace quarn {

// A render of more clips than this is made in segments of at most this many.
inline constexpr std::size_t maxSegmentClips = 16;

// A render longer than this is also cut by length: a stop of the agent then costs at
// most about a segment of work (render/running/segmented_run.h), since the next run
// goes on from the segments made.
inline constexpr double longRenderSeconds = 120;
// About how long a segment of a long render lasts: a new segment begins at the first
// cut after this much output, or inside a clip that runs on well past it.
inline constexpr double longRenderSegmentSeconds = 60;

// segmentFrames is the most frames a segment of f should hold by its length:
// longRenderSegmentSeconds of them for a render longer than longRenderSeconds, else 0
// (no bound).
std::int64_t segmentFrames(const FramePlan& f);

// Segment: the frames From to To - 1 of the whole render, which show clips first to
// first + count - 1, and the sound of clips SoundFirst to SoundFirst + SoundCount - 1.
// A long clip may be cut inside, its picture shown by several segments; its sound is
// made whole, with the clips it crossfades with, by the segment where their last frame
// lies, so that no sound is ever joined inside a clip or a crossfade (and a segment may
// make no sound at all). To 0 stands for the whole of its clips, picture and sound.
struct Segment {
  std::size_t First = 0;
  std::size_t Count = 0;
  std::int64_t From = 0;
  std::int64_t To = 0;
  std::size_t SoundFirst = 0;
  std::size_t SoundCount = 0;
};

// splitAtCuts cuts the clips of a frame plan into segments of at most maxClips and,
// with maxFrames, of about maxFrames frames (a segment ends at the first cut once it
// holds that many, or inside a clip that runs on at least half as many frames more),
// each one after the first starting at a clip that shows frames and is joined with a
// cut that no later crossfade reaches back over, or inside a clip past its crossfade
// and before any later clip's: a crossfade is never split, so a run of crossfades
// longer than maxClips, or one that reaches back over short clips and a cut, stays in
// one segment. A timeline that one run can hold is one segment; one without clips none.
std::vector<Segment> splitAtCuts(const FramePlan& f, std::size_t maxClips = maxSegmentClips,
                                 std::int64_t maxFrames = 0);

// segmentLayout names how a render is cut into segments (16 hex digits), so that the
// segments an earlier run made are taken up only where they were cut the same way.
std::string segmentLayout(const std::vector<Segment>& segments);

}  // namespace quarn
