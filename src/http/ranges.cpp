#include "http/ranges.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "base/ascii.h"

namespace quarn {

namespace {

constexpr std::uint64_t maxValue = std::numeric_limits<std::uint64_t>::max();

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), isTokenChar);
}

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), isDigit);
}

// A position beyond 64 bits lies past the end of any file, so it saturates instead of
// failing or wrapping.
std::uint64_t saturatingValue(std::string_view digits) {
  std::uint64_t v = 0;
  for (char c : digits) {
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since v * 10 + d could wrap. With v at 1844674407370955161, a
    // digit 5 still fits and gives exactly maxValue, while a digit 6 saturates.
    if (v > (maxValue - d) / 10) return maxValue;
    v = v * 10 + d;
  }
  return v;
}

// Compares digit strings by value, so "last before first" is caught even when both
// numbers saturate.
bool lessByValue(std::string_view a, std::string_view b) {
  auto strip = [](std::string_view s) {
    while (s.size() > 1 && s.front() == '0') s.remove_prefix(1);
    return s;
  };
  a = strip(a);
  b = strip(b);
  // Without leading zeros the longer string is the larger number, and equal lengths order as text:
  // "0099" becomes "99" and is less than "100".
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

enum class Element { range, unsatisfiable, malformed };

Element parseElement(std::string_view el, std::uint64_t size, ByteRange& out) {
  auto dash = el.find('-');
  if (dash == std::string_view::npos) return Element::malformed;
  std::string_view firstText = el.substr(0, dash);
  std::string_view lastText = el.substr(dash + 1);
  if (firstText.empty()) {  // suffix: the last N bytes
    if (!allDigits(lastText)) return Element::malformed;
    std::uint64_t n = saturatingValue(lastText);
    if (n == 0 || size == 0) return Element::unsatisfiable;
    // For size 1000, "-300" gives First 700 and Length 300, and "-5000" gives the whole 1000
    // bytes.
    out.Length = std::min(n, size);
    out.First = size - out.Length;
    return Element::range;
  }
  if (!allDigits(firstText)) return Element::malformed;
  if (!lastText.empty() && (!allDigits(lastText) || lessByValue(lastText, firstText))) {
    return Element::malformed;
  }
  std::uint64_t first = saturatingValue(firstText);
  std::uint64_t last = lastText.empty() ? maxValue : saturatingValue(lastText);
  // Also catches size 0, so size - 1 below cannot wrap.
  if (first >= size) return Element::unsatisfiable;
  out.First = first;
  // Both ends are inclusive, hence the + 1. For size 1000, "500-" has last at maxValue, which is
  // cut to 999 and gives Length 500.
  out.Length = std::min(last, size - 1) - first + 1;
  return Element::range;
}

}  // namespace

RangeSelection parseRanges(std::string_view header, std::uint64_t size) {
  RangeSelection sel;
  auto eq = header.find('=');
  // An empty unit as in "=0-5" is malformed, but a well-formed unknown one as in "items=0-5"
  // passes on to the next test.
  if (eq == std::string_view::npos || !isToken(header.substr(0, eq))) {
    sel.Outcome = RangeOutcome::malformed;
    return sel;
  }
  if (!equalsIgnoringCase(header.substr(0, eq), "bytes")) {
    sel.Outcome = RangeOutcome::ignore;
    return sel;
  }
  std::string_view rest = header.substr(eq + 1);
  bool sawElement = false;
  while (true) {
    auto comma = rest.find(',');
    std::string_view el = trimBlanks(rest.substr(0, comma));
    if (!el.empty()) {
      sawElement = true;
      ByteRange r;
      switch (parseElement(el, size, r)) {
        case Element::malformed:
          sel.Ranges.clear();
          sel.Outcome = RangeOutcome::malformed;
          return sel;
        case Element::unsatisfiable:
          break;
        case Element::range:
          sel.Ranges.push_back(r);
          break;
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (!sawElement) {
    sel.Outcome = RangeOutcome::malformed;
    return sel;
  }
  if (sel.Ranges.empty()) {
    sel.Outcome = RangeOutcome::unsatisfiable;
    return sel;
  }
  // Each length is at most size, so comparing against what is left never overflows.
  std::uint64_t total = 0;
  // For size 100, "0-59,50-99" takes 60 bytes, then asks for 50 with 40 left, so the whole header
  // is ignored.
  for (const auto& r : sel.Ranges) {
    if (r.Length > size - total) {
      sel.Ranges.clear();
      sel.Outcome = RangeOutcome::ignore;
      return sel;
    }
    total += r.Length;
  }
  sel.Outcome = RangeOutcome::ranges;
  return sel;
}

std::string contentRange(const ByteRange& r, std::uint64_t size) {
  // Needs a Length of at least 1, since the last position is inclusive: First 0 and Length 500 of
  // 1234 give "bytes 0-499/1234".
  return "bytes " + std::to_string(r.First) + "-" + std::to_string(r.First + r.Length - 1) + "/" +
         std::to_string(size);
}

std::string unsatisfiedRange(std::uint64_t size) {
  return "bytes */" + std::to_string(size);
}

}  // namespace quarn
