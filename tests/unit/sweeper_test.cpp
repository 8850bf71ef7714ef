/*
 * Checks which jobs a sweep drops, using real directories with hand-set modification times and a
 * clock value passed in. Each test builds a Fixture, which fills the global job registry that
 * sweepJobs and findJob work on, then looks at the registry, the disk or both. The registry
 * outlives a test, so the fixture empties it at scope end.
 */
#include "core/sweeper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "core/job.h"
#include "support/file_time.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Whole seconds: the MinGW runtime reads file times to the second only, and a
// boundary case must land on the same side on every platform.
const fs::file_time_type now =
    std::chrono::floor<std::chrono::seconds>(fs::file_time_type::clock::now());

struct Fixture {
  TempDir root;
  JobPtr add(const std::string& id, fs::file_time_type mtime, const char* state) {
    fs::path dir = root.path() / id;
    fs::create_directory(dir);
    std::ofstream(dir / "output.mp4") << "data";
    // Must follow the write of output.mp4: creating an entry in a directory updates that
    // directory's modification time and would undo the chosen age.
    setModified(dir, mtime);
    auto j = std::make_shared<Job>(id, dir.string());
    j->State = state;
    registerJob(j);
    return j;
  }
  // The body runs before root is destroyed, and it takes jobsMu because the thread from
  // startSweeper may still be sweeping.
  ~Fixture() {
    std::lock_guard lock(jobsMu);
    jobs.clear();
  }
};

}  // namespace

TEST(SweepJobs, AgeBoundariesAndStates) {
  struct Case {
    const char* id;
    fs::file_time_type::duration age;
    const char* state;
    bool removed;
  };
  const Case cases[] = {
      {"older-2h01", 2h + 1min, stateDone, true},
      {"younger-1h59", 1h + 59min, stateDone, false},
      {"exactly-at-cutoff", 2h, stateDone, false},
      {"just-past-cutoff", 2h + 1s, stateError, true},
      {"old-but-running", 5h, stateRunning, false},
      {"old-but-queued", 5h, stateQueued, false},
  };
  Fixture f;
  for (const auto& c : cases) f.add(c.id, now - c.age, c.state);
  // The two are older-2h01 and just-past-cutoff: age must exceed two hours, and running or queued
  // jobs stay even at five.
  EXPECT_EQ(sweepJobs(now), 2u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(findJob(c.id) == nullptr, c.removed);
    EXPECT_EQ(fs::exists(f.root.path() / c.id), !c.removed);
  }
}

TEST(SweepJobs, VanishedDirectoryIsForgotten) {
  Fixture f;
  // A modification time of now rules out age as the reason for removal.
  auto j = f.add("gone", now, stateDone);
  fs::remove_all(j->Dir);
  EXPECT_EQ(sweepJobs(now), 1u);
  EXPECT_EQ(findJob("gone"), nullptr);
}

TEST(SweepJobs, RemovedJobStaysUsableByItsHolders) {
  Fixture f;
  auto j = f.add("held", now - 3h, stateDone);
  sweepJobs(now);
  EXPECT_EQ(findJob("held"), nullptr);
  j->setState(stateError, 0, "still writable");
  EXPECT_EQ(j->status().Error, "still writable");
}

TEST(SweepJobs, OnlyRegisteredJobsAreSwept) {
  Fixture f;
  fs::path stray = f.root.path() / "quarn-job-1234";
  fs::create_directory(stray);
  setModified(stray, now - 10h);
  sweepJobs(now);
  EXPECT_TRUE(fs::exists(stray));
}

TEST(StartSweeper, FirstSweepAfterOnePeriod) {
  Fixture f;
  f.add("periodic", now - 3h, stateDone);
  // Later ticks see a clock in the past, so the thread that outlives this test
  // removes nothing else.
  static std::atomic<int> ticks{0};
  startSweeper(std::chrono::milliseconds(300),
               [] { return ticks++ == 0 ? now : now - 1000h; });
  EXPECT_NE(findJob("periodic"), nullptr) << "no sweep at start";
  // Polls for up to 500 × 10 ms = 5 s, leaving a slow machine ample room beyond the 300 ms period.
  for (int i = 0; i < 500 && findJob("periodic"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(findJob("periodic"), nullptr);
}
