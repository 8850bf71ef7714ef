#include "http/exchange.h"

#include <boost/asio/error.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <ctime>
#include <limits>
#include <stdexcept>
#include <vector>

#include "http/httpdate.h"
#include "http/url.h"
#include "platform/readonly_file.h"

namespace quarn {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

constexpr std::size_t bodyChunk = 1 << 20;     // one read of request body
constexpr std::size_t fileChunk = 256 * 1024;  // buffered file copy
// Room in the connection's read buffer. Beast reads no more than the room left (and
// at most 64 KiB) per call, so a buffer sized only by the request head would take a
// large body in a great many small reads, each a costly call on some platforms.
constexpr std::size_t readRoom = 64 * 1024;

// StreamReader lets Beast's parser read from a ByteStream (a SyncReadStream). A
// stream's error shows to Beast as a generic failure; its text is kept for the
// message.
class StreamReader {
 public:
  explicit StreamReader(ByteStream& s) : s_(s) {}

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, beast::error_code& ec) {
    ec = {};
    for (auto b : beast::buffers_range_ref(buffers)) {
      if (b.size() == 0) continue;
      auto got = s_.ReadSome(static_cast<char*>(b.data()), b.size());
      if (!got) {
        lastError_ = got.error();
        ec = asio::error::fault;
        return 0;
      }
      if (*got == 0) ec = asio::error::eof;
      return *got;
    }
    return 0;
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    beast::error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

  // message is the text of a failed read: the stream's own for its errors.
  std::string message(const beast::error_code& ec) const {
    return ec == asio::error::fault && !lastError_.empty() ? lastError_ : ec.message();
  }

 private:
  ByteStream& s_;
  std::string lastError_;
};

}  // namespace

struct Exchange::State {
  ByteStream& Stream;
  StreamReader& Reader;
  beast::flat_buffer& Buf;
  http::request_parser<http::buffer_body>& Parser;
  std::string Path;
  std::string Query;
  http::response_header<> Res;
  std::unique_ptr<char[]> Body;
  bool HeadersSent = false;
  bool ContinueSent = false;
  bool KeepAlive = false;
  bool Broken = false;  // a read or write failed: the connection cannot go on
};

std::string_view Exchange::method() const {
  return s_.Parser.get().method_string();
}
const std::string& Exchange::path() const {
  return s_.Path;
}
const std::string& Exchange::rawQuery() const {
  return s_.Query;
}

std::string_view Exchange::header(std::string_view name) const {
  const auto& h = s_.Parser.get().base();
  auto it = h.find(beast::string_view(name.data(), name.size()));
  if (it == h.end()) return {};
  return it->value();
}

bool Exchange::hasHeader(std::string_view name) const {
  const auto& h = s_.Parser.get().base();
  return h.find(beast::string_view(name.data(), name.size())) != h.end();
}

Result<void> Exchange::readBody(const std::function<Result<void>(std::string_view)>& sink) {
  auto& p = s_.Parser;
  if (p.is_done()) return {};
  if (!s_.ContinueSent && p.get().version() >= 11 && beast::iequals(header("Expect"), "100-continue")) {
    s_.ContinueSent = true;
    if (auto r = write("HTTP/1.1 100 Continue\r\n\r\n"); !r) return r;
  }
  if (!s_.Body) s_.Body = std::make_unique<char[]>(bodyChunk);
  while (!p.is_done()) {
    // Beast reads at most 64 KiB a time, and only as much as the connection buffer has
    // room for: 512 bytes after a short request head. Small reads leave the reading
    // thread most of the kernel's work for the transfer and make a large upload several
    // times slower, so the body is read here in whole chunks; read_some then only
    // parses what is buffered, and reads for itself only what framing (chunked
    // encoding) or the end of the stream needs.
    if (s_.Buf.size() == 0) {
      auto room = s_.Buf.prepare(bodyChunk);
      auto got = s_.Stream.ReadSome(static_cast<char*>(room.data()), room.size());
      if (!got) {
        s_.Broken = true;
        return fail("read body: " + got.error(), got.kind());
      }
      s_.Buf.commit(*got);
    }
    p.get().body().data = s_.Body.get();
    p.get().body().size = bodyChunk;
    beast::error_code ec;
    http::read_some(s_.Reader, s_.Buf, p, ec);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      s_.Broken = true;
      return fail("read body: " + s_.Reader.message(ec));
    }
    std::size_t n = bodyChunk - p.get().body().size;
    if (n > 0) {
      if (auto r = sink(std::string_view(s_.Body.get(), n)); !r) return r;
    }
  }
  return {};
}

void Exchange::setStatus(int code) {
  s_.Res.result(static_cast<unsigned>(code));
}
int Exchange::status() const {
  return static_cast<int>(s_.Res.result_int());
}

void Exchange::setHeader(std::string_view name, std::string_view value) {
  s_.Res.set(beast::string_view(name.data(), name.size()), beast::string_view(value.data(), value.size()));
}

void Exchange::eraseHeader(std::string_view name) {
  s_.Res.erase(beast::string_view(name.data(), name.size()));
}

std::string Exchange::responseHeader(std::string_view name) const {
  auto it = s_.Res.find(beast::string_view(name.data(), name.size()));
  return it == s_.Res.end() ? std::string() : std::string(it->value());
}

Result<void> Exchange::sendHeaders(std::uint64_t contentLength) {
  if (s_.HeadersSent) return fail("headers already sent");
  s_.HeadersSent = true;
  int code = status();
  // A body left unread must never be parsed as the next request.
  s_.KeepAlive = s_.Parser.get().keep_alive() && s_.Parser.is_done();
  std::string head = "HTTP/1.1 " + std::to_string(code) + " ";
  beast::string_view reason = http::obsolete_reason(static_cast<http::status>(code));
  head.append(reason.data(), reason.size());
  head += "\r\n";
  if (code != 204 && code != 304 && !(code >= 100 && code < 200)) {
    s_.Res.set(http::field::content_length, std::to_string(contentLength));
  } else {
    s_.Res.erase(http::field::content_length);
  }
  if (!s_.Res.count(http::field::date)) s_.Res.set(http::field::date, httpDate(std::time(nullptr)));
  s_.Res.erase(http::field::connection);
  if (!s_.KeepAlive) {
    s_.Res.set(http::field::connection, "close");
  } else if (s_.Parser.get().version() < 11) {
    s_.Res.set(http::field::connection, "keep-alive");
  }
  for (const auto& f : s_.Res) {
    head.append(f.name_string().data(), f.name_string().size());
    head += ": ";
    head.append(f.value().data(), f.value().size());
    head += "\r\n";
  }
  head += "\r\n";
  return write(head);
}

Result<void> Exchange::write(std::string_view bytes) {
  if (s_.Broken) return fail("connection broken");
  if (auto r = s_.Stream.Write(bytes); !r) {
    s_.Broken = true;
    return fail("write: " + r.error(), r.kind());
  }
  return {};
}

Result<void> Exchange::writeFile(ReadOnlyFile& f, std::uint64_t offset, std::uint64_t length) {
  if (s_.Broken) return fail("connection broken");
  if (s_.Stream.SendFile) {
    auto sent = s_.Stream.SendFile(f, offset, length);
    if (!sent) {
      s_.Broken = true;
      return sent.failure();
    }
    if (*sent) return {};
  }
  std::vector<char> buf(static_cast<std::size_t>(std::min<std::uint64_t>(fileChunk, length)));
  while (length > 0) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), length));
    auto n = f.readAt(offset, buf.data(), want);
    if (!n || *n == 0) {
      s_.Broken = true;  // the promised length can no longer be met
      return fail(n ? std::string("file ended early") : n.error());
    }
    if (auto r = write(std::string_view(buf.data(), *n)); !r) return r;
    offset += *n;
    length -= *n;
  }
  return {};
}

void Exchange::send(std::string_view body) {
  if (s_.HeadersSent) return;
  if (!sendHeaders(body.size())) return;
  int code = status();
  if (!isHead() && code != 204 && code != 304) (void)write(body);
}

struct Connection::Impl {
  ByteStream& Stream;
  StreamReader Reader;
  beast::flat_buffer Buf;
};

Connection::Connection(ByteStream& stream)
    : impl_(std::make_unique<Impl>(Impl{stream, StreamReader(stream), {}})) {
  impl_->Buf.reserve(readRoom);
}

Connection::~Connection() = default;

std::size_t Connection::buffered() const {
  return impl_->Buf.size();
}

std::string plainErrorReply(int code, std::string_view text) {
  std::string body = std::to_string(code) + " " + std::string(text);
  return "HTTP/1.1 " + body +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

namespace {

void plainError(ByteStream& stream, int code, std::string_view text) {
  (void)stream.Write(plainErrorReply(code, text));
}

}  // namespace

Connection::Next Connection::serveNext(const Handler& handler) {
  ByteStream& stream = impl_->Stream;
  http::request_parser<http::buffer_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(maxHeaderBytes));
  // Not boost::none: Beast 1.74 compares a length with an empty optional as "greater".
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  beast::error_code ec;
  if (stream.AwaitingHead) stream.AwaitingHead(true);
  try {
    http::read_header(impl_->Reader, impl_->Buf, parser, ec);
  } catch (const std::length_error&) {
    // Beast keeps no field above 64 KiB and throws instead: a head too large as well.
    ec = http::error::header_limit;
  }
  // A connection pushed out for another one serves nothing more, not even a head it has.
  if (stream.AwaitingHead && !stream.AwaitingHead(false)) return Next::close;
  // A stream that failed (a head not in time, a reset) has nothing left to drain.
  if (ec == asio::error::fault) return Next::close;
  if (ec) {
    if (ec == http::error::header_limit) {
      plainError(stream, 431, "Request Header Fields Too Large");
    } else if (ec.category() == beast::error_code(http::error::end_of_stream).category() &&
               ec != http::error::end_of_stream && ec != http::error::partial_message) {
      plainError(stream, 400, "Bad Request");
    }
    bool unread = ec != http::error::end_of_stream && ec != http::error::partial_message;
    return unread ? Next::closeUnread : Next::close;
  }
  Exchange::State c{stream, impl_->Reader, impl_->Buf, parser, {}, {}, {}, {}};
  auto parts = splitTarget(parser.get().target());
  if (!parts) {
    plainError(stream, 400, "Bad Request");
    return Next::closeUnread;
  }
  c.Path = std::move(parts->Path);
  c.Query = std::move(parts->RawQuery);
  c.Res.result(http::status::ok);
  Exchange ex(c);
  try {
    handler(ex);
  } catch (...) {
    // One failing request answers 500; the agent goes on serving.
    if (!c.HeadersSent) {
      c.Res = {};
      c.Res.result(http::status::internal_server_error);
      c.Res.set(http::field::content_type, "text/plain; charset=utf-8");
      ex.send("500 Internal Server Error");
    } else {
      c.Broken = true;
    }
  }
  if (!c.HeadersSent) ex.send("");
  if (c.Broken || !c.KeepAlive) {
    return !c.Broken && !parser.is_done() ? Next::closeUnread : Next::close;
  }
  return Next::another;
}

}  // namespace quarn
