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

class Job final : public RunReport {
 public:
  Job(std::string id, std::string dir, JobKind kind = JobKind::render)
      : ID(std::move(id)), Dir(std::move(dir)), Kind(kind), Accepted(std::chrono::system_clock::now()) {}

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

  JobState state_ QUARN_GUARDED_BY(mu_) = JobState::queued;
  std::optional<WallTime> started_ QUARN_GUARDED_BY(mu_), ended_ QUARN_GUARDED_BY(mu_);
  double progress_ QUARN_GUARDED_BY(mu_) = 0;
  std::string error_ QUARN_GUARDED_BY(mu_);
  std::string result_ QUARN_GUARDED_BY(mu_);
  double total_ QUARN_GUARDED_BY(mu_) = 0;
  bool cancelled_ QUARN_GUARDED_BY(mu_) = false;
  bool stalled_ QUARN_GUARDED_BY(mu_) = false;
  StopList stops_;
};

using JobPtr = std::shared_ptr<Job>;

}  // namespace quarn
