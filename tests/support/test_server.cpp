#include "support/test_server.h"

#include <gtest/gtest.h>

#include <thread>

#include "http/server.h"

namespace quarn {

std::uint16_t serveForTests(std::shared_ptr<Router> router, std::size_t connections,
                            std::chrono::milliseconds headTime) {
  auto l = Listener::bind("127.0.0.1", 0, connections, headTime);
  if (!l) {
    ADD_FAILURE() << l.error();
    return 0;
  }
  std::uint16_t port = (*l)->port();
  std::shared_ptr<Listener> shared(std::move(*l));
  std::thread([shared, router] {
    (void)shared->serve([router](Exchange& ex) { router->serve(ex); });
  }).detach();
  return port;
}

}  // namespace quarn
