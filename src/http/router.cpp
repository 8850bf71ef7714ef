#include "http/router.h"

#include "http/reply.h"

#include "http/url.h"

namespace quarn {

void Router::handle(std::string pattern, Handler h) {
  routes_.push_back({std::move(pattern), std::move(h)});
}

void Router::serve(Exchange& ex) const {
  const std::string& path = ex.path();
  std::string clean = cleanPath(path);
  if (clean != path) {
    std::string location = escapePath(clean);
    if (!ex.rawQuery().empty()) location += "?" + ex.rawQuery();
    ex.setStatus(301);
    ex.setHeader("Location", location);
    ex.send("");
    return;
  }
  const Route* best = nullptr;
  for (const auto& r : routes_) {
    if (r.pattern == path) {
      best = &r;
      break;
    }
    bool subtree = !r.pattern.empty() && r.pattern.back() == '/';
    if (subtree && path.compare(0, r.pattern.size(), r.pattern) == 0 &&
        (!best || r.pattern.size() > best->pattern.size())) {
      best = &r;
    }
  }
  if (!best) {
    notFound(ex);
    return;
  }
  best->handler(ex);
}

}  // namespace quarn
