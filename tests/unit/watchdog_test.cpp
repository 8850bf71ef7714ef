/*
 * Replays made-up samples of an ffmpeg run through StallWatch and checks the second at which it
 * first reports a stall, then checks the wording of the message. A run is stalled when, for the
 * whole limit, its output time has not moved and it has used almost no CPU time. The helpers build
 * a timeline of looks, one per second, from two functions of the second, and timelines can be
 * joined with +. No process or real clock is involved, so minutes of run time pass at once.
 */
#include "render/running/watchdog.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quarn {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Look: one sample, in whole seconds since the start and CPU milliseconds.
struct Look {
  int At;
  // Empty while ffmpeg has given no number yet, which differs from 0: the first 0 after a gap
  // counts as a move.
  std::optional<double> OutTime;
  // A running total since the start, not the use since the last look; empty when it could not be
  // read.
  std::optional<int> CpuMs;
};

// every gives a look each second from `from` to `to`, with out and cpu made from the
// second.
template <class Out, class Cpu>
std::vector<Look> every(int from, int to, Out out, Cpu cpu) {
  std::vector<Look> looks;
  // Both ends are included, so a joined timeline has to go on at to + 1, as 1 to 40 and then 41 to
  // 120.
  for (int t = from; t <= to; ++t) looks.push_back({t, out(t), cpu(t)});
  return looks;
}

std::vector<Look> operator+(std::vector<Look> a, const std::vector<Look>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const auto none = [](int) { return std::optional<double>(); };
const auto unread = [](int) { return std::optional<int>(); };
auto fixedOut(double v) {
  return [v](int) { return std::optional<double>(v); };
}
auto fixedCpu(int ms) {
  return [ms](int) { return std::optional<int>(ms); };
}

// With the 60 s limit: the second at which each run counts as stalled, if any.
TEST(WatchdogTest, StallDecision) {
  struct Case {
    std::string Name;
    std::vector<Look> Looks;
    std::optional<int> StalledAt;
  };
  // The limit counts from second 0 until something moves, so a silent run stalls at 60, while a
  // first output time seen at second 1 gives 61. CPU work is weighed over the limit, not look by
  // look: 19 ms a second is too little and 21 ms is enough, and 3000 ms in one burst every 50 s
  // also keeps a run alive. When work of 1000 ms a second ends at 40, the stall comes at 99, since
  // the 60 s from 39 hold just 1000 ms. The t / 30 and t / 59 are integer divisions, so output
  // moves in steps.
  const std::vector<Case> cases = {
      {"nothing at all from the start", every(1, 70, none, fixedCpu(0)), 60},
      {"neither output time nor CPU time can be read", every(1, 70, none, unread), 60},
      {"one progress line, then asleep", every(1, 70, fixedOut(1.5), fixedCpu(20)), 61},
      {"a long decode before a late in-point: busy, output time standing",
       every(1, 300, fixedOut(0), [](int t) { return std::optional<int>(t * 900); }), std::nullopt},
      {"busy only now and then: a few seconds of work every 50 s",
       every(1, 300, none, [](int t) { return std::optional<int>(t / 50 * 3000); }), std::nullopt},
      {"a hung run that wakes now and then: a tick every few seconds",
       every(1, 300, none, [](int t) { return std::optional<int>(t / 3 * 4); }), 60},
      {"asleep after output, a hundred wake-ups a second",
       every(1, 300, fixedOut(0.8), [](int t) { return std::optional<int>(20 + t * 2); }), 61},
      {"just under the share of a core",
       every(1, 300, fixedOut(3), [](int t) { return std::optional<int>(t * 19); }), 61},
      {"just over the share of a core",
       every(1, 300, fixedOut(3), [](int t) { return std::optional<int>(t * 21); }), std::nullopt},
      {"work that stops: stalled a limit after its last second of work",
       every(1, 100, fixedOut(1), [](int t) { return std::optional<int>(std::min(t, 40) * 1000); }), 99},
      {"output moving, never any CPU reading",
       every(
           1, 300, [](int t) { return std::optional<double>(t / 30); }, unread),
       std::nullopt},
      {"output moving while the CPU time stands",
       every(
           1, 300, [](int t) { return std::optional<double>(t / 59 * 2.0); }, fixedCpu(40)),
       std::nullopt},
      {"N/A for a while, then the first number is a move",
       every(1, 50, none, fixedCpu(30)) + every(51, 120, fixedOut(0), fixedCpu(30)), 111},
      {"output time going back is a move",
       every(1, 40, fixedOut(5), fixedCpu(30)) + every(41, 120, fixedOut(4.96), fixedCpu(30)), 101},
      {"a CPU time that falls (a thread ended) is a change",
       every(1, 30, none, fixedCpu(500)) + every(31, 100, none, fixedCpu(400)), 91},
      {"a CPU time lost and read again unchanged is no work",
       every(1, 1, none, fixedCpu(100)) + every(2, 30, none, unread) + every(31, 70, none, fixedCpu(100)),
       60},
      {"a CPU time lost and read again far higher is work",
       every(1, 1, none, fixedCpu(100)) + every(2, 30, none, unread) + every(31, 100, none, fixedCpu(30100)),
       91},
      {"just under the limit since the last move", every(1, 60, fixedOut(2), fixedCpu(10)), std::nullopt},
      {"looks far apart", {{0, std::nullopt, 0}, {59, std::nullopt, 0}, {75, std::nullopt, 0}}, 75},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // The watch remembers earlier looks, so each case needs a fresh one, fed in order of time.
    StallWatch watch(stallLimit);
    std::optional<int> stalledAt;
    for (const Look& l : c.Looks) {
      RunSample s{seconds(l.At), l.OutTime, std::nullopt};
      // Left empty when unread; a 0 here would look like a total that fell, which counts as a
      // change.
      if (l.CpuMs) s.Cpu = milliseconds(*l.CpuMs);
      if (watch.look(s)) {
        // Only the first stall matters. A run that never stalls leaves this empty, which equals
        // the std::nullopt in its row.
        stalledAt = l.At;
        break;
      }
    }
    EXPECT_EQ(stalledAt, c.StalledAt);
  }
}

TEST(WatchdogTest, StallReason) {
  struct Case {
    milliseconds Limit;
    std::optional<double> OutTime;
    std::string Reason;
  };
  // A limit of whole seconds is written in s and others in ms, so 1500 ms is not cut to 1 s. A
  // missing output time is shown as 0.000.
  const std::vector<Case> cases = {
      {stallLimit, 12.345,
       "ffmpeg stalled: no progress and almost no CPU time for 60 s at output time 12.345 s"},
      {seconds(3), std::nullopt,
       "ffmpeg stalled: no progress and almost no CPU time for 3 s at output time 0.000 s"},
      {milliseconds(1500), 0.5,
       "ffmpeg stalled: no progress and almost no CPU time for 1500 ms at output time 0.500 s"},
  };
  for (const Case& c : cases) EXPECT_EQ(stallReason(c.Limit, c.OutTime), c.Reason);
}

}  // namespace

}  // namespace quarn
