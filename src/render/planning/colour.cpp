#include "render/planning/colour.h"

#include <array>
#include <string_view>

namespace quarn {

namespace {

// Matrices and primaries the colorspace filter converts from, by ffprobe's names.
constexpr std::array<std::string_view, 7> knownMatrices = {"bt709",    "bt470bg", "smpte170m", "smpte240m",
                                                           "bt2020nc", "fcc",     "ycgco"};
constexpr std::array<std::string_view, 11> knownPrimaries = {"bt709",     "bt470m",   "bt470bg",  "smpte170m",
                                                             "smpte240m", "film",     "bt2020",   "smpte428",
                                                             "smpte431",  "smpte432", "jedec-p22"};

template <std::size_t N>
bool among(const std::array<std::string_view, N>& names, std::string_view name) {
  for (std::string_view n : names) {
    if (n == name) return true;
  }
  return false;
}

constexpr int hdLines = 720;
constexpr int palLines = 576;

// The scale filter's name for a matrix: BT.601's two names are one matrix.
std::string_view scaleMatrix(std::string_view m) {
  if (m == "bt470bg" || m == "smpte170m") return "bt601";
  if (m == "bt2020nc") return "bt2020";
  if (m == "ycgco") return "bt709";  // the scale filter has none; a rare source
  return m;
}

}  // namespace

RuleColours ruleColours(int height, bool still) {
  if (height <= 0 || height >= hdLines) return {"bt709", "bt709"};
  return {"smpte170m", still ? "bt709" : height == palLines ? "bt470bg" : "smpte170m"};
}

bool declaresMatrix(const std::string& matrix) {
  // Those the colorspace filter converts from, and two it does not.
  return among(knownMatrices, matrix) || matrix == "bt2020c" || matrix == "gbr";
}

bool rgbPixels(const std::string& pixelFormat) {
  std::string_view p = pixelFormat;
  for (std::string_view prefix : {"rgb", "bgr", "gbr", "argb", "abgr", "0rgb", "0bgr", "x2rgb", "x2bgr",
                                  "pal8", "gray", "ya8", "ya16", "monow", "monob"}) {
    if (p.starts_with(prefix)) return true;
  }
  return false;
}

ColourPath colourPath(const std::optional<MediaFormat>& f) {
  if (!f) return {};
  if (isHdr(f)) return {toneMapToSdr, false};
  if (rgbPixels(f->VideoPixels)) return {"", true};

  const RuleColours rule = ruleColours(f->VideoHeight, isStill(f));
  const std::string matrix = among(knownMatrices, f->VideoMatrix) ? f->VideoMatrix : rule.Matrix;
  const std::string primaries = among(knownPrimaries, f->VideoPrimaries) ? f->VideoPrimaries : rule.Primaries;
  const bool full = f->VideoRange == "pc" || (f->VideoRange != "tv" && f->VideoPixels.starts_with("yuvj"));
  const char* range = full ? "pc" : "tv";

  if (f->VideoAlpha) {
    // Decoded into RGB by its own matrix, which premultiplying needs; the fit then
    // makes BT.709 of it.
    return {
        "scale=in_color_matrix=" + std::string(scaleMatrix(matrix)) + ":in_range=" + range + ",format=gbrap",
        true};
  }
  if (matrix == "bt709" && !full && primaries == "bt709") return {};
  // The declared transfer is kept: SDR sources' curves are BT.709's in all but name,
  // and tags such as gamma 2.8 are too often wrong to act on. Converting primaries
  // takes linear light, so the filter is told the curve it linearises with; where
  // they are BT.709's already, the fast path converts matrix and range alone.
  std::string s = "colorspace=space=bt709:primaries=bt709:trc=bt709:range=tv:ispace=" + matrix +
                  ":iprimaries=" + primaries + ":itrc=bt709:irange=" + range;
  if (primaries == "bt709") s += ":fast=1";
  return {s, false};
}

}  // namespace quarn
