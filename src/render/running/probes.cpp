/*
 * Runs ffprobe on media files and turns its output into formats, keyframe times and version lines.
 * probeMedia and probeAll look in the shared cache first, run ffprobe for what it lacks, read the
 * JSON with parseFormat and keep the answer. probeKeyframe and probeVersion ask anew on each call.
 * Stream and keyframe times leave here relative to the container's start time, so callers need not
 * know the file's own timestamps.
 */
#include "render/running/probes.h"

#include <algorithm>
#include <atomic>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "render/planning/commands.h"
#include "base/numread.h"
#include "base/numwrite.h"
#include "render/planning/seeking.h"
#include "platform/process.h"

namespace quarn {

namespace {

// An empty key stands for "do not cache": find misses on it and keep drops it, so callers need no
// case of their own.
std::string cacheKey(const Toolkit& tools, const std::string& path, const std::string& digest) {
  return tools.Probes ? ProbeCache::key(digest, path) : "";
}

// cachedProbe is the cache's answer under key, if any.
std::optional<MediaProbe> cachedProbe(const Toolkit& tools, const std::string& key) {
  return tools.Probes ? tools.Probes->find(key) : std::nullopt;
}

// probeAndCache runs ffprobe on path and keeps the answer under key.
MediaProbe probeAndCache(const Toolkit& tools, const std::string& path, const std::string& key,
                         Cancellable* work) {
  // With no ffprobe to ask, the file passes as sound with its format unknown, and nothing is
  // cached.
  if (tools.Ffprobe.empty()) return {true, std::nullopt};
  auto r = runCapture(tools.Ffprobe, formatProbeArgs(path), work, probeLimit);
  if (!r || r->Status != 0) return {};
  auto format = parseFormat(r->Out);
  // A file without an audio stream is not sound, yet its format is still returned and cached. This
  // is worked out before format is moved from on the next line.
  bool sound = format && !format->AudioCodecs.empty();
  MediaProbe p{sound, std::move(format)};
  if (tools.Probes) tools.Probes->keep(key, p);
  return p;
}

}  // namespace

MediaProbe probeMedia(const Toolkit& tools, const std::string& path, Cancellable* work,
                      const std::string& digest) {
  const std::string key = cacheKey(tools, path, digest);
  if (auto known = cachedProbe(tools, key)) return *known;
  return probeAndCache(tools, path, key, work);
}

// Answers found in the cache are filled in on the calling thread first, so helper threads are
// started for the misses alone.
std::map<std::string, MediaProbe> probeAll(const Toolkit& tools, const std::vector<std::string>& paths,
                                           Cancellable* work,
                                           const std::map<std::string, std::string>& digests) {
  // One entry per distinct path; each worker fills entries of its own (map nodes stay
  // where they are while others are written).
  std::map<std::string, MediaProbe> out;
  for (const auto& p : paths) out.try_emplace(p);
  struct Ask {
    std::map<std::string, MediaProbe>::value_type* Entry;
    std::string Key;
  };
  std::vector<Ask> distinct;
  for (auto& entry : out) {
    // A path without a digest gets an empty key, so it is probed on each call and its answer is
    // not kept.
    auto d = digests.find(entry.first);
    std::string key = cacheKey(tools, entry.first, d == digests.end() ? "" : d->second);
    if (auto known = cachedProbe(tools, key)) {
      entry.second = std::move(*known);
    } else {
      distinct.push_back({&entry, std::move(key)});
    }
  }
  // Each fetch-and-increment hands an index to exactly one thread, which is why the entries can be
  // written without a lock.
  std::atomic<std::size_t> next{0};
  auto probeRest = [&] {
    for (std::size_t i; (i = next++) < distinct.size();) {
      distinct[i].Entry->second = probeAndCache(tools, distinct[i].Entry->first, distinct[i].Key, work);
    }
  };
  std::vector<std::thread> helpers;
  // Counting starts at 1 because the calling thread probes too: 3 misses under a limit of 3 or
  // more start 2 helpers, and 0 or 1 start none.
  for (std::size_t n = 1; n < std::min(maxParallelProbes, distinct.size()); ++n) {
    try {
      helpers.emplace_back(probeRest);
    } catch (const std::system_error&) {
      break;  // fewer helpers: the calling thread probes the rest
    }
  }
  probeRest();
  // The helpers use out, distinct and next by reference, so they must end before this function
  // returns.
  for (auto& h : helpers) h.join();
  return out;
}

// Gives nullopt unless the text is a JSON object whose "format" has a string "format_name";
// anything else missing or of the wrong type leaves its field empty, zero or at its default.
std::optional<MediaFormat> parseFormat(const std::string& json) {
  // With exceptions turned off, bad JSON gives a discarded value, which is_object turns away
  // below.
  auto doc = nlohmann::json::parse(json, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  auto format = doc.find("format");
  if (format == doc.end() || !format->is_object()) return std::nullopt;
  auto name = format->find("format_name");
  if (name == format->end() || !name->is_string()) return std::nullopt;
  MediaFormat f;
  f.Container = name->get<std::string>();
  // ffprobe writes numbers as strings; a missing or unreadable one counts as 0.
  auto number = [&](const char* key) {
    auto v = format->find(key);
    return v != format->end() && v->is_string() ? parseFloat(v->get<std::string>()).value_or(0) : 0.0;
  };
  f.StartTime = number("start_time");
  f.Duration = number("duration");
  auto text = [](const nlohmann::json& s, const char* key) {
    auto v = s.find(key);
    return v != s.end() && v->is_string() ? v->get<std::string>() : std::string();
  };
  auto streams = doc.find("streams");
  if (streams != doc.end() && streams->is_array()) {
    for (const auto& s : *streams) {
      if (!s.is_object()) continue;
      const std::string type = text(s, "codec_type");
      // The first video stream alone is described; HasVideo shuts out later ones.
      if (type == "video" && !f.HasVideo) {
        f.HasVideo = true;
        f.VideoTransfer = text(s, "color_transfer");
        f.VideoPixels = text(s, "pix_fmt");
        f.VideoAlpha = hasAlpha(f.VideoPixels);
        f.VideoMatrix = text(s, "color_space");
        f.VideoPrimaries = text(s, "color_primaries");
        f.VideoRange = text(s, "color_range");
        auto height = s.find("height");
        if (height != s.end() && height->is_number_integer()) f.VideoHeight = height->get<int>();
        f.VideoCodec = text(s, "codec_name");
        f.VideoProfile = text(s, "profile");
        auto level = s.find("level");
        if (level != s.end() && level->is_number_integer()) f.VideoLevel = level->get<int>();
        f.VideoFieldOrder = text(s, "field_order");
        auto duration = parseFloat(text(s, "duration"));
        // The end is counted from the container's start: a stream starting at 1.5 and lasting 10
        // in a file starting at 1.4 ends at 10.1. Without a start of its own the stream is taken
        // to begin with the file, so the end equals the duration.
        if (duration && *duration > 0)
          f.VideoEnd = parseFloat(text(s, "start_time")).value_or(f.StartTime) + *duration - f.StartTime;
      }
      // Must stay ahead of the push_back below, since an empty AudioCodecs is what marks the first
      // audio stream.
      if (type == "audio" && f.AudioCodecs.empty()) {
        auto start = parseFloat(text(s, "start_time"));
        if (start) f.AudioStart = *start - f.StartTime;
        auto channels = s.find("channels");
        if (channels != s.end() && channels->is_number_integer()) f.AudioChannels = channels->get<int>();
      }
      // A stream ffprobe cannot name counts as a codec outside every list.
      if (type == "audio") {
        // Both lists grow together, even by empty strings, so one index names the same stream in
        // each.
        f.AudioCodecs.push_back(text(s, "codec_name"));
        f.AudioProfiles.push_back(text(s, "profile"));
      }
    }
  }
  return f;
}

// Reads lines of the form "time,flags" and keeps the last match in their order: with "0.0,K",
// "2.0,K", "2.5,_" and "4.0,K", an at of 3 gives 2.0.
std::optional<double> lastKeyframe(const std::string& packets, double at) {
  std::optional<double> last;
  std::string_view rest = packets;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    std::string_view line = trimSpace(rest.substr(0, end));
    // A last line without a newline has end equal to the size, and removing end + 1 characters
    // would then run past the view.
    rest.remove_prefix(std::min(end + 1, rest.size()));
    const std::size_t comma = line.find(',');
    if (comma == std::string_view::npos) continue;
    auto t = parseFloat(line.substr(0, comma));
    if (t && *t <= at && line.substr(comma + 1).starts_with('K')) last = t;
  }
  return last;
}

// For a file starting at 1.4, an at of 10 searches up to 11.4, and a keyframe found at 10.4 is
// returned as 9.0. nullopt also covers a window that holds no keyframe.
std::optional<double> probeKeyframe(const Toolkit& tools, const std::string& path, const MediaFormat& f,
                                    double at, Cancellable* work) {
  if (tools.Ffprobe.empty()) return std::nullopt;
  // ffprobe's times are the file's own timestamps; -ss counts from the file's start.
  const double to = f.StartTime + at;
  auto r =
      runCapture(tools.Ffprobe, keyframeProbeArgs(path, f.HasVideo, std::max(0.0, to - keyframeWindow), to),
                 work, probeLimit);
  if (!r || r->Status != 0) return std::nullopt;
  auto k = lastKeyframe(r->Out, to);
  if (!k) return std::nullopt;
  return *k - f.StartTime;
}

// Only a timeout is an error; a tool that is not set, does not start or exits with a failure gives
// an empty string.
Result<std::string> probeVersion(const std::string& tool, std::chrono::milliseconds limit) {
  if (tool.empty()) return std::string();
  auto r = runCapture(tool, {"-version"}, nullptr, limit);
  // Tested before the status, so that a run that was too slow is not taken for one without a
  // version.
  if (r && r->Late) {
    return fail("no answer to -version within " + durationInWords(limit));
  }
  if (!r || r->Status != 0) return std::string();
  std::string line = r->Out.substr(0, r->Out.find('\n'));
  // Output with "\r\n" line ends leaves the "\r" behind after the cut at "\n".
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// An empty version line is still passed on to ffmpegMajor, so only the timeout comes back as a
// failure here.
Result<int> probeFfmpegMajor(const std::string& ffmpeg, std::chrono::milliseconds limit) {
  auto line = probeVersion(ffmpeg, limit);
  if (!line) return line.failure();
  return ffmpegMajor(*line);
}

}  // namespace quarn
