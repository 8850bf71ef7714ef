// Child processes: start a program with an argument list and no shell.
//
// The child runs below normal priority (POSIX: niceness childNiceness; Windows: the
// below-normal priority class) and does not outlive the agent: on Linux it is killed
// when the thread that started it ends, so a child is waited for on the thread that
// started it; on Windows every child is in one job object that ends with the agent.
// The child gets an empty standard input, standard output as a pipe (or captured),
// and standard error drained by a thread of its own while it runs, keeping only the
// last stderrKeep bytes, so a chatty tool never blocks on a full pipe. The child
// inherits no other descriptor or handle of the agent. Every child is waited for.
// POSIX and Windows implementations sit behind this one interface.
//
// Thread-safety: a Child is used by one runner thread; its stdout stream may be read
// by one other thread (the progress reader) until the runner closes it, and any
// thread may stop it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/cancellable.h"

namespace quarn {

inline constexpr std::size_t stderrKeep = 800;

// The niceness every child gets on POSIX, as `nice -n 10` gives a command.
inline constexpr int childNiceness = 10;

// How long a child asked to stop (Child::stopper) has before it is forced to.
inline constexpr std::chrono::milliseconds stopGrace{3000};

// OutStream: the reading end of a child's standard output, closed when its last
// owner lets go. The progress reader owns it until end of stream, so the stream is
// never closed under a blocked read.
class OutStream {
 public:
  explicit OutStream(std::intptr_t handle) : h_(handle) {}
  OutStream(const OutStream&) = delete;
  OutStream& operator=(const OutStream&) = delete;
  ~OutStream();
  // read returns the bytes read, 0 at end of stream, or an error.
  Result<std::size_t> read(char* buf, std::size_t n);

 private:
  std::intptr_t h_;
};

class Child {
 public:
  ~Child();  // waits for the child if nobody did (children are always reaped)
  // start runs program (a path; no search, no shell) with args (argv[0] is made from
  // program). A failure to make a pipe or to start the program is a start failure,
  // returned as text ("fork/exec PROGRAM: REASON" on POSIX, "CreateProcess PROGRAM:
  // REASON" on Windows); no child then exists.
  static Result<std::unique_ptr<Child>> start(const std::string& program,
                                              const std::vector<std::string>& args);
  // takeOut hands over the standard output stream (once; null afterwards).
  std::shared_ptr<OutStream> takeOut();
  // wait waits for exit and for standard error to be drained; returns the exit
  // status (non-zero also for a child killed by a signal: 128 plus the signal number
  // on POSIX; on Windows the exit code, which a crash makes non-zero). Output nobody
  // took is read to its end and dropped first, so a child that fills the pipe can
  // finish. Later calls return the same status.
  int wait();
  // stderrTail is the last stderrKeep bytes of standard error; empty before wait.
  std::string stderrTail() const;

  // stopper is a call that asks the child to end (POSIX SIGTERM) and forces it
  // (SIGKILL; Windows ends it at once) when it has not ended after grace. Safe from
  // any thread, even after the Child has gone: a child that has ended is left alone,
  // so its id is never signalled once reused. wait still reaps it.
  std::function<void()> stopper(std::chrono::milliseconds grace = stopGrace) const;

  // cpuTime is the processor time (user and system, all its threads) the child has
  // used so far; nullopt once it has ended or where the system does not say. Safe from
  // any thread while the Child exists.
  std::optional<std::chrono::nanoseconds> cpuTime() const;

  struct Impl;

 private:
  explicit Child(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct Captured {
  int Status = -1;
  std::string Out;
  std::string ErrTail;  // the last stderrKeep bytes of standard error
  bool Late = false;    // still running at the time limit, so stopped
};

// runCapture runs program to completion on the calling thread and captures its
// standard output whole (and the tail of standard error); an error only when
// it cannot be started. With work, a cancel of it stops the run, and none starts
// once it is cancelled ("cancelled"). With limit, a run still going after it is
// stopped (stopper) and marked late; runCapture returns once it has ended. Where no
// timer thread can be had the run has no limit. Shared by every platform
// (platform/process.cpp).
Result<Captured> runCapture(const std::string& program, const std::vector<std::string>& args,
                            Cancellable* work = nullptr,
                            std::optional<std::chrono::milliseconds> limit = std::nullopt);

}  // namespace quarn
