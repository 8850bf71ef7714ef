#include "render/probes.h"

#include <nlohmann/json.hpp>

#include "render/commands.h"
#include "render/numread.h"
#include "platform/process.h"

bool hasAudio(const Tools& tools, const std::string& path) {
  if (tools.ffprobe.empty()) return true;
  auto r = runCapture(tools.ffprobe, audioProbeArgs(path));
  if (!r || r->status != 0) return false;
  return r->out.find("audio") != std::string::npos;
}

double probeDuration(const Tools& tools, const std::string& path) {
  if (tools.ffprobe.empty()) return 0;
  auto r = runCapture(tools.ffprobe, durationProbeArgs(path));
  if (!r || r->status != 0) return 0;
  return parseFloat(trimSpace(r->out)).value_or(0);
}

std::optional<MediaFormat> probeFormat(const Tools& tools, const std::string& path) {
  if (tools.ffprobe.empty()) return std::nullopt;
  auto r = runCapture(tools.ffprobe, formatProbeArgs(path));
  if (!r || r->status != 0) return std::nullopt;
  return parseFormat(r->out);
}

std::optional<MediaFormat> parseFormat(const std::string& json) {
  auto doc = nlohmann::json::parse(json, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  auto format = doc.find("format");
  if (format == doc.end() || !format->is_object()) return std::nullopt;
  auto name = format->find("format_name");
  if (name == format->end() || !name->is_string()) return std::nullopt;
  MediaFormat f;
  f.Container = name->get<std::string>();
  auto streams = doc.find("streams");
  if (streams != doc.end() && streams->is_array()) {
    for (const auto& s : *streams) {
      if (!s.is_object()) continue;
      auto type = s.find("codec_type");
      if (type == s.end() || !type->is_string() || type->get<std::string>() != "audio") continue;
      // A stream ffprobe cannot name counts as a codec outside every list.
      auto codec = s.find("codec_name");
      f.AudioCodecs.push_back(codec != s.end() && codec->is_string() ? codec->get<std::string>() : "");
    }
  }
  return f;
}
