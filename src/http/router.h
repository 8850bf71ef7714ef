// The router: a table of routes, each a method (or any) and a path pattern, matched
// against the decoded request path. Paths that are not canonical get a 301 to their
// clean form with the query kept; paths that match no pattern get the plain-text 404;
// a path that some pattern matches but no route for its method gets 405 with Allow.
//
// A pattern is "/" followed by segments divided by "/": a literal segment matches
// itself, case-sensitively; "{name}" matches any one segment, empty too; a last
// "{name...}" matches whatever follows, slashes included: nothing at all, or a "/"
// and the rest (its value then without that "/"). So "/job/{id}/{tail...}" matches "/job/", "/job/a",
// "/job/a/" and
// "/job/a/x/result", but not "/job". Where several routes match, the one without a
// rest parameter wins, then the one with more literal segments, then the one that
// names the method; a route for GET answers HEAD too.
//
// Routes are added at start-up, before serving; matching is then read-only and runs
// on any number of connection threads.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/exchange.h"

namespace quarn {

// PathParams: what a matched pattern's parameters took from the path, by name.
class PathParams {
 public:
  void set(std::string name, std::string value);
  // get is the value of the parameter name, "" when the pattern has none by that name.
  const std::string& get(std::string_view name) const;
  bool has(std::string_view name) const;

 private:
  std::vector<std::pair<std::string, std::string>> values_;
};

using RouteHandler = std::function<void(Exchange&, const PathParams&)>;

// A route's method: any, or one ("GET", "DELETE", ...).
inline constexpr std::string_view anyMethod = "";

class Router {
 public:
  // handle registers a route for method (anyMethod for every method).
  void handle(std::string_view method, std::string pattern, RouteHandler h);
  void serve(Exchange& ex) const;

 private:
  struct Route {
    std::string Method;
    std::vector<std::string> Segments;  // the pattern's, the rest parameter last
    bool Rest = false;                  // the last segment is "{name...}"
    int Literals = 0;
    RouteHandler Handler;
  };
  static bool match(const Route& r, std::string_view path, PathParams& params);
  std::vector<Route> routes_;
};

}  // namespace quarn
