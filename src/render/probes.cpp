#include "render/probes.h"

#include <algorithm>
#include <atomic>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "render/commands.h"
#include "render/numread.h"
#include "platform/process.h"

namespace quarn {

double probeDuration(const Tools& tools, const std::string& path, Cancellable* work) {
  if (tools.ffprobe.empty()) return 0;
  auto r = runCapture(tools.ffprobe, durationProbeArgs(path), work);
  if (!r || r->status != 0) return 0;
  return parseFloat(trimSpace(r->out)).value_or(0);
}

MediaProbe probeMedia(const Tools& tools, const std::string& path, Cancellable* work) {
  if (tools.ffprobe.empty()) return {true, std::nullopt};
  auto r = runCapture(tools.ffprobe, formatProbeArgs(path), work);
  if (!r || r->status != 0) return {};
  auto format = parseFormat(r->out);
  bool sound = format && !format->AudioCodecs.empty();
  return {sound, std::move(format)};
}

std::map<std::string, MediaProbe> probeAll(const Tools& tools, const std::vector<std::string>& paths,
                                          Cancellable* work) {
  // One entry per distinct path; each worker fills entries of its own (map nodes stay
  // where they are while others are written).
  std::map<std::string, MediaProbe> out;
  for (const auto& p : paths) out.try_emplace(p);
  std::vector<std::map<std::string, MediaProbe>::value_type*> distinct;
  for (auto& entry : out) distinct.push_back(&entry);
  std::atomic<std::size_t> next{0};
  auto probeRest = [&] {
    for (std::size_t i; (i = next++) < distinct.size();) {
      distinct[i]->second = probeMedia(tools, distinct[i]->first, work);
    }
  };
  std::vector<std::thread> helpers;
  for (std::size_t n = 1; n < std::min(maxParallelProbes, distinct.size()); ++n) {
    try {
      helpers.emplace_back(probeRest);
    } catch (const std::system_error&) {
      break;  // fewer helpers: the calling thread probes the rest
    }
  }
  probeRest();
  for (auto& h : helpers) h.join();
  return out;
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

int probeFfmpegMajor(const std::string& ffmpeg) {
  if (ffmpeg.empty()) return 0;
  auto r = runCapture(ffmpeg, {"-version"});
  if (!r || r->status != 0) return 0;
  return ffmpegMajor(r->out);
}

}  // namespace quarn
