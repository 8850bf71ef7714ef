// RunReport: what the tools' runners (render/running/) know of the job they run: where
// it works, where its result goes, and the few things they tell it. The job record
// (core/job.h) is one; the runners see nothing else of it.
//
// Every call is safe on any thread: a runner, its progress readers and a cancelling
// request use one report side by side.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "platform/cancellable.h"

namespace quarn {

class RunReport : public Cancellable {
 public:
  // workDir is the job's own folder, for its intermediate files; outputPath is where
  // its result is written.
  virtual std::string workDir() const = 0;
  virtual std::string outputPath() const = 0;
  // note writes a line about the job to the agent's log.
  virtual void note(const std::string& line) const = 0;

  // setRunning: the job runs, its progress back to 0 when fromZero, else as it is.
  virtual bool setRunning(bool fromZero) = 0;
  // setTotal keeps the expected length of the result in seconds.
  virtual void setTotal(double total) = 0;
  // raiseProgress keeps p when it is more than the progress so far.
  virtual void raiseProgress(double p) = 0;
  // succeed ends the job with its result; fail ends it with the error text. A job
  // that has ended (a cancel among them) keeps its end.
  virtual void succeed(const std::string& result) = 0;
  virtual void fail(const std::string& error) = 0;
  // markStalled records that a run of the job was stopped for showing neither output
  // nor work; stalled: whether one was.
  virtual void markStalled() = 0;
  virtual bool stalled() const = 0;

  // A render in segments keeps what it has made for a later run of the agent to go on
  // from: segmentMade says that segment n (from 0) is made with the encoder named, in
  // files that stay until the render ends; madeSegments is what an earlier run of the
  // job made so (none for a job that never ran before), and interrupted whether the
  // agent's stop ended this run, which then leaves those files where they are.
  struct Made {
    std::vector<std::size_t> Segments;
    std::string Encoder;
  };
  virtual void segmentMade(std::size_t, const std::string&) {}
  virtual Made madeSegments() const { return {}; }
  virtual bool interrupted() const { return false; }

 protected:
  ~RunReport() = default;
};

using RunReportPtr = std::shared_ptr<RunReport>;

}  // namespace quarn
