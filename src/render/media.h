// What the agent learns of a stored media file from ffprobe (render/probes.h asks),
// as the plan (render/plan.h) and seeking (render/seeking.h) use it.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quarn {

// What ffprobe tells of a file that decides whether seeking in it is exact
// (render/seeking.h): the demuxer's name as ffprobe prints it, such as
// "mov,mp4,m4a,3gp,3g2,mj2", and the codec of every audio stream.
struct MediaFormat {
  std::string Container;
  std::vector<std::string> AudioCodecs;
};

// MediaProbe: what a render needs to know of one of its files.
struct MediaProbe {
  // Whether the file has an audio stream. True when ffprobe is not known (every file
  // then counts as having sound); false when ffprobe fails or answers no format.
  bool HasAudio = false;
  std::optional<MediaFormat> Format;  // nullopt when it cannot be had
};

}  // namespace quarn
