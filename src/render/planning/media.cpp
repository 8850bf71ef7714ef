#include "render/planning/media.h"

namespace quarn {

bool isHdr(const std::optional<MediaFormat>& f) {
  return f && (f->VideoTransfer == "smpte2084" || f->VideoTransfer == "arib-std-b67");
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
