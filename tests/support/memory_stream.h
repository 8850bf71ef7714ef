// Serving requests without a socket: raw request bytes in, everything the agent
// writes back out, through the same Connection the server runs over sockets.
#pragma once

#include <cstddef>
#include <string>

#include "http/exchange.h"
#include "support/http_client.h"

namespace quarn {

struct MemoryServed {
  std::string Written;  // every byte the connection wrote, responses one after another
  Connection::Next Last = Connection::Next::another;
  int Requests = 0;  // how many times serveNext ran
};

// serveInMemory serves requests, handing them to the connection at most readChunk
// bytes per read, until the connection closes or the bytes run out.
MemoryServed serveInMemory(const std::string& requests, const Handler& handler,
                           std::size_t readChunk = 1 << 16);

// parseResponse reads the first response out of written bytes; status 0 when there
// is none. headOnly: the request was HEAD, so no body follows the head.
HttpResponse parseResponse(const std::string& written, bool headOnly = false);

}  // namespace quarn
