#include "core/log.h"

#include <cstdio>
#include "base/mutex.h"
#include "platform/clock.h"

namespace quarn {

std::string logPrefix(std::time_t t) {
  std::tm tm = localTime(t);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

void logLine(std::string_view message) {
  std::string line = logPrefix(std::time(nullptr));
  line += message;
  if (line.empty() || line.back() != '\n') line += '\n';
  static Mutex mu;  // keeps lines whole when two threads log at once
  MutexLock lock(mu);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace quarn
