#include "core/ids.h"

#include <array>

#include "tools/platform.h"

Result<std::string> newID() {
  std::array<unsigned char, idBytes> raw{};
  if (auto r = randomBytes(raw); !r) return fail(r.error());
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * raw.size());
  for (unsigned char b : raw) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}
