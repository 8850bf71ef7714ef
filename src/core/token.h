// The agent token: read from the token file beside the executable, or made and
// stored there at the first start. Called once, on the start-up thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quarn {

// trimToken trims white space as Unicode defines it from both ends of UTF-8 text.
std::string_view trimToken(std::string_view s);

// loadToken reads the token file in exeDir, or makes a new 48-digit token and writes
// it there (owner-only, no line end; a failed write is ignored). Fails only when the
// random source fails.
Result<std::string> loadToken(const std::filesystem::path& exeDir);

}  // namespace quarn
