// The render of a timeline in segments (render/planning/segments.h): each segment one ffmpeg
// run with the same encoder, then one run that joins them. runJob (render/running/runner.h)
// takes this way when the timeline makes more than one segment.
//
// Progress rises over the whole job: the segments share the first part of the range
// by their length, the join the rest, and only "done" makes it 1. A segment that
// fails with the hardware encoder starts the whole render over with x264, so no
// result mixes encoders. The intermediate files live in the job directory and are
// removed when the render ends, however it ends.
#pragma once

#include <string>
#include <vector>

#include "platform/run_report.h"
#include "base/result.h"
#include "render/planning/plan.h"
#include "render/planning/segments.h"
#include "render/running/toolkit.h"

namespace quarn {

// The segments' share of the progress range; the join ends at joinProgressEnd.
inline constexpr double segmentsProgressShare = 0.95;
inline constexpr double joinProgressEnd = 0.99;

// Intermediate file names in the job directory.
inline constexpr const char* segmentListName = "segments.txt";
inline constexpr const char* joinedSoundName = "sound.pcm";

// renderInSegments renders plan to out as segments, climbing the encoder ladder
// (render/running/encoder_ladder.h); fails with the text of what ended it.
Result<void> renderInSegments(const Toolkit& tools, const RunReportPtr& j, const RenderPlan& plan,
                              const std::vector<Segment>& segments, const std::string& out);

}  // namespace quarn
