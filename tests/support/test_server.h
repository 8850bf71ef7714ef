// TestServer: the agent's HTTP server on an ephemeral loopback port, for tests of what
// crosses a real socket. It serves its router from construction until stop() or its
// end, which shut every connection and join every thread, so a suite that keeps one
// in SetUpTestSuite ends it in TearDownTestSuite and leaves nothing running.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>

#include "http/router.h"
#include "http/server.h"

namespace quarn {

class TestServer {
 public:
  // connections and headTime bound it as Listener::bind does. port() is 0, with a
  // test failure, when it cannot listen.
  explicit TestServer(std::shared_ptr<Router> router, std::size_t connections = maxConnections,
                      std::chrono::milliseconds headTime = headTimeLimit);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::uint16_t port() const { return port_; }
  void stop();

 private:
  std::shared_ptr<Router> router_;
  std::unique_ptr<Listener> listener_;
  std::thread serving_;
  std::uint16_t port_ = 0;
};

}  // namespace quarn
