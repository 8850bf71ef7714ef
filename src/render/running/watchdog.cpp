#include "render/running/watchdog.h"

#include <system_error>

#include "base/mutex.h"
#include "base/numwrite.h"

namespace quarn {

bool StallWatch::look(const RunSample& s) {
  bool moved = s.OutTime != outTime_;
  outTime_ = s.OutTime;
  // A processor time that cannot be read counts as unchanged: a hung process is
  // still caught by its output time alone, where counting it as work would let a
  // system that never says keep every hung run for good. One that works shows it at
  // the next reading. A fall counts as a change too: where the time is summed over
  // the threads still running (Wine), one that ends takes its share along.
  if (s.Cpu && *s.Cpu != cpu_) {
    cpu_ = *s.Cpu;
    moved = true;
  }
  if (moved) lastMove_ = s.At;
  return s.At - lastMove_ >= limit_;
}

std::string stallReason(std::chrono::milliseconds limit, std::optional<double> outTime) {
  return "ffmpeg stalled: no progress and no CPU time for " + durationInWords(limit) + " at output time " +
         fixed(outTime.value_or(0), timeDecimals) + " s";
}

Watchdog::Watchdog(std::function<std::optional<double>()> outTime,
                   std::function<std::optional<std::chrono::nanoseconds>()> cpu, std::function<void()> stop,
                   std::chrono::milliseconds limit, std::chrono::milliseconds period) {
  try {
    looker_ = std::jthread([this, outTime = std::move(outTime), cpu = std::move(cpu), stop = std::move(stop),
                            limit, period](std::stop_token watching) {
      const auto start = std::chrono::steady_clock::now();
      StallWatch watch(limit);
      while (true) {
        // Sleeps a period at a time, and wakes at once when the run has ended.
        if (sleepUnlessStopped(watching, period)) return;
        RunSample s{
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start),
            outTime(), cpu()};
        if (watch.look(s)) {
          reason_ = stallReason(limit, s.OutTime);
          stop();
          return;
        }
      }
    });
  } catch (const std::system_error&) {
    // No thread to be had: the run goes unwatched, as runs did before.
  }
}

std::optional<std::string> Watchdog::finish() {
  if (looker_.joinable()) {
    looker_.request_stop();
    looker_.join();
  }
  return reason_;
}

}  // namespace quarn
