// A small blocking HTTP client for tests: raw requests in, parsed responses out.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace quarn {

struct HttpResponse {
  int Status = 0;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  // First value of a header, names compared without regard to case; "" when absent.
  std::string header(const std::string& name) const;
  bool has(const std::string& name) const;
};

class HttpConn {
 public:
  explicit HttpConn(std::uint16_t port);
  ~HttpConn();
  // send writes raw bytes; false when the connection is gone.
  bool send(const std::string& raw);
  // read parses one response; status 0 when the connection closed first.
  // headOnly: the request was HEAD, so no body follows.
  HttpResponse read(bool headOnly = false);
  // readRaw reads whatever arrives until the peer closes.
  std::string readRaw();
  // closedByPeer: true when a read now sees end of stream.
  bool closedByPeer();
  // closedWithin: whether the peer closes (or resets) the connection within limit;
  // bytes that arrive meanwhile are dropped.
  bool closedWithin(std::chrono::milliseconds limit);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// request sends one raw request on a fresh connection and reads the response.
HttpResponse request(std::uint16_t port, const std::string& raw, bool headOnly = false);

// get builds a GET request with extra header lines ("Name: value\r\n" each).
std::string getRequest(const std::string& target, const std::string& extraHeaders = "");

}  // namespace quarn
