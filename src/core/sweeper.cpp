#include "core/sweeper.h"

#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/job.h"
#include "tools/platform.h"

namespace fs = std::filesystem;

namespace {

bool expired(const Job& j, fs::file_time_type cutoff) {
  std::error_code ec;
  fs::file_time_type mtime = fs::last_write_time(pathFromUtf8(j.Dir), ec);
  // A directory that is gone or cannot be examined counts as expired.
  return ec || mtime < cutoff;
}

bool active(const Job& j) {
  std::lock_guard lock(j.mu);
  return j.State == stateQueued || j.State == stateRunning;
}

}  // namespace

std::size_t sweepJobs(fs::file_time_type now) {
  const fs::file_time_type cutoff = now - maxJobAge;
  std::vector<JobPtr> all;
  {
    std::lock_guard lock(jobsMu);
    all.reserve(jobs.size());
    for (const auto& [id, j] : jobs) all.push_back(j);
  }
  // State and directory are examined without jobsMu: the two locks are never held
  // together, and a status read must not stall requests.
  std::vector<JobPtr> doomed;
  for (const auto& j : all) {
    if (!active(*j) && expired(*j, cutoff)) doomed.push_back(j);
  }
  std::vector<JobPtr> removed;
  {
    std::lock_guard lock(jobsMu);
    for (const auto& j : doomed) {
      auto it = jobs.find(j->ID);
      if (it != jobs.end() && it->second == j) {
        jobs.erase(it);
        removed.push_back(j);
      }
    }
  }
  // Release the registry lock before removing directories: a large removal must not
  // stall requests.
  for (const auto& j : removed) {
    std::error_code ec;
    fs::remove_all(pathFromUtf8(j->Dir), ec);
  }
  return removed.size();
}

void startSweeper(std::chrono::milliseconds period, SweepClock now) {
  std::thread([period, now = std::move(now)] {
    while (true) {
      std::this_thread::sleep_for(period);
      sweepJobs(now());
    }
  }).detach();
}
