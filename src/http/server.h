// The HTTP/1.1 server: one thread per connection, blocking reads and writes, no time
// limits. Each connection serves its requests through a Connection (http/exchange.h)
// over the socket: keep-alive for HTTP/1.1 and 1.0, request headers up to 1 MiB, any
// method reaches the handler, malformed requests get 400 and the connection closes.
//
// A Listener is bound once (start-up or a test) and then serves until accepting fails.
// The listening socket is exclusive: a second listener on the same port fails.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "http/exchange.h"

namespace quarn {

class Listener {
 public:
  // bind listens on address:port (port 0 picks a free one).
  static Result<std::unique_ptr<Listener>> bind(const std::string& address, std::uint16_t port);
  ~Listener();
  std::uint16_t port() const;
  // serve accepts connections, each on a thread of its own, until accepting fails;
  // it returns that failure.
  Error serve(Handler handler);

  struct Impl;

 private:
  explicit Listener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quarn
