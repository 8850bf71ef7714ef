/*
 * Tells HDR by exact transfer name; an absent format gives false.
 */
#include "render/media.h"

namespace quarn {

bool isHdr(const std::optional<MediaFormat>& f) {
  return f && (f->VideoTransfer == "smpte2084" || f->VideoTransfer == "arib-std-b67");
}

}  // namespace quarn
