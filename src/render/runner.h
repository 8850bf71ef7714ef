// The runners: carry one job from "queued" to "done" or "error" by running ffmpeg.
//
// Each runs on a background thread of its own, started by a submission handler
// through the job store (JobStore::run) and never waited for by it; outcomes are written only into the job, under its lock. A
// progress reader thread runs beside every started ffmpeg; the runner waits for it
// before recording the outcome, so a finished attempt can never move the progress
// of the next one.
#pragma once

#include <string>
#include <vector>

#include "core/job.h"
#include "render/timeline.h"
#include "render/tools.h"

namespace quarn {

// runJob renders t; inputs holds one stored path per clip, then one per audio track.
// Inputs whose trim starts late are decoded from shortly before their in-point where
// that is exact (render/seeking.h); both encoder attempts use the same inputs.
// The result goes to jobOutputPath (core/jobstore.h).
void runJob(const Tools& tools, const JobPtr& j, const Timeline& t,
            const std::vector<std::string>& inputs);

// runTranscode turns input into a browser-friendly MP4.
void runTranscode(const Tools& tools, const JobPtr& j, const std::string& input);

}  // namespace quarn
