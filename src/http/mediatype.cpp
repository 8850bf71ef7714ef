#include "http/mediatype.h"

#include "base/ascii.h"

namespace quarn {

namespace {

// The characters a backslash may escape inside a quoted-string (see readQuoted).
bool isSpecial(char c) {
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos;
}

void skipSpace(std::string_view& s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
}

std::string_view readToken(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && isTokenChar(s[n])) ++n;
  std::string_view t = s.substr(0, n);
  s.remove_prefix(n);
  return t;
}

// readQuoted reads a quoted-string whose opening quote is s.front(). A backslash
// escapes only a separator character (such as '"' or '\\'); before anything else it
// stays as it is, because browsers and older clients send Windows paths in
// "filename" with bare backslashes ("C:\Users\me\a.mp4").
std::optional<std::string> readQuoted(std::string_view& s) {
  std::string out;
  for (std::size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return out;
    }
    if (c == '\\' && i + 1 < s.size() && isSpecial(s[i + 1])) {
      out.push_back(s[++i]);
      continue;
    }
    auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f) return std::nullopt;
    out.push_back(c);
  }
  return std::nullopt;  // no closing quote
}

}  // namespace

const std::string* MediaType::param(std::string_view name) const {
  for (const auto& [k, v] : Params) {
    if (k == name) return &v;
  }
  return nullptr;
}

std::optional<MediaType> parseMediaType(std::string_view s) {
  MediaType mt;
  skipSpace(s);
  std::string_view type = readToken(s);
  if (type.empty()) return std::nullopt;
  mt.Type = asciiLowered(type);
  if (!s.empty() && s.front() == '/') {
    s.remove_prefix(1);
    std::string_view sub = readToken(s);
    if (sub.empty()) return std::nullopt;
    mt.Type += '/';
    mt.Type += asciiLowered(sub);
  }
  while (true) {
    skipSpace(s);
    if (s.empty()) return mt;
    if (s.front() != ';') return std::nullopt;
    s.remove_prefix(1);
    skipSpace(s);
    if (s.empty()) return mt;  // a trailing ";" is harmless
    std::string name = asciiLowered(readToken(s));
    if (name.empty()) return std::nullopt;
    skipSpace(s);
    if (s.empty() || s.front() != '=') return std::nullopt;
    s.remove_prefix(1);
    skipSpace(s);
    std::string value;
    if (!s.empty() && s.front() == '"') {
      auto q = readQuoted(s);
      if (!q) return std::nullopt;
      value = std::move(*q);
    } else {
      std::string_view t = readToken(s);
      if (t.empty()) return std::nullopt;
      value = std::string(t);
    }
    if (mt.param(name)) return std::nullopt;
    mt.Params.emplace_back(std::move(name), std::move(value));
  }
}

}  // namespace quarn
