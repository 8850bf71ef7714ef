// setModified: set the modification time of a file or a directory, for tests that age
// job directories. std::filesystem::last_write_time does it on POSIX; the MinGW
// runtime cannot open a directory for it, so Windows sets the time itself.
// Throws std::filesystem::filesystem_error on failure, as the standard call does.
#pragma once

#include <filesystem>

namespace quarn {

void setModified(const std::filesystem::path& p, std::filesystem::file_time_type t);

}  // namespace quarn
