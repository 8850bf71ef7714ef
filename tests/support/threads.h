// How many threads a process runs, for tests that bound them.
#pragma once

#include <cstddef>
#include <optional>

namespace quarn {

// threadCount: the threads of process pid (0: this one), where the platform tells
// (Linux); nullopt elsewhere or when the process has gone.
std::optional<std::size_t> threadCount(long pid = 0);

}  // namespace quarn
