// The filter-graph builder: turns a timeline into the text of one ffmpeg filter graph
// (passed after -filter_complex), the labels of its final video and audio streams and
// the expected length of the rendered result.
//
// The render runner calls buildGraph once per render, on its own thread, after it has
// probed every clip's input for sound. Both functions are pure: no file access, no
// shared state, no errors. Nothing is validated: reversed trims, fades longer than a
// clip or negative starts go into the text as computed, and ffmpeg judges them.
//
// Inputs are numbered as the runner passes them with -i: clip i is input i, audio
// track j is input (number of clips + j).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "render/timeline.h"

namespace quarn {

// Frame rate used when the timeline's is 0 or less.
inline constexpr double defaultFps = 30;
// A transition no longer than this is a plain cut.
inline constexpr double cutMaxDur = 0.01;
// atempo accepts no factor below this; slower speeds are chained.
inline constexpr double minAtempo = 0.5;
// Every sound chain ends in this rate and channel count (stereo).
inline constexpr int soundRate = 44100;
inline constexpr int soundChannels = 2;

struct Graph {
  std::string graph;  // the filter-graph text
  std::string vOut;   // label of the final video stream, brackets included
  std::string aOut;   // label of the final audio stream, brackets included
  double total = 0;   // expected length of the result in seconds
};

// buildGraph expects t with its frame size already defaulted and at least one clip,
// and one flag per clip telling whether that clip's input has an audio stream. A clip
// without a flag counts as silent; a timeline without clips gives an empty Graph.
Graph buildGraph(const Timeline& t, const std::vector<bool>& audioPresent);

// joinsByCrossfade tells whether c, when it is not the first clip, is joined to the
// clips before it by a crossfade rather than a cut.
bool joinsByCrossfade(const Clip& c);

// writtenFps is the frame rate t's graph gives its fps filters: the timeline's, or
// defaultFps, as the graph writes it down.
double writtenFps(const Timeline& t);

// mixGraph is the graph that mixes tracks over an already joined sound: the same
// track chains and mix as buildGraph's, track j being input firstTrackInput + j and
// the joined sound the stream labelled sound (such as "[1:a]"). aOut is the mix;
// without tracks the graph is empty and aOut is sound.
Graph mixGraph(const std::vector<AudioClip>& tracks, std::size_t firstTrackInput,
               const std::string& sound);

// atempoChain returns comma-separated atempo filters whose factors multiply to the
// effective speed (speed, or 1 when it is 0 or less), no factor below minAtempo.
std::string atempoChain(double speed);

}  // namespace quarn
