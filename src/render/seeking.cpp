#include "render/seeking.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace quarn {

namespace {

// Demuxers whose seeked renders matched the unseeked ones frame for frame and sample
// for sample at every in-point and speed tried. Left out as measured: MPEG-TS and
// MPEG-PS (no index: the seek lands seconds late and the clip loses frames or comes
// out empty) and Ogg (the clip came out empty). Left out untried: stills, image
// sequences, GIF and raw elementary streams, which gain nothing or cannot seek.
constexpr std::array<std::string_view, 15> exactContainers = {
    "mov,mp4,m4a,3gp,3g2,mj2", "matroska,webm", "avi", "flv", "asf", "mxf", "nut",
    "wav", "w64", "aiff", "caf", "flac", "wv", "mp3", "aac",
};

// Audio codecs whose samples after a pre-roll matched the unseeked decode. Left out
// as measured: Opus (in Matroska its millisecond timestamps re-anchor the sound half
// a millisecond off after a seek, and at other speeds atempo then stretches it
// differently), AC-3 and E-AC-3 (their decoders dither from a state that a seek
// resets), MP2 (differences at -110 dB). Every video codec tried (H.264 with open GOPs
// and intra refresh, HEVC, AV1, VP8, VP9, MPEG-1/2/4, H.263, MJPEG, ProRes, DNxHD,
// WMV) decodes identically from a keyframe, so video codecs are not consulted.
constexpr std::array<std::string_view, 10> exactAudioCodecs = {
    "aac", "mp3", "flac", "vorbis", "alac", "wavpack", "wmav2", "dts", "truehd", "adpcm_ima_wav",
};
// Uncompressed sound in any sample format.
constexpr std::string_view pcmPrefix = "pcm_";

bool exactAudio(std::string_view codec) {
  if (codec.substr(0, pcmPrefix.size()) == pcmPrefix) return true;
  return std::find(exactAudioCodecs.begin(), exactAudioCodecs.end(), codec) != exactAudioCodecs.end();
}

}  // namespace

bool mayBeSeeked(double inPt) { return inPt > seekPreRoll && inPt <= maxSeekIn; }

bool seeksExactly(const MediaFormat& f) {
  if (std::find(exactContainers.begin(), exactContainers.end(), f.Container) == exactContainers.end()) {
    return false;
  }
  return std::all_of(f.AudioCodecs.begin(), f.AudioCodecs.end(),
                     [](const std::string& c) { return exactAudio(c); });
}

double seekPoint(double inPt, const std::optional<MediaFormat>& f) {
  if (!mayBeSeeked(inPt) || !f || !seeksExactly(*f)) return 0;
  return inPt - seekPreRoll;
}

}  // namespace quarn
