// Cancellable: work that can be ended as a whole (a job that is cancelled). A child
// run on its behalf registers its stopper for as long as it runs, and none starts
// once the work has been cancelled.
#pragma once

#include <cstdint>
#include <functional>
#include <map>

#include "base/mutex.h"

namespace quarn {

class Cancellable {
 public:
  virtual bool cancelled() const = 0;
  // onCancel registers stop until dropCancel(the returned key). Run at once (key 0)
  // when the work is cancelled already. stop may run after dropCancel, on the
  // cancelling thread, so it holds what it needs (Child::stopper).
  virtual std::uint64_t onCancel(std::function<void()> stop) = 0;
  virtual void dropCancel(std::uint64_t key) = 0;

 protected:
  ~Cancellable() = default;
};

// StopList: work that is cancelled once, by whoever calls cancel, which then runs
// every stop registered. Safe from any thread.
class StopList final : public Cancellable {
 public:
  // cancel marks the work cancelled and runs the stops registered, on the calling
  // thread; false, doing nothing, when it was cancelled already.
  bool cancel() QUARN_EXCLUDES(mu_);
  bool cancelled() const override QUARN_EXCLUDES(mu_);
  std::uint64_t onCancel(std::function<void()> stop) override QUARN_EXCLUDES(mu_);
  void dropCancel(std::uint64_t key) override QUARN_EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  bool cancelled_ QUARN_GUARDED_BY(mu_) = false;
  std::uint64_t next_ QUARN_GUARDED_BY(mu_) = 1;
  std::map<std::uint64_t, std::function<void()>> stops_ QUARN_GUARDED_BY(mu_);
};

}  // namespace quarn
