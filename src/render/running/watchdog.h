// The watchdog over one ffmpeg run of a job (render/running/ffmpeg_run.h): a run whose output
// time has not moved for the stall limit, and which used less than stallCpuShare of one
// core over that time, is stalled, and is stopped. A hung ffmpeg still wakes now and
// then and so uses a little processor time; one that works (a long decode up to a late
// in-point keeps a core busy) or that makes output is never stopped, however slow.
//
// StallWatch is the decision alone, a pure value fed samples in order. Watchdog looks
// at a run on a thread of its own from its construction until finish (or its
// destruction), so it lives exactly as long as the run it watches; the runner thread
// that started the run keeps waiting for it.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

namespace quarn {

// How long a run may show neither output nor work before it counts as stalled.
inline constexpr std::chrono::seconds stallLimit{60};
// How often the watchdog looks.
inline constexpr std::chrono::seconds stallCheckPeriod{1};
// The share of one core below which a run whose output stands still counts as idle.
// Measured: a hung ffmpeg 5.1 (a graph that waits for frames that never come) wakes a
// hundred times a second and uses well under 0.1 %; the slowest real work, decoding
// towards a late in-point, keeps a whole core busy.
inline constexpr double stallCpuShare = 0.02;

// RunSample: what one look at a run sees.
struct RunSample {
  std::chrono::milliseconds At{0};  // since the run started
  // The last output time ffmpeg reported (out_time_us), in seconds; nullopt before
  // the first number ("N/A" is none).
  std::optional<double> OutTime;
  // The processor time the run has used; nullopt when it cannot be read.
  std::optional<std::chrono::nanoseconds> Cpu;
};

// StallWatch decides, from the samples of one run in time order, whether it stalled:
// the output time moves when it differs from the last one read; the run is stalled
// once limit has passed since the last move (the run's start counts as one) and the
// processor time it used over the last limit is under share of that time (a processor
// time that cannot be read counts as unchanged; one that falls, as a move).
class StallWatch {
 public:
  explicit StallWatch(std::chrono::milliseconds limit, double share = stallCpuShare)
      : limit_(limit), share_(share) {}
  // look takes the next sample; true when the run has stalled at it.
  bool look(const RunSample& s);

 private:
  struct Seen {
    std::chrono::milliseconds At;
    std::chrono::nanoseconds Cpu;
  };
  std::chrono::milliseconds limit_;
  double share_;
  std::chrono::milliseconds lastMove_{0};
  std::optional<double> outTime_;
  std::chrono::nanoseconds cpu_{0};
  // The processor time at each look since the last move, the oldest first, trimmed to
  // the last one at or before a limit ago.
  std::deque<Seen> seen_{Seen{std::chrono::milliseconds(0), std::chrono::nanoseconds(0)}};
};

// stallReason is what a stalled run fails with: "ffmpeg stalled: no progress and almost
// no CPU time for 60 s at output time 12.345 s" (0.000 s before any output time).
std::string stallReason(std::chrono::milliseconds limit, std::optional<double> outTime);

// Watchdog looks at a run every period through outTime and cpu (called on its own
// thread) and calls stop once StallWatch finds it stalled. Where no thread can be had
// the run goes unwatched.
class Watchdog {
 public:
  Watchdog(std::function<std::optional<double>()> outTime,
           std::function<std::optional<std::chrono::nanoseconds>()> cpu, std::function<void()> stop,
           std::chrono::milliseconds limit, std::chrono::milliseconds period = stallCheckPeriod);
  ~Watchdog() { finish(); }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // finish ends the looking (at once, not at the next look) and returns the stall
  // reason when the watchdog stopped the run. Called on the thread that made it.
  std::optional<std::string> finish();

 private:
  std::optional<std::string> reason_;  // written by the thread until it is joined
  std::jthread looker_;
};

}  // namespace quarn
