#include "render/planning/media.h"

namespace quarn {

bool isHdr(const std::optional<MediaFormat>& f) {
  return f && (f->VideoTransfer == "smpte2084" || f->VideoTransfer == "arib-std-b67");
}

bool hasAlpha(const std::string& pixelFormat) {
  const std::string& p = pixelFormat;
  // Palettes hold an alpha of their own per colour (PNG's tRNS, GIF's transparent index).
  if (p == "pal8" || p == "argb" || p == "abgr") return true;
  for (const char* prefix : {"yuva", "gbrap", "ya8", "ya16", "rgba", "bgra"}) {
    if (p.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

bool isStill(const std::optional<MediaFormat>& f) {
  if (!f) return false;
  const std::string& c = f->Container;
  // image2 reads JPEG and TIFF stills (single files: stored names hold no patterns);
  // the others are the demuxers of one picture each. GIF has a demuxer of its own and
  // may move.
  return c == "image2" || (c.size() > 5 && c.compare(c.size() - 5, 5, "_pipe") == 0);
}

}  // namespace quarn
