#include "core/log.h"

#include <cstdio>
#include <deque>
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

namespace {

// Keeps lines whole when two threads log at once, and guards the recent lines.
Mutex logMu;
std::deque<std::string> recent QUARN_GUARDED_BY(logMu);

}  // namespace

void logLine(std::string_view message) {
  std::string line = logPrefix(std::time(nullptr));
  line += message;
  if (line.empty() || line.back() != '\n') line += '\n';
  MutexLock lock(logMu);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  line.pop_back();
  recent.push_back(std::move(line));
  if (recent.size() > keptLogLines) recent.pop_front();
}

std::vector<std::string> recentLogLines() {
  MutexLock lock(logMu);
  return {recent.begin(), recent.end()};
}

}  // namespace quarn
