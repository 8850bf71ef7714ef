#include "core/startup.h"

#include <system_error>

#include "platform/paths.h"

namespace quarn {

namespace fs = std::filesystem;

fs::path executableDir() {
  fs::path exe = executablePath();
  fs::path dir = exe.parent_path();
  return dir.empty() ? fs::path(".") : dir;
}

std::string findBin(std::string_view name, const fs::path& exeDir) {
  fs::path candidate = exeDir / pathFromUtf8(std::string(name) + std::string(exeSuffix));
  std::error_code ec;
  if (fs::exists(fs::status(candidate, ec))) return pathToUtf8(candidate.lexically_normal());
  fs::path found = lookPath(name);
  return found.empty() ? std::string() : pathToUtf8(found);
}

}  // namespace quarn
