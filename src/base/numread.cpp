#include "base/numread.h"

#include <charconv>
#include <system_error>

namespace quarn {

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view space = " \t\n\v\f\r";
  std::size_t first = s.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  std::size_t last = s.find_last_not_of(space);
  return s.substr(first, last - first + 1);
}

std::optional<double> parseFloat(std::string_view s) {
  // from_chars refuses a leading '+', which the C library's strtod takes; take it here
  // too, once, so "+5" reads as 5 but "+-5" and "++5" stay refused.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace quarn
