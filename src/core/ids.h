// Identifiers from the operating system's random source.
//
// Callable from any thread. A failing random source never yields an identifier:
// the caller gets an error and decides (start-up exits, a request answers 500).
#pragma once

#include <cstddef>
#include <string>

#include "base/result.h"

namespace quarn {

inline constexpr std::size_t idBytes = 12;  // 24 hexadecimal digits

// newID returns 24 lowercase hexadecimal digits made from 12 random bytes.
Result<std::string> newID();

}  // namespace quarn
