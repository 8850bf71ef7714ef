#include "core/job_journal.h"

#include <algorithm>

#include "platform/file_writer.h"

namespace quarn {

JobJournal::JobJournal(std::filesystem::path file, JobRecord what)
    : file_(std::move(file)), record_(std::move(what)) {}

void JobJournal::on(Job& j, JobChange c) {
  MutexLock lock(mu_);
  if (c == JobChange::progress && std::chrono::steady_clock::now() - lastWrite_ < progressWriteInterval) {
    pending_ = true;
    return;
  }
  writeLocked(j);
}

void JobJournal::flush(Job& j) {
  MutexLock lock(mu_);
  if (pending_) writeLocked(j);
}

bool JobJournal::write(Job& j) {
  MutexLock lock(mu_);
  return writeLocked(j);
}

bool JobJournal::writeLocked(Job& j) {
  const Job::Status st = j.status();
  // What is written is what may be shown: the progress as the runner raised it, never
  // below what is shown already.
  const double progress = isFinal(st.State) ? st.Progress : std::max(j.progressNow(), st.Progress);
  record_.State = st.State;
  record_.Progress = progress;
  record_.Error = st.Error;
  record_.Cancelled = j.cancelled() && !j.interrupted();
  record_.Interrupted = j.interrupted();
  record_.Resumed = j.resumed();
  record_.Accepted = j.Accepted;
  record_.Started = st.Started;
  record_.Ended = st.Ended;
  const RunReport::Made made = j.madeSegments();
  record_.Segments = made.Segments;
  record_.SegmentEncoder = made.Encoder;
  lastWrite_ = std::chrono::steady_clock::now();
  pending_ = false;
  auto written = writeFileAtomically(file_, encodeJobRecord(record_));
  if (!written) {
    // The flusher tries again: the last change (the job's end, say) may be the last write.
    pending_ = true;
    if (!failing_) j.note("its record cannot be written, the job goes on: " + written.error());
    failing_ = true;
  } else if (failing_) {
    j.note("its record is written again");
    failing_ = false;
  }
  // Shown even when the write failed: a full disk must not freeze what the client sees.
  j.publish(progress);
  return static_cast<bool>(written);
}

}  // namespace quarn
