// The HTTP/1.1 server: one thread per connection, blocking reads and writes. Each
// connection serves its requests through a Connection (http/exchange.h) over the
// socket: keep-alive for HTTP/1.1 and 1.0, request headers up to 1 MiB, any method
// reaches the handler, malformed requests get 400 and the connection closes.
//
// What a caller can hold is bounded: at most maxConnections connections (threads) at
// once, and a request head must arrive within headTimeLimit of the wait for it (an
// idle keep-alive connection is closed then). A connection beyond the limit pushes
// out the one that has waited longest for a request head; where every connection is
// busy with a request, it is answered 503 and closed. Bodies and downloads have no
// time limit: a slow upload or a paused video must go on.
//
// A Listener is bound once (start-up or a test) and then serves until accepting fails
// or stop() is called. The listening socket is exclusive: a second listener on the
// same port fails.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "http/exchange.h"

namespace quarn {

inline constexpr std::size_t maxConnections = 256;
inline constexpr std::chrono::seconds headTimeLimit{30};

class Listener {
 public:
  // bind listens on address:port (port 0 picks a free one); tests may set lower
  // bounds.
  static Result<std::unique_ptr<Listener>> bind(const std::string& address, std::uint16_t port,
                                                std::size_t connections = maxConnections,
                                                std::chrono::milliseconds headTime = headTimeLimit);
  ~Listener();
  std::uint16_t port() const;
  // serve accepts connections, each on a thread of its own, until accepting fails or
  // stop() is called; it returns that failure, or the error "stopped".
  Error serve(Handler handler);
  // stop ends serve from any thread: no connection is accepted any more, every open
  // one is shut down (a request being read or answered fails at its next read or
  // write), and their threads are joined before it returns. Called once serve runs,
  // or never.
  void stop();

  struct Impl;

 private:
  explicit Listener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quarn
