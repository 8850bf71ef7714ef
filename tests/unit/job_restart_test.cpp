// Jobs that outlive a run of the agent: the record a job store keeps of each job, and
// what the next store takes up from the folder the last one left.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifdef __linux__
#include <unistd.h>
#endif

#include "core/job_record.h"
#include "core/jobstore.h"
#include "platform/file_writer.h"
#include "platform/own_files.h"
#include "support/file_time.h"
#include "support/scratch_dir.h"
#include "support/wait_for.h"

namespace quarn {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using Runner = std::function<void(const JobPtr&)>;

// newJob makes a job folder in store with one source, and the job of it, kept.
JobPtr newJob(JobStore& store, const std::string& id, JobKind kind = JobKind::transcode) {
  auto dir = store.makeDir();
  EXPECT_TRUE(dir) << dir.error();
  const fs::path path = dir->release();
  std::ofstream(path / "src.mp4") << "source of " << id;
  auto j = std::make_shared<Job>(id, path.string(), kind);
  JobRecord what;
  what.ID = id;
  what.Kind = kind;
  what.Sources = {{"file", "src.mp4", 12, "digest"}};
  if (kind == JobKind::render) what.Timeline = "{}";
  store.keep(j, what);
  return j;
}

std::string idOf(int n) {
  std::string id = std::to_string(n);
  return std::string(24 - id.size(), '0') + id;
}

std::optional<JobRecord> recordIn(const fs::path& dir) {
  auto text = readWholeFile(dir / recordName);
  if (!text) return std::nullopt;
  auto r = decodeJobRecord(*text);
  if (!r) return std::nullopt;
  return *r;
}

// Runs taken up by a store: the order in which they ran, and each job's progress as
// its run began.
struct Rerun {
  std::mutex Mu;
  std::vector<std::string> Order;
  std::vector<double> ProgressAtStart;
  JobStore::RunnerFor runnerFor() {
    return [this](const JobRecord&, const fs::path&, std::string&) -> std::optional<Runner> {
      return [this](const JobPtr& j) {
        {
          std::lock_guard lock(Mu);
          Order.push_back(j->ID);
          ProgressAtStart.push_back(j->status().Progress);
        }
        std::ofstream(j->outputPath()) << "made again";
        j->succeed(j->outputPath());
      };
    };
  }
};

}  // namespace

// A stop leaves every job as it stood: finished ones come back finished (done with
// its result, failed with its reason, cancelled), and those not ended run again in
// the order they were accepted, a running one first and shown no less far along than
// it was, and counted as resumed.
TEST(JobRestart, EveryJobComesBackAsItStood) {
  ScratchDir root;
  std::atomic<bool> running{false};
  {
    JobStore store(root.path());
    JobPtr done = newJob(store, idOf(1));
    JobPtr failed = newJob(store, idOf(2));
    JobPtr cancelled = newJob(store, idOf(3));
    JobPtr interrupted = newJob(store, idOf(4));
    std::vector<JobPtr> queued = {newJob(store, idOf(5)), newJob(store, idOf(6))};
    for (const JobPtr& j : {done, failed, cancelled, interrupted, queued[0], queued[1]}) store.add(j);
    ASSERT_TRUE(store
                    .run(done,
                         [](const JobPtr& j) {
                           std::ofstream(j->outputPath()) << "the result";
                           j->succeed(j->outputPath());
                         })
                    .ok());
    ASSERT_TRUE(store.run(failed, [](const JobPtr& j) { j->fail("render failed: ffmpeg said no"); }).ok());
    ASSERT_TRUE(waitFor([&] { return !failed->active(); }));
    ASSERT_TRUE(store
                    .run(interrupted,
                         [&](const JobPtr& j) {
                           j->setRunning(true);
                           std::this_thread::sleep_for(progressWriteInterval + 50ms);
                           j->raiseProgress(0.4);
                           running = true;
                           while (!j->cancelled()) std::this_thread::sleep_for(1ms);
                         })
                    .ok());
    for (const JobPtr& j : queued) ASSERT_TRUE(store.run(j, [](const JobPtr&) { FAIL() << "ran"; }).ok());
    ASSERT_TRUE(store.run(cancelled, [](const JobPtr&) { FAIL() << "ran"; }).ok());
    ASSERT_TRUE(cancelled->cancel());
    ASSERT_TRUE(waitFor([&] { return running.load(); }));
    EXPECT_TRUE(store.stopAll(5s));
  }
  const fs::file_time_type now = fs::file_time_type::clock::now();
  fs::path doneDir;
  for (const auto& e : fs::directory_iterator(root.path())) {
    auto r = recordIn(e.path());
    if (r && r->ID == idOf(1)) doneDir = e.path();
  }
  ASSERT_FALSE(doneDir.empty());
  const fs::file_time_type doneAge = fs::last_write_time(doneDir);
  // Before the store, which waits for the runs it holds as it goes.
  Rerun rerun;
  JobStore store(root.path());
  EXPECT_EQ(store.adopt(rerun.runnerFor(), now), 6u);
  EXPECT_EQ(fs::last_write_time(doneDir), doneAge) << "a finished job's age counts from its end";

  JobPtr done = store.find(idOf(1));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status().State, JobState::done);
  EXPECT_EQ(readAll(done->outcome().Result), "the result");
  JobPtr failed = store.find(idOf(2));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status().State, JobState::error);
  EXPECT_EQ(failed->status().Error, "render failed: ffmpeg said no");
  JobPtr cancelled = store.find(idOf(3));
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->status().Error, "cancelled");
  EXPECT_FALSE(fs::exists(fs::path(cancelled->Dir) / "src.mp4")) << "a cancelled job keeps no source";

  ASSERT_TRUE(waitFor([&] { return !store.find(idOf(6))->active(); }));
  std::lock_guard lock(rerun.Mu);
  EXPECT_EQ(rerun.Order, (std::vector<std::string>{idOf(4), idOf(5), idOf(6)}));
  ASSERT_EQ(rerun.ProgressAtStart.size(), 3u);
  EXPECT_GE(rerun.ProgressAtStart[0], 0.4) << "the progress went back";
  EXPECT_EQ(store.find(idOf(4))->resumed(), 1);
  EXPECT_EQ(store.find(idOf(5))->resumed(), 0);
  EXPECT_EQ(recordIn(store.find(idOf(4))->Dir)->Resumed, 1);
  EXPECT_EQ(store.find(idOf(4))->status().State, JobState::done);
}

// A job cancelled as its run ends: the cancel writes the record on the request's
// thread while the run's end clears the folder. The new record being written (here one
// left as if its write were under way) outlives the clearing, so the rename finds it;
// the next run, which owns the folder alone, removes what a cut-short write left.
TEST(JobRestart, ARecordBeingWrittenOutlivesTheClearing) {
  ScratchDir root;
  const fs::path inFlight = atomicWritePrefix(recordName) + "1";
  {
    JobStore store(root.path());
    JobPtr j = newJob(store, idOf(1));
    store.add(j);
    std::ofstream(fs::path(j->Dir) / inFlight) << "a record on its way";
    ASSERT_TRUE(store
                    .run(j,
                         [](const JobPtr& job) {
                           job->setRunning(true);
                           while (!job->cancelled()) std::this_thread::sleep_for(1ms);
                         })
                    .ok());
    ASSERT_TRUE(waitFor([&] { return j->status().State == JobState::running; }));
    ASSERT_TRUE(j->cancel());
    ASSERT_TRUE(waitFor([&] { return !fs::exists(fs::path(j->Dir) / "src.mp4"); }));
    EXPECT_TRUE(fs::exists(fs::path(j->Dir) / inFlight)) << "the clearing took a record being written";
    EXPECT_TRUE(store.stopAll(5s));
  }
  JobStore store(root.path());
  Rerun rerun;
  EXPECT_EQ(store.adopt(rerun.runnerFor(), fs::file_time_type::clock::now()), 1u);
  JobPtr j = store.find(idOf(1));
  ASSERT_TRUE(j);
  EXPECT_EQ(j->status().Error, "cancelled");
  EXPECT_FALSE(fs::exists(fs::path(j->Dir) / inFlight)) << "a cut-short write was left";
}

// What a client is shown of a running job's progress is never ahead of its record, so
// that the next run never shows less.
TEST(JobRestart, ShownProgressIsNeverAheadOfTheRecord) {
  ScratchDir root;
  JobStore store(root.path());
  JobPtr j = newJob(store, idOf(1));
  j->setRunning(true);
  const auto until = std::chrono::steady_clock::now() + 3 * progressWriteInterval;
  double p = 0;
  while (std::chrono::steady_clock::now() < until) {
    p += 0.0002;
    j->raiseProgress(p);
    const double shown = j->status().Progress;
    auto record = recordIn(j->Dir);
    ASSERT_TRUE(record);
    ASSERT_LE(shown, record->Progress);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_GT(j->status().Progress, 0) << "nothing was ever shown";
}

// A record that cannot be written (here: its name taken by a folder, as a full disk
// would refuse it) leaves the job going, and it is written whole once it can be: at the
// next change, or by the store's flusher when the failed write was the job's last.
TEST(JobRestart, ARecordThatCannotBeWrittenLetsTheJobGoOn) {
  ScratchDir root;
  JobStore store(root.path());
  JobPtr j = newJob(store, idOf(1));
  const fs::path record = fs::path(j->Dir) / recordName;
  auto block = [&] {
    fs::remove(record);
    fs::create_directory(record);
    std::ofstream(record / "in the way") << "x";
  };
  block();
  EXPECT_TRUE(j->setRunning(true));
  j->raiseProgress(0.5);
  EXPECT_TRUE(fs::is_directory(record));
  fs::remove_all(record);
  j->raiseProgress(0.6);
  ASSERT_TRUE(waitFor([&] {
    auto r = recordIn(j->Dir);
    return r && r->State == JobState::running && r->Progress >= 0.6;
  })) << "the running job was never written";

  block();
  std::ofstream(j->outputPath()) << "out";
  j->succeed(j->outputPath());
  fs::remove_all(record);
  ASSERT_TRUE(waitFor([&] {
    auto r = recordIn(j->Dir);
    return r && r->State == JobState::done;
  })) << "the job's end was never written";
  for (const auto& e : fs::directory_iterator(j->Dir)) {
    EXPECT_EQ(e.path().filename().string().find(".new-"), std::string::npos) << "a new record was left";
  }
}

// What is not safe to take up goes (or, being another's, stays), and nothing outside
// the folders is touched: a folder without a record, with one cut short, one naming a
// file outside or a link to one, a second folder of the same job, one too old; one
// another run holds stays.
TEST(JobRestart, WhatIsNotSafeToTakeUpIsLeftOrRemoved) {
  ScratchDir root, elsewhere;
  const fs::path outside = elsewhere.path() / "precious.mp4";
  std::ofstream(outside) << "someone's own file";
  JobRecord good;
  good.ID = idOf(1);
  good.Kind = JobKind::transcode;
  good.State = JobState::queued;
  good.Sources = {{"file", "src.mp4", 1, "d"}};
  const fs::file_time_type now = fs::file_time_type::clock::now();
  struct Case {
    std::string Name;
    std::function<void(const fs::path&)> Make;
    bool Stays;
  };
  auto withRecord = [&](JobRecord r, const std::string& source = "src.mp4") {
    return [r, source](const fs::path& dir) {
      if (!source.empty()) std::ofstream(dir / source) << "source";
      ASSERT_TRUE(writeFileAtomically(dir / recordName, encodeJobRecord(r)));
    };
  };
  auto id = [&](int n) {
    JobRecord r = good;
    r.ID = idOf(n);
    return r;
  };
  auto named = [&](int n, const std::string& name) {
    JobRecord r = id(n);
    r.Sources[0].Name = name;
    return r;
  };
  std::optional<FolderLock> held;
  std::vector<Case> cases = {
      {"quarn-job-1", withRecord(id(1)), true},
      {"quarn-job-2", [](const fs::path& dir) { std::ofstream(dir / "src.mp4") << "no record"; }, false},
      {"quarn-job-3",
       [&](const fs::path& dir) {
         const std::string text = encodeJobRecord(id(3));
         std::ofstream(dir / recordName) << text.substr(0, text.size() / 2);
       },
       false},
      {"quarn-job-4",
       withRecord(named(4, "../../" + elsewhere.path().filename().string() + "/precious.mp4"), ""), false},
      {"quarn-job-5", withRecord(named(5, outside.string()), ""), false},
      {"quarn-job-6", withRecord(id(1)), false},  // the same job as quarn-job-1
      {"quarn-job-7",
       [&](const fs::path& dir) {
         withRecord(id(7))(dir);
         setModified(dir, now - maxJobAge - 1h);
       },
       false},
      {"quarn-job-8",
       [&](const fs::path& dir) {
         withRecord(id(8))(dir);
         auto l = FolderLock::take(dir);
         ASSERT_TRUE(l) << l.error();
         held = std::move(*l);
       },
       true},
#ifndef _WIN32
      {"quarn-job-9",
       [&](const fs::path& dir) {
         withRecord(id(9), "")(dir);
         fs::create_symlink(outside, dir / "src.mp4");
       },
       false},
#endif
  };
  for (const Case& c : cases) {
    fs::create_directory(root.path() / c.Name);
    c.Make(root.path() / c.Name);
  }
  // Before the store, which waits for the runs it holds as it goes.
  Rerun rerun;
  JobStore store(root.path());
  EXPECT_EQ(store.adopt(rerun.runnerFor(), now), 1u);
  for (const Case& c : cases) {
    EXPECT_EQ(fs::exists(root.path() / c.Name), c.Stays) << c.Name;
  }
  EXPECT_EQ(readAll(outside), "someone's own file");
  EXPECT_TRUE(store.find(idOf(1)));
  EXPECT_FALSE(store.find(idOf(8))) << "taken from the run that holds it";
}

#ifdef __linux__
// Another user's folder in a shared temporary folder is neither taken up nor removed.
TEST(JobRestart, AnotherUsersFolderStays) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a directory to another user";
  ScratchDir root;
  const fs::path theirs = root.path() / "quarn-job-4321";
  fs::create_directory(theirs);
  JobRecord r;
  r.ID = idOf(1);
  r.Kind = JobKind::transcode;
  r.Sources = {{"file", "src.mp4", 1, "d"}};
  std::ofstream(theirs / "src.mp4") << "theirs";
  ASSERT_TRUE(writeFileAtomically(theirs / recordName, encodeJobRecord(r)));
  if (chown(theirs.c_str(), 65534, 65534) != 0) GTEST_SKIP() << "no other user to give it to";
  // Before the store, which waits for the runs it holds as it goes.
  Rerun rerun;
  JobStore store(root.path());
  EXPECT_EQ(store.adopt(rerun.runnerFor(), fs::file_time_type::clock::now()), 0u);
  EXPECT_TRUE(fs::exists(theirs / "src.mp4"));
  EXPECT_FALSE(store.find(idOf(1)));
}
#endif

// A folder is held by one lock at a time, in this process or another, until the
// lock goes.
TEST(FolderLock, OneHolderAtATime) {
  ScratchDir root;
  auto first = FolderLock::take(root.path());
  ASSERT_TRUE(first) << first.error();
  auto second = FolderLock::take(root.path());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.kind(), ErrorKind::busy);
  *first = FolderLock();
  auto third = FolderLock::take(root.path());
  EXPECT_TRUE(third) << third.error();
}

}  // namespace quarn
