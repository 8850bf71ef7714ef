#include "core/job.h"

namespace quarn {

void Job::setState(const std::string& state, double prog, const std::string& errMsg) {
  std::lock_guard lock(mu);
  State = state;
  Progress = prog;
  if (!errMsg.empty()) Error = errMsg;
}

void Job::setTotal(double total) {
  std::lock_guard lock(mu);
  Total = total;
}

void Job::succeed(const std::string& result) {
  std::lock_guard lock(mu);
  Result = result;
  State = stateDone;
  Progress = 1;
}

void Job::raiseProgress(double p) {
  std::lock_guard lock(mu);
  if (p > Progress) Progress = p;
}

Job::Status Job::status() const {
  std::lock_guard lock(mu);
  return {State, Progress, Error};
}

Job::Outcome Job::outcome() const {
  std::lock_guard lock(mu);
  return {State, Result};
}

}  // namespace quarn
