// The filter-graph builder: turns a timeline into the text of one ffmpeg filter graph
// (passed after -filter_complex), the labels of its final video and audio streams and
// the expected length of the rendered result.
//
// The runner calls buildGraph on its own thread with a render's plan, or with each
// segment's plan for a render in segments. Every function is pure: no file access, no
// shared state, no errors. The frame plan (render/planning/frame_plan.h) has the last word on
// every piece's length; other values go into the text as computed, and ffmpeg judges
// them.
//
// Inputs are numbered as the plan orders them (render/planning/plan.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "render/planning/plan.h"
#include "render/document/timeline.h"

namespace quarn {

// atempo accepts no factor below this; slower speeds are chained.
inline constexpr double minAtempo = 0.5;

struct Graph {
  std::string Text;  // the filter-graph text
  std::string VOut;  // label of the final video stream, brackets included
  std::string AOut;  // label of the final audio stream, brackets included
  double Total = 0;  // expected length of the result in seconds
};

// buildGraph writes the graph of p: every clip's picture and sound (or silence where
// its input has none), each exactly as long as p's frame plan gives it, their joins,
// the tracks mixed over them and, where p ends the mix, the peak limiter; total is
// the plan's length. A clip the plan leaves
// out has no piece. A plan without frames gives an empty Graph.
Graph buildGraph(const RenderPlan& p);

// mixGraph is the graph that ends the mix over an already joined sound: the same
// track chains, mix and peak limiter as buildGraph's, track j being input
// firstTrackInput + j (mono[j]: its sound is one channel) and the joined sound the
// stream labelled sound (such as "[1:a]"), which lasts samples. aOut is the limited
// mix.
Graph mixGraph(const std::vector<AudioClip>& tracks, const std::vector<bool>& mono,
               std::size_t firstTrackInput, const std::string& sound, std::int64_t samples);

// peakLimiter ends every mix, a render's and a transcode's: peaks above 0.84
// (-1.5 dBFS) are held there, and nothing below is touched (no make-up gain), so a
// clip turned up fourfold keeps its +12 dB where it does not clip. Measured on
// speech-like bursts at gain 4 through the AAC encoder at 192k: the decoded peak is
// 1.31 without it, 0.849 with it, and still 1.0003 with a limit of 1.0, since the
// encoder overshoots. The delay of its look-ahead is taken back, so the sound stays
// with the picture, sample for sample.
inline constexpr const char* peakLimiter = "alimiter=limit=0.84:level=0:latency=1";

// atempoChain returns comma-separated atempo filters whose factors multiply to the
// effective speed, no factor below minAtempo.
std::string atempoChain(double speed);

}  // namespace quarn
