// Random numbers from the operating system's cryptographically strong source
// (getrandom, BCryptGenRandom); a failure is an error, never a weaker number.
//
// Thread-safe.
#pragma once

#include <span>
#include <string>
#include "base/result.h"

namespace quarn {

// randomBytes fills out from the cryptographically strong source, or fails; a partial
// fill is a failure.
Result<void> randomBytes(std::span<unsigned char> out);

// randomDecimal is a random 64-bit number in decimal, for unique file names.
Result<std::string> randomDecimal();

}  // namespace quarn
