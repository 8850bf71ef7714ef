#include "render/runner.h"

#include "core/jobstore.h"
#include "platform/paths.h"
#include "render/attempt.h"
#include "render/commands.h"
#include "render/graph.h"
#include "render/probes.h"
#include "render/plan.h"
#include "render/segmented_run.h"
#include "render/segments.h"

namespace quarn {

namespace {

// renderWhole renders the plan in one ffmpeg run per encoder.
Result<void> renderWhole(const Tools& tools, const JobPtr& j, const RenderPlan& plan,
                         const std::string& out) {
  const Graph g = buildGraph(plan);
  j->setTotal(g.total);
  GraphFile graphFile(pathFromUtf8(j->Dir) / graphFileName);
  const std::size_t inputs = plan.Clips.size() + plan.Tracks.size();
  return onLadder(tools, [&](const Encoder& encoder) -> Pass {
    auto args = fitted(tools, graphFile, g, renderArgs(plan, g, encoder, out), inputs);
    if (!args) return {Made::failed, args.error()};
    Attempt a = attempt(tools, j, *args, g.total);
    if (!a.succeeded) return {Made::encoderFailed, std::move(a.err)};
    return {Made::all, ""};
  });
}

}  // namespace

void runJob(const Tools& tools, const JobPtr& j, const Timeline& t,
            const std::map<std::string, std::string>& stored) {
  const RenderPlan plan = planRender(t, stored, [&](const std::vector<std::string>& paths) {
    return probeAll(tools, paths);
  });
  const std::string out = jobOutputPath(*j);
  const auto segments = splitAtCuts(plan.T);
  auto made = segments.size() > 1 ? renderInSegments(tools, j, plan, segments, out)
                                  : renderWhole(tools, j, plan, out);
  if (made) {
    j->succeed(out);
    return;
  }
  endFailed(j, out, "render failed: " + made.error());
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
