// Job: the record of one background render or transcode.
//
// A Job is shared (std::shared_ptr) by the job store (core/jobstore.h), its runner,
// its progress readers and any request that looked it up. ID and Dir are set before
// the job is registered and never change, so they are read without a lock; the rest
// is the job's own, behind its lock, read and changed only through the calls below,
// each one locked step.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/mutex.h"
#include "platform/run_report.h"

namespace quarn {

// The name of a job's result in its folder.
inline constexpr const char* outputName = "output.mp4";

// A job is queued, then running, and ends done or error; the last two are final.
enum class JobState { queued, running, done, error };

// stateName is the state as the replies write it ("queued", "running", "done",
// "error").
const char* stateName(JobState s);
inline bool isFinal(JobState s) {
  return s == JobState::done || s == JobState::error;
}

// What a job makes: a render of a timeline, or a transcode of one file.
enum class JobKind { render, transcode };
// kindName is the kind as the listing writes it ("render", "transcode").
const char* kindName(JobKind k);

using WallTime = std::chrono::system_clock::time_point;

// What an earlier run of the agent recorded of a job (core/job_record.h), for a Job
// that takes it up again.
struct JobPast {
  JobState State = JobState::queued;
  double Progress = 0;
  std::string Error;
  bool Cancelled = false;
  std::optional<WallTime> Started, Ended;
  std::string Result;        // a done job's output
  int Resumed = 0;           // how many runs took it up before this one
  RunReport::Made Segments;  // what its render in segments had made
};

// What changed in a job, for its observer.
enum class JobChange { state, progress };

class Job final : public RunReport {
 public:
  Job(std::string id, std::string dir, JobKind kind = JobKind::render,
      WallTime accepted = std::chrono::system_clock::now())
      : ID(std::move(id)), Dir(std::move(dir)), Kind(kind), Accepted(accepted) {}

  const std::string ID;
  const std::string Dir;
  const JobKind Kind;
  const WallTime Accepted;

  // setState sets the state and the progress, and the error only when errMsg is not
  // empty, in one step: a job that has ended (done, error, cancelled) keeps its end,
  // and false says so.
  bool setState(JobState state, double prog, const std::string& errMsg) QUARN_EXCLUDES(mu_);
  // setRunning turns a job that has not ended "running", its progress back to 0 when
  // fromZero, else kept as it stands (a render's later runs go on from it).
  bool setRunning(bool fromZero) override QUARN_EXCLUDES(mu_);
  // setTotal keeps the expected length of the result in seconds, as the runner
  // computed it: the progress reader gets it directly, the record keeps it for
  // whoever inspects a job (tests do).
  void setTotal(double total) override QUARN_EXCLUDES(mu_);
  double total() const QUARN_EXCLUDES(mu_);
  // succeed is the success step: the result's path, "done" and progress 1 at once.
  void succeed(const std::string& result) override QUARN_EXCLUDES(mu_);
  // raiseProgress stores p only when it is greater than the current progress.
  void raiseProgress(double p) override QUARN_EXCLUDES(mu_);

  struct Status {
    JobState State;
    double Progress;
    std::string Error;
    // When it first ran and when it ended; unset until then.
    std::optional<WallTime> Started, Ended;
  };
  Status status() const QUARN_EXCLUDES(mu_);
  struct Outcome {
    JobState State;
    std::string Result;
  };
  Outcome outcome() const QUARN_EXCLUDES(mu_);
  // active: queued or running.
  bool active() const QUARN_EXCLUDES(mu_);

  // cancel ends a queued or running job for good: state "error", error "cancelled",
  // and every stop registered with onCancel runs, on the calling thread. Later changes
  // of state, progress and result are ignored, so a cancelled job never turns "done".
  // False, changing nothing, when the job had ended already.
  bool cancel() QUARN_EXCLUDES(mu_);
  bool cancelled() const override QUARN_EXCLUDES(mu_);
  // The stops registered are what ends the job's probes and ffmpeg runs.
  std::uint64_t onCancel(std::function<void()> stop) override;
  void dropCancel(std::uint64_t key) override;

  // restore gives a job not yet registered what an earlier run recorded of it. A job
  // that was running counts as resumed once more and stays "running" until its runner
  // takes it; its progress never shows below what was recorded.
  void restore(const JobPast& past) QUARN_EXCLUDES(mu_);
  // resumed is how many times a run of the agent took the job up after a stop.
  int resumed() const QUARN_EXCLUDES(mu_);

  // interrupt is the agent's stop for a job not ended: every stop registered with
  // onCancel runs, as for a cancel, but the job keeps its state and progress, and
  // later changes are ignored, so that its record says where it stood for the next
  // run to take it up. interrupted() tells whether it was; cancelled() is then true as
  // well, since its runs must end as a cancel ends them. False when it had ended.
  bool interrupt() QUARN_EXCLUDES(mu_);
  bool interrupted() const override QUARN_EXCLUDES(mu_);

  // What a render in segments has made (platform/run_report.h); each segment made is
  // a change of state for the observer.
  void segmentMade(std::size_t n, const std::string& encoder) override QUARN_EXCLUDES(mu_);
  Made madeSegments() const override QUARN_EXCLUDES(mu_);

  // observe sets the one observer of every change of state (a new state, a cancel,
  // an interruption, a result) and of progress; it is called after the change, on the
  // thread that made it, without the job's lock held. With an observer the job shows
  // a running progress only once the observer has published it (publish), so that
  // what a client sees is never ahead of what the observer keeps. Set before the job
  // is registered or run.
  void observe(std::function<void(Job&, JobChange)> observer) QUARN_EXCLUDES(mu_);
  // publish lets the job show progress up to p.
  void publish(double p) QUARN_EXCLUDES(mu_);
  // progressNow is the progress as the runner last raised it, shown or not.
  double progressNow() const QUARN_EXCLUDES(mu_);

  // markStalled records that a run of the job was stopped for showing neither output
  // nor work (render/running/watchdog.h); like a cancel it says nothing about the encoder, so
  // no other encoder is tried (render/running/encoder_ladder.h). stalled: whether one was.
  void markStalled() override QUARN_EXCLUDES(mu_);
  bool stalled() const override QUARN_EXCLUDES(mu_);

  // What the runners see of the job (platform/run_report.h): its folder, its output
  // "output.mp4" in it, its log lines "job <id>: ...", and an error as its end.
  std::string workDir() const override { return Dir; }
  std::string outputPath() const override;
  void note(const std::string& line) const override;
  void fail(const std::string& error) override { setState(JobState::error, 0, error); }

 private:
  mutable Mutex mu_;
  // enter is every change of state: it keeps when the job first ran and when it ended.
  void enter(JobState s) QUARN_REQUIRES(mu_);
  // ignoring: whether changes of state, progress and result are ignored now.
  bool ignoring() const QUARN_REQUIRES(mu_) { return cancelled_ || interrupted_ || isFinal(state_); }
  void changed(JobChange c);

  JobState state_ QUARN_GUARDED_BY(mu_) = JobState::queued;
  std::optional<WallTime> started_ QUARN_GUARDED_BY(mu_), ended_ QUARN_GUARDED_BY(mu_);
  double progress_ QUARN_GUARDED_BY(mu_) = 0;
  std::string error_ QUARN_GUARDED_BY(mu_);
  std::string result_ QUARN_GUARDED_BY(mu_);
  double total_ QUARN_GUARDED_BY(mu_) = 0;
  bool cancelled_ QUARN_GUARDED_BY(mu_) = false;
  bool stalled_ QUARN_GUARDED_BY(mu_) = false;
  bool interrupted_ QUARN_GUARDED_BY(mu_) = false;
  int resumed_ QUARN_GUARDED_BY(mu_) = 0;
  Made made_ QUARN_GUARDED_BY(mu_);
  // The lowest progress shown while the job has not ended: what was recorded before a
  // stop.
  double floor_ QUARN_GUARDED_BY(mu_) = 0;
  // The progress the observer has published, with one.
  double published_ QUARN_GUARDED_BY(mu_) = 0;
  bool observed_ QUARN_GUARDED_BY(mu_) = false;
  std::function<void(Job&, JobChange)> observer_;  // set before the job is shared
  StopList stops_;
};

using JobPtr = std::shared_ptr<Job>;

}  // namespace quarn
