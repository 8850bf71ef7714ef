// Exchange: one HTTP request and its response, as a handler sees them.
//
// The server makes one per request on the connection's own thread; a handler uses it
// only on that thread and only while it runs. The request body is not read until the
// handler asks (readBody), so a handler can refuse a request without reading it; the
// connection is then closed after the response, never reused with unread body bytes.
// Response headers set before the first write go out with the status line.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/result.h"

class ReadOnlyFile;
struct ConnState;

class Exchange {
 public:
  explicit Exchange(ConnState& c) : c_(c) {}
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Request.
  std::string_view method() const;
  std::string_view target() const;      // as sent
  const std::string& path() const;      // percent-decoded, without the query
  const std::string& rawQuery() const;  // after "?", still encoded
  // First value of a request header (names match without regard to case); empty
  // when absent.
  std::string_view header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;

  // readBody feeds the request body to sink in chunks as it arrives, answering an
  // "Expect: 100-continue" first. A sink error stops the reading and is returned;
  // the rest of the body is then left unread. Call at most once.
  Result<void> readBody(const std::function<Result<void>(std::string_view)>& sink);

  // Response.
  void setStatus(int code);
  int status() const;
  void setHeader(std::string_view name, std::string_view value);  // replaces
  void eraseHeader(std::string_view name);
  std::string responseHeader(std::string_view name) const;

  // send writes the whole response with body (only the headers for HEAD).
  void send(std::string_view body);
  // For streamed replies: the status line and headers with this Content-Length,
  // then the bytes. A write error means the client has gone.
  Result<void> sendHeaders(std::uint64_t contentLength);
  Result<void> write(std::string_view bytes);
  Result<void> writeFile(ReadOnlyFile& f, std::uint64_t offset, std::uint64_t length);
  bool headersSent() const;
  bool isHead() const { return method() == "HEAD"; }

 private:
  ConnState& c_;
};
