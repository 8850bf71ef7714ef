#include "render/probes.h"

#include "core/agent.h"
#include "render/commands.h"
#include "render/numtext.h"
#include "tools/process.h"

bool hasAudio(const std::string& path) {
  if (ffprobe.empty()) return true;
  auto r = runCapture(ffprobe, audioProbeArgs(path));
  if (!r || r->status != 0) return false;
  return r->out.find("audio") != std::string::npos;
}

double probeDuration(const std::string& path) {
  if (ffprobe.empty()) return 0;
  auto r = runCapture(ffprobe, durationProbeArgs(path));
  if (!r || r->status != 0) return 0;
  return parseFloat(trimSpace(r->out)).value_or(0);
}
