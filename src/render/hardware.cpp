#include "render/hardware.h"

#include "platform/process.h"
#include "render/commands.h"

namespace quarn {

bool HardwareCheck::canStart(const std::string& ffmpeg) {
  MutexLock lock(mu);
  auto now = now_();
  if (answer && now - askedAt < hardwareCheckKeep) return *answer;
  auto r = runCapture(ffmpeg, hardwareCheckArgs());
  answer = r && r->status == 0;
  askedAt = now;
  return *answer;
}

}  // namespace quarn
