#include "core/run_queue.h"

#include <algorithm>

namespace quarn {

bool RunQueue::wait(const std::function<bool()>& gaveUp) {
  std::unique_lock lock(mu_);
  const std::uint64_t me = nextTicket_++;
  waiting_.push_back(me);
  bool turn = false;
  // Giving up comes first: a job cancelled as its turn comes does not run.
  while (!gaveUp()) {
    turn = waiting_.front() == me && running_ < slots_;
    if (turn) break;
    changed_.wait_for(lock, queueRecheck);
  }
  waiting_.erase(std::find(waiting_.begin(), waiting_.end(), me));
  if (turn) ++running_;
  // The next in line may now be first, or have a free slot.
  changed_.notify_all();
  return turn;
}

void RunQueue::done() {
  {
    std::lock_guard lock(mu_);
    --running_;
  }
  changed_.notify_all();
}

}  // namespace quarn
