#include "core/token.h"

#include "core/agent.h"
#include "core/ids.h"
#include "platform/own_files.h"
#include "platform/paths.h"

namespace quarn {

namespace fs = std::filesystem;

namespace {

// Length of the Unicode white-space code point that starts s (0 when none).
// White_Space: U+0009-000D, U+0020, U+0085, U+00A0, U+1680, U+2000-200A, U+2028,
// U+2029, U+202F, U+205F, U+3000.
std::size_t spaceAtFront(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c0 = static_cast<unsigned char>(s[0]);
  if ((c0 >= 0x09 && c0 <= 0x0d) || c0 == 0x20) return 1;
  if (s.size() >= 2 && c0 == 0xc2) {
    unsigned char c1 = static_cast<unsigned char>(s[1]);
    if (c1 == 0x85 || c1 == 0xa0) return 2;
  }
  if (s.size() >= 3) {
    unsigned char c1 = static_cast<unsigned char>(s[1]);
    unsigned char c2 = static_cast<unsigned char>(s[2]);
    if (c0 == 0xe1 && c1 == 0x9a && c2 == 0x80) return 3;  // U+1680
    if (c0 == 0xe2 && c1 == 0x80 && ((c2 >= 0x80 && c2 <= 0x8a) || c2 == 0xa8 || c2 == 0xa9 || c2 == 0xaf))
      return 3;                                            // U+2000-200A, 2028, 2029, 202F
    if (c0 == 0xe2 && c1 == 0x81 && c2 == 0x9f) return 3;  // U+205F
    if (c0 == 0xe3 && c1 == 0x80 && c2 == 0x80) return 3;  // U+3000
  }
  return 0;
}

// Length of the white-space code point that ends s (0 when none).
std::size_t spaceAtBack(std::string_view s) {
  for (std::size_t len : {std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
    if (s.size() >= len && spaceAtFront(s.substr(s.size() - len)) == len) return len;
  }
  return 0;
}

}  // namespace

std::string_view trimToken(std::string_view s) {
  while (std::size_t n = spaceAtFront(s)) s.remove_prefix(n);
  while (std::size_t n = spaceAtBack(s)) s.remove_suffix(n);
  return s;
}

Result<std::string> loadToken(const fs::path& exeDir) {
  fs::path file = exeDir / pathFromUtf8(tokenFileName);
  if (auto content = readWholeFile(file)) {
    std::string_view t = trimToken(*content);
    if (t.size() >= minTokenBytes) return std::string(t);
  }
  auto a = newID();
  if (!a) return a.failure();
  auto b = newID();
  if (!b) return b.failure();
  std::string fresh = *a + *b;
  // A token that cannot be stored still serves this run.
  (void)writePrivateFile(file, fresh);
  return fresh;
}

}  // namespace quarn
