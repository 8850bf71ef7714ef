// One ffmpeg run of a job, as the runners make it (render/running/runner.h): started with the
// progress reader and the watchdog beside it, and how a failed one ends its job.
//
// Used on the runner's own thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/run_report.h"
#include "base/result.h"
#include "render/running/progress.h"
#include "render/running/toolkit.h"

namespace quarn {

struct Attempt {
  bool Succeeded = false;
  std::string Err;                     // start failure text, or the tail of standard error
  std::optional<std::int64_t> Frames;  // the last frame count the run reported
};

// How a run treats the job's progress as it starts: from 0 ("running" set anew), or
// on from where the job's progress stands (a later run of the same job).
enum class ProgressStart { fromZero, carryOn };

// attempt runs ffmpeg once, its progress against total placed within span, and
// returns once both the run and its progress reader have finished. A watchdog
// (render/running/watchdog.h) looks at the run meanwhile: a run stalled for tools.stallLimit
// is stopped, the job marked stalled, and the attempt fails with stallReason.
Attempt attempt(const Toolkit& tools, const RunReportPtr& j, const std::vector<std::string>& args,
                double total, ProgressSpan span = {}, ProgressStart start = ProgressStart::fromZero);

// shortOf says why a run that exited well still failed: it reported fewer frames than
// the planned count (ffmpeg 5.1 ends with status 0 on some errors inside a graph,
// with the result cut short); nullopt when it made them all or did not say.
std::optional<std::string> shortOf(const Attempt& a, std::int64_t planned);

// endFailed ends j in "error" with text, after removing whatever part of the result at out
// a failed run left: a partial file is of no use and may sit on a full disk.
void endFailed(const RunReportPtr& j, const std::string& out, const std::string& text);

}  // namespace quarn
