// The portable parts of the platform layer (random decimals, system errors), built on
// the per-system functions of platform_posix.cpp and platform_win.cpp.
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/own_files.h"
#include "platform/paths.h"
#include "platform/random.h"
#include "platform/sockets.h"

#include <array>

namespace quarn {

Result<std::string> randomDecimal() {
  std::array<unsigned char, 8> raw{};
  if (auto r = randomBytes(raw); !r) return r.failure();
  std::uint64_t n = 0;
  for (unsigned char b : raw) n = (n << 8) | b;
  return std::to_string(n);
}

Error systemError(std::string_view what, int code) {
  return fail(std::string(what) + ": " + systemErrorText(code), systemErrorKind(code));
}

}  // namespace quarn
