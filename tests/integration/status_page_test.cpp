// The status page and the listing it reads, over a real socket with the fake tools:
// the page's headers keep it to its own origin, the token it carries cannot break out
// of its script, the listing says what each job is, and the page's download cookie
// opens a finished result and nothing else.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "api/gate.h"
#include "core/log.h"
#include "support/fake_agent.h"
#include "support/http_client.h"
#include "support/job_client.h"
#include "support/wait_for.h"

namespace quarn {

namespace {

constexpr const char* goodToken = "status-page-test-token-0123456789";
constexpr const char* pageKey = "0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string auth = std::string("X-QUARN-Token: ") + goodToken + "\r\n";
// Text no one should see run inside a script: the page must keep it a string.
const std::string hostileVersion = "ffmpeg version </script><script>alert(1)</script> & more";

class StatusPageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    agent = startFakeAgent("status-page-test", goodToken, heldScript,
                           {.PageKey = pageKey, .FfmpegVersion = hostileVersion});
  }
  static void TearDownTestSuite() { agent.remove(); }
  void SetUp() override { agent.release(); }

  static HttpResponse get(const std::string& target, const std::string& headers = "") {
    return request(agent.Port, getRequest(target, headers));
  }
  static nlohmann::json listing() {
    HttpResponse r = get("/jobs", auth);
    EXPECT_EQ(r.Status, 200) << r.Body;
    return nlohmann::json::parse(r.Body, nullptr, false);
  }

  static inline FakeAgent agent;
};

}  // namespace

// The page names its own nonce for its script and style, refuses framing, sniffing,
// caching and referrers, and sends no cross-origin header whichever origin asks.
TEST_F(StatusPageTest, ThePageKeepsToItsOwnOrigin) {
  for (const std::string origin :
       {"", "https://editor.quarn.app", "http://localhost:3000", "https://evil.test"}) {
    SCOPED_TRACE(origin.empty() ? "no origin" : origin);
    HttpResponse r = get("/", origin.empty() ? "" : "Origin: " + origin + "\r\n");
    ASSERT_EQ(r.Status, 200);
    EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(r.header("X-Frame-Options"), "DENY");
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.header("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
    EXPECT_FALSE(r.has("Access-Control-Allow-Origin"));
    EXPECT_FALSE(r.has("Access-Control-Allow-Credentials"));
    const std::string csp = r.header("Content-Security-Policy");
    std::smatch nonce;
    ASSERT_TRUE(std::regex_search(csp, nonce, std::regex("script-src 'nonce-([0-9a-f]{24})'"))) << csp;
    EXPECT_NE(csp.find("default-src 'none'"), std::string::npos) << csp;
    EXPECT_NE(csp.find("frame-ancestors 'none'"), std::string::npos) << csp;
    EXPECT_NE(csp.find("style-src 'nonce-" + nonce[1].str() + "'"), std::string::npos) << csp;
    EXPECT_NE(r.Body.find("<script nonce=\"" + nonce[1].str() + "\">"), std::string::npos);
    EXPECT_EQ(r.header("Set-Cookie"),
              std::string(pageCookie) + "=" + pageKey + "; Path=/job/; HttpOnly; SameSite=Strict");
  }
  // Each page gets a nonce of its own.
  EXPECT_NE(get("/").header("Content-Security-Policy"), get("/").header("Content-Security-Policy"));
}

TEST_F(StatusPageTest, TheTokenAndToolTextsStayInsideTheirScriptBlock) {
  HttpResponse r = get("/");
  ASSERT_EQ(r.Status, 200);
  const std::string open = "<script type=\"application/json\" id=\"boot\">";
  const std::size_t from = r.Body.find(open);
  ASSERT_NE(from, std::string::npos);
  const std::size_t to = r.Body.find("</script>", from);
  ASSERT_NE(to, std::string::npos);
  auto boot =
      nlohmann::json::parse(r.Body.substr(from + open.size(), to - from - open.size()), nullptr, false);
  ASSERT_FALSE(boot.is_discarded());
  EXPECT_EQ(boot.value("token", ""), goodToken);
  EXPECT_EQ(boot.value("ffmpegVersion", ""), hostileVersion);
  EXPECT_EQ(r.Body.find("alert(1)</script>"), std::string::npos) << "the version broke out of its block";
}

TEST_F(StatusPageTest, OnlyGetAndHeadReachThePage) {
  struct Case {
    std::string Request;
    int Want;
  };
  const std::vector<Case> cases = {
      {"GET / HTTP/1.1\r\nHost: localhost:47701\r\n\r\n", 200},
      {"HEAD / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 200},
      {"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n", 405},
      {"DELETE / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 405},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Request.substr(0, c.Request.find('\r')));
    HttpResponse r = request(agent.Port, c.Request, c.Request.rfind("HEAD", 0) == 0);
    EXPECT_EQ(r.Status, c.Want);
    if (c.Want != 200) {
      EXPECT_EQ(r.Body.find(goodToken), std::string::npos);
    }
  }
}

// The listing, newest first: a finished transcode with its size and times, a render
// running, and one cancelled in the queue, which never started.
TEST_F(StatusPageTest, TheListingSaysWhatEachJobIs) {
  EXPECT_EQ(get("/jobs").Status, 401);
  JobClient jobs = agent.client();
  const std::string finished = jobs.submit("/transcode", {{"file", "a.mp4", "twelve bytes"}});
  FollowedJob done = jobs.follow(finished);
  ASSERT_EQ(done.state(), "done") << done.LastBody;
  agent.hold();
  const std::string running =
      jobs.submit("/job", {{"timeline", std::nullopt, oneClip}, {"v", "v.mp4", "renders"}});
  ASSERT_TRUE(waitFor([&] { return jobs.status(running).Body.find("\"running\"") != std::string::npos; }));
  const std::string queued = jobs.submit("/transcode", {{"file", "b.mp4", "waits"}});
  ASSERT_EQ(jobs.cancel(queued).Status, 200);

  const nlohmann::json l = listing();
  ASSERT_TRUE(l.value("ok", false)) << l.dump();
  EXPECT_TRUE(l["free"].is_number_unsigned()) << l.dump();
  EXPECT_TRUE(l["log"].is_array());
  std::vector<std::string> order;
  for (const auto& j : l["jobs"]) order.push_back(j["id"]);
  ASSERT_GE(order.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 3),
            (std::vector<std::string>{queued, running, finished}));
  const auto& q = l["jobs"][0];
  EXPECT_EQ(q["kind"], "transcode");
  EXPECT_EQ(q["state"], "error");
  EXPECT_EQ(q["error"], "cancelled");
  EXPECT_TRUE(q["started"].is_null());
  EXPECT_TRUE(q["ended"].is_number());
  EXPECT_TRUE(q["size"].is_null());
  const auto& r = l["jobs"][1];
  EXPECT_EQ(r["kind"], "render");
  EXPECT_EQ(r["state"], "running");
  EXPECT_TRUE(r["started"].is_number());
  EXPECT_TRUE(r["ended"].is_null());
  const auto& f = l["jobs"][2];
  EXPECT_EQ(f["kind"], "transcode");
  EXPECT_EQ(f["state"], "done");
  EXPECT_EQ(f["progress"], 1);
  EXPECT_EQ(f["size"], 12);  // the fake copies its input
  EXPECT_LE(f["accepted"].get<std::int64_t>(), f["started"].get<std::int64_t>());
  EXPECT_LE(f["started"].get<std::int64_t>(), f["ended"].get<std::int64_t>());
  agent.release();
  EXPECT_EQ(jobs.follow(running).state(), "done");
}

// The log names the user's folders: the page and other callers with the token read it,
// the hosted editor, which its origin alone lets in, does not; nor does it get the
// page's cookie.
TEST_F(StatusPageTest, TheLogIsForCallersWithTheToken) {
  logLine("renders to /home/someone/Videos");
  struct Case {
    std::string Name, Headers;
    bool Log;
  };
  const std::vector<Case> cases = {
      {"the token", auth, true},
      {"the hosted editor's origin", "Origin: https://editor.quarn.app\r\n", false},
      {"the origin and a wrong token", "Origin: https://editor.quarn.app\r\nX-QUARN-Token: wrong\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    HttpResponse r = get("/jobs", c.Headers);
    ASSERT_EQ(r.Status, 200) << r.Body;
    auto l = nlohmann::json::parse(r.Body, nullptr, false);
    ASSERT_TRUE(l["log"].is_array()) << r.Body;
    EXPECT_EQ(l["log"].empty(), !c.Log) << r.Body;
    EXPECT_EQ(r.has("Set-Cookie"), c.Log);
  }
}

// HEAD answers as GET does, without the page.
TEST_F(StatusPageTest, HeadAnswersWithThePagesHeadersAlone) {
  HttpResponse head = request(agent.Port, "HEAD / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", true);
  HttpResponse full = get("/");
  ASSERT_EQ(head.Status, 200);
  EXPECT_EQ(head.Body, "");
  for (const char* name : {"Content-Type", "X-Frame-Options", "X-Content-Type-Options", "Referrer-Policy",
                           "Cache-Control", "Set-Cookie"}) {
    EXPECT_EQ(head.header(name), full.header(name)) << name;
  }
  EXPECT_TRUE(head.has("Content-Security-Policy"));
}

// The page's cookie opens a finished result for the page's own link, and nothing else:
// not another method, not a request another page makes, not a wrong key.
TEST_F(StatusPageTest, ThePageCookieOpensAResultForThePageAlone) {
  JobClient jobs = agent.client();
  const std::string id = jobs.submit("/transcode", {{"file", "a.mp4", "the result"}});
  ASSERT_EQ(jobs.follow(id).state(), "done");
  const std::string cookie = "Cookie: theme=dark; " + std::string(pageCookie) + "=" + pageKey + "\r\n";
  struct Case {
    std::string Name, Method, Target, Headers;
    int Want;
  };
  const std::string result = "/job/" + id + "/result";
  const std::vector<Case> cases = {
      {"the page's link", "GET", result, cookie + "Sec-Fetch-Site: same-origin\r\n", 200},
      {"the page's link, HEAD", "HEAD", result, cookie + "Sec-Fetch-Site: same-origin\r\n", 200},
      {"another local server's page", "GET", result, cookie + "Sec-Fetch-Site: same-site\r\n", 401},
      {"another site's page", "GET", result, cookie + "Sec-Fetch-Site: cross-site\r\n", 401},
      {"no fetch metadata", "GET", result, cookie, 401},
      {"the page's key beside another port's cookie of that name", "GET", result,
       "Cookie: " + std::string(pageCookie) + "=theirs; " + std::string(pageCookie) + "=" + pageKey +
           "\r\nSec-Fetch-Site: same-origin\r\n",
       200},
      {"a wrong key", "GET", result,
       "Cookie: " + std::string(pageCookie) + "=" + std::string(48, 'f') +
           "\r\nSec-Fetch-Site: same-origin\r\n",
       401},
      {"the status", "GET", "/job/" + id, cookie + "Sec-Fetch-Site: same-origin\r\n", 401},
      {"the listing", "GET", "/jobs", cookie + "Sec-Fetch-Site: same-origin\r\n", 401},
      {"a cancel", "DELETE", "/job/" + id, cookie + "Sec-Fetch-Site: same-origin\r\n", 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    HttpResponse r = request(
        agent.Port, c.Method + " " + c.Target + " HTTP/1.1\r\nHost: 127.0.0.1:47701\r\n" + c.Headers + "\r\n",
        c.Method == "HEAD");
    EXPECT_EQ(r.Status, c.Want) << r.Body;
    if (c.Want == 200 && c.Method == "GET") {
      EXPECT_EQ(r.Body, "the result");
    }
  }
  EXPECT_EQ(jobs.status(id).Status, 200) << "the job is still there";
}

}  // namespace quarn
