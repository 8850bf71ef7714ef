// The run queue through the submission endpoints, with the fake tools: jobs run in the
// order they were accepted, and a queue with no room refuses with 503, storing nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "core/job_record.h"
#include "core/run_queue.h"
#include "platform/file_writer.h"
#include "support/fake_agent.h"
#include "support/fake_script.h"
#include "support/http_client.h"
#include "support/job_client.h"
#include "support/wait_for.h"

namespace quarn {

namespace fs = std::filesystem;

namespace {

constexpr const char* goodToken = "run-order-test-token-0123456789";

const std::string script = heldScript;
const char* const timeline = oneClip;

class RunOrderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { agent = startFakeAgent("run-order-test", goodToken, script); }
  static void TearDownTestSuite() { agent.remove(); }
  void SetUp() override { agent.hold(); }
  void TearDown() override { agent.release(); }

  static void release() { agent.release(); }
  static std::vector<std::vector<std::string>> runs() { return readFakeLog(agent.tools() / "runs.log"); }
  static JobClient jobs() { return agent.client(); }
  // entries counts what lies in the jobs' folder: job folders and spill files.
  static std::size_t entries() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(agent.jobs())) ++n;
    return n;
  }
  static std::string inputOf(const std::vector<std::string>& run) {
    for (std::size_t i = 0; i + 1 < run.size(); ++i) {
      if (run[i] == "-i") return fs::path(run[i + 1]).filename().string();
    }
    return "";
  }

  static inline FakeAgent agent;
};

}  // namespace

// A transcode accepted a moment before a render runs first, round after round: a job
// takes its place in the queue when it is accepted.
TEST_F(RunOrderTest, SubmissionsAMomentApartRunInAcceptanceOrder) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    agent.hold();
    const std::size_t before = runs().size();
    const std::string holder = jobs().submit("/transcode", {{"file", "hold.mp4", "hold"}});
    ASSERT_TRUE(waitFor([&] { return runs().size() > before; }));
    const std::string first = jobs().submit("/transcode", {{"file", "first.mp4", "first"}});
    const std::string second =
        jobs().submit("/job", {{"timeline", std::nullopt, timeline}, {"v", "second.mp4", "second"}});
    release();
    for (const std::string& id : {holder, first, second}) EXPECT_EQ(jobs().follow(id).state(), "done");
    const auto all = runs();
    ASSERT_EQ(all.size(), before + 3);
    EXPECT_EQ(inputOf(all[before + 1]), "src.mp4") << "the transcode accepted first ran second";
    EXPECT_EQ(inputOf(all[before + 2]), "src-v.mp4");
  }
}

// With one job running and the queue full, one more submission gets 503 and leaves
// nothing; a cancel frees a place at once.
TEST_F(RunOrderTest, AFullQueueRefusesAndStoresNothing) {
  const std::size_t before = runs().size();
  const std::string holder = jobs().submit("/transcode", {{"file", "hold.mp4", "hold"}});
  ASSERT_TRUE(waitFor([&] { return runs().size() > before; }));
  std::vector<std::string> waiting;
  for (std::size_t i = 0; i < maxWaitingJobs; ++i) {
    waiting.push_back(jobs().submit("/transcode", {{"file", "w.mp4", "waits " + std::to_string(i)}}));
    ASSERT_FALSE(waiting.back().empty());
  }
  const std::size_t stored = entries();
  for (const char* target : {"/transcode", "/job"}) {
    SCOPED_TRACE(target);
    std::vector<FormPart> parts = {{"file", "x.mp4", "one too many"}};
    if (std::string(target) == "/job")
      parts = {{"timeline", std::nullopt, timeline}, {"v", "x.mp4", "one too many"}};
    HttpResponse r = jobs().post(target, parts);
    EXPECT_EQ(r.Status, 503);
    EXPECT_EQ(r.Body,
              "{\"error\":\"the job queue is full: 1000 jobs wait already; try again once some have ended\","
              "\"ok\":false}\n");
    EXPECT_EQ(entries(), stored) << "the refused submission left something";
  }
  const fs::path cancelledDir = agent.folderOf(waiting.back());
  ASSERT_FALSE(cancelledDir.empty());
  EXPECT_EQ(jobs().cancel(waiting.back()).Status, 200);
  // Its record stays, so that it is still cancelled after a restart; nothing else.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(cancelledDir)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{recordName, folderLockName}))
      << "the cancelled job's source stayed";
  waiting.pop_back();
  const std::string last = jobs().submit("/transcode", {{"file", "w.mp4", "takes the freed place"}});
  EXPECT_FALSE(last.empty());
  waiting.push_back(last);
  // Cancelled, the rest need not run.
  for (const std::string& id : waiting) EXPECT_EQ(jobs().cancel(id).Status, 200);
  release();
  EXPECT_EQ(jobs().follow(holder).state(), "done");
}

}  // namespace quarn
