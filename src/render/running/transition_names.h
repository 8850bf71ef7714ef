// Which picture transitions the agent's ffmpeg offers, asked once ("-h filter=xfade")
// the first time a render needs a kind other than a fade, and kept for every later
// render: ffmpeg 5.1 offers 46, later releases more. Any thread may ask; the first
// asks ffmpeg, the others wait for its answer.
#pragma once

#include <optional>
#include <set>
#include <string>

#include "base/mutex.h"

namespace quarn {

// askTransitions runs ffmpeg for its xfade transitions (render/planning/transitions.h);
// none when it cannot be asked or gives no answer within ffmpegVersionLimit.
std::set<std::string> askTransitions(const std::string& ffmpeg);

class TransitionNames {
 public:
  std::set<std::string> offered(const std::string& ffmpeg) QUARN_EXCLUDES(mu_);

 private:
  Mutex mu_;
  std::optional<std::set<std::string>> known_ QUARN_GUARDED_BY(mu_);
};

}  // namespace quarn
