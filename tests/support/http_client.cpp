#include "support/http_client.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "platform/sockets.h"

namespace quarn {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

std::string HttpResponse::header(const std::string& name) const {
  for (const auto& [k, v] : Headers) {
    if (beast::iequals(k, name)) return v;
  }
  return "";
}

bool HttpResponse::has(const std::string& name) const {
  for (const auto& [k, v] : Headers) {
    if (beast::iequals(k, name)) return true;
  }
  return false;
}

struct HttpConn::Impl {
  asio::io_context Ioc;
  tcp::socket Sock{Ioc};
  beast::flat_buffer Buf;
};

HttpConn::HttpConn(std::uint16_t port) : impl_(std::make_unique<Impl>()) {
  impl_->Sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
#ifdef _WIN32
  // Under Wine, a blocking accept now and then misses a connection when the machine is
  // busy (seen: the client waiting in recv, the listener in accept with the connection
  // pending). A read or write that waits a minute fails the test instead of holding it
  // until CTest's limit. (On POSIX, asio's blocking reads would wait past such a limit.)
  DWORD limit = 60000;
  auto s = impl_->Sock.native_handle();
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit), sizeof limit);
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&limit), sizeof limit);
#endif
}

HttpConn::~HttpConn() = default;

bool HttpConn::send(const std::string& raw) {
  beast::error_code ec;
  asio::write(impl_->Sock, asio::buffer(raw), ec);
  return !ec;
}

HttpResponse HttpConn::read(bool headOnly) {
  http::response_parser<http::string_body> p;
  p.body_limit(std::numeric_limits<std::uint64_t>::max());
  p.skip(headOnly);
  beast::error_code ec;
  http::read(impl_->Sock, impl_->Buf, p, ec);
  HttpResponse r;
  if (ec) {
    if (getenv("HTTP_CLIENT_DEBUG")) fprintf(stderr, "client read: %s\n", ec.message().c_str());
    return r;
  }
  auto& m = p.get();
  r.Status = static_cast<int>(m.result_int());
  for (const auto& f : m) r.Headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  r.Body = std::move(m.body());
  return r;
}

std::string HttpConn::readRaw() {
  std::string out(static_cast<const char*>(impl_->Buf.data().data()), impl_->Buf.size());
  impl_->Buf.consume(impl_->Buf.size());
  char tmp[65536];
  while (true) {
    beast::error_code ec;
    std::size_t n = impl_->Sock.read_some(asio::buffer(tmp), ec);
    out.append(tmp, n);
    if (ec) break;
  }
  return out;
}

bool HttpConn::closedByPeer() {
  if (impl_->Buf.size() > 0) return false;
  char c;
  beast::error_code ec;
  impl_->Sock.read_some(asio::buffer(&c, 1), ec);
  return static_cast<bool>(ec);
}

bool HttpConn::closedWithin(std::chrono::milliseconds limit) {
  impl_->Buf.consume(impl_->Buf.size());
  const auto giveUp = std::chrono::steady_clock::now() + limit;
  const auto native = static_cast<std::intptr_t>(impl_->Sock.native_handle());
  while (true) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(giveUp - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    auto ready = waitReadable(native, left);
    if (!ready) return true;
    if (!*ready) return false;
    char tmp[4096];
    beast::error_code ec;
    impl_->Sock.read_some(asio::buffer(tmp), ec);
    if (ec) return true;
  }
}

namespace {

// record appends the exchange, as the contract check (tests/browser/contract) reads it,
// to the file QUARN_CONTRACT_LOG names; nothing when it names none. Bodies are kept
// when they are text; of others only the length.
void record(const std::string& raw, const HttpResponse& r) {
  const char* log = std::getenv("QUARN_CONTRACT_LOG");
  if (!log || !*log || r.Status == 0) return;
  std::string line = raw.substr(0, raw.find("\r\n"));
  std::size_t sp = line.find(' ');
  std::string method = line.substr(0, sp);
  std::string target = sp == std::string::npos ? "" : line.substr(sp + 1, line.find(' ', sp + 1) - sp - 1);
  nlohmann::json headers = nlohmann::json::object();
  for (const auto& [k, v] : r.Headers) headers[k] = v;
  nlohmann::json x = {{"method", method},
                      {"path", target.substr(0, target.find('?'))},
                      {"status", r.Status},
                      {"headers", headers},
                      {"bodyLength", r.Body.size()}};
  std::string type = r.header("Content-Type");
  if (type.rfind("application/json", 0) == 0 || type.rfind("text/", 0) == 0) x["body"] = r.Body;
  std::ofstream(log, std::ios::app) << x.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
                                           "\n";
}

}  // namespace

HttpResponse request(std::uint16_t port, const std::string& raw, bool headOnly) {
  HttpConn c(port);
  c.send(raw);
  HttpResponse r = c.read(headOnly);
  record(raw, r);
  return r;
}

std::string getRequest(const std::string& target, const std::string& extraHeaders) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaders + "\r\n";
}

}  // namespace quarn
