// Colour charts for the table of hard timelines (support/hard_timelines.h): a chart of
// ten patches made in the test, coded as the sources people edit carry it (HD and SD,
// tagged and untagged, full range, 10-bit ProRes, an RGB PNG, a JPEG, HLG and PQ),
// and the timelines that show whether each clip keeps its colours, alone and beside
// clips of other colours. POSIX only for the reading, like runTool.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "support/hard_timelines.h"

namespace quarn {

// The ffmpeg runs that make the chart sources in folder, in order (the first makes
// the chart the others are coded from).
std::vector<std::vector<std::string>> colourChartSources(const std::string& folder);

// The rows: every source alone, mixed timelines, HLG and PQ reference white.
std::vector<HardTimeline> colourChartTimelines();

// deltaE2000 is the CIEDE2000 difference of two colours given as CIELAB.
double deltaE2000(const std::array<double, 3>& lab1, const std::array<double, 3>& lab2);

// labOf: the CIELAB of a colour given as RGB signal (0 to 1) in the named primaries
// ("bt709", "bt470bg", "smpte170m"), linearised as converters do (BT.709's curve).
std::array<double, 3> labOf(const std::array<double, 3>& rgb, const std::string& primaries);

// bt709Rgb: the RGB signal (0 to 1, not clipped) of Y, Cb and Cr as coded in BT.709
// limited range, 8 bits.
std::array<double, 3> bt709Rgb(double y, double cb, double cr);

}  // namespace quarn
