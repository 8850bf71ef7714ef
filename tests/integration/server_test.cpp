#include "http/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http/reply.h"
#include "http/router.h"
#include "support/http_client.h"
#include "support/test_server.h"
#include "support/threads.h"
#include "support/wait_for.h"

namespace quarn {

namespace {

void echoPath(Exchange& w) {
  w.setHeader("Content-Type", "text/plain");
  w.send(std::string(w.method()) + " " + w.path() + " ?" + w.rawQuery());
}

// Reads the whole body and answers with its size.
void countBody(Exchange& w) {
  std::uint64_t n = 0;
  auto r = w.readBody([&](std::string_view chunk) -> Result<void> {
    n += chunk.size();
    return {};
  });
  if (!r) return;
  w.send(std::to_string(n));
}

// fnv1a hashes bytes, so a body byte lost, doubled or moved between reads shows.
std::uint64_t fnv1a(std::string_view bytes, std::uint64_t h = 14695981039346656037ULL) {
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

// Reads the whole body and answers with its size and hash.
void digestBody(Exchange& w) {
  std::uint64_t n = 0;
  std::uint64_t h = fnv1a("");
  auto r = w.readBody([&](std::string_view chunk) -> Result<void> {
    n += chunk.size();
    h = fnv1a(chunk, h);
    return {};
  });
  if (!r) return;
  w.send(std::to_string(n) + " " + std::to_string(h));
}

// Answers without reading the body.
void refuse(Exchange& w) {
  failReply(w, 401, "bad token");
}

void throws(Exchange&) {
  throw std::runtime_error("boom");
}

class ServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto router = std::make_shared<Router>();
    auto any = [&](std::string pattern, void (*h)(Exchange&)) {
      router->handle(anyMethod, std::move(pattern), [h](Exchange& w, const PathParams&) { h(w); });
    };
    any("/health", echoPath);
    any("/job", echoPath);
    any("/job/{rest...}", echoPath);
    any("/count", countBody);
    any("/digest", digestBody);
    any("/refuse", refuse);
    any("/throws", throws);
    server = std::make_unique<TestServer>(router);
    port_ = server->port();
  }
  static void TearDownTestSuite() { server.reset(); }
  static inline std::unique_ptr<TestServer> server;
  static inline std::uint16_t port_ = 0;
  static std::uint16_t port() { return port_; }
};

}  // namespace

TEST_F(ServerTest, RoutingTable) {
  struct Case {
    std::string Target;
    int Status;
    std::string Body;  // for 200: what the handler saw; for 301: the Location
  };
  const Case cases[] = {
      {"/health", 200, "GET /health ?"},
      {"/job", 200, "GET /job ?"},
      {"/job/", 200, "GET /job/ ?"},
      {"/job/abc?x=1", 200, "GET /job/abc ?x=1"},
      {"/job/abc/result", 200, "GET /job/abc/result ?"},
      {"/job/a%2Fb", 200, "GET /job/a/b ?"},
      {"/jobs", 404, "404 page not found\n"},
      {"/health/", 404, "404 page not found\n"},
      {"/Health", 404, "404 page not found\n"},
      {"/", 404, "404 page not found\n"},
      {"/job/abc/../def", 301, "/job/def"},
      {"/job/abc/../def?q=%20", 301, "/job/def?q=%20"},
      {"//health", 301, "/health"},
      {"/./health", 301, "/health"},
      {"/job//abc", 301, "/job/abc"},
      {"//evil.example/../health", 301, "/health"},
      {"/.//evil.example", 301, "/evil.example"},
      {"/./%5Cevil.example", 301, "/%5Cevil.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Target);
    auto r = request(port(), getRequest(c.Target));
    EXPECT_EQ(r.Status, c.Status);
    if (c.Status == 301) {
      EXPECT_EQ(r.header("Location"), c.Body);
      EXPECT_NE(r.header("Location").substr(0, 2), "//");
    } else {
      EXPECT_EQ(r.Body, c.Body);
    }
    if (c.Status == 404) {
      EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

TEST_F(ServerTest, EveryMethodReachesTheHandler) {
  for (const char* m : {"GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS", "PROPFIND"}) {
    SCOPED_TRACE(m);
    auto r = request(port(), std::string(m) + " /job/x HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(r.Status, 200);
    EXPECT_EQ(r.Body, std::string(m) + " /job/x ?");
  }
}

TEST_F(ServerTest, KeepAliveForHttp11And10) {
  HttpConn c(port());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c.send(getRequest("/health")));
    auto r = c.read();
    EXPECT_EQ(r.Status, 200);
    EXPECT_FALSE(r.has("Connection"));
  }
  HttpConn old(port());
  ASSERT_TRUE(old.send("GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  auto r1 = old.read();
  EXPECT_EQ(r1.header("Connection"), "keep-alive");
  ASSERT_TRUE(old.send("GET /job HTTP/1.0\r\n\r\n"));
  auto r2 = old.read();
  EXPECT_EQ(r2.Body, "GET /job ?");
  EXPECT_TRUE(old.closedByPeer()) << "HTTP/1.0 without keep-alive closes";
}

TEST_F(ServerTest, PipelinedRequestsAnsweredInOrder) {
  HttpConn c(port());
  ASSERT_TRUE(c.send("POST /count HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello" +
                     getRequest("/job/second")));
  EXPECT_EQ(c.read().Body, "5");
  EXPECT_EQ(c.read().Body, "GET /job/second ?");
}

TEST_F(ServerTest, ChunkedBodyIsRead) {
  auto r = request(port(),
                   "POST /count HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                   "3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n");
  EXPECT_EQ(r.Body, "7");
}

TEST_F(ServerTest, BodyArrivingInPiecesIsReadWhole) {
  // The body is read in large pieces of its own and handed to the parser; framing cut
  // anywhere, a body larger than one read, and a request following the body on the
  // same connection must all come through intact.
  std::string big(3 * 1024 * 1024 + 7, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761U) >> 13);
  const std::string lengthHead = "POST /digest HTTP/1.1\r\nHost: x\r\nContent-Length: ";
  const std::string chunkedHead = "POST /digest HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string Name;
    std::vector<std::string> Pieces;  // sent one after another, with a pause between
    std::string Body;                 // what the handler must see
  };
  const Case cases[] = {
      {"length, cut in the body", {lengthHead + "11\r\n\r\nhel", "lo wo", "rld"}, "hello world"},
      {"length, larger than one read",
       {lengthHead + std::to_string(big.size()) + "\r\n\r\n" + big.substr(0, 1000), big.substr(1000)},
       big},
      {"chunked, cut in a size line and the last line end",
       {chunkedHead + "3", "\r\nabc\r\n4\r\nde", "fg\r\n0\r", "\n\r\n"},
       "abcdefg"},
      {"chunked, one chunk larger than one read",
       {chunkedHead + "300007\r\n" + big.substr(0, 5000), big.substr(5000) + "\r\n0\r\n\r\n"},
       big},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    HttpConn conn(port());
    for (std::size_t i = 0; i < c.Pieces.size(); ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::string piece = c.Pieces[i];
      if (i + 1 == c.Pieces.size()) piece += getRequest("/job/after");
      ASSERT_TRUE(conn.send(piece));
    }
    auto r = conn.read();
    EXPECT_EQ(r.Status, 200);
    EXPECT_EQ(r.Body, std::to_string(c.Body.size()) + " " + std::to_string(fnv1a(c.Body)));
    EXPECT_EQ(conn.read().Body, "GET /job/after ?");
  }
}

TEST_F(ServerTest, UnreadBodyIsNeverParsedAsARequest) {
  // The body holds what looks like a second request; the server must close instead
  // of reading it as one.
  std::string smuggled = getRequest("/job/smuggled");
  HttpConn c(port());
  ASSERT_TRUE(c.send("POST /refuse HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                     std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled));
  auto r = c.read();
  EXPECT_EQ(r.Status, 401);
  EXPECT_EQ(r.header("Connection"), "close");
  EXPECT_TRUE(c.closedByPeer());
}

TEST_F(ServerTest, RefusedLargeUploadStillGetsItsReply) {
  HttpConn c(port());
  ASSERT_TRUE(c.send("POST /refuse HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\n"));
  ASSERT_TRUE(c.send(std::string(300000, 'x')));
  auto r = c.read();
  EXPECT_EQ(r.Status, 401);
  EXPECT_EQ(r.Body, "{\"error\":\"bad token\",\"ok\":false}\n");
}

TEST_F(ServerTest, ExpectContinueSentOnlyWhenTheBodyIsRead) {
  HttpConn c(port());
  ASSERT_TRUE(c.send("POST /count HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n"));
  auto interim = c.read();
  EXPECT_EQ(interim.Status, 100);
  ASSERT_TRUE(c.send("abc"));
  auto r = c.read();
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Body, "3");

  HttpConn d(port());
  ASSERT_TRUE(
      d.send("POST /refuse HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n"));
  EXPECT_EQ(d.read().Status, 401) << "a refusal comes without the interim 100";
}

TEST_F(ServerTest, MalformedRequestsGet400AndServingGoesOn) {
  const std::string bad[] = {
      "GARBAGE\r\n\r\n",
      "GET /health HTTP/9.9\r\n\r\n",
      "GET /health HTTP/1.1\r\nBad Header\r\n\r\n",
      "POST /count HTTP/1.1\r\nContent-Length: abc\r\n\r\n",
      "GET nothing-rooted HTTP/1.1\r\n\r\n",
      "GET /a%zz HTTP/1.1\r\n\r\n",
  };
  for (const auto& raw : bad) {
    SCOPED_TRACE(raw);
    HttpConn c(port());
    c.send(raw);
    std::string text = c.readRaw();
    EXPECT_EQ(text.substr(0, 12), "HTTP/1.1 400");
  }
  EXPECT_EQ(request(port(), getRequest("/health")).Status, 200);
}

TEST_F(ServerTest, HeadersUpToOneMebibyte) {
  // Many fields adding up to 900 KiB (one field value is bounded at 64 KiB by the
  // HTTP parser's storage).
  std::string big;
  for (int i = 0; i < 20; ++i)
    big += "X-Big-" + std::to_string(i) + ": " + std::string(45 * 1024, 'a') + "\r\n";
  auto ok = request(port(), "GET /health HTTP/1.1\r\nHost: x\r\n" + big + "\r\n");
  EXPECT_EQ(ok.Status, 200);
  std::string huge(1100 * 1024, 'a');
  HttpConn c(port());
  c.send("GET /health HTTP/1.1\r\nHost: x\r\nX-Big: " + huge + "\r\n\r\n");
  EXPECT_EQ(c.readRaw().substr(0, 12), "HTTP/1.1 431");
  EXPECT_EQ(request(port(), getRequest("/health")).Status, 200);
}

TEST_F(ServerTest, AThrowingHandlerAnswers500) {
  auto r = request(port(), getRequest("/throws"));
  EXPECT_EQ(r.Status, 500);
  EXPECT_EQ(request(port(), getRequest("/health")).Status, 200);
}

TEST_F(ServerTest, HeadGetsHeadersOnly) {
  HttpConn c(port());
  c.send("HEAD /health HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r = c.read(true);
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.header("Content-Length"), "14");
  c.send(getRequest("/health"));
  EXPECT_EQ(c.read().Body, "GET /health ?") << "no stray body bytes after HEAD";
}

TEST(Listener, SecondListenerOnTheSamePortFails) {
  auto first = Listener::bind("127.0.0.1", 0);
  ASSERT_TRUE(first);
  auto second = Listener::bind("127.0.0.1", (*first)->port());
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().find("listen tcp 127.0.0.1:"), std::string::npos) << second.error();
}

// stop ends serve and every connection, an idle one, one mid-body and one whose
// handler is running, and returns once their threads have ended.
TEST(Listener, StopEndsServingAndJoinsEveryConnection) {
  auto l = Listener::bind("127.0.0.1", 0);
  ASSERT_TRUE(l);
  const std::uint16_t port = (*l)->port();
  std::atomic<bool> handlerRan{false};
  std::optional<Error> served;
  std::thread serving([&] {
    served = (*l)->serve([&](Exchange& ex) {
      handlerRan = true;
      std::string body;
      (void)ex.readBody([&](std::string_view chunk) -> Result<void> {
        body += chunk;
        return {};
      });
      ex.setStatus(200);
      ex.send(body);
    });
  });
  HttpConn idle(port), midBody(port), answered(port);
  ASSERT_TRUE(answered.send(getRequest("/")));
  EXPECT_EQ(answered.read().Status, 200);
  ASSERT_TRUE(midBody.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nsome"));
  ASSERT_TRUE(waitFor([&] { return handlerRan.load(); }));

  const auto t0 = std::chrono::steady_clock::now();
  (*l)->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  serving.join();
  ASSERT_TRUE(served);
  EXPECT_EQ(served->Text, "stopped");
  for (HttpConn* c : {&idle, &midBody, &answered}) EXPECT_TRUE(c->closedWithin(std::chrono::seconds(5)));
}

}  // namespace quarn

namespace quarn {

namespace {

// A server with small bounds: eight connections, and 600 ms for a request head.
constexpr std::size_t fewConnections = 8;
constexpr std::chrono::milliseconds shortHeadTime{600};
// Long enough for any of them to be closed, short enough not to hold a test up.
constexpr std::chrono::seconds closeWait{5};

class BoundedServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto router = std::make_shared<Router>();
    router->handle(anyMethod, "/health", [](Exchange& w, const PathParams&) { w.send("ok"); });
    router->handle(anyMethod, "/count", [](Exchange& w, const PathParams&) { countBody(w); });
    // Busy until the test lets it go.
    router->handle(anyMethod, "/hold", [](Exchange& w, const PathParams&) {
      while (!released) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      w.send("held");
    });
    server = std::make_unique<TestServer>(router, fewConnections, shortHeadTime);
    port_ = server->port();
  }
  static void TearDownTestSuite() {
    released = true;  // a held request ends, so that its thread can be joined
    server.reset();
  }
  void SetUp() override {
    // Whatever an earlier test left open has gone before this one starts.
    std::this_thread::sleep_for(shortHeadTime + std::chrono::milliseconds(300));
  }
  static HttpResponse health() { return request(port_, getRequest("/health")); }
  static inline std::unique_ptr<TestServer> server;
  static inline std::uint16_t port_ = 0;
  static inline std::atomic<bool> released{false};
};

}  // namespace

// A connection that sends no head, or sends it a byte at a time, or stays open after
// its request, is closed once the head has taken longer than the limit.
TEST_F(BoundedServer, HeadsThatDoNotComeInTimeAreClosed) {
  HttpConn idle(port_);
  HttpConn kept(port_);
  kept.send(getRequest("/health"));
  EXPECT_EQ(kept.read().Status, 200);
  HttpConn trickle(port_);
  std::atomic<bool> stop{false};
  std::thread dripper([&] {
    const std::string head = getRequest("/health");
    for (std::size_t i = 0; i < head.size() - 2 && !stop; ++i) {
      if (!trickle.send(head.substr(i, 1))) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  EXPECT_TRUE(idle.closedWithin(closeWait)) << "an idle connection";
  EXPECT_TRUE(kept.closedWithin(closeWait)) << "an idle keep-alive connection";
  EXPECT_TRUE(trickle.closedWithin(closeWait)) << "a head a byte at a time";
  stop = true;
  dripper.join();
  EXPECT_EQ(health().Status, 200) << "the server goes on";
}

// The limit is on the head alone: a body that takes longer arrives whole.
TEST_F(BoundedServer, ASlowBodyIsNotLimited) {
  HttpConn c(port_);
  c.send("POST /count HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 8\r\n\r\n");
  for (int i = 0; i < 8; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(c.send("x"));
  }
  HttpResponse r = c.read();
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Body, "8");
}

// Beyond the limit, a new connection pushes out the one that has waited longest for
// a head: a normal client is served among many idle connections, and the threads
// never outnumber the limit.
TEST_F(BoundedServer, NewConnectionsPushOutTheLongestWaiting) {
  const auto before = threadCount();
  std::vector<std::unique_ptr<HttpConn>> idle;
  for (std::size_t i = 0; i < 5 * fewConnections; ++i) idle.push_back(std::make_unique<HttpConn>(port_));
  HttpResponse r = health();
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Body, "ok");
  // The oldest went first; the newest still wait.
  EXPECT_TRUE(idle.front()->closedWithin(closeWait));
  EXPECT_FALSE(idle.back()->closedWithin(std::chrono::milliseconds(100)));
  if (before) {
    EXPECT_LE(*threadCount(), *before + fewConnections);
  }
  EXPECT_EQ(health().Status, 200);
}

// Where every connection is busy with a request, a new one is answered 503 at once,
// and serving goes on once they are done.
TEST_F(BoundedServer, WhenAllAreBusyANewConnectionGets503) {
  released = false;
  std::vector<std::unique_ptr<HttpConn>> busy;
  for (std::size_t i = 0; i < fewConnections; ++i) {
    busy.push_back(std::make_unique<HttpConn>(port_));
    busy.back()->send(getRequest("/hold"));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  HttpResponse refused = health();
  EXPECT_EQ(refused.Status, 503);
  EXPECT_EQ(refused.Body, "503 Service Unavailable");
  released = true;
  for (auto& c : busy) EXPECT_EQ(c->read().Body, "held");
  EXPECT_EQ(health().Status, 200);
}

}  // namespace quarn
