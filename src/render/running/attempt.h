// One ffmpeg run of a job, as the runners make it (render/running/runner.h): started with the
// progress reader beside it, and its command line fitted to what the platform starts;
// and the encoder ladder that a render climbs, one try of the whole render per encoder.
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
#include "render/planning/commands.h"
#include "render/planning/graph.h"
#include "render/running/progress.h"
#include "render/running/tools.h"

namespace quarn {

struct Attempt {
  bool succeeded = false;
  std::string err;                     // start failure text, or the tail of standard error
  std::optional<std::int64_t> frames;  // the last frame count the run reported
};

// How a run treats the job's progress as it starts: from 0 ("running" set anew), or
// on from where the job's progress stands (a later run of the same job).
enum class ProgressStart { fromZero, carryOn };

// attempt runs ffmpeg once, its progress against total placed within span, and
// returns once both the run and its progress reader have finished. A watchdog
// (render/running/watchdog.h) looks at the run meanwhile: a run stalled for tools.stallLimit
// is stopped, the job marked stalled, and the attempt fails with stallReason.
Attempt attempt(const Tools& tools, const RunReportPtr& j, const std::vector<std::string>& args, double total,
                ProgressSpan span = {}, ProgressStart start = ProgressStart::fromZero);

// shortOf says why a run that exited well still failed: it reported fewer frames than
// the planned count (ffmpeg 5.1 ends with status 0 on some errors inside a graph,
// with the result cut short); nullopt when it made them all or did not say.
std::optional<std::string> shortOf(const Attempt& a, std::int64_t planned);

// endFailed ends j in "error" with text, after removing whatever part of the result at out
// a failed run left: a partial file is of no use and may sit on a full disk.
void endFailed(const RunReportPtr& j, const std::string& out, const std::string& text);

// GraphFile holds a graph in the job directory for command lines that would not fit,
// written anew on each use and removed when the owner goes away.
class GraphFile {
 public:
  explicit GraphFile(std::filesystem::path p) : path_(std::move(p)) {}
  ~GraphFile();
  GraphFile(const GraphFile&) = delete;
  GraphFile& operator=(const GraphFile&) = delete;

  // write stores graph and returns the file's path as UTF-8.
  Result<std::string> write(const std::string& graph);

 private:
  std::filesystem::path path_;
  bool written_ = false;
};

// fitted is args as they can start here: unchanged when they fit, else with g's graph
// read from file; an error that counts the inputs when even that does not fit.
Result<std::vector<std::string>> fitted(const Tools& tools, GraphFile& file, const Graph& g,
                                        std::vector<std::string> args, std::size_t inputs);

// Made: how one try of a whole render with one encoder ended.
enum class Made {
  all,            // the result is complete
  encoderFailed,  // an ffmpeg run with the encoder failed: the next encoder may do
  failed,         // a failure no encoder mends (a file, a command line too long)
};

struct Pass {
  Made made = Made::failed;
  std::string err;
};

// failedRun is how a failed run of j's with an encoder ends its try: as the encoder's
// failure, unless the job was cancelled or a run of it stalled, which no other encoder
// mends (and which says nothing about the encoder).
inline Made failedRun(const RunReport& j) {
  return j.cancelled() || j.stalled() ? Made::failed : Made::encoderFailed;
}

// RenderPass is one try of a whole render with the encoder group it is given.
using RenderPass = std::function<Pass(const Encoder& encoder)>;

// onLadder tries pass with each encoder group in turn until one makes the whole
// result, so no result mixes encoders: the hardware encoder the tools' choice names,
// if any (a failure with it makes the next render check again), then x264. A failure
// that is not the encoder's ends the climb at once. Fails with the text of the
// failure that ended it.
Result<void> onLadder(const Tools& tools, const RenderPass& pass);

}  // namespace quarn
