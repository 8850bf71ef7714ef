// Cancellable: work that can be ended as a whole (a job that is cancelled). A child
// run on its behalf registers its stopper for as long as it runs, and none starts
// once the work has been cancelled.
#pragma once

#include <cstdint>
#include <functional>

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

}  // namespace quarn
