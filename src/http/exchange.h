// Exchange: one HTTP request and its response, as a handler sees them, over any
// byte stream.
//
// A Connection reads requests from its stream one at a time and makes an Exchange
// for each; the server (http/server.h) runs one per accepted socket on the
// connection's own thread, and tests run them over bytes in memory. A handler uses
// its Exchange only on that thread and only while it runs. The request body is not
// read until the handler asks (readBody), so a handler can refuse a request without
// reading it; the connection is then closed after the response, never reused with
// unread body bytes. Response headers set before the first write go out with the
// status line.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quarn {

class ReadOnlyFile;
class Exchange;

using Handler = std::function<void(Exchange&)>;

inline constexpr std::size_t maxHeaderBytes = 1 << 20;

// ByteStream: the connection under the exchanges, as blocking calls. readSome reads
// at least one byte and at most n, 0 at the end of the stream; write writes all of
// the bytes; sendFile, where set, copies part of a file in the kernel and answers
// false when it cannot (the exchange then copies through a buffer). awaitingHead,
// where set, is told when the connection starts waiting for a request head (true)
// and when it has one or has given up (false): the server limits that wait alone,
// and answers false to the latter when the connection must not go on.
struct ByteStream {
  std::function<Result<std::size_t>(char* buf, std::size_t n)> ReadSome;
  std::function<bool(bool waiting)> AwaitingHead;
  std::function<Result<void>(std::string_view bytes)> Write;
  std::function<Result<bool>(const ReadOnlyFile& f, std::uint64_t offset, std::uint64_t length)> SendFile;
};

class Exchange {
 public:
  struct State;
  explicit Exchange(State& s) : s_(s) {}
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Request.
  std::string_view method() const;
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
  bool isHead() const { return method() == "HEAD"; }

 private:
  State& s_;
};

// plainErrorReply is a whole reply that ends the connection: the status line of code
// and text, and "CODE TEXT" as a plain-text body.
std::string plainErrorReply(int code, std::string_view text);

// Connection: the requests of one byte stream, served one after another.
class Connection {
 public:
  // How a connection goes on after a request: with the next request, or closed,
  // with or without request bytes left unread (which the closer drains first).
  enum class Next { another, close, closeUnread };

  explicit Connection(ByteStream& stream);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // serveNext reads one request and runs handler on it; malformed requests are
  // answered 400 (431 for an oversized head) without the handler. A handler that
  // throws answers 500 when nothing was sent yet. What the handler does not send
  // goes out as an empty reply.
  Next serveNext(const Handler& handler);
  // buffered is how many bytes were read from the stream and not yet parsed.
  std::size_t buffered() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quarn
