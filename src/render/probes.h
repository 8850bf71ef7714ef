// Media probes: three questions about one stored media file, each answered by one
// synchronous run of the tools' ffprobe.
//
// Called by the runners on their own threads; any number at once. Neither reports
// an error: a missing tool, a tool that cannot start or fails, and output that is not
// an answer all fold into fixed results, so a probe never stops a job. There is no
// time limit: a tool run that never ends blocks the caller.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "render/tools.h"

// hasAudio: does the file have an audio stream? True when ffprobe is not known (every
// file then counts as having sound); false when ffprobe fails; else whether its
// output holds "audio".
bool hasAudio(const Tools& tools, const std::string& path);

// probeDuration: the file's length in seconds as ffprobe reports it, taken as parsed
// (no check of sign or size); 0 when ffprobe is not known, fails, or reports anything
// but one number.
double probeDuration(const Tools& tools, const std::string& path);

// What ffprobe tells of a file that decides whether seeking in it is exact
// (render/seeking.h): the demuxer's name as ffprobe prints it, such as
// "mov,mp4,m4a,3gp,3g2,mj2", and the codec of every audio stream.
struct MediaFormat {
  std::string Container;
  std::vector<std::string> AudioCodecs;
};

// probeFormat: the file's format; nullopt when ffprobe is not known, fails, or
// answers something parseFormat does not take.
std::optional<MediaFormat> probeFormat(const Tools& tools, const std::string& path);

// parseFormat reads ffprobe's JSON answer to formatProbeArgs (render/commands.h);
// nullopt when it is not JSON or names no demuxer.
std::optional<MediaFormat> parseFormat(const std::string& json);
