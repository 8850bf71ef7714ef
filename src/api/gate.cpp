#include "api/gate.h"

#include "core/agent.h"
#include "base/ascii.h"
#include "http/reply.h"

namespace quarn {

namespace {

bool isLocalOrigin(std::string_view o) {
  for (std::string_view host : {std::string_view("http://localhost"), std::string_view("http://127.0.0.1")}) {
    if (o.substr(0, host.size()) != host) continue;
    std::string_view rest = o.substr(host.size());
    if (rest.empty()) return true;
    if (rest.front() != ':' || rest.size() == 1) return false;
    for (char c : rest.substr(1)) {
      if (c < '0' || c > '9') return false;
    }
    return true;
  }
  return false;
}

// Equal texts take the same time to compare whatever their content, so the token
// cannot be guessed byte by byte from response times.
bool constantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

}  // namespace

bool isAgentHost(std::string_view host) {
  const std::string port = ":" + std::to_string(listenPort);
  if (host.size() > port.size() && host.substr(host.size() - port.size()) == port) {
    host.remove_suffix(port.size());
  }
  return host == listenHost || host == "[::1]" || asciiLowered(host) == "localhost";
}

bool isAllowedOrigin(std::string_view origin) {
  return origin == trustedOrigin || isLocalOrigin(origin);
}

bool cors(Exchange& w) {
  std::string_view origin = w.header("Origin");
  if (isAllowedOrigin(origin)) w.setHeader("Access-Control-Allow-Origin", origin);
  // A cache must not hand one origin's reply to another.
  w.setHeader("Vary", "Origin");
  w.setHeader("Access-Control-Allow-Headers", "Content-Type, X-QUARN-Token");
  w.setHeader("Access-Control-Allow-Methods", "GET, POST, DELETE, OPTIONS");
  if (w.header("Access-Control-Request-Private-Network") == "true") {
    w.setHeader("Access-Control-Allow-Private-Network", "true");
  }
  if (w.method() == "OPTIONS") {
    w.setStatus(204);
    w.send("");
    return true;
  }
  return false;
}

bool hasToken(const Exchange& r, std::string_view token) {
  return !token.empty() && r.hasHeader("X-QUARN-Token") &&
         constantTimeEquals(r.header("X-QUARN-Token"), token);
}

bool authed(const Exchange& r, std::string_view token) {
  return hasToken(r, token) || (r.hasHeader("Origin") && r.header("Origin") == trustedOrigin);
}

bool admitted(Exchange& w, std::string_view token) {
  return admittedWithPage(w, token, {});
}

namespace {

// hasCookie: whether a Cookie header carries a cookie named name whose value is
// value (compared in constant time). Every cookie of that name counts: a server on
// another port of the same host may set one of its own, which the browser sends too.
bool hasCookie(std::string_view header, std::string_view name, std::string_view value) {
  bool found = false;
  while (!header.empty()) {
    const std::size_t end = header.find(';');
    std::string_view pair = header.substr(0, end);
    header = end == std::string_view::npos ? std::string_view() : header.substr(end + 1);
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    const std::size_t eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == name &&
        constantTimeEquals(pair.substr(eq + 1), value)) {
      found = true;
    }
  }
  return found;
}

}  // namespace

bool pageAuthed(const Exchange& r, std::string_view pageKey) {
  if (pageKey.empty() || (r.method() != "GET" && r.method() != "HEAD")) return false;
  if (r.header("Sec-Fetch-Site") != "same-origin") return false;
  return hasCookie(r.header("Cookie"), pageCookie, pageKey);
}

bool admittedWithPage(Exchange& w, std::string_view token, std::string_view pageKey) {
  if (cors(w)) return false;
  if (!authed(w, token) && !pageAuthed(w, pageKey)) {
    failReply(w, 401, "bad token");
    return false;
  }
  return true;
}

}  // namespace quarn
