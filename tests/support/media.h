// Real media for end-to-end tests: small sources made with ffmpeg's generated inputs,
// and what ffprobe says about a rendered file. POSIX only, like runTool.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct MediaInfo {
  std::string codec, profile, pixFmt;  // of the video stream
  std::int64_t width = 0, height = 0;
  double videoDuration = -1;   // of the video stream
  double formatDuration = -1;  // of the container
  std::string audioCodec;      // empty when there is no audio stream
};

// probeMedia asks ffprobe about file; a failure shows as a test failure.
MediaInfo probeMedia(const std::string& ffprobe, const std::string& file);

// playsInBrowsers: H.264 4:2:0 in a profile every browser decodes, with AAC sound.
bool playsInBrowsers(const MediaInfo& m);

// makeMedia runs ffmpeg once per argument list (each ending in its output file);
// returns an error text, empty on success.
std::string makeMedia(const std::string& ffmpeg, const std::vector<std::vector<std::string>>& makes);
