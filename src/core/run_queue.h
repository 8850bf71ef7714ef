// RunQueue: how many jobs render at once; the others wait their turn in the order they
// came. A render takes all the cores and its memory grows with its inputs, so jobs
// side by side each finish later than one after another would, and may run the
// machine out of memory.
//
// Used by the job store's runner threads; every call is safe on any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

namespace quarn {

// How often a waiting job looks whether it was cancelled.
inline constexpr std::chrono::milliseconds queueRecheck{50};

class RunQueue {
 public:
  explicit RunQueue(std::size_t slots) : slots_(slots) {}

  // wait takes a place at the back and returns true once it is this place's turn and
  // a slot is free, which it then holds until done; false, leaving its place, once
  // gaveUp holds first (looked at every queueRecheck).
  bool wait(const std::function<bool()>& gaveUp);
  // done frees the slot a true wait took.
  void done();

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  const std::size_t slots_;
  std::size_t running_ = 0;                // guarded by mu_
  std::uint64_t nextTicket_ = 0;           // guarded by mu_
  std::deque<std::uint64_t> waiting_;      // guarded by mu_: tickets, oldest first
};

}  // namespace quarn
