// JobJournal keeps one job's record (core/job_record.h) on disk as the job changes: it
// is the job's observer (Job::observe). A change of state is written at once, progress
// at most once per progressWriteInterval (what comes sooner is left to flush, which
// the job store calls each interval); the job shows progress only once it is written,
// so that a client never sees more than the next run of the agent would show. A record that cannot be written
// (a full disk) leaves the job going: the failure is logged once, and the next change writes it whole again.
//
// Thread-safe: writes are one at a time, each of the job as it stands then, so that
// the last one written is always the newest.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>

#include "base/mutex.h"
#include "core/job.h"
#include "core/job_record.h"

namespace quarn {

inline constexpr std::chrono::milliseconds progressWriteInterval{1000};

class JobJournal {
 public:
  // file is the record's path; what holds what the job is (its identifier, kind,
  // timeline and sources); where it stands comes from the job at each write.
  JobJournal(std::filesystem::path file, JobRecord what);

  // on is the observer: give it to Job::observe.
  void on(Job& j, JobChange c) QUARN_EXCLUDES(mu_);
  // write writes j's record now; false when it could not be written.
  bool write(Job& j) QUARN_EXCLUDES(mu_);
  // flush writes j's record when a change has not been written yet: progress held back
  // by the interval, or a write that failed.
  void flush(Job& j) QUARN_EXCLUDES(mu_);

 private:
  bool writeLocked(Job& j) QUARN_REQUIRES(mu_);

  const std::filesystem::path file_;
  Mutex mu_;
  JobRecord record_ QUARN_GUARDED_BY(mu_);
  std::chrono::steady_clock::time_point lastWrite_ QUARN_GUARDED_BY(mu_);
  bool failing_ QUARN_GUARDED_BY(mu_) = false;
  bool pending_ QUARN_GUARDED_BY(mu_) = false;
};

}  // namespace quarn
