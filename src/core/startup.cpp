/*
 * Looks for a tool in up to three places, stopping at the first hit; a miss in one is empty text
 * or an empty path, which moves the search on.
 */
#include "core/startup.h"

#include <system_error>

#include "platform/paths.h"

namespace quarn {

namespace fs = std::filesystem;

namespace {

// fileIn is dir/file when something other than a folder is there, else empty text.
std::string fileIn(const fs::path& dir, const fs::path& file) {
  fs::path candidate = dir / file;
  std::error_code ec;
  // With ec, a missing file comes back as a not_found status instead of an exception.
  fs::file_status st = fs::status(candidate, ec);
  if (!fs::exists(st) || fs::is_directory(st)) return {};
  return pathToUtf8(candidate.lexically_normal());
}

}  // namespace

fs::path executableDir() {
  fs::path exe = executablePath();
  fs::path dir = exe.parent_path();
  // A bare file name or an empty path has an empty parent.
  return dir.empty() ? fs::path(".") : dir;
}

std::string findBin(std::string_view name, const fs::path& exeDir) {
  const fs::path file = pathFromUtf8(std::string(name) + std::string(exeSuffix));
  if (std::string beside = fileIn(exeDir, file); !beside.empty()) return beside;
  // This search gets the bare name, without exeSuffix.
  if (fs::path found = lookPath(name); !found.empty()) return pathToUtf8(found);
  return fileIn(exeDir / pathFromUtf8(bundledToolsDir), file);
}

}  // namespace quarn
