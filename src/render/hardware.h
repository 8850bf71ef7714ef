// HardwareCheck: whether the hardware H.264 encoder can start on this machine at all,
// asked with one tiny encode before a render pays for a full attempt with it.
//
// One check is made in main and shared by every render (through Tools); safe on any
// thread: one render asks at a time, the others wait for and reuse its answer. The
// answer is kept for hardwareCheckKeep, then asked again on the next render, so a
// driver installed or an encoder freed while the agent runs is found.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"

namespace quarn {

inline constexpr std::chrono::minutes hardwareCheckKeep{10};

class HardwareCheck {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit HardwareCheck(Clock now = std::chrono::steady_clock::now) : now_(std::move(now)) {}

  // canStart runs ffmpeg with the check's arguments (hardwareCheckArgs,
  // render/commands.h) unless an answer younger than hardwareCheckKeep is at hand:
  // true when the tiny encode succeeded.
  bool canStart(const std::string& ffmpeg, const std::vector<std::string>& args);

 private:
  Clock now_;
  Mutex mu;  // one check at a time
  std::optional<bool> answer QUARN_GUARDED_BY(mu);
  std::chrono::steady_clock::time_point askedAt QUARN_GUARDED_BY(mu);
};

}  // namespace quarn
