// Render plans for tests: probes that answer from a rule instead of ffprobe, and
// timelines whose files are named by their stored paths.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/job.h"
#include "render/planning/plan.h"
#include "render/running/toolkit.h"
#include "render/document/timeline.h"

namespace quarn {

// answerAll is a probe that gives every path the same answer.
ProbeFiles answerAll(MediaProbe answer);

// A probe that finds sound in every file and knows no format (nothing is seeked).
inline const ProbeFiles everyFileWithSound = answerAll({true, std::nullopt});

// storeAt names t's files by paths, one per clip and then one per track, and returns
// the stored map that runJob and planRender take: each path stored as itself.
std::map<std::string, std::string> storeAt(Timeline& t, const std::vector<std::string>& paths);

// oneClipOf is a 320x240 timeline of one clip, the file "a" from 0 to seconds.
Timeline oneClipOf(double seconds);

// runJobAt is runJob for t with its files named by paths, as storeAt names them.
void runJobAt(const Toolkit& tools, const JobPtr& j, Timeline t, const std::vector<std::string>& paths);

}  // namespace quarn
