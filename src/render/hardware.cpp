/*
 * Remembers whether an ffmpeg run exited with 0, failures kept as long as successes.
 */
#include "render/hardware.h"

#include "platform/process.h"

namespace quarn {

bool HardwareCheck::canStart(const std::string& ffmpeg, const std::vector<std::string>& args) {
  MutexLock lock(mu);
  auto now = now_();
  if (answer && now - askedAt < hardwareCheckKeep) return *answer;
  auto r = runCapture(ffmpeg, args);
  answer = r && r->status == 0;
  // Read before the run, whose duration thus counts toward the answer's age.
  askedAt = now;
  return *answer;
}

}  // namespace quarn
