#include "core/run_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "support/wait_for.h"

namespace quarn {

namespace {

// Gate: work that blocks until opened, and counts how much runs at once.
struct Gate {
  std::mutex Mu;
  std::vector<int> Started;
  std::atomic<int> Running{0}, Most{0};
  std::atomic<bool> Open{false};

  std::function<void()> work(int i) {
    return [this, i] {
      {
        std::lock_guard lock(Mu);
        Started.push_back(i);
      }
      int now = ++Running;
      for (int m = Most; now > m && !Most.compare_exchange_weak(m, now);) {
      }
      while (!Open) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      --Running;
    };
  }
  std::vector<int> startedSoFar() {
    std::lock_guard lock(Mu);
    return Started;
  }
};

}  // namespace

// Work runs in the order it was pushed, slots at a time, however the runner threads
// are scheduled; work removed while it waits leaves at once and never runs.
TEST(RunQueue, RunsInPushOrderSlotsAtATime) {
  for (std::size_t slots : {1u, 2u, 3u}) {
    SCOPED_TRACE(slots);
    Gate gate;
    std::vector<std::uint64_t> tickets;
    {
      RunQueue q(slots);
      for (int i = 0; i < 8; ++i) tickets.push_back(*q.push(gate.work(i)));
      ASSERT_TRUE(waitFor([&] { return gate.Running == static_cast<int>(slots); }));
      EXPECT_EQ(q.waiting(), 8 - slots);
      // The one next in line after the running ones.
      EXPECT_TRUE(q.remove(tickets[slots]));
      EXPECT_EQ(q.waiting(), 7 - slots);
      EXPECT_FALSE(q.remove(tickets[0])) << "work a runner took was removed";
      gate.Open = true;
    }  // the destructor lets the rest run
    std::vector<int> expected;
    for (int i = 0; i < 8; ++i) {
      if (i != static_cast<int>(slots)) expected.push_back(i);
    }
    std::vector<int> started = gate.startedSoFar();
    // Runners side by side may write down their starts in either order; what the
    // order of taking gives is that no work starts before one pushed slots earlier.
    ASSERT_EQ(started.size(), expected.size());
    for (std::size_t k = 0; k < started.size(); ++k) {
      const auto at = std::find(expected.begin(), expected.end(), started[k]) - expected.begin();
      EXPECT_LT(std::abs(static_cast<long>(at) - static_cast<long>(k)), static_cast<long>(slots))
          << "work " << started[k] << " started " << k << "th";
    }
    EXPECT_EQ(gate.Most, static_cast<int>(slots));
  }
}

TEST(RunQueue, AFullQueueRefusesUntilAPlaceIsFree) {
  Gate gate;
  RunQueue q(1, 3);
  ASSERT_TRUE(q.push(gate.work(0)));
  ASSERT_TRUE(waitFor([&] { return gate.Running == 1; }));
  std::vector<std::uint64_t> waiting;
  for (int i = 1; i <= 3; ++i) waiting.push_back(*q.push(gate.work(i)));
  auto refused = q.push(gate.work(4));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.kind(), ErrorKind::busy);
  EXPECT_EQ(refused.error(), "the job queue is full: 3 jobs wait already; try again once some have ended");
  EXPECT_TRUE(q.remove(waiting[1]));
  EXPECT_TRUE(q.push(gate.work(5)));
  gate.Open = true;
}

// What work holds goes when it is removed, not when the queue goes: a removed job's
// record must not wait for the store's end.
TEST(RunQueue, RemovedWorkIsReleasedAtOnce) {
  Gate gate;
  RunQueue q(1);
  ASSERT_TRUE(q.push(gate.work(0)));
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  auto t = q.push([held = std::move(held)] {});
  ASSERT_TRUE(t);
  EXPECT_FALSE(watch.expired());
  EXPECT_TRUE(q.remove(*t));
  EXPECT_TRUE(watch.expired());
  gate.Open = true;
}

}  // namespace quarn
