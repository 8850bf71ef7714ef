// The progress reader: turns ffmpeg's "-progress pipe:1" stream (key=value lines)
// into the job's Progress fraction, measured against the expected output length.
//
// watchProgress runs on a thread of its own beside the runner that waits for the
// same tool run; it only ever raises the job's progress (raiseProgress, under the
// job's lock) and never above 1, so it cannot undo the runner's final "done". It
// owns the stream until the stream ends or a read fails, then lets it go: the
// stream is never closed under a blocked read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "platform/run_report.h"
#include "platform/process.h"

namespace quarn {

inline constexpr std::size_t progressReadSize = 4096;
// A line longer than this is no progress line; it is dropped without being kept.
inline constexpr std::size_t maxProgressLine = 64 * 1024;
inline constexpr std::string_view progressKey = "out_time_us=";

// lineProgress reads one complete line (without its line feed). When the line, trimmed
// of white space, starts with progressKey exactly and total > 0, the result is the
// rest of the line read as microseconds (parseFloat, no further trim; 0 when it does
// not parse) divided by 1e6 and by total, capped at 1. Otherwise nullopt: the line
// changes nothing.
std::optional<double> lineProgress(std::string_view line, double total);

inline constexpr std::string_view frameKey = "frame=";

// ProgressSpan: the part of the job's progress that one run covers, from its start
// to its end; a job of several runs gives each its own.
struct ProgressSpan {
  double From = 0;
  double To = 1;
};

// ProgressFeed splits the stream into lines across reads and raises the job's progress
// for each progress line, in order, the run's fraction placed within span. It keeps
// only the unfinished last line, and of that at most maxProgressLine bytes: a longer
// line is dropped up to its line feed. It also keeps the last frame count the run
// reported ("frame=N") and the last output time it reported, for the watchdog
// (render/running/watchdog.h), which reads it from a thread of its own.
class ProgressFeed {
 public:
  ProgressFeed(RunReportPtr j, double total, ProgressSpan span = {})
      : j_(std::move(j)), total_(total), span_(span) {}
  // feed takes the next bytes of the stream. Text after the last line feed waits for
  // the next call; at end of stream it is simply never completed.
  void feed(std::string_view bytes);
  // frames: the last whole number after frameKey, nullopt when none came.
  std::optional<std::int64_t> frames() const { return frames_; }
  // outTime: the last number after progressKey, in seconds; nullopt before the first
  // (ffmpeg writes "N/A" until it has output). Safe from any thread.
  std::optional<double> outTime() const QUARN_EXCLUDES(outMu_);

 private:
  void handle(std::string_view line);

  RunReportPtr j_;
  double total_;
  ProgressSpan span_;
  std::optional<std::int64_t> frames_;
  std::string acc_;        // the unfinished last line
  bool skipping_ = false;  // inside an overlong line: drop bytes up to its line feed
  mutable Mutex outMu_;
  std::optional<double> outTime_ QUARN_GUARDED_BY(outMu_);
};

// watchProgress reads out to its end (or a read error) and feeds it to feed.
void watchProgress(std::shared_ptr<OutStream> out, ProgressFeed& feed);

}  // namespace quarn
