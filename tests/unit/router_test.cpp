#include "http/router.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/http_client.h"
#include "support/memory_stream.h"

namespace quarn {

namespace {

// A router whose every route answers with its own name and the parameters it got.
class RouterTest : public ::testing::Test {
 protected:
  void route(std::string_view method, const std::string& pattern) {
    router.handle(method, pattern, [pattern, m = std::string(method)](Exchange& w, const PathParams& p) {
      std::string body = (m.empty() ? "*" : m) + " " + pattern;
      for (const char* name : {"id", "tail", "rest"}) {
        if (p.has(name)) body += std::string(" ") + name + "=" + p.get(name);
      }
      w.send(body);
    });
  }
  HttpResponse send(const std::string& method, const std::string& target) {
    std::string raw = method + " " + target + " HTTP/1.1\r\nHost: x\r\n\r\n";
    return parseResponse(serveInMemory(raw, [this](Exchange& w) { router.serve(w); }).Written,
                         method == "HEAD");
  }
  Router router;
};

// The agent's own table: exact paths and the job subtree with its id and tail.
TEST_F(RouterTest, AgentTable) {
  route(anyMethod, "/health");
  route(anyMethod, "/transcode");
  route(anyMethod, "/job");
  route(anyMethod, "/job/{id}/{tail...}");
  struct Case {
    std::string Target;
    int Status;
    std::string Body;
  };
  const std::vector<Case> cases = {
      {"/health", 200, "* /health"},
      {"/health?x=1", 200, "* /health"},
      {"/job", 200, "* /job"},
      {"/job/", 200, "* /job/{id}/{tail...} id= tail="},
      {"/job/abc", 200, "* /job/{id}/{tail...} id=abc tail="},
      {"/job/abc/", 200, "* /job/{id}/{tail...} id=abc tail="},
      {"/job/abc/result", 200, "* /job/{id}/{tail...} id=abc tail=result"},
      {"/job/abc/x/result", 200, "* /job/{id}/{tail...} id=abc tail=x/result"},
      {"/job/abc/result/", 200, "* /job/{id}/{tail...} id=abc tail=result/"},
      {"/job/a%20b", 200, "* /job/{id}/{tail...} id=a b tail="},
      {"/jobs", 404, "404 page not found\n"},
      {"/Job", 404, "404 page not found\n"},
      {"/health/", 404, "404 page not found\n"},
      {"/", 404, "404 page not found\n"},
      {"/transcode/x", 404, "404 page not found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Target);
    for (const char* method : {"GET", "POST", "DELETE", "PATCH"}) {
      HttpResponse r = send(method, c.Target);
      EXPECT_EQ(r.Status, c.Status) << method;
      EXPECT_EQ(r.Body, c.Body) << method;
    }
  }
}

TEST_F(RouterTest, NonCanonicalPathsRedirectBeforeMatching) {
  route(anyMethod, "/job/{id}/{tail...}");
  HttpResponse r = send("GET", "/job/abc/../def?x=1");
  EXPECT_EQ(r.Status, 301);
  EXPECT_EQ(r.header("Location"), "/job/def?x=1");
  EXPECT_EQ(send("GET", "/job//abc").header("Location"), "/job/abc");
}

// Exact patterns beat rest patterns, literal segments beat parameters, and a route
// for the method beats one for any method; a path that only other methods take is
// answered 405 with what it allows.
TEST_F(RouterTest, PrecedenceAndMethods) {
  route(anyMethod, "/job/{id}/{tail...}");
  route(anyMethod, "/job/{id}/stats");
  route("DELETE", "/job/{id}");
  route("GET", "/only-get");
  route("POST", "/only-get");
  struct Case {
    std::string Method, Target;
    int Status;
    std::string Body;
  };
  const std::vector<Case> cases = {
      {"GET", "/job/abc", 200, "* /job/{id}/{tail...} id=abc tail="},
      {"DELETE", "/job/abc", 200, "DELETE /job/{id} id=abc"},
      {"DELETE", "/job/abc/", 200, "* /job/{id}/{tail...} id=abc tail="},
      {"GET", "/job/abc/stats", 200, "* /job/{id}/stats id=abc"},
      {"GET", "/job/abc/stats/x", 200, "* /job/{id}/{tail...} id=abc tail=stats/x"},
      {"GET", "/only-get", 200, "GET /only-get"},
      {"POST", "/only-get", 200, "POST /only-get"},
      {"HEAD", "/only-get", 200, ""},
      {"PUT", "/only-get", 405, "{\"error\":\"method not allowed\",\"ok\":false}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Method + " " + c.Target);
    HttpResponse r = send(c.Method, c.Target);
    EXPECT_EQ(r.Status, c.Status);
    EXPECT_EQ(r.Body, c.Body);
  }
  EXPECT_EQ(send("PUT", "/only-get").header("Allow"), "GET, POST");
}

}  // namespace

}  // namespace quarn
