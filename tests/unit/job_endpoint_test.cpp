/*
 * Sends raw requests for job status and results through the real router and agent, and checks
 * status codes, headers and exact bodies. The fixture puts jobs straight into the store and moves
 * them to the state a test needs, so no rendering takes place. From there the tests cover the JSON
 * status replies, the token and origin check that comes before the job lookup, the download with
 * its range, conditional and HEAD forms, and a result file that has disappeared.
 */
#include "api/endpoints.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/agent.h"
#include "core/job.h"
#include "core/jobstore.h"
#include "http/router.h"
#include "support/http_client.h"
#include "support/memory_stream.h"
#include "support/scratch_dir.h"

namespace quarn {

namespace fs = std::filesystem;

namespace {

constexpr const char* goodToken = "job-endpoint-test-token";
// A complete header line with its line ending, so further headers can simply be appended to it.
const std::string auth = std::string("X-QUARN-Token: ") + goodToken + "\r\n";

// The job route served in memory, through the router and the gate as in the agent.
class JobEndpointTest : public ::testing::Test {
 protected:
  JobEndpointTest() { addRoutes(router, agent); }
  // A HEAD reply announces a Content-Length but carries no body; headOnly tells the parser so.
  HttpResponse send(const std::string& raw, bool headOnly = false) {
    return parseResponse(serveInMemory(raw, [this](Exchange& w) { router.serve(w); }).Written, headOnly);
  }
  // Headers passed in replace the default ones, so a caller that still wants to be let in must
  // include auth itself.
  HttpResponse get(const std::string& target, const std::string& headers = auth) {
    return send(getRequest(target, headers));
  }
  JobPtr addJob(const std::string& id) {
    auto j = std::make_shared<Job>(id, dir.path().string());
    store.add(j);
    return j;
  }
  // The file is written and closed before the job is marked done. Its name is fixed, so a second
  // done job in one test would overwrite the first one's output.
  JobPtr addDoneJob(const std::string& id, const std::string& content) {
    auto j = addJob(id);
    fs::path out = dir.path() / "output.mp4";
    std::ofstream(out, std::ios::binary) << content;
    j->succeed(out.string());
    return j;
  }
  // Members are built in the order declared: the store needs the folder's path and the agent needs
  // the store, so this order must stay.
  ScratchDir dir;
  JobStore store{dir.path()};
  Agent agent{{}, goodToken, store};
  Router router;
};

}  // namespace

TEST_F(JobEndpointTest, StatusReplies) {
  auto fresh = addJob("aaaaaaaaaaaaaaaaaaaaaaaa");
  auto running = addJob("bbbbbbbbbbbbbbbbbbbbbbbb");
  running->setState(JobState::running, 0, "");
  running->raiseProgress(0.25);
  auto failed = addJob("cccccccccccccccccccccccc");
  failed->setState(JobState::error, 0, "render failed: <oops> & more");
  addDoneJob("dddddddddddddddddddddddd", "x");

  struct Case {
    std::string Target;
    int Status;
    std::string Body;
  };
  // The job is looked up before its state is judged: an unknown identifier gets 404 even with
  // /result, a known but unfinished one gets 409. Identifiers are case-sensitive, so the capital
  // A's miss the job that exists in small letters. The done job reports progress 1 though the test
  // never raises it.
  const Case cases[] = {
      {"/job/aaaaaaaaaaaaaaaaaaaaaaaa", 200, R"({"error":"","ok":true,"progress":0,"state":"queued"})"},
      {"/job/bbbbbbbbbbbbbbbbbbbbbbbb", 200, R"({"error":"","ok":true,"progress":0.25,"state":"running"})"},
      {"/job/cccccccccccccccccccccccc", 200,
       R"({"error":"render failed: \u003coops\u003e \u0026 more","ok":true,"progress":0,"state":"error"})"},
      {"/job/dddddddddddddddddddddddd", 200, R"({"error":"","ok":true,"progress":1,"state":"done"})"},
      // Further segments that do not end in /result are status requests.
      {"/job/bbbbbbbbbbbbbbbbbbbbbbbb/result/", 200,
       R"({"error":"","ok":true,"progress":0.25,"state":"running"})"},
      {"/job/bbbbbbbbbbbbbbbbbbbbbbbb/output", 200,
       R"({"error":"","ok":true,"progress":0.25,"state":"running"})"},
      {"/job/", 404, R"({"error":"no such job","ok":false})"},
      {"/job/AAAAAAAAAAAAAAAAAAAAAAAA", 404, R"({"error":"no such job","ok":false})"},
      {"/job/nothing/result", 404, R"({"error":"no such job","ok":false})"},
      {"/job/bbbbbbbbbbbbbbbbbbbbbbbb/result", 409, R"({"error":"not done","ok":false})"},
      {"/job/bbbbbbbbbbbbbbbbbbbbbbbb/x/result", 409, R"({"error":"not done","ok":false})"},
      {"/job/cccccccccccccccccccccccc/result", 409, R"({"error":"not done","ok":false})"},
      {"/job/aaaaaaaaaaaaaaaaaaaaaaaa/result", 409, R"({"error":"not done","ok":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Target);
    auto r = get(c.Target);
    EXPECT_EQ(r.Status, c.Status);
    EXPECT_EQ(r.Body, c.Body + "\n");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
  }
}

TEST_F(JobEndpointTest, UnauthorisedBeforeAnythingElse) {
  addJob("aaaaaaaaaaaaaaaaaaaaaaaa");
  // An existing job, a missing one and an empty identifier get the same reply, so a caller without
  // the token can't learn which jobs exist.
  for (const char* target : {"/job/aaaaaaaaaaaaaaaaaaaaaaaa", "/job/missing", "/job/"}) {
    SCOPED_TRACE(target);
    auto r = get(target, "X-QUARN-Token: wrong\r\n");
    EXPECT_EQ(r.Status, 401);
    EXPECT_EQ(r.Body, "{\"error\":\"bad token\",\"ok\":false}\n");
  }
  // These headers carry no token; the trusted origin alone lets the request through.
  auto trusted = get("/job/aaaaaaaaaaaaaaaaaaaaaaaa", "Origin: " + std::string(trustedOrigin) + "\r\n");
  EXPECT_EQ(trusted.Status, 200);
  EXPECT_EQ(trusted.header("Access-Control-Allow-Origin"), trustedOrigin);
}

TEST_F(JobEndpointTest, DownloadWholeRangedConditionalAndHead) {
  std::string content;
  // The letters repeat every 26 bytes, so a range that starts a few bytes off yields different
  // text.
  for (int i = 0; i < 5000; ++i) content.push_back(static_cast<char>('a' + i % 26));
  addDoneJob("eeeeeeeeeeeeeeeeeeeeeeee", content);
  const std::string target = "/job/eeeeeeeeeeeeeeeeeeeeeeee/result";

  auto whole = get(target);
  EXPECT_EQ(whole.Status, 200);
  EXPECT_EQ(whole.Body, content);
  EXPECT_EQ(whole.header("Content-Type"), "video/mp4");
  EXPECT_EQ(whole.header("Content-Disposition"), "attachment; filename=render.mp4");
  EXPECT_EQ(whole.header("Accept-Ranges"), "bytes");
  ASSERT_TRUE(whole.has("Last-Modified"));

  // Both ends of a range count, so 0-99 is 100 bytes.
  auto first100 = get(target, auth + "Range: bytes=0-99\r\n");
  EXPECT_EQ(first100.Status, 206);
  EXPECT_EQ(first100.Body, content.substr(0, 100));
  EXPECT_EQ(first100.header("Content-Range"), "bytes 0-99/5000");
  EXPECT_EQ(first100.header("Content-Type"), "video/mp4");

  auto several = get(target, auth + "Range: bytes=0-9,100-109\r\n");
  EXPECT_EQ(several.Status, 206);
  EXPECT_NE(several.header("Content-Type").find("multipart/byteranges"), std::string::npos);

  // The last byte is number 4999, so a range from 6000 has nothing to send, and the reply gives
  // the real size instead.
  auto beyond = get(target, auth + "Range: bytes=6000-7000\r\n");
  EXPECT_EQ(beyond.Status, 416);
  EXPECT_EQ(beyond.header("Content-Range"), "bytes */5000");

  // The two ranges add up to 10000 bytes against a file of 5000, so the whole file is sent once.
  auto overlapping = get(target, auth + "Range: bytes=0-4999,0-4999\r\n");
  EXPECT_EQ(overlapping.Status, 200) << "ranges adding up past the file are ignored";
  EXPECT_EQ(overlapping.Body, content);

  auto cached = get(target, auth + "If-Modified-Since: " + whole.header("Last-Modified") + "\r\n");
  EXPECT_EQ(cached.Status, 304);
  EXPECT_EQ(cached.Body, "");

  auto head = send("HEAD " + target + " HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n", true);
  EXPECT_EQ(head.Status, 200);
  EXPECT_EQ(head.header("Content-Length"), "5000");
  EXPECT_EQ(head.Body, "");
  // Every one of them depends on the caller's Origin, and may be kept by a cache.
  for (const HttpResponse* r : {&whole, &first100, &several, &beyond, &overlapping, &cached, &head}) {
    EXPECT_EQ(r->header("Vary"), "Origin") << r->Status;
  }
}

TEST_F(JobEndpointTest, OutputGoneAfterDoneIsThePlain404) {
  auto j = addDoneJob("ffffffffffffffffffffffff", "x");
  // The store still has the job as done; only the file behind it is missing.
  fs::remove(dir.path() / "output.mp4");
  auto r = get("/job/ffffffffffffffffffffffff/result");
  EXPECT_EQ(r.Status, 404);
  EXPECT_EQ(r.Body.substr(0, 18), "404 page not found");
}

}  // namespace quarn
