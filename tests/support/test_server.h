// The agent's HTTP server on an ephemeral loopback port, for tests of what crosses a
// real socket. Connection threads are detached by design, so the server serves its
// router until the test program ends.
#pragma once

#include <cstdint>
#include <memory>

#include "http/router.h"
#include "http/server.h"

namespace quarn {

// serveForTests starts serving router and returns the port; 0, with a test failure,
// when it cannot listen. connections and headTime bound it as Listener::bind does.
std::uint16_t serveForTests(std::shared_ptr<Router> router, std::size_t connections = maxConnections,
                            std::chrono::milliseconds headTime = headTimeLimit);

}  // namespace quarn
