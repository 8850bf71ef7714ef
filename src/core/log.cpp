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

// Keeps lines whole when two threads log at once, and the last lines for the page.
// Never destroyed: a thread may log while the process ends.
struct LogRing {
  Mutex Mu;
  std::deque<std::string> Recent QUARN_GUARDED_BY(Mu);
};

LogRing& ring() {
  static LogRing* r = new LogRing;
  return *r;
}

}  // namespace

void logLine(std::string_view message) {
  std::string line = logPrefix(std::time(nullptr));
  line += message;
  if (line.empty() || line.back() != '\n') line += '\n';
  LogRing& r = ring();
  MutexLock lock(r.Mu);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  line.pop_back();
  r.Recent.push_back(std::move(line));
  if (r.Recent.size() > keptLogLines) r.Recent.pop_front();
}

std::vector<std::string> recentLogLines() {
  LogRing& r = ring();
  MutexLock lock(r.Mu);
  return {r.Recent.begin(), r.Recent.end()};
}

}  // namespace quarn
