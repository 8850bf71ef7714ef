// The frame plan: where every clip of a timeline starts and ends on the output's frame
// grid, worked out once per render, so that rounding to whole frames happens once
// and never adds up, whatever the clip count.
//
// The clips are laid out on the output time line in seconds first (each begins where
// everything joined before it ends, less its crossfade, shortened to the incoming
// clip and to what is joined before it), then every boundary is rounded once to the
// nearest frame: clip k covers frames round(start_k x fps) up to round(end_k x fps).
// The graph then makes each picture piece exactly its frame count and each sound
// piece exactly its sample count (render/planning/graph.h), and renders in segments cut at the
// same frames (render/planning/segments.h).
//
// Pure functions, safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "render/document/timeline.h"

namespace quarn {

// A render lasts at most this long: a clip whose out-point lies far past its source
// holds its last frame for as long as the timeline says, and a timeline of days would
// fill the disk before it ended.
inline constexpr double maxRenderSeconds = 24 * 3600;
// ffmpeg's picture crossfade takes no longer duration; a longer one is shortened to it.
inline constexpr double maxCrossfadeSeconds = 60;

// Every sound piece has this rate and channel count (stereo).
inline constexpr int soundRate = 44100;
inline constexpr int soundChannels = 2;

// writtenFps is the frame rate t renders at (frameRate) as the graph writes it down,
// to timeDecimals: what ffmpeg's fps filter gets.
double writtenFps(const Timeline& t);

// ClipFrames: one clip on the output's frame grid.
struct ClipFrames {
  std::int64_t First = 0;    // its first frame
  std::int64_t Count = 0;    // how many frames it shows; 0: it lasts under half a frame and is left out
  std::int64_t Overlap = 0;  // frames it shares with what is joined before it: its crossfade; 0: a cut
};

struct FramePlan {
  double Fps = 0;                 // the frame rate, as the graph writes it (writtenFps)
  std::vector<ClipFrames> Clips;  // one per clip of the timeline
  std::int64_t Frames = 0;        // the render's frame count: where the last clip ends
  bool TooLong = false;           // the timeline lasts longer than maxRenderSeconds: nothing planned

  // sampleAt is the first sound sample (at soundRate, render/planning/graph.h) at or after
  // the start of frame f: each piece's sound then ends with its picture or a fraction of
  // a sample after it, never before, so that joining by cut never pads it.
  std::int64_t sampleAt(std::int64_t frame) const;
  double seconds() const { return Fps > 0 ? static_cast<double>(Frames) / Fps : 0; }
};

// planFrames lays out t's clips on the grid of t's frame rate. A crossfade written
// longer than cutMaxDur lasts at least one frame; one into a clip when nothing is
// joined yet is a cut.
FramePlan planFrames(const Timeline& t);

// sliceFrames is the plan of clips first to first + count - 1 alone, counted from the
// first frame of the first of them (which a segment starts with a cut).
FramePlan sliceFrames(const FramePlan& f, std::size_t first, std::size_t count);

// planFault checks that every join of f can be made as planned: each clip that shows
// frames starts where what is joined before it ends, or, crossfading, within it and
// no earlier than its first frame (a crossfade cannot blend frames that are not there),
// and blends no more frames than it shows. It names the first clip that breaks this
// (counted from 1), nullopt when none does. A plan that breaks it is a fault of the
// planner, never handed to ffmpeg, which would hang or make a longer render of it.
std::optional<std::string> planFault(const FramePlan& f);

}  // namespace quarn
