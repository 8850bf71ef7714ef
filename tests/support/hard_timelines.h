// Timelines that once went wrong in ways a viewer sees or hears, each the smallest
// that shows its fault, with the sources they cut from and what a right render holds:
// a crossfade reaching back over a cut in a render of segments, photos at low frame
// rates, transparent pictures, in-points before the source's start or past its end, a
// sound that starts after its picture, sound turned up past full scale, a mono voice
// and a crossfade between two different sounds; and colour charts
// (support/colour_charts.h). The Linux and the Windows suites render the same table,
// each its own way, and read the result back with the Linux ffmpeg. POSIX only for the
// reading, like runTool.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace quarn {

// HardTimeline: one row. The document's clips and tracks name their files by the
// sources' names (hardTimelineSources) without their extensions.
struct HardTimeline {
  std::string Name;
  std::string Document;
  std::vector<std::string> Files;  // one per clip, then one per track
  std::int64_t Frames = 0;         // of the render, at the document's rate
  double Fps = 25;
  // Check reads the rendered file back (the picture's time marks, flashes and
  // beeps, its pixels) and reports what is wrong through the test's expectations.
  std::function<void(const std::string& ffmpeg, const std::string& out)> Check;
};

// hardTimelineSources: the ffmpeg runs, each ending in its output, that make the
// sources in folder (names as the rows use them).
std::vector<std::vector<std::string>> hardTimelineSources(const std::string& folder);

std::vector<HardTimeline> hardTimelines();

// Sound: a file's sound as ffmpeg decodes it, at 44.1 kHz, stereo samples
// interleaved.
struct Sound {
  std::vector<float> Samples;
  double peak() const;
  // rmsDb is the level of one channel from second from to second to, in dB of full
  // scale.
  double rmsDb(int channel, double from, double to) const;
};
Sound soundOf(const std::string& ffmpeg, const std::string& file);

// lumaRows: for every frame of file's picture (width x height, 4:2:0), the mean of
// its luma (as coded, 16 to 235) over each of bands horizontal bands, top first.
std::vector<std::vector<double>> lumaRows(const std::string& ffmpeg, const std::string& file, int width,
                                          int height, int bands);

}  // namespace quarn
