// Job: the record of one background render or transcode.
//
// A Job is shared (std::shared_ptr) by the job store (core/jobstore.h), its runner,
// its progress readers and any request that looked it up. ID and Dir are set before
// the job is registered and never change, so they are read without a lock; every
// other field is guarded by the job's own mu.
#pragma once

#include <memory>
#include <mutex>
#include <string>

namespace quarn {

inline constexpr const char* stateQueued = "queued";
inline constexpr const char* stateRunning = "running";
inline constexpr const char* stateDone = "done";
inline constexpr const char* stateError = "error";

struct Job {
  Job(std::string id, std::string dir) : ID(std::move(id)), Dir(std::move(dir)) {}

  const std::string ID;
  const std::string Dir;

  mutable std::mutex mu;  // guards the fields below
  std::string State = stateQueued;
  double Progress = 0;
  std::string Error;
  std::string Result;
  // The expected length of the result in seconds, as the runner computed it. The
  // progress reader gets it directly; it stays in the record, which the job's
  // written design holds, for whoever inspects a job (tests do) and for a status
  // reply that may one day show it.
  double Total = 0;

  // setState sets State and Progress, and Error only when errMsg is not empty.
  void setState(const std::string& state, double prog, const std::string& errMsg);
  void setTotal(double total);
  // succeed is the success step: Result, "done" and progress 1 in one locked step.
  void succeed(const std::string& result);
  // raiseProgress stores p only when it is greater than the current Progress.
  void raiseProgress(double p);

  struct Status {
    std::string State;
    double Progress;
    std::string Error;
  };
  Status status() const;  // State, Progress, Error in one locked step
  struct Outcome {
    std::string State;
    std::string Result;
  };
  Outcome outcome() const;  // State and Result in one locked step
};

using JobPtr = std::shared_ptr<Job>;

}  // namespace quarn
