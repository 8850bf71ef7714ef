// The agent's log: one line to standard error, "YYYY/MM/DD HH:MM:SS message", the
// last few of them kept for the status page. Thread-safe.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace quarn {

// logPrefix formats the local date and time of t the way every log line starts.
std::string logPrefix(std::time_t t);

inline constexpr std::size_t keptLogLines = 50;

// logLine writes one line, adding a line end when the message has none.
void logLine(std::string_view message);

// recentLogLines are the last keptLogLines lines written, oldest first, without their
// line ends.
std::vector<std::string> recentLogLines();

}  // namespace quarn
