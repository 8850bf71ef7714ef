#include "render/running/runner.h"

#include <algorithm>

#include "platform/paths.h"
#include "render/running/encoder_ladder.h"
#include "render/running/ffmpeg_run.h"
#include "render/running/graph_file.h"
#include "render/planning/commands.h"
#include "render/planning/graph.h"
#include "render/running/probes.h"
#include "render/planning/plan.h"
#include "render/running/segmented_run.h"
#include "render/planning/segments.h"
#include "render/planning/transitions.h"
#include "render/running/transition_names.h"

namespace quarn {

namespace {

// renderWhole renders the plan in one ffmpeg run per encoder.
Result<void> renderWhole(const Toolkit& tools, const RunReportPtr& j, const RenderPlan& plan,
                         const std::string& out) {
  const Graph g = buildGraph(plan);
  j->setTotal(g.Total);
  GraphFile graphFile(pathFromUtf8(j->workDir()) / graphFileName);
  const std::size_t inputs = plan.Clips.size() + plan.Tracks.size();
  // A later encoder's run carries on from the progress the failed one reached, so
  // the progress a page shows never falls.
  ProgressStart start = ProgressStart::fromZero;
  return climbEncoderLadder(tools, [&](const Encoder& encoder) -> EncoderTry {
    auto args = fitToCommandLine(tools, graphFile, g, renderArgs(plan, g, encoder, out), inputs);
    if (!args) return {TryEnd::failed, args.error()};
    Attempt a = attempt(tools, j, *args, g.Total, {}, start);
    start = ProgressStart::carryOn;
    if (!a.Succeeded) return {endOfFailedRun(*j), std::move(a.Err)};
    // Not the encoder's doing: another would end the same way.
    if (auto cut = shortOf(a, plan.Frames.Frames)) return {TryEnd::failed, *cut};
    return {TryEnd::complete, ""};
  });
}

// chooseTransitions sets the xfade transition of each of plan's crossfades from its
// type, as this ffmpeg offers it; a kind it lacks is drawn as the nearest it has, which
// the job's log says once. ffmpeg is asked only for a kind other than a fade.
void chooseTransitions(const Toolkit& tools, const RunReportPtr& j, RenderPlan& plan) {
  plan.Transitions.clear();
  for (const Clip& c : plan.Edit.Clips) {
    plan.Transitions.push_back(joinsByCrossfade(c) ? transitionKind(c.Transition->Type) : "fade");
  }
  if (std::all_of(plan.Transitions.begin(), plan.Transitions.end(),
                  [](const std::string& k) { return k == "fade"; })) {
    return;
  }
  const std::set<std::string> offered =
      tools.Transitions ? tools.Transitions->offered(tools.Ffmpeg) : askTransitions(tools.Ffmpeg);
  std::set<std::string> fellBack;
  for (std::string& kind : plan.Transitions) {
    TransitionChoice c = chooseTransition(kind, offered);
    if (c.FellBack) fellBack.insert(kind + " as " + c.Name);
    kind = c.Name;
  }
  if (fellBack.empty()) return;
  std::string said;
  for (const std::string& f : fellBack) said += (said.empty() ? "" : ", ") + f;
  j->note("transitions this ffmpeg lacks are drawn as the nearest it has: " + said);
}

// ended runs a job's body, ending the job in "error" with prefix and the reason when
// the body fails or throws: an exception in one runner must end neither the agent nor
// leave the job "running" for ever.
void runToItsEnd(const RunReportPtr& j, const std::string& prefix,
                 const std::function<Result<void>()>& body) {
  const std::string out = j->outputPath();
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

void runJob(const Toolkit& tools, const RunReportPtr& j, const Timeline& t,
            const std::map<std::string, std::string>& stored,
            const std::map<std::string, std::string>& digests) {
  runToItsEnd(j, "render failed: ", [&]() -> Result<void> {
    if (t.Width % 2 != 0 || t.Height % 2 != 0) {
      j->note(std::to_string(t.Width) + "x" + std::to_string(t.Height) + " renders as " +
              std::to_string(t.Width - t.Width % 2) + "x" + std::to_string(t.Height - t.Height % 2) +
              ": H.264 in 4:2:0 takes even sides alone");
    }
    RenderPlan plan = planRender(
        t, stored,
        [&](const std::vector<std::string>& paths) { return probeAll(tools, paths, j.get(), digests); },
        [&](const std::string& path, const MediaFormat& f, double at) {
          return probeKeyframe(tools, path, f, at, j.get());
        });
    if (plan.Frames.TooLong) {
      return fail("the timeline lasts longer than " + std::to_string(static_cast<long>(maxRenderSeconds)) +
                  " s, the longest a render may");
    }
    if (plan.Frames.Frames <= 0) return fail("the timeline has no frame to render");
    if (auto fault = planFault(plan.Frames)) return fail("internal error: " + *fault);
    chooseTransitions(tools, j, plan);
    const std::string out = j->outputPath();
    const auto segments = splitAtCuts(plan.Frames, maxSegmentClips, segmentFrames(plan.Frames));
    auto made = segments.size() > 1 ? renderInSegments(tools, j, plan, segments, out)
                                    : renderWhole(tools, j, plan, out);
    if (made || j->cancelled()) return made;
    // Where ffmpeg refused one of the files, the user learns which clip to replace.
    if (auto input = inputAt(plan, made.error())) return fail(*input + ": " + made.error());
    return made;
  });
}

void runTranscode(const Toolkit& tools, const RunReportPtr& j, const std::string& input,
                  const std::string& digest) {
  runToItsEnd(j, "transcode failed: ", [&]() -> Result<void> {
    const MediaProbe probe = probeMedia(tools, input, j.get(), digest);
    const double total = probe.Format ? probe.Format->Duration : 0;
    j->setTotal(total);
    const std::string out = j->outputPath();
    ProgressStart start = ProgressStart::fromZero;
    if (probe.Format && browserReady(*probe.Format)) {
      // Plays as it is: copied, the same frames and sound, in a fraction of an encode's
      // time. A copy ffmpeg refuses is encoded after all.
      Attempt a = attempt(tools, j, transcodeCopyArgs(input, out, *probe.Format), total);
      if (a.Succeeded) {
        j->note("transcode: streams copied as they are");
        return {};
      }
      if (endOfFailedRun(*j) == TryEnd::failed) return fail(std::move(a.Err));
      j->note("transcode: copying failed, encoding instead: " + a.Err);
      start = ProgressStart::carryOn;
    }
    const ColourPath colour = colourPath(probe.Format);
    return climbEncoderLadder(tools, [&](const Encoder& encoder) -> EncoderTry {
      Attempt a = attempt(tools, j, transcodeArgs(input, out, colour, encoder), total, {}, start);
      start = ProgressStart::carryOn;
      if (!a.Succeeded) return {endOfFailedRun(*j), std::move(a.Err)};
      j->note("transcode: encoded with " + encoder[1]);
      return {TryEnd::complete, ""};
    });
  });
}

}  // namespace quarn
