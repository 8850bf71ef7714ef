// TestServer: the agent's HTTP server on an ephemeral loopback port, serving a router
// for the life of the test process (connection threads are detached by design).
#pragma once

#include <cstdint>
#include <memory>

#include "http/router.h"
#include "http/server.h"

class TestServer {
 public:
  explicit TestServer(std::shared_ptr<Router> router);
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_ = 0;
};
