#include "http/reply.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace quarn {

std::string jsonNumber(double v) {
  // JSON has no notation for infinities or NaN.
  if (!std::isfinite(v)) return "null";
  // Negative zero compares equal to 0 too, so it loses its sign here.
  if (v == 0) return "0";
  char buf[64];
  // Without a precision argument to_chars yields the fewest digits that read back as the same
  // double, so buf has ample room.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  // sci is "[-]d[.ddd]e[+-]XX": take the digits and the decimal exponent.
  bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp10 = std::atoi(std::string(sci.substr(e + 1)).c_str());
  int k = static_cast<int>(digits.size());
  int n = exp10 + 1;  // the value is 0.digits × 10^n
  std::string out = negative ? "-" : "";
  // An integer, padded with zeros: 150 arrives as "1.5e+02", so digits is "15", k is 2, n is 3 and
  // one zero is added. 1e21 has n = 22 and takes the exponent form.
  if (k <= n && n <= 21) {
    out += digits;
    out.append(static_cast<std::size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    // The point falls inside the digits: 12.345 has digits "12345" and n = 2.
    out += digits.substr(0, static_cast<std::size_t>(n));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(n));
  } else if (-6 < n && n <= 0) {
    // 0.0015 has digits "15" and n = -2, so two zeros follow the point. 1e-7 has n = -6 and falls
    // through to "1e-7".
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out += digits;
  } else {
    out += digits.substr(0, 1);
    if (k > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += n - 1 >= 0 ? '+' : '-';
    out += std::to_string(std::abs(n - 1));
  }
  return out;
}

namespace {

// Length of the valid UTF-8 sequence at the start of s, 0 when it is not valid.
std::size_t validUtf8(std::string_view s) {
  // s must not be empty, as b(0) is read at once. The cast keeps bytes from 0x80 up from turning
  // negative where char is signed.
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  std::size_t len;
  // Bounds for the second byte. Some lead bytes narrow them to refuse overlong forms (0xe0, 0xf0)
  // and code points above U+10FFFF (0xf4).
  unsigned lo = 0x80, hi = 0xbf;
  if (c >= 0xc2 && c <= 0xdf) {
    len = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    len = 3;
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;  // no surrogates
  } else if (c >= 0xf0 && c <= 0xf4) {
    len = 4;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  if (b(1) < lo || b(1) > hi) return 0;
  for (std::size_t i = 2; i < len; ++i) {
    if (b(i) < 0x80 || b(i) > 0xbf) return 0;
  }
  return len;
}

}  // namespace

std::string jsonString(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    std::size_t n = validUtf8(s.substr(i));
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    std::string_view seq = s.substr(i, n);
    if (seq == "\xe2\x80\xa8") {
      out += "\\u2028";
    } else if (seq == "\xe2\x80\xa9") {
      out += "\\u2029";
    } else {
      out += seq;
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

std::string encodeReply(const Reply& v) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : v) {
    if (!first) out += ',';
    first = false;
    out += jsonString(key);
    out += ':';
    if (const bool* b = std::get_if<bool>(&value)) {
      out += *b ? "true" : "false";
    } else if (const double* d = std::get_if<double>(&value)) {
      out += jsonNumber(*d);
    } else {
      out += jsonString(std::get<std::string>(value));
    }
  }
  out += "}\n";
  return out;
}

void jsonOut(Exchange& w, const Reply& v) {
  w.setHeader("Content-Type", "application/json");
  w.send(encodeReply(v));
}

void failReply(Exchange& w, int status, std::string_view message) {
  w.setStatus(status);
  // ReplyValue has no conversion from string_view, so message is copied into a std::string
  // explicitly.
  jsonOut(w, Reply{{"ok", false}, {"error", std::string(message)}});
}

void plainText(Exchange& ex, int status, std::string_view body) {
  ex.setStatus(status);
  ex.setHeader("Content-Type", "text/plain; charset=utf-8");
  // Tells browsers to keep to the declared type instead of guessing one from the body.
  ex.setHeader("X-Content-Type-Options", "nosniff");
  ex.send(body);
}

void notFound(Exchange& ex) {
  plainText(ex, 404, "404 page not found\n");
}

}  // namespace quarn
