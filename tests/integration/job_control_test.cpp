// Job control over HTTP: the run queue, cancelling and removing jobs, with the fake
// tools as ffmpeg and ffprobe: the fake ffmpeg waits for a file that a test makes only
// when a job should finish, the fake ffprobe for one that is there unless a test holds
// the probes back.
#include "api/endpoints.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <random>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "core/job.h"
#include "core/job_record.h"
#include "core/jobstore.h"
#include "platform/file_writer.h"
#include "render/running/encoders.h"
#include "support/fake_agent.h"
#include "support/fake_script.h"
#include "support/fake_tools.h"
#include "support/http_client.h"
#include "support/job_client.h"
#include "support/wait_for.h"
#include "platform/paths.h"

namespace quarn {

namespace fs = std::filesystem;

namespace {

constexpr const char* goodToken = "job-control-test-token-0123";
const std::string auth = std::string("X-QUARN-Token: ") + goodToken + "\r\n";

class JobControlTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string script =
        "log calls.log\n[ffprobe]\nwait-for probe-go\n"
        "stdout {\"format\":{\"format_name\":\"mov\",\"duration\":\"2.0\"}}\n"
        "[ffmpeg]\nprogress 1000000\nwait-for release\n"
        "progress-end\ntouch-last-arg\n";
    // Every probe runs, so that a test can hold one back.
    agent = startFakeAgent("job-control-test", goodToken, script, {.ProbeCache = false});
    tmp = agent.Root;
    store = agent.Store;
    port_ = agent.Port;
    // Not checked here: the renders of these tests climb it unasked as written.
    encodersAgent =
        startFakeAgent("job-control-encoders-test", goodToken, script,
                       {.Encoders = std::make_shared<EncoderChoice>(
                            std::set<std::string>{"libx264", "h264_nvenc"}, CommandPlatform::posix)});
    encodersPort_ = encodersAgent.Port;
  }
  static void TearDownTestSuite() {
    agent.remove();  // lets any fake still waiting go
    encodersAgent.remove();
  }
  void SetUp() override {
    std::error_code ec;
    fs::remove(tmp / "tools" / "release", ec);
    std::ofstream(tmp / "tools" / "probe-go") << "";
  }

  static HttpResponse cancel(const std::string& id, const std::string& headers = auth) {
    return request(port_, "DELETE /job/" + id + " HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n");
  }
  static JobClient jobs() { return JobClient(port_, goodToken); }

  static bool calledWith(const std::function<bool(const std::string&)>& arg) {
    for (const auto& call : readFakeLog(tmp / "tools" / "calls.log")) {
      if (std::any_of(call.begin(), call.end(), arg)) return true;
    }
    return false;
  }

  // submit starts one of the kinds of job, and waits until its ffmpeg runs, or for
  // "probing ..." until its probe runs.
  static JobPtr running(const std::string& kind) {
    std::error_code ec;
    const bool probing = kind.rfind("probing", 0) == 0;
    if (probing) fs::remove(tmp / "tools" / "probe-go", ec);
    std::string id;
    if (kind == "transcode" || kind == "probing transcode") {
      id = jobs().submit("/transcode", {{"file", "a.mov", "movie"}});
    } else {
      // A render of one clip, or of enough cut clips to be made in segments.
      const std::size_t clips = kind == "segments" ? 20 : 1;
      std::string timeline = R"({"width":320,"height":240,"clips":[)";
      for (std::size_t i = 0; i < clips; ++i)
        timeline += std::string(i ? "," : "") + R"({"file":"a","outPt":1})";
      timeline += "]}";
      id = jobs().submit("/job", {{"timeline", std::nullopt, timeline}, {"a", "a.mp4", "AAAA"}});
    }
    JobPtr j = store->find(id);
    EXPECT_TRUE(j) << kind;
    if (!j) return j;
    if (probing) {
      const std::string dir = j->Dir;
      EXPECT_TRUE(waitFor([&] {
        return calledWith([&](const std::string& a) { return a.rfind(dir, 0) == 0; });
      })) << kind;
      return j;
    }
    EXPECT_TRUE(waitFor([&] { return j->status().Progress > 0; })) << kind << ": " << j->status().Error;
    return j;
  }

  static inline FakeAgent agent;
  static inline fs::path tmp;  // the agent's folder: tools/ and jobs/
  static inline std::uint16_t port_ = 0;
  static inline JobStore* store = nullptr;
  // The same routes where the tools carry an encoder choice.
  static inline FakeAgent encodersAgent;
  static inline std::uint16_t encodersPort_ = 0;
};

const std::string ok = "{\"ok\":true}\n";

}  // namespace

// onlyItsRecord: whether dir holds nothing but the job's record and lock, as a
// cancelled job's folder does, so that it is still cancelled after a restart.
bool onlyItsRecord(const fs::path& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.insert(it->path().filename().string());
  }
  return !ec && names == std::set<std::string>{recordName, folderLockName};
}

// A running job stops: it reads "error", "cancelled" at once and for good, its
// probe or ffmpeg ends (the runner, which waits for it, ends) and its folder keeps
// nothing but its record, and no ffmpeg of it starts afterwards; a second cancel,
// once its runner has stopped, removes it.
TEST_F(JobControlTest, RunningJobsStopAndLeaveNothing) {
  for (const std::string kind : {"probing render", "probing transcode", "transcode", "render", "segments"}) {
    SCOPED_TRACE(kind);
    JobPtr j = running(kind);
    ASSERT_TRUE(j);
    const fs::path dir = pathFromUtf8(j->Dir);
    HttpResponse r = cancel(j->ID);
    EXPECT_EQ(r.Status, 200);
    EXPECT_EQ(r.Body, ok);
    const std::string cancelled = R"({"error":"cancelled","ok":true,"progress":0,"state":"error"})"
                                  "\n";
    EXPECT_EQ(jobs().status(j->ID).Body, cancelled);
    // Well within the grace before a forced stop: the fake ends at the polite one.
    EXPECT_TRUE(waitFor([&] { return onlyItsRecord(dir); }, std::chrono::seconds(2))) << "its files stay";
    std::ofstream(tmp / "tools" / "release") << "";
    std::ofstream(tmp / "tools" / "probe-go") << "";
    EXPECT_EQ(jobs().status(j->ID).Body, cancelled) << "a cancelled job never turns done";
    EXPECT_TRUE(onlyItsRecord(dir));
    if (kind.rfind("probing", 0) == 0) {
      EXPECT_FALSE(calledWith([&](const std::string& a) { return a == jobOutputPath(*j); }))
          << "an ffmpeg run started after the cancel";
    }
    // Once its runner has stopped, a second cancel removes it with its record, as the
    // status page's Remove does.
    EXPECT_TRUE(waitFor([&] {
      EXPECT_EQ(cancel(j->ID).Status, 200);
      return jobs().status(j->ID).Status == 404;
    }));
    EXPECT_FALSE(fs::exists(dir));
    std::error_code ec;
    fs::remove(tmp / "tools" / "release", ec);
  }
}

// A finished job is removed with its files; unknown jobs and callers without the
// token are refused, and the latter change nothing.
TEST_F(JobControlTest, FinishedJobsGoAndRefusalsChangeNothing) {
  std::ofstream(tmp / "tools" / "release") << "";
  std::string id = jobs().submit("/transcode", {{"file", "a.mov", "movie"}});
  FollowedJob f = jobs().follow(id);
  ASSERT_EQ(f.state(), "done") << f.LastBody;
  JobPtr j = store->find(id);
  ASSERT_TRUE(j);
  const fs::path dir = pathFromUtf8(j->Dir);
  ASSERT_TRUE(fs::exists(dir));

  HttpResponse refused = cancel(id, "");
  EXPECT_EQ(refused.Status, 401);
  EXPECT_EQ(refused.Body, "{\"error\":\"bad token\",\"ok\":false}\n");
  EXPECT_EQ(jobs().status(id).Status, 200);

  HttpResponse r = cancel(id);
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Body, ok);
  EXPECT_EQ(jobs().status(id).Status, 404);
  EXPECT_FALSE(fs::exists(dir));

  HttpResponse unknown = cancel(id);
  EXPECT_EQ(unknown.Status, 404);
  EXPECT_EQ(unknown.Body, "{\"error\":\"no such job\",\"ok\":false}\n");
}

// Jobs submitted together render one after another in the order they came; the
// others stay "queued" at 0 meanwhile, and one cancelled while it waits never runs.
TEST_F(JobControlTest, JobsWaitTheirTurnInArrivalOrder) {
  JobPtr first = running("transcode");
  ASSERT_TRUE(first);
  std::vector<JobPtr> waiting;
  for (int i = 0; i < 3; ++i) {
    std::string id = jobs().submit("/transcode", {{"file", "a.mov", "movie"}});
    waiting.push_back(store->find(id));
    ASSERT_TRUE(waiting.back());
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (const JobPtr& j : waiting) {
    EXPECT_EQ(jobs().status(j->ID).Body, R"({"error":"","ok":true,"progress":0,"state":"queued"})"
                                         "\n");
  }
  EXPECT_EQ(cancel(waiting[1]->ID).Status, 200);
  EXPECT_TRUE(waitFor([&] { return onlyItsRecord(pathFromUtf8(waiting[1]->Dir)); }, std::chrono::seconds(2)));

  std::ofstream(tmp / "tools" / "release") << "";
  for (const JobPtr& j : {first, waiting[0], waiting[2]}) {
    FollowedJob f = jobs().follow(j->ID);
    EXPECT_EQ(f.state(), "done") << f.LastBody;
  }
  EXPECT_EQ(waiting[1]->status().Error, "cancelled");
  // The ffmpeg runs in the order the jobs came, the cancelled one's never.
  const std::set<std::string> ours = {jobOutputPath(*first), jobOutputPath(*waiting[0]),
                                      jobOutputPath(*waiting[1]), jobOutputPath(*waiting[2])};
  std::vector<std::string> outputs;
  for (const auto& call : readFakeLog(tmp / "tools" / "calls.log")) {
    if (!call.empty() && ours.count(call.back())) outputs.push_back(call.back());
  }
  EXPECT_EQ(outputs, (std::vector<std::string>{jobOutputPath(*first), jobOutputPath(*waiting[0]),
                                               jobOutputPath(*waiting[2])}));
}

// The encoders route is behind the gate like the job routes, answers its preflight,
// and tells each encoder's state before any check has run.
TEST_F(JobControlTest, TheEncodersRouteIsBehindTheGate) {
  const std::string get = "GET /encoders HTTP/1.1\r\nHost: x\r\n";
  HttpResponse refused = request(encodersPort_, get + "\r\n");
  EXPECT_EQ(refused.Status, 401);
  EXPECT_EQ(refused.Body, "{\"error\":\"bad token\",\"ok\":false}\n");
  HttpResponse preflight = request(encodersPort_,
                                   "OPTIONS /encoders HTTP/1.1\r\nHost: x\r\n"
                                   "Origin: http://localhost:5173\r\n\r\n");
  EXPECT_EQ(preflight.Status, 204);
  EXPECT_EQ(preflight.header("Access-Control-Allow-Origin"), "http://localhost:5173");
  HttpResponse r = request(encodersPort_, get + auth + "\r\n");
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(
      r.Body,
      R"({"encoders":[{"name":"h264_nvenc","state":"unchecked"},{"name":"h264_qsv","state":"absent"},)"
      R"({"name":"h264_amf","state":"absent"},{"name":"libx264","state":"ready"}],"inUse":null,"ok":true})"
      "\n");
}

}  // namespace quarn
