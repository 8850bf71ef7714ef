#include "http/url.h"

#include <vector>

namespace quarn {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> percentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]);
      int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::optional<TargetParts> splitTarget(std::string_view target) {
  if (target.empty()) return std::nullopt;
  if (target.front() != '/') {
    std::size_t scheme = target.find("://");
    if (scheme == std::string_view::npos) return std::nullopt;
    std::string_view rest = target.substr(scheme + 3);
    std::size_t slash = rest.find_first_of("/?");
    if (slash == std::string_view::npos) {
      target = "/";
    } else if (rest[slash] == '?') {
      return std::nullopt;
    } else {
      target = rest.substr(slash);
    }
  }
  TargetParts parts;
  std::size_t q = target.find('?');
  std::string_view rawPath = target.substr(0, q);
  if (q != std::string_view::npos) parts.RawQuery = std::string(target.substr(q + 1));
  auto decoded = percentDecode(rawPath, false);
  if (!decoded) return std::nullopt;
  parts.Path = std::move(*decoded);
  return parts;
}

std::string cleanPath(std::string_view p) {
  if (p.empty()) return "/";
  bool trailing = p.back() == '/';
  std::vector<std::string_view> elems;
  std::size_t i = 0;
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view e = p.substr(i, j - i);
    if (e.empty() || e == ".") {
      // dropped
    } else if (e == "..") {
      if (!elems.empty()) elems.pop_back();
    } else {
      elems.push_back(e);
    }
    i = j + 1;
  }
  std::string out;
  for (auto e : elems) {
    out += '/';
    out += e;
  }
  if (out.empty()) return "/";
  if (trailing) out += '/';
  return out;
}

std::string escapePath(std::string_view p) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : p) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-._~!$&'()*+,;=:@/").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

}  // namespace quarn
