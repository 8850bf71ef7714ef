#include "platform/cancellable.h"

namespace quarn {

bool StopList::cancel() {
  std::map<std::uint64_t, std::function<void()>> stops;
  {
    MutexLock lock(mu_);
    if (cancelled_) return false;
    cancelled_ = true;
    stops.swap(stops_);
  }
  for (auto& [key, stop] : stops) stop();
  return true;
}

bool StopList::cancelled() const {
  MutexLock lock(mu_);
  return cancelled_;
}

std::uint64_t StopList::onCancel(std::function<void()> stop) {
  {
    MutexLock lock(mu_);
    if (!cancelled_) {
      stops_.emplace(next_, std::move(stop));
      return next_++;
    }
  }
  stop();
  return 0;
}

void StopList::dropCancel(std::uint64_t key) {
  MutexLock lock(mu_);
  stops_.erase(key);
}

}  // namespace quarn
