#include "render/runner.h"

#include <functional>
#include <memory>
#include <thread>

#include "core/jobstore.h"
#include "render/commands.h"
#include "render/graph.h"
#include "render/probes.h"
#include "render/progress.h"
#include "render/seeking.h"
#include "platform/process.h"

namespace {

struct Attempt {
  bool succeeded = false;
  std::string err;  // start failure text, or the tail of standard error
};

// attempt runs ffmpeg once: "running" with progress 0 once it has started, the
// progress reader beside it, and the outcome once both have finished.
Attempt attempt(const Tools& tools, const JobPtr& j, const std::vector<std::string>& args,
                double total) {
  auto child = Child::start(tools.ffmpeg, args);
  if (!child) return {false, child.error()};
  j->setState(stateRunning, 0, "");
  std::thread reader(watchProgress, j, (*child)->takeOut(), total);
  int status = (*child)->wait();
  reader.join();
  return {status == 0, (*child)->stderrTail()};
}

}  // namespace

void runJob(const Tools& tools, const JobPtr& j, const Timeline& t,
            const std::vector<std::string>& inputs) {
  std::vector<bool> audioPresent;
  for (std::size_t i = 0; i < t.Clips.size(); ++i) {
    audioPresent.push_back(hasAudio(tools, inputs[i]));
  }
  Graph g = buildGraph(t, audioPresent);
  j->setTotal(g.total);
  std::vector<RenderInput> planned =
      planInputs(t, inputs, [&](const std::string& path) { return probeFormat(tools, path); });
  std::string out = jobOutputPath(*j);
  std::string lastErr;
  for (const auto& enc : encoderLadder()) {
    Attempt a = attempt(tools, j, renderArgs(planned, g, enc, out), g.total);
    if (a.succeeded) {
      j->succeed(out);
      return;
    }
    lastErr = std::move(a.err);
  }
  j->setState(stateError, 0, "render failed: " + lastErr);
}

void runTranscode(const Tools& tools, const JobPtr& j, const std::string& input) {
  double total = probeDuration(tools, input);
  j->setTotal(total);
  std::string out = jobOutputPath(*j);
  Attempt a = attempt(tools, j, transcodeArgs(input, out), total);
  if (a.succeeded) {
    j->succeed(out);
    return;
  }
  j->setState(stateError, 0, "transcode failed: " + a.err);
}
