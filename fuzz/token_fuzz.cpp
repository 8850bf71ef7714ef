// Token trimming: what remains is a piece of the input with no Unicode white space
// at either end, and what was cut off is nothing but white space, decoded strictly
// (a broken UTF-8 sequence is never white space).
#include "core/token.h"

#include <cstdint>
#include <optional>
#include <string_view>

#include "fuzz/check.h"

using namespace quarn;

namespace {

// The White_Space code points of the Unicode character database.
bool isWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

struct CodePoint {
  char32_t value;
  std::size_t length;
};

// decodeFront reads the code point that starts s; nothing when s does not start with
// a well-formed UTF-8 sequence (overlong forms and surrogates included).
std::optional<CodePoint> decodeFront(std::string_view s) {
  if (s.empty()) return std::nullopt;
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c0 = b(0);
  if (c0 < 0x80) return CodePoint{c0, 1};
  std::size_t len;
  char32_t v;
  if (c0 >= 0xc2 && c0 <= 0xdf) {
    len = 2;
    v = c0 & 0x1f;
  } else if (c0 >= 0xe0 && c0 <= 0xef) {
    len = 3;
    v = c0 & 0x0f;
  } else if (c0 >= 0xf0 && c0 <= 0xf4) {
    len = 4;
    v = c0 & 0x07;
  } else {
    return std::nullopt;
  }
  if (s.size() < len) return std::nullopt;
  for (std::size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xc0) != 0x80) return std::nullopt;
    v = (v << 6) | (b(i) & 0x3f);
  }
  if ((len == 3 && v < 0x800) || (len == 4 && (v < 0x10000 || v > 0x10ffff))) return std::nullopt;
  if (v >= 0xd800 && v <= 0xdfff) return std::nullopt;
  return CodePoint{v, len};
}

// decodeBack reads the code point that ends s, the same way.
std::optional<CodePoint> decodeBack(std::string_view s) {
  for (std::size_t len = 1; len <= 4 && len <= s.size(); ++len) {
    auto cp = decodeFront(s.substr(s.size() - len));
    if (cp && cp->length == len) return cp;
  }
  return std::nullopt;
}

bool allWhiteSpace(std::string_view s) {
  while (!s.empty()) {
    auto cp = decodeFront(s);
    if (!cp || !isWhiteSpace(cp->value)) return false;
    s.remove_prefix(cp->length);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view out = trimToken(in);

  check(out.data() >= in.data() && out.data() + out.size() <= in.data() + in.size(),
        "the result lies inside the input");
  std::size_t front = static_cast<std::size_t>(out.data() - in.data());
  check(allWhiteSpace(in.substr(0, front)), "only white space is cut from the front");
  check(allWhiteSpace(in.substr(front + out.size())), "only white space is cut from the back");

  auto first = decodeFront(out);
  check(!first || !isWhiteSpace(first->value), "no white space is left at the front");
  auto last = decodeBack(out);
  check(!last || !isWhiteSpace(last->value), "no white space is left at the back");

  std::string_view again = trimToken(out);
  check(again.data() == out.data() && again.size() == out.size(), "trimming is idempotent");
  return 0;
}
