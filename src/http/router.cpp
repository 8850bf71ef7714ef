/*
 * Parses each pattern into segments when it is registered, then picks a handler for each request
 * by comparing segments. Serving first redirects a path that is not in canonical form, then tries
 * the whole table, ranks the routes that accept the method and runs the best one with the
 * parameters it captured. Without a winner the reply is 405 or 404. The table has no lock, so
 * registration must be over before requests are served.
 */
#include "http/router.h"

#include <tuple>

#include "http/reply.h"
#include "http/url.h"

namespace quarn {

namespace {

constexpr std::string_view restMark = "...";

bool isParam(std::string_view seg) {
  return seg.size() >= 2 && seg.front() == '{' && seg.back() == '}';
}

// Needs a segment that isParam accepts, since the braces are cut off unchecked: "{tail...}"
// becomes "tail...", then "tail".
std::string paramName(std::string_view seg) {
  seg = seg.substr(1, seg.size() - 2);
  if (seg.size() >= restMark.size() && seg.substr(seg.size() - restMark.size()) == restMark) {
    seg.remove_suffix(restMark.size());
  }
  return std::string(seg);
}

bool acceptsMethod(std::string_view routeMethod, std::string_view method) {
  return routeMethod == anyMethod || routeMethod == method || (routeMethod == "GET" && method == "HEAD");
}

}  // namespace

void PathParams::set(std::string name, std::string value) {
  values_.emplace_back(std::move(name), std::move(value));
}

// The first value set under a name wins. A miss returns a static empty string, so the reference
// outlives the call; a hit points into values_ and holds only while that is unchanged.
const std::string& PathParams::get(std::string_view name) const {
  static const std::string none;
  for (const auto& [n, v] : values_) {
    if (n == name) return v;
  }
  return none;
}

bool PathParams::has(std::string_view name) const {
  for (const auto& [n, v] : values_) {
    if (n == name) return true;
  }
  return false;
}

void Router::handle(std::string_view method, std::string pattern, RouteHandler h) {
  Route r{std::string(method), {}, false, 0, std::move(h)};
  std::string_view p = pattern;
  if (!p.empty() && p.front() == '/') p.remove_prefix(1);
  // The bound is inclusive so that an empty remainder still gives a segment: "/" yields one empty
  // segment, "/a/" yields "a" and "". Segments is thus never empty, which back() below relies on.
  for (std::size_t at = 0; at <= p.size();) {
    std::size_t end = p.find('/', at);
    if (end == std::string_view::npos) end = p.size();
    r.Segments.emplace_back(p.substr(at, end - at));
    at = end + 1;
  }
  // A rest parameter needs a name: "{...}" has 5 characters, not more than 5, and stays an
  // ordinary parameter.
  const std::string& last = r.Segments.back();
  r.Rest = isParam(last) && last.size() > restMark.size() + 2 &&
           std::string_view(last).substr(last.size() - 1 - restMark.size(), restMark.size()) == restMark;
  for (const auto& s : r.Segments) r.Literals += isParam(s) ? 0 : 1;
  routes_.push_back(std::move(r));
}

bool Router::match(const Route& r, std::string_view path, PathParams& params) {
  const std::size_t fixed = r.Segments.size() - (r.Rest ? 1 : 0);
  for (std::size_t i = 0; i < fixed; ++i) {
    if (path.empty() || path.front() != '/') return false;
    path.remove_prefix(1);
    std::size_t end = path.find('/');
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(0, end);
    const std::string& want = r.Segments[i];
    if (isParam(want)) {
      params.set(paramName(want), std::string(seg));
    } else if (seg != want) {
      return false;
    }
    path.remove_prefix(end);
  }
  // The path must be used up: against "/job/{id}", "/job/a/b" leaves "/b" and fails.
  if (!r.Rest) return path.empty();
  if (!path.empty()) {
    if (path.front() != '/') return false;
    path.remove_prefix(1);
  }
  params.set(paramName(r.Segments.back()), std::string(path));
  return true;
}

void Router::serve(Exchange& ex) const {
  const std::string& path = ex.path();
  std::string clean = cleanPath(path);
  if (clean != path) {
    // The path is decoded, so it is escaped again; the raw query is still encoded and goes in as
    // it came.
    std::string location = escapePath(clean);
    if (!ex.rawQuery().empty()) location += "?" + ex.rawQuery();
    ex.setStatus(301);
    ex.setHeader("Location", location);
    ex.send("");
    return;
  }
  const Route* best = nullptr;
  PathParams bestParams;
  std::tuple<bool, int, bool> bestRank{};
  std::string allowed;
  bool pathMatched = false;
  for (const auto& r : routes_) {
    // Fresh for each route, because a failed match can leave parameters it had already captured.
    PathParams params;
    if (!match(r, path, params)) continue;
    pathMatched = true;
    if (!acceptsMethod(r.Method, ex.method())) {
      if (!allowed.empty()) allowed += ", ";
      allowed += r.Method;
      continue;
    }
    // Compared left to right, true above false: for GET "/job/a", a GET route "/job/{id}" ranks
    // (true, 1, true), above "/job/{tail...}" at (false, 1, true). On equal ranks the strict
    // comparison keeps the route registered first.
    std::tuple<bool, int, bool> rank{!r.Rest, r.Literals, r.Method != anyMethod};
    if (!best || rank > bestRank) {
      best = &r;
      bestRank = rank;
      bestParams = std::move(params);
    }
  }
  if (best) {
    best->Handler(ex, bestParams);
    return;
  }
  if (pathMatched) {
    ex.setHeader("Allow", allowed);
    failReply(ex, 405, "method not allowed");
    return;
  }
  notFound(ex);
}

}  // namespace quarn
