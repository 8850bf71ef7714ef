#include "core/run_queue.h"

#include <algorithm>
#include <string>
#include <utility>

namespace quarn {

RunQueue::RunQueue(std::size_t slots, std::size_t waitingMost) : waitingMost_(waitingMost) {
  runners_.reserve(slots);
  try {
    for (std::size_t i = 0; i < std::max<std::size_t>(slots, 1); ++i)
      runners_.emplace_back([this] { drain(); });
  } catch (...) {
    // No thread left joinable when the constructor fails.
    {
      MutexLock lock(mu_);
      stopping_ = true;
    }
    changed_.signalAll();
    for (auto& t : runners_) t.join();
    throw;
  }
}

RunQueue::~RunQueue() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  changed_.signalAll();
  for (auto& t : runners_) t.join();
}

Result<std::uint64_t> RunQueue::push(std::function<void()> work) {
  std::uint64_t ticket = 0;
  {
    MutexLock lock(mu_);
    if (closed_) return Error{"the agent is stopping", ErrorKind::busy};
    if (queue_.size() >= waitingMost_) return fullError();
    ticket = nextTicket_++;
    queue_.push_back(Item{ticket, std::move(work)});
  }
  changed_.signalAll();  // runners and waitIdle share it: one signal could wake the wrong one
  return ticket;
}

bool RunQueue::remove(std::uint64_t ticket) {
  std::function<void()> dropped;  // destroyed outside the lock: it may hold the last of a job
  MutexLock lock(mu_);
  auto it =
      std::find_if(queue_.begin(), queue_.end(), [ticket](const Item& i) { return i.Ticket == ticket; });
  if (it == queue_.end()) return false;
  dropped = std::move(it->Work);
  queue_.erase(it);
  return true;
}

std::optional<Error> RunQueue::full() const {
  MutexLock lock(mu_);
  if (queue_.size() < waitingMost_) return std::nullopt;
  return fullError();
}

Error RunQueue::fullError() const {
  return {"the job queue is full: " + std::to_string(waitingMost_) +
              " jobs wait already; try again once some have ended",
          ErrorKind::busy};
}

void RunQueue::close() {
  std::deque<Item> dropped;  // destroyed outside the lock
  MutexLock lock(mu_);
  closed_ = true;
  dropped.swap(queue_);
}

bool RunQueue::waitIdle(std::chrono::milliseconds patience) {
  const auto giveUp = std::chrono::steady_clock::now() + patience;
  MutexLock lock(mu_);
  while (running_ > 0) {
    const auto left = giveUp - std::chrono::steady_clock::now();
    if (left <= left.zero()) return false;
    changed_.waitFor(mu_, left);
  }
  return true;
}

std::size_t RunQueue::waiting() const {
  MutexLock lock(mu_);
  return queue_.size();
}

void RunQueue::drain() {
  while (true) {
    std::function<void()> work;
    {
      MutexLock lock(mu_);
      while (queue_.empty() && !stopping_) changed_.wait(mu_);
      // What is queued still runs when the queue goes: no job outlives its store.
      if (queue_.empty()) return;
      work = std::move(queue_.front().Work);
      queue_.pop_front();
      ++running_;
    }
    try {
      work();
    } catch (...) {
      // The work guards itself (the job store's runner); nothing may end a runner thread.
    }
    work = nullptr;
    {
      MutexLock lock(mu_);
      --running_;
    }
    changed_.signalAll();
  }
}

}  // namespace quarn
