// The runners: carry one job from "queued" to "done" or "error" by running ffmpeg.
//
// Each runs on a background thread of its own, started by a submission handler
// through the job store (JobStore::run) and never waited for by it; outcomes are written only into the job,
// under its lock. A progress reader thread runs beside every started ffmpeg; the runner waits for it before
// recording the outcome, so a finished attempt can never move the progress of the next one.
#pragma once

#include <map>
#include <string>

#include "platform/run_report.h"
#include "render/document/timeline.h"
#include "render/running/tools.h"

namespace quarn {

// runJob renders t, whose file values stored maps to the stored paths: it plans the
// render (render/planning/plan.h), then renders it whole, or in segments (render/planning/segments.h)
// when it has more clips than one run should hold, climbing the encoder ladder
// (render/running/attempt.h). The result goes to jobOutputPath (core/jobstore.h). digests holds
// the stored paths' content digests (base/digest.h) where known, for the probes.
void runJob(const Tools& tools, const RunReportPtr& j, const Timeline& t,
            const std::map<std::string, std::string>& stored,
            const std::map<std::string, std::string>& digests = {});

// runTranscode turns input, whose content digest is digest ("" when unknown), into a
// browser-friendly MP4.
//
// Both end the job, whatever happens: a failure, or an exception thrown while they run,
// leaves it in "error" with "render failed: " or "transcode failed: " and the reason.
void runTranscode(const Tools& tools, const RunReportPtr& j, const std::string& input,
                  const std::string& digest = "");

}  // namespace quarn
