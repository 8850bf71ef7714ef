// The agent's log: one line to standard error, "YYYY/MM/DD HH:MM:SS message".
// Thread-safe; the agent itself logs only at start-up and on a fatal listen error.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace quarn {

// logPrefix formats the local date and time of t the way every log line starts.
std::string logPrefix(std::time_t t);

// logLine writes one line, adding a line end when the message has none.
void logLine(std::string_view message);

}  // namespace quarn
