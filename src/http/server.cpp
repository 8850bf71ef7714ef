#include "http/server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "http/httpdate.h"
#include "http/url.h"
#include "tools/file.h"
#include "tools/platform.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t bodyChunk = 1 << 20;        // one read of request body
constexpr std::size_t drainLimit = 1 << 20;      // unread body swallowed before close
constexpr std::size_t fileChunk = 256 * 1024;     // buffered file copy
// Room in the connection's read buffer. Beast reads no more than the room left (and
// at most 64 KiB) per call, so a buffer sized only by the request head would take a
// large body in a great many small reads, each a costly call on some platforms.
constexpr std::size_t readRoom = 64 * 1024;

}  // namespace

struct ConnState {
  tcp::socket& sock;
  beast::flat_buffer& buf;
  http::request_parser<http::buffer_body>& parser;
  std::string path;
  std::string query;
  http::response_header<> res;
  std::unique_ptr<char[]> body;
  bool headersSent = false;
  bool continueSent = false;
  bool keepAlive = false;
  bool broken = false;  // a read or write failed: the connection cannot go on
};

std::string_view Exchange::method() const { return c_.parser.get().method_string(); }
std::string_view Exchange::target() const { return c_.parser.get().target(); }
const std::string& Exchange::path() const { return c_.path; }
const std::string& Exchange::rawQuery() const { return c_.query; }

std::string_view Exchange::header(std::string_view name) const {
  const auto& h = c_.parser.get().base();
  auto it = h.find(beast::string_view(name.data(), name.size()));
  if (it == h.end()) return {};
  return it->value();
}

bool Exchange::hasHeader(std::string_view name) const {
  const auto& h = c_.parser.get().base();
  return h.find(beast::string_view(name.data(), name.size())) != h.end();
}

Result<void> Exchange::readBody(const std::function<Result<void>(std::string_view)>& sink) {
  auto& p = c_.parser;
  if (p.is_done()) return {};
  if (!c_.continueSent && p.get().version() >= 11 &&
      beast::iequals(header("Expect"), "100-continue")) {
    c_.continueSent = true;
    static constexpr std::string_view interim = "HTTP/1.1 100 Continue\r\n\r\n";
    beast::error_code ec;
    asio::write(c_.sock, asio::buffer(interim.data(), interim.size()), ec);
    if (ec) {
      c_.broken = true;
      return fail("write: " + ec.message());
    }
  }
  if (!c_.body) c_.body = std::make_unique<char[]>(bodyChunk);
  while (!p.is_done()) {
    // Beast reads at most 64 KiB a time, and only as much as the connection buffer has
    // room for: 512 bytes after a short request head. Small reads leave the reading
    // thread most of the kernel's work for the transfer and make a large upload several
    // times slower, so the body is read here in whole chunks; read_some then only
    // parses what is buffered, and reads for itself only what framing (chunked
    // encoding) or the end of the stream needs.
    if (c_.buf.size() == 0) {
      beast::error_code ec;
      std::size_t got = c_.sock.read_some(c_.buf.prepare(bodyChunk), ec);
      c_.buf.commit(got);
      if (ec && ec != asio::error::eof) {
        c_.broken = true;
        return fail("read body: " + ec.message());
      }
    }
    p.get().body().data = c_.body.get();
    p.get().body().size = bodyChunk;
    beast::error_code ec;
    http::read_some(c_.sock, c_.buf, p, ec);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      c_.broken = true;
      return fail("read body: " + ec.message());
    }
    std::size_t n = bodyChunk - p.get().body().size;
    if (n > 0) {
      if (auto r = sink(std::string_view(c_.body.get(), n)); !r) return r;
    }
  }
  return {};
}

void Exchange::setStatus(int code) { c_.res.result(static_cast<unsigned>(code)); }
int Exchange::status() const { return static_cast<int>(c_.res.result_int()); }

void Exchange::setHeader(std::string_view name, std::string_view value) {
  c_.res.set(beast::string_view(name.data(), name.size()),
             beast::string_view(value.data(), value.size()));
}

void Exchange::eraseHeader(std::string_view name) {
  c_.res.erase(beast::string_view(name.data(), name.size()));
}

std::string Exchange::responseHeader(std::string_view name) const {
  auto it = c_.res.find(beast::string_view(name.data(), name.size()));
  return it == c_.res.end() ? std::string() : std::string(it->value());
}

bool Exchange::headersSent() const { return c_.headersSent; }

Result<void> Exchange::sendHeaders(std::uint64_t contentLength) {
  if (c_.headersSent) return fail("headers already sent");
  c_.headersSent = true;
  int code = status();
  // A body left unread must never be parsed as the next request.
  c_.keepAlive = c_.parser.get().keep_alive() && c_.parser.is_done();
  std::string head = "HTTP/1.1 " + std::to_string(code) + " ";
  beast::string_view reason = http::obsolete_reason(static_cast<http::status>(code));
  head.append(reason.data(), reason.size());
  head += "\r\n";
  if (code != 204 && code != 304 && !(code >= 100 && code < 200)) {
    c_.res.set(http::field::content_length, std::to_string(contentLength));
  } else {
    c_.res.erase(http::field::content_length);
  }
  if (!c_.res.count(http::field::date)) c_.res.set(http::field::date, httpDate(std::time(nullptr)));
  c_.res.erase(http::field::connection);
  if (!c_.keepAlive) {
    c_.res.set(http::field::connection, "close");
  } else if (c_.parser.get().version() < 11) {
    c_.res.set(http::field::connection, "keep-alive");
  }
  for (const auto& f : c_.res) {
    head.append(f.name_string().data(), f.name_string().size());
    head += ": ";
    head.append(f.value().data(), f.value().size());
    head += "\r\n";
  }
  head += "\r\n";
  return write(head);
}

Result<void> Exchange::write(std::string_view bytes) {
  if (c_.broken) return fail("connection broken");
  beast::error_code ec;
  asio::write(c_.sock, asio::buffer(bytes.data(), bytes.size()), ec);
  if (ec) {
    c_.broken = true;
    return fail("write: " + ec.message());
  }
  return {};
}

Result<void> Exchange::writeFile(ReadOnlyFile& f, std::uint64_t offset, std::uint64_t length) {
  if (c_.broken) return fail("connection broken");
  auto sent = sendFileToSocket(static_cast<std::intptr_t>(c_.sock.native_handle()), f.native(),
                               offset, length);
  if (!sent) {
    c_.broken = true;
    return sent.failure();
  }
  if (*sent) return {};
  std::vector<char> buf(static_cast<std::size_t>(std::min<std::uint64_t>(fileChunk, length)));
  while (length > 0) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), length));
    auto n = f.readAt(offset, buf.data(), want);
    if (!n || *n == 0) {
      c_.broken = true;  // the promised length can no longer be met
      return fail(n ? std::string("file ended early") : n.error());
    }
    if (auto r = write(std::string_view(buf.data(), *n)); !r) return r;
    offset += *n;
    length -= *n;
  }
  return {};
}

void Exchange::send(std::string_view body) {
  if (c_.headersSent) return;
  if (!sendHeaders(body.size())) return;
  int code = status();
  if (!isHead() && code != 204 && code != 304) (void)write(body);
}

namespace {

void writeRaw(tcp::socket& sock, std::string_view text) {
  beast::error_code ec;
  asio::write(sock, asio::buffer(text.data(), text.size()), ec);
}

void plainError(tcp::socket& sock, int code, std::string_view text) {
  std::string body = std::to_string(code) + " " + std::string(text);
  writeRaw(sock, "HTTP/1.1 " + body +
                     "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
                     "Content-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n" + body);
}

// closeGracefully lets the client read our last response before the socket goes:
// closing with unread request bytes pending would make the kernel reset the
// connection and could destroy the response in flight.
void closeGracefully(tcp::socket& sock, beast::flat_buffer& buf, bool unreadBody) {
  beast::error_code ec;
  sock.shutdown(tcp::socket::shutdown_send, ec);
  if (unreadBody && !ec) {
    std::size_t drained = buf.size();
    char scratch[16384];
    while (drained < drainLimit) {
      std::size_t n = sock.read_some(asio::buffer(scratch), ec);
      if (ec) break;
      drained += n;
    }
  }
  sock.close(ec);
}

void serveConnection(tcp::socket sock, const Handler& handler) {
  beast::flat_buffer buf;
  buf.reserve(readRoom);
  bool unreadBody = false;
  while (true) {
    http::request_parser<http::buffer_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(maxHeaderBytes));
    // Not boost::none: Beast 1.74 compares a length with an empty optional as "greater".
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    beast::error_code ec;
    http::read_header(sock, buf, parser, ec);
    if (ec) {
      if (ec == http::error::header_limit) {
        plainError(sock, 431, "Request Header Fields Too Large");
      } else if (ec.category() == beast::error_code(http::error::end_of_stream).category() &&
                 ec != http::error::end_of_stream && ec != http::error::partial_message) {
        plainError(sock, 400, "Bad Request");
      }
      unreadBody = ec != http::error::end_of_stream && ec != http::error::partial_message;
      break;
    }
    ConnState c{sock, buf, parser, {}, {}, {}, {}};
    auto parts = splitTarget(parser.get().target());
    if (!parts) {
      plainError(sock, 400, "Bad Request");
      unreadBody = true;
      break;
    }
    c.path = std::move(parts->path);
    c.query = std::move(parts->rawQuery);
    c.res.result(http::status::ok);
    Exchange ex(c);
    try {
      handler(ex);
    } catch (...) {
      // One failing request answers 500; the agent goes on serving.
      if (!c.headersSent) {
        c.res = {};
        c.res.result(http::status::internal_server_error);
        c.res.set(http::field::content_type, "text/plain; charset=utf-8");
        ex.send("500 Internal Server Error");
      } else {
        c.broken = true;
      }
    }
    if (!c.headersSent) ex.send("");
    if (c.broken || !c.keepAlive) {
      unreadBody = !c.broken && !parser.is_done();
      break;
    }
  }
  closeGracefully(sock, buf, unreadBody);
}

bool temporaryAcceptError(const beast::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::interrupted || ec == asio::error::try_again ||
         ec == asio::error::connection_reset;
}

}  // namespace

struct Listener::Impl {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::uint16_t port = 0;
};

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::~Listener() = default;
std::uint16_t Listener::port() const { return impl_->port; }

Result<std::unique_ptr<Listener>> Listener::bind(const std::string& address, std::uint16_t port) {
  ignoreBrokenPipe();
  auto impl = std::make_unique<Impl>();
  std::string where = "listen tcp " + address + ":" + std::to_string(port) + ": ";
  beast::error_code ec;
  auto addr = asio::ip::make_address(address, ec);
  if (ec) return fail(where + "bad address: " + ec.message());
  tcp::endpoint ep(addr, port);
  impl->acceptor.open(ep.protocol(), ec);
  if (ec) return fail(where + "socket: " + ec.message());
  setNoInherit(static_cast<std::intptr_t>(impl->acceptor.native_handle()));
  // A second agent on the same port must fail to listen, never share it.
  if (auto r = exclusiveListen(static_cast<std::intptr_t>(impl->acceptor.native_handle())); !r) {
    return fail(where + r.error());
  }
  impl->acceptor.bind(ep, ec);
  if (ec) return fail(where + "bind: " + ec.message());
  impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(where + "listen: " + ec.message());
  impl->port = impl->acceptor.local_endpoint(ec).port();
  return std::unique_ptr<Listener>(new Listener(std::move(impl)));
}

Error Listener::serve(Handler handler) {
  auto shared = std::make_shared<const Handler>(std::move(handler));
  auto backoff = std::chrono::milliseconds(0);
  while (true) {
    tcp::socket sock(impl_->ioc);
    beast::error_code ec;
    impl_->acceptor.accept(sock, ec);
    if (ec) {
      if (temporaryAcceptError(ec)) {
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                       : std::min(backoff * 2, std::chrono::milliseconds(1000));
        std::this_thread::sleep_for(backoff);
        continue;
      }
      return fail("accept: " + ec.message());
    }
    backoff = std::chrono::milliseconds(0);
    setNoInherit(static_cast<std::intptr_t>(sock.native_handle()));
    sock.set_option(tcp::no_delay(true), ec);
    try {
      std::thread([s = std::move(sock), shared]() mutable {
        try {
          serveConnection(std::move(s), *shared);
        } catch (...) {
          // A connection's failure must never end the process.
        }
      }).detach();
    } catch (const std::system_error&) {
      // No thread to be had: the socket closes as it goes out of scope.
    }
  }
}
