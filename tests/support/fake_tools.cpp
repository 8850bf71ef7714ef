#include "support/fake_tools.h"

#include <string>

#include "platform/paths.h"

namespace quarn {

namespace fs = std::filesystem;

Toolkit installFakeTools(const fs::path& dir) {
  auto place = [&](const char* role) {
    fs::path p = dir / (std::string(role) + std::string(exeSuffix));
    fs::copy_file(FAKE_TOOL_BIN, p, fs::copy_options::overwrite_existing);
    return pathToUtf8(p);
  };
  Toolkit tools;
  tools.Ffmpeg = place("ffmpeg");
  tools.Ffprobe = place("ffprobe");
  return tools;
}

}  // namespace quarn
