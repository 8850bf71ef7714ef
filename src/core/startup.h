// Tool discovery: where the agent's executable lies and where ffmpeg and ffprobe are.
// Called once, on the start-up thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quarn {

// bundledToolsDir is the folder, beside the executable, into which the Windows
// packages put their own ffmpeg and ffprobe. A folder of its own: an update replaces
// what is in it and nothing a user placed.
inline constexpr std::string_view bundledToolsDir = "ffmpeg";

// findBin returns the tool (name plus the platform's executable suffix) beside the
// executable, else the one found along the search path, else the one in the bundled
// folder, else empty text. A copy the user placed (beside, or on the search path, as
// a full ffmpeg with more encoders would be) wins over the packages' own. Folders do
// not count as tools.
std::string findBin(std::string_view name, const std::filesystem::path& exeDir);

// executableDir is the directory of the running executable, "." when unknown.
std::filesystem::path executableDir();

}  // namespace quarn
