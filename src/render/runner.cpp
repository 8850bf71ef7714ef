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
  // Every clip's file, for its sound; a track's only when it may be seeked.
  std::vector<std::string> wanted(inputs.begin(), inputs.begin() + t.Clips.size());
  for (std::size_t k = 0; k < t.Audio.size(); ++k) {
    if (mayBeSeeked(t.Audio[k].InPt)) wanted.push_back(inputs[t.Clips.size() + k]);
  }
  auto probes = probeAll(tools, wanted);
  std::vector<bool> audioPresent;
  for (std::size_t i = 0; i < t.Clips.size(); ++i) audioPresent.push_back(probes.at(inputs[i]).HasAudio);
  Graph g = buildGraph(t, audioPresent);
  j->setTotal(g.total);
  std::vector<RenderInput> planned = planInputs(t, inputs, [&](const std::string& path) {
    auto it = probes.find(path);
    return it == probes.end() ? std::nullopt : it->second.Format;
  });
  std::string out = jobOutputPath(*j);
  std::string lastErr;
  const auto ladder = encoderLadder();
  for (std::size_t k = 0; k < ladder.size(); ++k) {
    const auto& enc = ladder[k];
    // Where the hardware encoder cannot start at all, a full attempt with it would
    // open every input and build the whole graph for nothing.
    if (k == 0 && tools.hardware && !tools.hardware->canStart(tools.ffmpeg)) continue;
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
