// Tools: where ffmpeg and ffprobe are, found once at start-up (core/startup.h) and
// handed by value to the routes, runners and probes. Empty when not found.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "render/running/encoders.h"
#include "render/running/probe_cache.h"
#include "render/running/watchdog.h"

namespace quarn {

struct Tools {
  std::string ffmpeg;
  std::string ffprobe;
  // Shared by every copy; without one (tests) a render climbs encoderLadder as
  // written, unchecked.
  std::shared_ptr<EncoderChoice> encoders = nullptr;
  // Shared by every copy; without one every file is probed.
  std::shared_ptr<ProbeCache> probes = nullptr;
  int ffmpegMajor = 0;  // ffmpeg's major version, 0 when unknown (render/planning/commands.h)
  // How long a job's ffmpeg may show neither output nor work before it is stopped
  // (render/running/watchdog.h); shorter in tests.
  std::chrono::milliseconds stallLimit = quarn::stallLimit;
};

}  // namespace quarn
