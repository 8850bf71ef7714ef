// diskUse: what the files under a folder take on disk, each file counted once however
// many names (hard links) it has: allocated blocks on POSIX, the sizes of the
// distinct files on Windows (a volume and a file index name a file there).
#pragma once

#include <cstdint>
#include <filesystem>

namespace quarn {

std::uint64_t diskUse(const std::filesystem::path& folder);

// linkCount is how many names the file has; 0 when it cannot be examined.
std::uint64_t linkCount(const std::filesystem::path& file);

}  // namespace quarn
