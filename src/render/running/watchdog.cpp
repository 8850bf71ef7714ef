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
  // system that never says keep every hung run for good. A fall counts as a move:
  // where the time is summed over the threads still running (Wine), one that ends
  // takes its share along, and it worked to end.
  if (s.Cpu) {
    if (*s.Cpu < cpu_) moved = true;
    cpu_ = *s.Cpu;
  }
  if (moved) {
    lastMove_ = s.At;
    seen_.clear();
  }
  seen_.push_back({s.At, cpu_});
  while (seen_.size() > 1 && seen_[1].At <= s.At - limit_) seen_.pop_front();
  if (s.At - lastMove_ < limit_) return false;
  const Seen& from = seen_.front();
  const double used = std::chrono::duration<double>(cpu_ - from.Cpu).count();
  const double over = std::chrono::duration<double>(s.At - from.At).count();
  return used < share_ * over;
}

std::string stallReason(std::chrono::milliseconds limit, std::optional<double> outTime) {
  return "ffmpeg stalled: no progress and almost no CPU time for " + durationInWords(limit) +
         " at output time " + fixed(outTime.value_or(0), timeDecimals) + " s";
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
    // No thread to be had: the run goes unwatched rather than not at all.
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
