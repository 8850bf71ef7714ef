// Toolkit: what every run of ffmpeg or ffprobe needs: where they are and ffmpeg's
// version, found once at start-up (core/startup.h), the stall limit, and the two
// shared memories of earlier runs, the encoder choice and the probe cache. Handed by
// value to the routes, runners and probes; copies share the memories. The paths are
// empty when the tools were not found.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "render/running/encoders.h"
#include "render/running/probe_cache.h"
#include "render/running/watchdog.h"

namespace quarn {

struct Toolkit {
  std::string Ffmpeg;
  std::string Ffprobe;
  // Shared by every copy; without one (tests) a render climbs encoderLadder as
  // written, unchecked.
  std::shared_ptr<EncoderChoice> Encoders = nullptr;
  // Shared by every copy; without one every file is probed.
  std::shared_ptr<ProbeCache> Probes = nullptr;
  int FfmpegMajor = 0;  // ffmpeg's major version, 0 when unknown (render/planning/commands.h)
  // The first lines of their answers to "-version" (render/running/probes.h), for the
  // status page; empty when unknown.
  std::string FfmpegVersion = "", FfprobeVersion = "";
  // How long a job's ffmpeg may show neither output nor work before it is stopped
  // (render/running/watchdog.h); shorter in tests.
  std::chrono::milliseconds StallLimit = quarn::stallLimit;
};

}  // namespace quarn
