#include "http/query.h"

#include "http/url.h"

namespace quarn {

namespace {

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// decodeComponent decodes one name or value; the error quotes the bad escape as
// sent (the "%" and up to two characters after it).
Result<std::string> decodeComponent(std::string_view s) {
  if (auto decoded = percentDecode(s, true)) return std::move(*decoded);
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 < s.size() && isHex(s[i + 1]) && isHex(s[i + 2])) {
      i += 2;
      continue;
    }
    return fail("invalid URL escape \"" + std::string(s.substr(i, 3)) + "\"");
  }
  return fail("invalid URL escape");
}

}  // namespace

Result<QueryParams> parseQuery(std::string_view rawQuery) {
  QueryParams out;
  while (!rawQuery.empty()) {
    std::size_t amp = rawQuery.find('&');
    std::string_view pair = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    // A ";" was once a second separator; reading it either way lets a proxy and this
    // agent see different parameters, so it is refused outright.
    if (pair.find(';') != std::string_view::npos) {
      return fail("invalid semicolon separator in query");
    }
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    std::string_view rawName = pair.substr(0, eq);
    std::string_view rawValue = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    auto name = decodeComponent(rawName);
    if (!name) return name.failure();
    auto value = decodeComponent(rawValue);
    if (!value) return value.failure();
    out.emplace_back(std::move(*name), std::move(*value));
  }
  return out;
}

const std::string* firstQueryValue(const QueryParams& q, std::string_view name) {
  for (const auto& [k, v] : q) {
    if (k == name) return &v;
  }
  return nullptr;
}

}  // namespace quarn
