#include "render/runner.h"

#include <memory>
#include <thread>

#include "core/agent.h"
#include "render/commands.h"
#include "render/graph.h"
#include "render/probes.h"
#include "render/progress.h"
#include "render/seeking.h"
#include "tools/platform.h"
#include "tools/process.h"

namespace {

struct Attempt {
  bool started = false;
  bool succeeded = false;
  std::string err;  // start failure text, or the tail of standard error
};

// attempt runs ffmpeg once: "running" with progress 0 once it has started, the
// progress reader beside it, and the outcome once both have finished.
Attempt attempt(const JobPtr& j, const std::vector<std::string>& args, double total) {
  auto child = Child::start(ffmpeg, args);
  if (!child) return {false, false, child.error()};
  j->setState(stateRunning, 0, "");
  std::thread reader(watchProgress, j, (*child)->takeOut(), total);
  int status = (*child)->wait();
  reader.join();
  return {true, status == 0, (*child)->stderrTail()};
}

std::string outputPath(const Job& j) {
  return pathToUtf8(pathFromUtf8(j.Dir) / outputName);
}

}  // namespace

void runJob(const JobPtr& j, const Timeline& t, const std::vector<std::string>& inputs) {
  std::vector<bool> audioPresent;
  for (std::size_t i = 0; i < t.Clips.size(); ++i) audioPresent.push_back(hasAudio(inputs[i]));
  Graph g = buildGraph(t, audioPresent);
  j->setTotal(g.total);
  std::vector<RenderInput> planned = planInputs(t, inputs, probeFormat);
  std::string out = outputPath(*j);
  std::string lastErr;
  for (const auto& enc : encoderLadder()) {
    Attempt a = attempt(j, renderArgs(planned, g, enc, out), g.total);
    if (a.succeeded) {
      j->succeed(out);
      return;
    }
    lastErr = std::move(a.err);
  }
  j->setState(stateError, 0, "render failed: " + lastErr);
}

void runTranscode(const JobPtr& j, const std::string& input) {
  double total = probeDuration(input);
  j->setTotal(total);
  std::string out = outputPath(*j);
  Attempt a = attempt(j, transcodeArgs(input, out), total);
  if (a.succeeded) {
    j->succeed(out);
    return;
  }
  j->setState(stateError, 0, "transcode failed: " + a.err);
}
