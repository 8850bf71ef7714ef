#include "core/job.h"

namespace quarn {

void Job::setState(const std::string& state, double prog, const std::string& errMsg) {
  MutexLock lock(mu_);
  state_ = state;
  progress_ = prog;
  if (!errMsg.empty()) error_ = errMsg;
}

void Job::setTotal(double total) {
  MutexLock lock(mu_);
  total_ = total;
}

double Job::total() const {
  MutexLock lock(mu_);
  return total_;
}

void Job::succeed(const std::string& result) {
  MutexLock lock(mu_);
  result_ = result;
  state_ = stateDone;
  progress_ = 1;
}

void Job::raiseProgress(double p) {
  MutexLock lock(mu_);
  if (p > progress_) progress_ = p;
}

Job::Status Job::status() const {
  MutexLock lock(mu_);
  return {state_, progress_, error_};
}

Job::Outcome Job::outcome() const {
  MutexLock lock(mu_);
  return {state_, result_};
}

bool Job::active() const {
  MutexLock lock(mu_);
  return state_ == stateQueued || state_ == stateRunning;
}

}  // namespace quarn
