#include "base/numwrite.h"

#include <array>
#include <charconv>
#include <cmath>

namespace quarn {

namespace {

// Longest fixed text of a double: 309 integer digits, a sign, a point and the
// decimals the graph asks for, with room to spare.
constexpr int maxDecimals = 20;
constexpr std::size_t fixedBufSize = 400;

}  // namespace

void appendFixed(std::string& out, double v, int decimals) {
  if (std::isnan(v)) {
    out += "nan";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return;
  }
  if (decimals < 0) decimals = 0;
  if (decimals > maxDecimals) decimals = maxDecimals;
  std::array<char, fixedBufSize> buf;
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed, decimals);
  out.append(buf.data(), res.ptr);
}

std::string fixed(double v, int decimals) {
  std::string s;
  appendFixed(s, v, decimals);
  return s;
}

void appendInt(std::string& out, std::int64_t v) {
  std::array<char, 24> buf;
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  out.append(buf.data(), res.ptr);
}

std::string durationInWords(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

}  // namespace quarn
