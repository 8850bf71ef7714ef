#include "support/test_server.h"

#include <gtest/gtest.h>

#include <utility>

namespace quarn {

TestServer::TestServer(std::shared_ptr<Router> router, std::size_t connections,
                       std::chrono::milliseconds headTime)
    : router_(std::move(router)) {
  auto l = Listener::bind("127.0.0.1", 0, connections, headTime);
  if (!l) {
    ADD_FAILURE() << l.error();
    return;
  }
  listener_ = std::move(*l);
  port_ = listener_->port();
  serving_ = std::thread([this] { (void)listener_->serve([this](Exchange& ex) { router_->serve(ex); }); });
}

TestServer::~TestServer() {
  stop();
}

void TestServer::stop() {
  if (!serving_.joinable()) return;
  listener_->stop();
  serving_.join();
}

}  // namespace quarn
