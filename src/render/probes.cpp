#include "render/probes.h"

#include <vector>

#include "core/agent.h"
#include "render/numtext.h"
#include "tools/process.h"

namespace {

std::vector<std::string> audioQuery(const std::string& path) {
  return {"-v", "error", "-select_streams", "a", "-show_entries", "stream=codec_type",
          "-of", "csv=p=0", path};
}

std::vector<std::string> durationQuery(const std::string& path) {
  return {"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path};
}

}  // namespace

bool hasAudio(const std::string& path) {
  if (ffprobe.empty()) return true;
  auto r = runCapture(ffprobe, audioQuery(path));
  if (!r || r->status != 0) return false;
  return r->out.find("audio") != std::string::npos;
}

double probeDuration(const std::string& path) {
  if (ffprobe.empty()) return 0;
  auto r = runCapture(ffprobe, durationQuery(path));
  if (!r || r->status != 0) return 0;
  return parseFloat(trimSpace(r->out)).value_or(0);
}
