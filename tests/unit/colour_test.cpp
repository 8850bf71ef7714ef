#include "render/planning/colour.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quarn {

namespace {

MediaFormat video(const char* container, const char* pixels, int height, const char* matrix = "",
                  const char* primaries = "", const char* range = "") {
  MediaFormat f{container, {}};
  f.HasVideo = true;
  f.VideoPixels = pixels;
  f.VideoHeight = height;
  f.VideoMatrix = matrix;
  f.VideoPrimaries = primaries;
  f.VideoRange = range;
  f.VideoAlpha = hasAlpha(pixels);
  return f;
}

const std::string toBt709 = "colorspace=space=bt709:primaries=bt709:trc=bt709:range=tv:";

// What each kind of source needs, as its file declares it or by the usual rule where
// it does not: only what differs from BT.709 limited range is converted, and RGB is
// made YUV with the BT.709 matrix.
TEST(ColourPath, EverySourceComesToBt709LimitedRange) {
  MediaFormat hlg = video("mov,mp4,m4a,3gp,3g2,mj2", "yuv420p10le", 2160, "bt2020nc", "bt2020", "tv");
  hlg.VideoTransfer = "arib-std-b67";
  const struct {
    const char* What;
    std::optional<MediaFormat> Source;
    ColourPath Want;
  } cases[] = {
      {"nothing known", std::nullopt, {}},
      {"HD, tagged", video("mov", "yuv420p", 1080, "bt709", "bt709", "tv"), {}},
      {"HD, untagged", video("mov", "yuv420p", 1080), {}},
      {"720 lines, untagged", video("mov", "yuv420p", 720), {}},
      {"ProRes 10-bit 4:2:2, untagged", video("mov", "yuv422p10le", 1080), {}},
      {"576 lines, untagged",
       video("avi", "yuv420p", 576),
       {toBt709 + "ispace=smpte170m:iprimaries=bt470bg:itrc=bt709:irange=tv", false}},
      {"480 lines, untagged",
       video("mov", "yuv411p", 480),
       {toBt709 + "ispace=smpte170m:iprimaries=smpte170m:itrc=bt709:irange=tv", false}},
      {"SD, tagged",
       video("mov", "yuv420p", 576, "bt470bg", "bt470bg", "tv"),
       {toBt709 + "ispace=bt470bg:iprimaries=bt470bg:itrc=bt709:irange=tv", false}},
      {"SD matrix in HD, primaries untagged",
       video("mov", "yuv420p", 1080, "smpte170m"),
       {toBt709 + "ispace=smpte170m:iprimaries=bt709:itrc=bt709:irange=tv:fast=1", false}},
      {"HD, full range",
       video("mov", "yuvj420p", 1080, "bt709", "bt709", "pc"),
       {toBt709 + "ispace=bt709:iprimaries=bt709:itrc=bt709:irange=pc:fast=1", false}},
      {"HD, full range by its pixels alone",
       video("mov", "yuvj420p", 1080),
       {toBt709 + "ispace=bt709:iprimaries=bt709:itrc=bt709:irange=pc:fast=1", false}},
      {"a JPEG photo",
       video("image2", "yuvj420p", 1080, "bt470bg", "", "pc"),
       {toBt709 + "ispace=bt470bg:iprimaries=bt709:itrc=bt709:irange=pc:fast=1", false}},
      {"a small JPEG photo keeps sRGB's primaries",
       video("jpeg_pipe", "yuvj444p", 480, "bt470bg", "", "pc"),
       {toBt709 + "ispace=bt470bg:iprimaries=bt709:itrc=bt709:irange=pc:fast=1", false}},
      {"a matrix no filter knows counts as untold",
       video("mov", "yuv420p", 1080, "reserved", "unknown", "unknown"),
       {}},
      {"a PNG", video("png_pipe", "rgb24", 1080), {"", true}},
      {"a PNG with alpha", video("png_pipe", "rgba", 1080), {"", true}},
      {"a grey PNG", video("png_pipe", "gray", 480), {"", true}},
      {"a GIF", video("gif", "pal8", 240), {"", true}},
      {"RGB video", video("mov", "gbrp10le", 1080), {"", true}},
      {"ProRes 4444 with alpha",
       video("mov", "yuva444p12le", 1080),
       {"scale=in_color_matrix=bt709:in_range=tv,format=gbrap", true}},
      {"SD with alpha",
       video("mov", "yuva420p", 576, "bt470bg"),
       {"scale=in_color_matrix=bt601:in_range=tv,format=gbrap", true}},
      {"HLG", hlg, {toneMapToSdr, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    const ColourPath got = colourPath(c.Source);
    EXPECT_EQ(got.Filters, c.Want.Filters);
    EXPECT_EQ(got.FromRgb, c.Want.FromRgb);
  }
}

}  // namespace

}  // namespace quarn
