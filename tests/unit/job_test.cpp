/*
 * Drives single jobs, with no store behind them, through their state changes and checks which
 * calls are taken and which are refused. A table row gets a fresh job, brought to its starting
 * state by the job's own calls; one more call is then made and the status read back. An ended job
 * must keep its state, error and progress, and a cancel ends a job in the error state.
 */
#include "core/job.h"

#include <gtest/gtest.h>

#include <string>

namespace quarn {

namespace {

// jobIn is a job brought to state by the calls a runner makes.
std::shared_ptr<Job> jobIn(const std::string& state) {
  auto j = std::make_shared<Job>("aaaaaaaaaaaaaaaaaaaaaaaa", "dir");
  // A name matching none of these, such as "queued", leaves the job as constructed, so a misspelt
  // row would quietly test a queued job.
  if (state == "running") j->setRunning(true);
  if (state == "done") j->succeed("out.mp4");
  if (state == "error") j->setState(JobState::error, 0, "failed");
  if (state == "cancelled") j->cancel();
  return j;
}

}  // namespace

// A job goes queued, running, then done or error, and never leaves its end: a
// runner's late word after a cancel or a failure changes nothing.
TEST(Job, StatesMoveForwardOnly) {
  struct Case {
    const char* From;
    JobState To;
    bool Taken;
  };
  using enum JobState;
  const Case cases[] = {
      {"queued", running, true},  {"queued", error, true},       {"queued", done, true},
      {"running", running, true}, {"running", done, true},       {"running", error, true},
      {"done", error, false},     {"done", running, false},      {"error", running, false},
      {"error", done, false},     {"cancelled", running, false}, {"cancelled", done, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.From) + " to " + stateName(c.To));
    auto j = jobIn(c.From);
    const Job::Status before = j->status();
    // The text "said" differs from the errors jobIn leaves ("failed", "cancelled"), so a refused
    // call that still wrote its message would show below.
    EXPECT_EQ(j->setState(c.To, 0.5, "said"), c.Taken);
    if (c.Taken) {
      EXPECT_EQ(j->status().State, c.To);
    } else {
      EXPECT_EQ(j->status().State, before.State);
      EXPECT_EQ(j->status().Error, before.Error);
      EXPECT_EQ(j->status().Progress, before.Progress);
    }
  }
}

TEST(Job, CancelEndsOnlyWhatHasNotEnded) {
  struct Case {
    const char* From;
    bool Cancels;
  };
  const Case cases[] = {
      {"queued", true}, {"running", true}, {"done", false}, {"error", false}, {"cancelled", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.From);
    auto j = jobIn(c.From);
    const JobState before = j->status().State;
    int stops = 0;
    // The count must be 1 as soon as cancel returns, so the hook has to run within that call.
    j->onCancel([&] { ++stops; });
    EXPECT_EQ(j->cancel(), c.Cancels);
    if (c.Cancels) {
      EXPECT_EQ(j->status().State, JobState::error);
      EXPECT_EQ(j->status().Error, "cancelled");
      EXPECT_EQ(stops, 1);
      j->succeed("late.mp4");
      EXPECT_EQ(j->outcome().Result, "");
    } else {
      EXPECT_EQ(j->status().State, before);
    }
  }
}

TEST(Job, RunningKeepsOrResetsProgress) {
  auto j = jobIn("running");
  j->raiseProgress(0.4);
  // The argument says whether progress starts over: false keeps the 0.4, true puts it back to 0.
  EXPECT_TRUE(j->setRunning(false));
  EXPECT_EQ(j->status().Progress, 0.4);
  EXPECT_TRUE(j->setRunning(true));
  EXPECT_EQ(j->status().Progress, 0);
  EXPECT_STREQ(stateName(JobState::queued), "queued");
  EXPECT_STREQ(stateName(JobState::running), "running");
  EXPECT_STREQ(stateName(JobState::done), "done");
  EXPECT_STREQ(stateName(JobState::error), "error");
}

}  // namespace quarn
