// Toolkit: what every run of ffmpeg or ffprobe needs: where they are and ffmpeg's
// version, found once at start-up (core/startup.h), the stall limit, and the two
// shared memories of earlier runs, the encoder choice and the probe cache. Handed by
// value to the routes, runners and probes; copies share the memories. The paths are
// empty when the tools were not found.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "base/mutex.h"

#include "render/running/encoders.h"
#include "render/running/probe_cache.h"
#include "render/running/transition_names.h"
#include "render/running/watchdog.h"

namespace quarn {

// LateLine: a line of text that a background thread tells once it knows it.
class LateLine {
 public:
  void set(std::string line) QUARN_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    line_ = std::move(line);
  }
  std::string get() const QUARN_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return line_;
  }

 private:
  mutable Mutex mu_;
  std::string line_ QUARN_GUARDED_BY(mu_);
};

struct Toolkit {
  std::string Ffmpeg;
  std::string Ffprobe;
  // Shared by every copy; without one (tests) a render climbs encoderLadder as
  // written, unchecked.
  std::shared_ptr<EncoderChoice> Encoders = nullptr;
  // Shared by every copy; without one every file is probed.
  std::shared_ptr<ProbeCache> Probes = nullptr;
  // Shared by every copy; without one (tests) ffmpeg is asked by each render that
  // needs to know.
  std::shared_ptr<TransitionNames> Transitions = nullptr;
  int FfmpegMajor = 0;  // ffmpeg's major version, 0 when unknown (render/planning/commands.h)
  // The first lines of their answers to "-version" (render/running/probes.h), for the
  // status page; empty when unknown. ffprobe is asked after start-up, beside the
  // encoder checks, so that no ffprobe keeps the agent from listening; shared by every
  // copy, and none in tests.
  std::string FfmpegVersion = "";
  std::shared_ptr<LateLine> FfprobeVersion = nullptr;
  // How long a job's ffmpeg may show neither output nor work before it is stopped
  // (render/running/watchdog.h); shorter in tests.
  std::chrono::milliseconds StallLimit = quarn::stallLimit;
};

}  // namespace quarn
