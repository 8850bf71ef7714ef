#include "core/job.h"

#include <algorithm>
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

void Job::changed(JobChange c) {
  if (observer_) observer_(*this, c);
}

bool Job::setState(JobState state, double prog, const std::string& errMsg) {
  {
    MutexLock lock(mu_);
    if (ignoring()) return false;
    enter(state);
    progress_ = prog;
    if (!errMsg.empty()) error_ = errMsg;
  }
  changed(JobChange::state);
  return true;
}

bool Job::setRunning(bool fromZero) {
  {
    MutexLock lock(mu_);
    if (ignoring()) return false;
    enter(JobState::running);
    if (fromZero) progress_ = 0;
  }
  changed(JobChange::state);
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
  {
    MutexLock lock(mu_);
    if (ignoring()) return;
    result_ = result;
    enter(JobState::done);
    progress_ = 1;
  }
  changed(JobChange::state);
}

void Job::raiseProgress(double p) {
  {
    MutexLock lock(mu_);
    if (ignoring() || !(p > progress_)) return;
    progress_ = p;
  }
  changed(JobChange::progress);
}

Job::Status Job::status() const {
  MutexLock lock(mu_);
  double shown = progress_;
  if (!isFinal(state_)) shown = std::max(observed_ ? std::min(progress_, published_) : progress_, floor_);
  return {state_, shown, error_, started_, ended_};
}

void Job::restore(const JobPast& past) {
  MutexLock lock(mu_);
  state_ = past.State;
  progress_ = past.Progress;
  floor_ = isFinal(past.State) ? 0 : past.Progress;
  error_ = past.Error;
  cancelled_ = past.Cancelled;
  started_ = past.Started;
  ended_ = past.Ended;
  result_ = past.Result;
  resumed_ = past.Resumed + (past.State == JobState::running ? 1 : 0);
  made_ = past.Segments;
}

void Job::segmentMade(std::size_t n, const std::string& encoder) {
  {
    MutexLock lock(mu_);
    if (ignoring()) return;
    // Segments of another encoder do not join with these: they are made again.
    if (made_.Encoder != encoder) made_ = {{}, encoder};
    if (std::find(made_.Segments.begin(), made_.Segments.end(), n) == made_.Segments.end()) {
      made_.Segments.push_back(n);
    }
  }
  changed(JobChange::state);
}

RunReport::Made Job::madeSegments() const {
  MutexLock lock(mu_);
  return made_;
}

int Job::resumed() const {
  MutexLock lock(mu_);
  return resumed_;
}

bool Job::interrupt() {
  {
    MutexLock lock(mu_);
    if (ignoring()) return false;
    interrupted_ = true;
  }
  changed(JobChange::state);
  stops_.cancel();
  return true;
}

bool Job::interrupted() const {
  MutexLock lock(mu_);
  return interrupted_;
}

void Job::observe(std::function<void(Job&, JobChange)> observer) {
  MutexLock lock(mu_);
  observer_ = std::move(observer);
  observed_ = static_cast<bool>(observer_);
}

void Job::publish(double p) {
  MutexLock lock(mu_);
  published_ = std::max(published_, p);
}

double Job::progressNow() const {
  MutexLock lock(mu_);
  return progress_;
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
    if (ignoring()) return false;
    cancelled_ = true;
    enter(JobState::error);
    progress_ = 0;
    error_ = "cancelled";
  }
  changed(JobChange::state);
  // A stop registered meanwhile is in the list still, and runs now.
  stops_.cancel();
  return true;
}

bool Job::cancelled() const {
  MutexLock lock(mu_);
  return cancelled_ || interrupted_;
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
