// RunQueue: a fixed pool of runner threads that drains one queue of work in the order
// it was accepted, slots at a time. A render takes all the cores and its memory grows
// with its inputs, so jobs side by side each finish later than one after another
// would, and may run the machine out of memory.
//
// The queue belongs to the job store (core/jobstore.h); every call is safe on any
// thread. The destructor lets the runners finish what is queued, then joins them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"

namespace quarn {

// How many jobs may wait at once; a submission beyond them is refused.
inline constexpr std::size_t maxWaitingJobs = 1000;

class RunQueue {
 public:
  // slots runner threads start at once; at most waitingMost items wait.
  explicit RunQueue(std::size_t slots, std::size_t waitingMost = maxWaitingJobs);
  ~RunQueue();
  RunQueue(const RunQueue&) = delete;
  RunQueue& operator=(const RunQueue&) = delete;

  // push places work at the back and yields its ticket; a runner takes it once all
  // placed before it have been taken. Fails with the kind busy when waitingMost items
  // wait already.
  Result<std::uint64_t> push(std::function<void()> work) QUARN_EXCLUDES(mu_);
  // remove takes the ticket's work out of the queue, at once, when it still waits:
  // true when it did, false when a runner took it (or it was never placed).
  bool remove(std::uint64_t ticket) QUARN_EXCLUDES(mu_);
  std::size_t waiting() const QUARN_EXCLUDES(mu_);
  // full is the error push would give now for a full queue; none while there is room.
  std::optional<Error> full() const QUARN_EXCLUDES(mu_);
  // close refuses every later push and drops the work that waits, unrun; what runs
  // goes on. For the agent's stop.
  void close() QUARN_EXCLUDES(mu_);
  // waitIdle waits until no work runs, at most patience; false when some still does.
  bool waitIdle(std::chrono::milliseconds patience) QUARN_EXCLUDES(mu_);

 private:
  Error fullError() const;
  struct Item {
    std::uint64_t Ticket;
    std::function<void()> Work;
  };
  void drain() QUARN_EXCLUDES(mu_);

  const std::size_t waitingMost_;
  mutable Mutex mu_;
  CondVar changed_;
  std::deque<Item> queue_ QUARN_GUARDED_BY(mu_);  // oldest first
  std::uint64_t nextTicket_ QUARN_GUARDED_BY(mu_) = 1;
  bool stopping_ QUARN_GUARDED_BY(mu_) = false;
  bool closed_ QUARN_GUARDED_BY(mu_) = false;
  std::size_t running_ QUARN_GUARDED_BY(mu_) = 0;
  std::vector<std::thread> runners_;  // started in the constructor, joined in the destructor
};

}  // namespace quarn
