// The parts of a child process below tools' Child (platform/process.h): what each
// platform provides (pipes, starting a program on them, reaping it) and the reading of
// the pipes, written once over OutStream. Only platform/process*.cpp include it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "platform/process.h"

namespace quarn {

// A native handle as a number: a POSIX descriptor or a Windows HANDLE; -1 is none.
inline constexpr std::intptr_t noHandle = -1;

// closeNative closes a native handle (platform).
void closeNative(std::intptr_t h);

// NativeHandle owns one native handle until it is released or goes out of scope.
class NativeHandle {
 public:
  explicit NativeHandle(std::intptr_t h = noHandle) : h_(h) {}
  NativeHandle(NativeHandle&& o) noexcept : h_(std::exchange(o.h_, noHandle)) {}
  NativeHandle& operator=(NativeHandle&& o) noexcept {
    if (this != &o) {
      close();
      h_ = std::exchange(o.h_, noHandle);
    }
    return *this;
  }
  NativeHandle(const NativeHandle&) = delete;
  NativeHandle& operator=(const NativeHandle&) = delete;
  ~NativeHandle() { close(); }
  std::intptr_t get() const { return h_; }
  std::intptr_t release() { return std::exchange(h_, noHandle); }
  void close() {
    if (h_ != noHandle) closeNative(std::exchange(h_, noHandle));
  }

 private:
  std::intptr_t h_;
};

// Pipe: both ends of an anonymous pipe, neither inheritable.
struct Pipe {
  NativeHandle Read;
  NativeHandle Write;
};

// makePipe makes a pipe (platform).
Result<Pipe> makePipe();

// spawnProcess starts program with args, an empty standard input and its standard
// output and error on the writing ends out and err, and no other handle of the
// agent (platform). Yields the process (a process id or a process handle); the error
// is the start failure's text, as Child::start describes it.
Result<std::intptr_t> spawnProcess(const std::string& program, const std::vector<std::string>& args,
                                   std::intptr_t out, std::intptr_t err);

// awaitExit waits for the process to exit without releasing it, so that it can still
// be signalled safely until reapProcess (platform).
void awaitExit(std::intptr_t process);

// reapProcess waits for the process to exit, releases it and returns its status as
// Child::wait describes (platform).
int reapProcess(std::intptr_t process);

// signalProcess asks the process to end (POSIX SIGTERM), or forces it (SIGKILL;
// Windows ends it either way) (platform).
void signalProcess(std::intptr_t process, bool force);

// processCpuTime is the user and system time the process has used, as Child::cpuTime
// describes; called only while the process has not been released (platform).
std::optional<std::chrono::nanoseconds> processCpuTime(std::intptr_t process);

// drainTail reads a child's standard error to its end, keeping only the last
// stderrKeep bytes in *tail, so the child never blocks on a full pipe however much it
// writes. Runs on a thread of its own; the stream closes when it returns.
void drainTail(std::unique_ptr<OutStream> err, std::string* tail);

// discardRest reads out to its end and drops it.
void discardRest(OutStream& out);

}  // namespace quarn
