// How a source's picture is brought to the colours every output carries: BT.709
// matrix, primaries and transfer, limited range. Each picture piece is converted on
// its own, before anything joins it to another, so that a clip keeps the colours its
// own file declares whatever comes before or after it.
//
// Pure functions of what ffprobe read (render/planning/media.h).
#pragma once

#include <optional>
#include <string>

#include "render/planning/media.h"

namespace quarn {

// toneMapToSdr is the chain that maps an HDR picture (PQ or HLG, BT.2020) to BT.709
// SDR, 8-bit 4:2:0, limited range. The picture is made linear with HDR's reference
// white (203 cd/m², ITU-R BT.2408) as 1.0, its primaries are converted in linear
// light, and what lies above reference white is rolled off with the Möbius curve,
// linear up to 0.9 and smooth to the peak, without desaturation: HDR clips then stand
// beside SDR ones at their brightness. Measured on HLG and PQ reference white: Y 230 of
// 235 (97.7 %), against 201 with the curve's own knee of 0.3, Reinhard's 187 and
// Hable's 151; a ramp to the peak stays monotonic.
inline constexpr const char* toneMapToSdr =
    "zscale=t=linear:npl=203,format=gbrpf32le,zscale=p=bt709,"
    "tonemap=tonemap=mobius:param=0.9:desat=0,zscale=t=bt709:m=bt709:r=tv,format=yuv420p";

// What the colours of one source need.
struct ColourPath {
  // Filters that run on the decoded picture before it is fitted ("" when none):
  // the HDR tone map, a YUV source's conversion to BT.709 limited range, or the
  // decoding of a YUV picture with alpha into RGB by its own matrix.
  std::string Filters{};
  // The picture is RGB (or grey) when fitted: the fit's scaling turns it into YUV with
  // the BT.709 matrix and limited range, where ffmpeg would take BT.601's.
  bool FromRgb = false;
};

// colourPath is what a source's picture needs, as its file declares it, or as the
// usual rule has it where the file does not say: below 720 lines BT.601 (with the
// primaries of 576-line video for 576 lines, of 525-line video for others), from 720
// lines on BT.709. A still photo's primaries are sRGB's, which are BT.709's. Without a
// format, nothing is known and nothing is converted.
ColourPath colourPath(const std::optional<MediaFormat>& f);

// The matrix and primaries the usual rule gives a picture that does not say its own,
// by its height in lines (0: unknown, taken as HD), in ffprobe's names.
struct RuleColours {
  std::string Matrix, Primaries;
};
RuleColours ruleColours(int height, bool still);

// declaresMatrix: whether a stream's matrix tag, as ffprobe names it, says what its
// matrix is, rather than leaving it untold ("", "unknown", "reserved").
bool declaresMatrix(const std::string& matrix);

// rgbPixels: whether pixels of the format ffprobe names are RGB or grey, not YUV.
bool rgbPixels(const std::string& pixelFormat);

// The output options that tag a picture in those colours, for every encoder.
inline constexpr const char* outputColourTags[] = {"-color_primaries", "bt709", "-color_trc",   "bt709",
                                                   "-colorspace",      "bt709", "-color_range", "tv"};

// rgbToBt709: the scale filter's options that turn RGB into YUV in those colours.
inline constexpr const char* rgbToBt709 = "out_color_matrix=bt709:out_range=tv";

}  // namespace quarn
