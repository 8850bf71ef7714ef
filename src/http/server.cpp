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

#include "platform/file.h"
#include "platform/sockets.h"

namespace quarn {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t drainLimit = 1 << 20;  // unread body swallowed before close

// socketStream is a connected socket as the exchanges read and write it.
ByteStream socketStream(tcp::socket& sock) {
  ByteStream s;
  s.readSome = [&sock](char* buf, std::size_t n) -> Result<std::size_t> {
    beast::error_code ec;
    std::size_t got = sock.read_some(asio::buffer(buf, n), ec);
    if (ec == asio::error::eof) return std::size_t{0};
    if (ec) return fail(ec.message());
    return got;
  };
  s.write = [&sock](std::string_view bytes) -> Result<void> {
    beast::error_code ec;
    asio::write(sock, asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec) return fail(ec.message());
    return {};
  };
  s.sendFile = [&sock](const ReadOnlyFile& f, std::uint64_t offset, std::uint64_t length) {
    return sendFileToSocket(static_cast<std::intptr_t>(sock.native_handle()), f.native(), offset,
                            length);
  };
  return s;
}

// closeGracefully lets the client read our last response before the socket goes:
// closing with unread request bytes pending would make the kernel reset the
// connection and could destroy the response in flight.
void closeGracefully(tcp::socket& sock, std::size_t buffered, bool unreadBody) {
  beast::error_code ec;
  sock.shutdown(tcp::socket::shutdown_send, ec);
  if (unreadBody && !ec) {
    std::size_t drained = buffered;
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
  ByteStream stream = socketStream(sock);
  Connection conn(stream);
  Connection::Next next;
  do {
    next = conn.serveNext(handler);
  } while (next == Connection::Next::another);
  closeGracefully(sock, conn.buffered(), next == Connection::Next::closeUnread);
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

}  // namespace quarn
