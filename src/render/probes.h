// Media probes: two questions about one stored media file, each answered by one
// synchronous run of ffprobe (the global `ffprobe`, core/agent.h).
//
// Called by the runners on their own threads; any number at once. Neither reports
// an error: a missing tool, a tool that cannot start or fails, and output that is not
// an answer all fold into fixed results, so a probe never stops a job. There is no
// time limit: a tool run that never ends blocks the caller.
#pragma once

#include <string>

// hasAudio: does the file have an audio stream? True when ffprobe is not known (every
// file then counts as having sound); false when ffprobe fails; else whether its
// output holds "audio".
bool hasAudio(const std::string& path);

// probeDuration: the file's length in seconds as ffprobe reports it, taken as parsed
// (no check of sign or size); 0 when ffprobe is not known, fails, or reports anything
// but one number.
double probeDuration(const std::string& path);
