/*
 * Counts a process's threads as the entries of its task directory in /proc.
 */
#include "support/threads.h"

#include <filesystem>
#include <string>
#include <system_error>

namespace quarn {

std::optional<std::size_t> threadCount([[maybe_unused]] long pid) {
#ifdef __linux__
  const std::string dir = pid ? "/proc/" + std::to_string(pid) + "/task" : "/proc/self/task";
  std::error_code ec;
  std::size_t n = 0;
  // An error on opening or stepping ends the loop and becomes nullopt, not an exception.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  if (ec) return std::nullopt;
  return n;
#else
  return std::nullopt;
#endif
}

}  // namespace quarn
