#include "render/planning/seeking.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>

namespace quarn {

namespace {

// Demuxers whose seeked renders matched the unseeked ones frame for frame and sample
// for sample at every in-point and speed tried. MPEG-TS is seeked otherwise (see
// seeksAtKeyframes). Left out as measured: MPEG-PS (no index: the seek lands on any
// frame and the clip loses frames) and Ogg (after a seek its first packets carry no
// timestamps, ffmpeg restarts them at 0 and the trim finds nothing: the clip comes
// out empty). Left out untried: stills, image sequences, GIF and raw elementary
// streams, which gain nothing or cannot seek.
constexpr std::array<std::string_view, 15> exactContainers = {
    "mov,mp4,m4a,3gp,3g2,mj2",
    "matroska,webm",
    "avi",
    "flv",
    "asf",
    "mxf",
    "nut",
    "wav",
    "w64",
    "aiff",
    "caf",
    "flac",
    "wv",
    "mp3",
    "aac",
};

// Audio codecs whose samples after a pre-roll matched the unseeked decode, but for
// Opus in Matroska and WebM, which is in step within a millisecond: Matroska keeps
// times in whole milliseconds, and Opus's 6.5 ms pre-skip puts every packet's time
// half a millisecond off its sample, so a seeked decode starts its sample count
// 22 samples (at 44.1 kHz) from the unseeked one's, and atempo then stretches it
// differently (the same sound, other samples). A millisecond is far below what a
// viewer can see of lip sync (tens of milliseconds). Left out as measured: AC-3 and
// E-AC-3 (their decoders dither from a state that a seek resets; in MPEG-TS, as
// camcorders record it, the seeked sound differed at -41 dB), MP2 (differences at
// -110 dB). Every video codec tried (H.264 with open GOPs and intra refresh, HEVC,
// AV1, VP8, VP9, MPEG-1/2/4, H.263, MJPEG, ProRes, DNxHD, WMV) decodes identically
// from a keyframe, so video codecs are not consulted.
constexpr std::array<std::string_view, 11> exactAudioCodecs = {
    "aac", "mp3", "flac", "vorbis", "alac", "wavpack", "wmav2", "dts", "truehd", "opus", "adpcm_ima_wav",
};
// Uncompressed sound in any sample format.
constexpr std::string_view pcmPrefix = "pcm_";

bool exactAudio(std::string_view codec) {
  if (codec.substr(0, pcmPrefix.size()) == pcmPrefix) return true;
  return std::find(exactAudioCodecs.begin(), exactAudioCodecs.end(), codec) != exactAudioCodecs.end();
}

constexpr double tenthsPerSecond = 10;

// Whether every sound of the file decodes the same after a seek.
bool exactSound(const MediaFormat& f) {
  return std::all_of(f.AudioCodecs.begin(), f.AudioCodecs.end(),
                     [](const std::string& c) { return exactAudio(c); });
}

}  // namespace

bool mayBeSeeked(double inPt) {
  return inPt > seekPreRoll && inPt <= maxSeekIn;
}

bool seeksPictureExactly(const MediaFormat& f) {
  return std::find(exactContainers.begin(), exactContainers.end(), f.Container) != exactContainers.end();
}

bool seeksExactly(const MediaFormat& f) {
  return seeksPictureExactly(f) && exactSound(f);
}

// M2TS (AVCHD's .mts) is read by the same demuxer.
bool seeksAtKeyframes(const MediaFormat& f) {
  return f.Container == "mpegts" && exactSound(f);
}

double keyframeSeekPoint(double keyframe) {
  const double at = std::floor((keyframe - keyframeGuard) * tenthsPerSecond) / tenthsPerSecond;
  return at > 0 && at <= maxSeekIn ? at : 0;
}

double seekPoint(double inPt, const std::optional<MediaFormat>& f) {
  if (!mayBeSeeked(inPt) || !f || !seeksExactly(*f)) return 0;
  return inPt - seekPreRoll;
}

}  // namespace quarn
