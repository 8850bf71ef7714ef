// The router: exact paths ("/health") and subtrees ("/job/" and everything below it),
// for every method. Paths that are not canonical get a 301 to their clean form with
// the query kept; paths that match nothing get the plain-text 404.
//
// Routes are added at start-up, before serving; matching is then read-only and runs
// on any number of connection threads.
#pragma once

#include <string>
#include <vector>

#include "http/exchange.h"

namespace quarn {

class Router {
 public:
  // handle registers a pattern; one ending in "/" is a subtree.
  void handle(std::string pattern, Handler h);
  void serve(Exchange& ex) const;

 private:
  struct Route {
    std::string pattern;
    Handler handler;
  };
  std::vector<Route> routes_;
};

}  // namespace quarn
