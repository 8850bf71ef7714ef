#include "render/runner.h"

#include "core/jobstore.h"
#include "platform/platform.h"
#include "render/attempt.h"
#include "render/commands.h"
#include "render/graph.h"
#include "render/probes.h"
#include "render/seeking.h"
#include "render/segmented_run.h"
#include "render/segments.h"

namespace quarn {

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
  std::vector<RenderInput> planned = planInputs(t, inputs, [&](const std::string& path) {
    auto it = probes.find(path);
    return it == probes.end() ? std::nullopt : it->second.Format;
  });
  if (auto segments = splitAtCuts(t); segments.size() > 1) {
    renderInSegments(tools, j, t, segments, planned, audioPresent);
    return;
  }
  Graph g = buildGraph(t, audioPresent);
  j->setTotal(g.total);
  std::string out = jobOutputPath(*j);
  GraphFile graphFile(pathFromUtf8(j->Dir) / graphFileName);
  std::string lastErr;
  const auto ladder = encoderLadder();
  for (std::size_t k = 0; k < ladder.size(); ++k) {
    const auto& enc = ladder[k];
    // Where the hardware encoder cannot start at all, a full attempt with it would
    // open every input and build the whole graph for nothing.
    if (k == 0 && tools.hardware && !tools.hardware->canStart(tools.ffmpeg)) continue;
    auto args = fitted(tools, graphFile, g, renderArgs(planned, g, enc, out), inputs.size());
    if (!args) {
      endFailed(j, out, "render failed: " + args.error());
      return;
    }
    Attempt a = attempt(tools, j, *args, g.total);
    if (a.succeeded) {
      j->succeed(out);
      return;
    }
    lastErr = std::move(a.err);
  }
  endFailed(j, out, "render failed: " + lastErr);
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
  endFailed(j, out, "transcode failed: " + a.err);
}

}  // namespace quarn
