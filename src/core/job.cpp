#include "core/job.h"

#include <filesystem>

#include "core/log.h"
#include "platform/paths.h"

namespace quarn {

const char* stateName(JobState s) {
  switch (s) {
    case JobState::queued:
      return "queued";
    case JobState::running:
      return "running";
    case JobState::done:
      return "done";
    case JobState::error:
      break;
  }
  return "error";
}

const char* kindName(JobKind k) {
  return k == JobKind::transcode ? "transcode" : "render";
}

void Job::enter(JobState s) {
  state_ = s;
  const WallTime now = std::chrono::system_clock::now();
  if ((s == JobState::running || s == JobState::done) && !started_) started_ = now;
  if (isFinal(s)) ended_ = now;
}

bool Job::setState(JobState state, double prog, const std::string& errMsg) {
  MutexLock lock(mu_);
  if (cancelled_ || isFinal(state_)) return false;
  enter(state);
  progress_ = prog;
  if (!errMsg.empty()) error_ = errMsg;
  return true;
}

bool Job::setRunning(bool fromZero) {
  MutexLock lock(mu_);
  if (cancelled_ || isFinal(state_)) return false;
  enter(JobState::running);
  if (fromZero) progress_ = 0;
  return true;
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
  if (cancelled_ || isFinal(state_)) return;
  result_ = result;
  enter(JobState::done);
  progress_ = 1;
}

void Job::raiseProgress(double p) {
  MutexLock lock(mu_);
  if (!cancelled_ && p > progress_) progress_ = p;
}

Job::Status Job::status() const {
  MutexLock lock(mu_);
  return {state_, progress_, error_, started_, ended_};
}

Job::Outcome Job::outcome() const {
  MutexLock lock(mu_);
  return {state_, result_};
}

bool Job::active() const {
  MutexLock lock(mu_);
  return !isFinal(state_);
}

bool Job::cancel() {
  {
    MutexLock lock(mu_);
    if (cancelled_ || isFinal(state_)) return false;
    cancelled_ = true;
    enter(JobState::error);
    progress_ = 0;
    error_ = "cancelled";
  }
  // A stop registered meanwhile is in the list still, and runs now.
  stops_.cancel();
  return true;
}

bool Job::cancelled() const {
  MutexLock lock(mu_);
  return cancelled_;
}

void Job::markStalled() {
  MutexLock lock(mu_);
  stalled_ = true;
}

bool Job::stalled() const {
  MutexLock lock(mu_);
  return stalled_;
}

std::string Job::outputPath() const {
  return pathToUtf8(pathFromUtf8(Dir) / outputName);
}

void Job::note(const std::string& line) const {
  logLine("job " + ID + ": " + line);
}

std::uint64_t Job::onCancel(std::function<void()> stop) {
  return stops_.onCancel(std::move(stop));
}

void Job::dropCancel(std::uint64_t key) {
  stops_.dropCancel(key);
}

}  // namespace quarn
