// Start-up helpers: tool discovery and the token. Called once, on the start-up thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

// findBin returns the tool beside the executable (name plus the platform's executable
// suffix), else the one found along the search path, else empty text.
std::string findBin(std::string_view name, const std::filesystem::path& exeDir);

// trimToken trims white space as Unicode defines it from both ends of UTF-8 text.
std::string_view trimToken(std::string_view s);

// loadToken reads the token file in exeDir, or makes a new 48-digit token and writes
// it there (owner-only, no line end; a failed write is ignored). Fails only when the
// random source fails.
Result<std::string> loadToken(const std::filesystem::path& exeDir);

// executableDir is the directory of the running executable, "." when unknown.
std::filesystem::path executableDir();
