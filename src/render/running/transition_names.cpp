#include "render/running/transition_names.h"

#include "platform/process.h"
#include "render/planning/transitions.h"
#include "render/running/probes.h"

namespace quarn {

std::set<std::string> askTransitions(const std::string& ffmpeg) {
  if (ffmpeg.empty()) return {};
  auto r = runCapture(ffmpeg, {"-hide_banner", "-h", "filter=xfade"}, nullptr, ffmpegVersionLimit);
  if (!r || r->Late || r->Status != 0) return {};
  return offeredTransitions(r->Out);
}

std::set<std::string> TransitionNames::offered(const std::string& ffmpeg) {
  // Held while ffmpeg answers, so that the renders that ask meanwhile wait for the one
  // answer instead of asking again.
  MutexLock lock(mu_);
  if (!known_) known_ = askTransitions(ffmpeg);
  return *known_;
}

}  // namespace quarn
