// The portable parts of the platform layer (random decimals, system errors), built on
// the per-system functions of platform_posix.cpp and platform_win.cpp.
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/own_files.h"
#include "platform/paths.h"
#include "platform/random.h"
#include "platform/sockets.h"

#include <array>

#include "base/ascii.h"

namespace quarn {

Result<std::string> randomDecimal() {
  std::array<unsigned char, 8> raw{};
  if (auto r = randomBytes(raw); !r) return r.failure();
  std::uint64_t n = 0;
  for (unsigned char b : raw) n = (n << 8) | b;
  return std::to_string(n);
}

bool isPlainFileName(std::string_view name) {
  if (name.empty() || name.size() > 255 || name == "." || name == ".." || name.back() == '.' ||
      name.back() == ' ') {
    return false;
  }
  for (char c : name) {
    if (static_cast<unsigned char>(c) < 0x20 ||
        std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos) {
      return false;
    }
  }
  std::string base = asciiLowered(name.substr(0, name.find('.')));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  for (std::string_view device : {"con", "prn", "aux", "nul", "conin$", "conout$"}) {
    if (base == device) return false;
  }
  if (base.size() == 4 && (base.rfind("com", 0) == 0 || base.rfind("lpt", 0) == 0) && base[3] >= '0' &&
      base[3] <= '9') {
    return false;
  }
  std::filesystem::path p = pathFromUtf8(name);
  return !p.has_root_path() && p == p.filename();
}

Error systemError(std::string_view what, int code) {
  return fail(std::string(what) + ": " + systemErrorText(code), systemErrorKind(code));
}

}  // namespace quarn
