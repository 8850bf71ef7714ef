// Tools: where ffmpeg and ffprobe are, found once at start-up (core/startup.h) and
// handed by value to the routes, runners and probes. Empty when not found.
#pragma once

#include <string>

struct Tools {
  std::string ffmpeg;
  std::string ffprobe;
};
