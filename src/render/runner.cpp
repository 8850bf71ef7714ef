#include "render/runner.h"

#include <optional>
#include <system_error>
#include <thread>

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
  // A later encoder's run carries on from the progress the failed one reached, so
  // the progress a page shows never falls.
  ProgressStart start = ProgressStart::fromZero;
  return onLadder(tools, [&](const Encoder& encoder) -> Pass {
    auto args = fitted(tools, graphFile, g, renderArgs(plan, g, encoder, out), inputs);
    if (!args) return {Made::failed, args.error()};
    Attempt a = attempt(tools, j, *args, g.total, {}, start);
    start = ProgressStart::carryOn;
    if (!a.succeeded) return {failedRun(*j), std::move(a.err)};
    return {Made::all, ""};
  });
}

// ended runs a job's body, ending the job in "error" with prefix and the reason when
// the body fails or throws: an exception in one runner must end neither the agent nor
// leave the job "running" for ever.
void ended(const JobPtr& j, const std::string& prefix, const std::function<Result<void>()>& body) {
  const std::string out = jobOutputPath(*j);
  std::string reason;
  try {
    auto made = body();
    if (made) {
      j->succeed(out);
      return;
    }
    reason = made.error();
  } catch (const std::exception& e) {
    reason = e.what();
  } catch (...) {
    reason = "unexpected failure";
  }
  endFailed(j, out, prefix + reason);
}

}  // namespace

void runJob(const Tools& tools, const JobPtr& j, const Timeline& t,
            const std::map<std::string, std::string>& stored,
            const std::map<std::string, std::string>& digests) {
  ended(j, "render failed: ", [&]() -> Result<void> {
    const RenderPlan plan = planRender(
        t, stored,
        [&](const std::vector<std::string>& paths) { return probeAll(tools, paths, j.get(), digests); },
        [&](const std::string& path, const MediaFormat& f, double at) {
          return probeKeyframe(tools, path, f, at, j.get());
        });
    const std::string out = jobOutputPath(*j);
    const auto segments = splitAtCuts(plan.T);
    return segments.size() > 1 ? renderInSegments(tools, j, plan, segments, out)
                               : renderWhole(tools, j, plan, out);
  });
}

namespace {

// transcodeAs runs the transcode that probe calls for.
Attempt transcodeAs(const Tools& tools, const JobPtr& j, const std::string& input, const MediaProbe& probe,
                    ProgressStart start) {
  const double total = probe.Format ? probe.Format->Duration : 0;
  j->setTotal(total);
  return attempt(tools, j, transcodeArgs(input, jobOutputPath(*j), isHdr(probe.Format)), total, {}, start);
}

// transcodeWhileProbing starts ffmpeg at once, as for an SDR input (most are), with
// ffprobe beside it, so nobody waits for the probe's start-up (on Debian's build 0.15 s
// of a core, loading its libraries); the progress counts against the length once the
// probe tells it. An HDR answer stops that run and starts the mapped one in its place.
Attempt transcodeWhileProbing(const Tools& tools, const JobPtr& j, const std::string& input,
                              const std::string& digest) {
  MediaProbe probe;
  StopList firstRun;
  auto ask = [&] {
    try {
      probe = probeMedia(tools, input, j.get(), digest);
    } catch (...) {
      probe = {};  // on a thread of its own, a throw would end the agent: a failed probe
    }
    j->setTotal(probe.Format ? probe.Format->Duration : 0);
    if (isHdr(probe.Format)) firstRun.cancel();
  };
  std::optional<std::jthread> prober;
  try {
    prober.emplace(ask);
  } catch (const std::system_error&) {
    ask();  // no thread to be had: the probe comes first
    return transcodeAs(tools, j, input, probe, ProgressStart::fromZero);
  }
  Attempt a = attempt(tools, j, transcodeArgs(input, jobOutputPath(*j), false), std::nullopt, {},
                      ProgressStart::fromZero, &firstRun);
  prober.reset();  // joins
  if (!isHdr(probe.Format)) return a;
  return transcodeAs(tools, j, input, probe, ProgressStart::carryOn);
}

}  // namespace

void runTranscode(const Tools& tools, const JobPtr& j, const std::string& input, const std::string& digest) {
  ended(j, "transcode failed: ", [&]() -> Result<void> {
    auto known = knownProbe(tools, input, digest);
    Attempt a = known ? transcodeAs(tools, j, input, *known, ProgressStart::fromZero)
                      : transcodeWhileProbing(tools, j, input, digest);
    if (!a.succeeded) return fail(std::move(a.err));
    return {};
  });
}

}  // namespace quarn
