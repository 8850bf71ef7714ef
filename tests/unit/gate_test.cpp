/*
 * Checks who gets an answer over HTTP: which origins, tokens and Host names are let in, and which
 * headers tell a browser so. Requests are raw text served in memory, and the parsed reply is
 * compared with a table. The fixture registers two routes once on a static router that its tests
 * share: an open health route and one behind admitted. Most tests send straight to that router,
 * where Host is not tested; the Host test goes through serveRequest, which turns a wrong name away
 * before the routes.
 */
#include "api/gate.h"

#include <gtest/gtest.h>

#include "core/agent.h"
#include "api/endpoints.h"
#include "http/reply.h"
#include "http/router.h"
#include "support/scratch_dir.h"
#include "support/http_client.h"
#include "support/memory_stream.h"

namespace quarn {

namespace {

// The letters are lower case on purpose: one case sends the same token in capitals and must be
// refused.
constexpr const char* goodToken = "0123456789abcdef0123456789abcdef";

// A job route: the gate's admission, then a reply of its own.
void guarded(Exchange& w, const PathParams&) {
  // Nothing is written here after a refusal, so the 401 and its JSON body have to be in place by
  // the time admitted returns false.
  if (!admitted(w, goodToken)) return;
  jsonOut(w, Reply{{"ok", true}});
}

class GateTest : public ::testing::Test {
 protected:
  // GoogleTest makes a new fixture object for each test but calls this once before the first, so
  // the routes are registered a single time. That is why the router and what the handlers use are
  // static.
  static void SetUpTestSuite() {
    // Each request sees the tools as the test has set them for it.
    router.handle(anyMethod, "/health", [](Exchange& w, const PathParams&) {
      // The Agent is built inside the handler, at each request, so a change to healthTools shows
      // in the next reply.
      handleHealth(Agent{healthTools, "", store()}, w);
    });
    router.handle(anyMethod, "/guarded", guarded);
  }
  static inline Router router;
  // send serves one raw request in memory, through the router as in the agent.
  static HttpResponse send(const std::string& raw, bool headOnly = false) {
    // A reply to HEAD has no body even where its headers give a length, so the parser has to be
    // told.
    return parseResponse(serveInMemory(raw, [](Exchange& w) { router.serve(w); }).Written, headOnly);
  }
  // Values set here outlast the test that set them; a test that reads the health reply's body sets
  // them first.
  static inline Toolkit healthTools;
  static JobStore& store() {
    // The directory is declared before the store, so at exit the store is destroyed first, while
    // its directory still exists.
    static ScratchDir dir;
    static JobStore s(dir.path());
    return s;
  }
  // Each line in headers must bring its own \r\n: the final one added here makes the blank line
  // that ends the request's head.
  HttpResponse get(const std::string& target, const std::string& headers = "",
                   const std::string& method = "GET") {
    return send(method + " " + target + " HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n");
  }
};

}  // namespace

TEST(IsAllowedOrigin, Table) {
  struct Case {
    const char* Origin;
    bool Allowed;
  };
  const Case cases[] = {
      {trustedOrigin.data(), true},
      {"http://localhost", true},
      {"http://127.0.0.1", true},
      {"http://localhost:5173", true},
      {"http://127.0.0.1:8080", true},
      {"https://localhost", false},
      {"https://127.0.0.1:8080", false},
      {"http://localhost.example.com", false},
      {"http://127.0.0.1.nip.io", false},
      {"http://localhost:", false},
      {"http://localhost:80a", false},
      {"http://localhost:80/", false},
      {"HTTPS://EDITOR.QUARN.APP", false},
      {"https://editor.quarn.app/", false},
      {"null", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Origin);
    EXPECT_EQ(isAllowedOrigin(c.Origin), c.Allowed);
  }
}

// A preflight from a refused origin still gets 204; the missing Access-Control-Allow-Origin is
// what makes the browser block the page. An allowed origin is echoed back as sent. The private
// network header appears for the trusted origin when the request's value is exactly "true", not
// "TRUE".
TEST_F(GateTest, CorsHeadersAndPreflight) {
  struct Case {
    const char* Name;
    std::string Method;
    std::string Headers;
    int Status;
    const char* AllowOrigin;  // nullptr: absent
    bool PrivateNetwork;
  };
  const std::string trusted = std::string(trustedOrigin);
  const Case cases[] = {
      {"preflight local", "OPTIONS", "Origin: http://localhost:3000\r\n", 204, "http://localhost:3000",
       false},
      {"preflight refused origin", "OPTIONS", "Origin: https://evil.example\r\n", 204, nullptr, false},
      {"private network exact", "OPTIONS",
       "Origin: " + trusted + "\r\nAccess-Control-Request-Private-Network: true\r\n", 204,
       trustedOrigin.data(), true},
      {"private network capitals", "OPTIONS",
       "Origin: " + trusted + "\r\nAccess-Control-Request-Private-Network: TRUE\r\n", 204,
       trustedOrigin.data(), false},
      {"plain GET trusted", "GET", "Origin: " + trusted + "\r\n", 200, trustedOrigin.data(), false},
      {"no origin", "GET", "", 200, nullptr, false},
      {"origin header name case", "GET", "oRiGiN: http://127.0.0.1\r\n", 200, "http://127.0.0.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto r = get("/health", c.Headers, c.Method);
    EXPECT_EQ(r.Status, c.Status);
    // The lists of headers and methods are sent whatever the origin, even with none.
    EXPECT_EQ(r.header("Access-Control-Allow-Headers"), "Content-Type, X-QUARN-Token");
    EXPECT_EQ(r.header("Access-Control-Allow-Methods"), "GET, POST, DELETE, OPTIONS");
    EXPECT_EQ(r.has("Access-Control-Allow-Origin"), c.AllowOrigin != nullptr);
    if (c.AllowOrigin) {
      EXPECT_EQ(r.header("Access-Control-Allow-Origin"), c.AllowOrigin);
    }
    EXPECT_EQ(r.has("Access-Control-Allow-Private-Network"), c.PrivateNetwork);
    EXPECT_EQ(r.header("Vary"), "Origin") << "the reply depends on the Origin";
    EXPECT_FALSE(r.has("Access-Control-Allow-Credentials"));
    if (c.Status == 204) {
      EXPECT_EQ(r.Body, "");
    }
  }
}

// A browser sends a preflight without the custom headers it asks about, so demanding the token
// here would block each call that carries it. A GET from this origin without the token would get
// 401.
TEST_F(GateTest, PreflightSkipsTheAuthorisationTest) {
  auto r = get("/guarded", "Origin: http://localhost\r\n", "OPTIONS");
  EXPECT_EQ(r.Status, 204);
  EXPECT_EQ(r.Body, "");
}

// Either the token or the trusted origin is enough, so a wrong token beside the trusted origin
// still passes. A local origin gets CORS headers but no admission without the token. Header names
// match in any case, the token's value exactly.
TEST_F(GateTest, Authorisation) {
  struct Case {
    const char* Name;
    std::string Headers;
    bool Ok;
  };
  const std::string trusted = std::string(trustedOrigin);
  const Case cases[] = {
      {"token, no origin", std::string("X-QUARN-Token: ") + goodToken + "\r\n", true},
      {"token header name case", std::string("x-quarn-token: ") + goodToken + "\r\n", true},
      {"wrong token", "X-QUARN-Token: nope\r\n", false},
      {"token in other case", "X-QUARN-Token: 0123456789ABCDEF0123456789ABCDEF\r\n", false},
      {"no token", "", false},
      {"empty token", "X-QUARN-Token: \r\n", false},
      {"trusted origin, no token", "Origin: " + trusted + "\r\n", true},
      {"trusted origin, wrong token", "Origin: " + trusted + "\r\nX-QUARN-Token: nope\r\n", true},
      {"local origin needs the token", "Origin: http://localhost:3000\r\n", false},
      {"trusted origin with slash", "Origin: " + trusted + "/\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto r = get("/guarded", c.Headers);
    EXPECT_EQ(r.Status, c.Ok ? 200 : 401);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.Body, c.Ok ? "{\"ok\":true}\n" : "{\"error\":\"bad token\",\"ok\":false}\n");
    EXPECT_EQ(r.header("Vary"), "Origin") << "the trusted origin admits without the token";
  }
}

// Only requests that name the agent's own address are answered, preflights included:
// a page of a site that resolves to 127.0.0.1 sends its own name.
TEST_F(GateTest, OnlyTheAgentsOwnHostIsAnswered) {
  struct Case {
    std::string Host;  // the Host line's value; "-" for no Host line
    bool Answered;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", true},
      {"127.0.0.1:47701", true},
      {"localhost", true},
      {"LocalHost:47701", true},
      {"[::1]", true},
      {"[::1]:47701", true},
      {"evil.example", false},
      {"evil.example:47701", false},
      {"127.0.0.1:8080", false},
      {"localhost:80", false},
      {"127.0.0.2:47701", false},
      {"localhost.:47701", false},
      {"127.0.0.1.nip.io:47701", false},
      {"127.0.0.1:47701:47701", false},
      {"localhost:", false},
      {"", false},
      {"-", false},
      {"[::1]:47702", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Host);
    for (const std::string method : {"GET", "OPTIONS"}) {
      SCOPED_TRACE(method);
      // An empty Host line and no Host line are different requests, so "-" stands for the second.
      const std::string hostLine = c.Host == "-" ? "" : "Host: " + c.Host + "\r\n";
      auto r = parseResponse(
          serveInMemory(method + " /health HTTP/1.1\r\n" + hostLine + "Origin: http://localhost\r\n\r\n",
                        [](Exchange& w) { serveRequest(router, w); })
              .Written);
      if (c.Answered) {
        EXPECT_EQ(r.Status, method == "GET" ? 200 : 204);
      } else {
        // The Origin sent is an allowed one, so the missing CORS header below shows that the Host
        // test comes before the CORS answer.
        EXPECT_EQ(r.Status, 421);
        EXPECT_EQ(r.Body, "{\"error\":\"unknown host\",\"ok\":false}\n");
        EXPECT_FALSE(r.has("Access-Control-Allow-Origin")) << "nothing else is answered";
      }
    }
  }
}

// BREW is no standard method: it shows that anyMethod takes whatever name arrives. No token is
// sent, and the body's ffmpeg value follows whether a path is set.
TEST_F(GateTest, HealthAnswersEveryMethodWithoutToken) {
  for (const char* method : {"GET", "POST", "PUT", "DELETE", "HEAD", "BREW"}) {
    SCOPED_TRACE(method);
    for (bool found : {true, false}) {
      healthTools.Ffmpeg = found ? "/usr/bin/ffmpeg" : "";
      bool head = std::string(method) == "HEAD";
      auto r = send(std::string(method) + " /health HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", head);
      EXPECT_EQ(r.Status, 200);
      EXPECT_EQ(r.header("Content-Type"), "application/json");
      // HEAD is held to the same status and type, but has no body to compare.
      if (!head) {
        EXPECT_EQ(r.Body, std::string("{\"ffmpeg\":") + (found ? "true" : "false") +
                              ",\"ok\":true,\"transcode\":true,\"version\":\"" + QUARN_VERSION + "\"}\n");
      }
    }
  }
}

}  // namespace quarn
