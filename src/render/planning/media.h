// What the agent learns of a stored media file from ffprobe (render/running/probes.h asks),
// as the plan (render/planning/plan.h) and seeking (render/planning/seeking.h) use it.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quarn {

// What ffprobe tells of a file that decides how it is read: whether and how seeking
// in it is exact (render/planning/seeking.h), from the demuxer's name as ffprobe prints it,
// such as "mov,mp4,m4a,3gp,3g2,mj2", the codec of every audio stream and the time its
// timestamps start at; whether its picture is HDR, from the transfer of its first
// video stream ("smpte2084", "arib-std-b67", "" when untold); and its length, which a
// transcode's progress counts against.
struct MediaFormat {
  MediaFormat() = default;
  MediaFormat(std::string container, std::vector<std::string> audioCodecs)
      : Container(std::move(container)), AudioCodecs(std::move(audioCodecs)) {}

  std::string Container;
  std::vector<std::string> AudioCodecs;
  double StartTime = 0;
  double Duration = 0;  // seconds; 0 when untold
  bool HasVideo = false;
  std::string VideoTransfer;
  // Whether the first video stream's pixels carry alpha (a PNG with transparent areas,
  // ProRes 4444, QuickTime Animation), from its pixel format's name.
  bool VideoAlpha = false;
  // Where the first video stream ends, in seconds after the file's start; 0 when the
  // container does not say (Matroska keeps no stream duration).
  double VideoEnd = 0;
  // Where the first audio stream starts, in seconds after the file's start (ffmpeg
  // counts every stream's times from the file's start): a sound that starts late
  // is silent up to there.
  double AudioStart = 0;
  int AudioChannels = 0;  // of the first audio stream; 0 when untold
  // How the first video stream's pixels are coded, in ffprobe's names ("" when
  // untold): its pixel format ("yuv420p", "rgb24"), colour matrix ("bt470bg"),
  // primaries ("smpte170m") and range ("tv", "pc"); and its height in pixels.
  std::string VideoPixels;
  std::string VideoMatrix;
  std::string VideoPrimaries;
  std::string VideoRange;
  int VideoHeight = 0;
  // What a browser needs to know to play the first video stream as it is: its codec
  // ("h264"), profile ("High"), level (41 for 4.1; 0 when untold) and field order
  // ("progressive", "tt"; "" when untold); and each audio stream's profile ("LC"),
  // in the order of AudioCodecs.
  std::string VideoCodec;
  std::string VideoProfile;
  int VideoLevel = 0;
  std::string VideoFieldOrder;
  std::vector<std::string> AudioProfiles;
};

// hasAlpha: whether pixels of the format ffprobe names (pix_fmt, such as "rgba",
// "yuva444p12le", "pal8") may be transparent.
bool hasAlpha(const std::string& pixelFormat);

// isHdr: whether a file's picture is HDR video (PQ or HLG), which a render maps to
// SDR before anything else touches it.
bool isHdr(const std::optional<MediaFormat>& f);

// isStill: whether a file is a single still picture (a photo), read by one of the
// image demuxers.
bool isStill(const std::optional<MediaFormat>& f);

// MediaProbe: what a render needs to know of one of its files.
struct MediaProbe {
  // Whether the file has an audio stream. True when ffprobe is not known (every file
  // then counts as having sound); false when ffprobe fails or answers no format.
  bool HasAudio = false;
  std::optional<MediaFormat> Format;  // nullopt when it cannot be had
};

}  // namespace quarn
