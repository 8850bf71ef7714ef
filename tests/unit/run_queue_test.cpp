#include "core/run_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "support/wait_for.h"

namespace quarn {

namespace {

// Jobs take their turns in the order they came, slots at a time; one that gives up
// while it waits leaves its place without running and without holding up the rest.
TEST(RunQueue, TurnsInArrivalOrderSlotsAtATime) {
  for (std::size_t slots : {1u, 2u}) {
    SCOPED_TRACE(slots);
    RunQueue q(slots);
    std::mutex mu;
    std::vector<int> started;
    std::atomic<int> running{0}, most{0}, queued{0};
    std::atomic<bool> release{false}, giveUp{false};
    std::vector<std::thread> jobs;
    for (int i = 0; i < 5; ++i) {
      jobs.emplace_back([&, i] {
        // wait asks first right after taking its place, which tells the order of
        // arrival; the third gives up while it waits.
        bool placed = false;
        if (!q.wait([&] {
              if (!std::exchange(placed, true)) ++queued;
              return i == 2 && giveUp.load();
            })) {
          return;
        }
        {
          std::lock_guard lock(mu);
          started.push_back(i);
        }
        int now = ++running;
        for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {
        }
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        --running;
        q.done();
      });
      // One after another, so that the order of arrival is known.
      ASSERT_TRUE(waitFor([&] { return queued == i + 1; }));
    }
    ASSERT_TRUE(waitFor([&] { return running == static_cast<int>(slots); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(running, static_cast<int>(slots)) << "no more than the slots at once";
    giveUp = true;
    // Long enough for the one that gives up to look.
    std::this_thread::sleep_for(3 * queueRecheck);
    release = true;
    for (auto& t : jobs) t.join();
    EXPECT_EQ(started, (std::vector<int>{0, 1, 3, 4})) << "in arrival order, the one that gave up left out";
    EXPECT_EQ(most, static_cast<int>(slots));
  }
}

}  // namespace

}  // namespace quarn
