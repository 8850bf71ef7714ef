// The runners: carry one job from "queued" to "done" or "error" by running ffmpeg.
//
// Each runs on a runner thread of the job store's pool (core/run_queue.h), queued by a
// submission handler; what they learn goes only into the job's report
// (platform/run_report.h). A progress reader thread runs beside every started ffmpeg; the
// runner waits for it before recording the outcome, so a finished run can never move the
// progress of the next one.
#pragma once

#include <map>
#include <string>

#include "platform/run_report.h"
#include "render/document/timeline.h"
#include "render/running/toolkit.h"

namespace quarn {

// runJob renders t, whose file values stored maps to the stored paths: it plans the
// render (render/planning/plan.h), then renders it whole, or in segments (render/planning/segments.h)
// when it has more clips than one run should hold, climbing the encoder ladder
// (render/running/encoder_ladder.h). The result goes to the report's outputPath. digests holds
// the stored paths' content digests (base/digest.h) where known, for the probes.
void runJob(const Toolkit& tools, const RunReportPtr& j, const Timeline& t,
            const std::map<std::string, std::string>& stored,
            const std::map<std::string, std::string>& digests = {});

// runTranscode turns input, whose content digest is digest ("" when unknown), into a
// browser-friendly MP4.
//
// Both end the job, whatever happens: a failure, or an exception thrown while they run,
// leaves it in "error" with "render failed: " or "transcode failed: " and the reason.
void runTranscode(const Toolkit& tools, const RunReportPtr& j, const std::string& input,
                  const std::string& digest = "");

}  // namespace quarn
