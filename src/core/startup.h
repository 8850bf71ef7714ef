// Tool discovery: where the agent's executable lies and where ffmpeg and ffprobe are.
// Called once, on the start-up thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quarn {

// findBin returns the tool beside the executable (name plus the platform's executable
// suffix), else the one found along the search path, else empty text.
std::string findBin(std::string_view name, const std::filesystem::path& exeDir);

// executableDir is the directory of the running executable, "." when unknown.
std::filesystem::path executableDir();

}  // namespace quarn
