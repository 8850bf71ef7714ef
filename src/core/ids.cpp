#include "core/ids.h"

#include <array>

#include "base/ascii.h"
#include "platform/random.h"

namespace quarn {

Result<std::string> newID() {
  std::array<unsigned char, idBytes> raw{};
  if (auto r = randomBytes(raw); !r) return r.failure();
  return lowerHex(raw);
}

}  // namespace quarn
