// Real media for end-to-end tests: small sources made with ffmpeg's generated inputs,
// and what ffprobe says about a rendered file. POSIX only, like runTool.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "render/planning/plan.h"
#include "render/running/probes.h"

namespace quarn {

struct MediaInfo {
  std::string Codec, Profile, PixFmt;  // of the video stream
  std::int64_t Width = 0, Height = 0;
  double VideoDuration = -1;   // of the video stream
  std::string Sar;             // of the video stream, as "1:1"; empty when untold
  std::int64_t Frames = -1;    // the video stream's packets, counted: one per frame
  double FormatDuration = -1;  // of the container
  std::string AudioCodec;      // empty when there is no audio stream
  double AudioDuration = -1;   // of the audio stream
  // The video stream's colour tags: primaries, transfer, matrix and range, such as
  // "bt709/bt709/bt709/tv"; "" for each one untold.
  std::string Colours;
};

// The tags every render and transcode carries.
inline constexpr const char* bt709Colours = "bt709/bt709/bt709/tv";

// probeMedia asks ffprobe about file; a failure shows as a test failure.
MediaInfo probeMedia(const std::string& ffprobe, const std::string& file);

// frameHashes is the MD5 of each decoded frame of file's first picture, in order; a
// failure shows as a test failure.
std::vector<std::string> frameHashes(const std::string& ffmpeg, const std::string& file);

// playsInBrowsers: H.264 4:2:0 in a profile every browser decodes, with AAC sound;
// when not, what the file has instead.
testing::AssertionResult playsInBrowsers(const MediaInfo& m);

// makeMedia runs ffmpeg once per argument list (each ending in its output file);
// returns an error text, empty on success.
std::string makeMedia(const std::string& ffmpeg, const std::vector<std::vector<std::string>>& makes);

// MediaKind is a kind of media people edit with, as a one-second file: its name (the
// extension picks the container), whether it has a picture and sound, and the codec
// options it is made with.
struct MediaKind {
  std::string File;
  bool Video, Sound;
  std::vector<std::string> Codecs;
};

// mediaKinds are the containers and codecs of people's uploads, made by makeMedia with
// mediaKindArgs(k, out) for each.
std::vector<MediaKind> mediaKinds();
std::vector<std::string> mediaKindArgs(const MediaKind& k, const std::string& out);

// MediaSuite: a test suite over sources made once with the real ffmpeg. setUpMedia
// (called from the suite's SetUpTestSuite) finds ffmpeg and ffprobe on the search
// path, or marks every test to be skipped, and makes the sources in a folder of the
// suite's own, which goes when the suite ends. A source that cannot be made fails
// every test.
class MediaSuite : public testing::Test {
 protected:
  // makes gets the folder and returns one ffmpeg argument list per source.
  static void setUpMedia(const std::string& name,
                         const std::function<std::vector<std::vector<std::string>>()>& makes);
  static void TearDownTestSuite();
  void SetUp() override;

  static std::string path(const std::string& name);
  static Toolkit tools() { return {ffmpeg, ffprobe}; }
  static bool hasAudio(const std::string& file) { return probeMedia(tools(), file).HasAudio; }
  static std::optional<MediaFormat> formatOf(const std::string& file) {
    return probeMedia(tools(), file).Format;
  }
  // probes asks the real ffprobe, as a render does.
  static ProbeFiles probes() {
    return [](const std::vector<std::string>& paths) { return probeAll(tools(), paths); };
  }
  // renderJob renders t, its files named by inputs as storeAt names them, through the
  // runner into the suite's folder name, expects it done and returns the output's path.
  static std::string renderJob(const std::string& name, Timeline t, const std::vector<std::string>& inputs);
  // keyframes finds keyframes with the real ffprobe, as a render does.
  static KeyframeBefore keyframes() {
    return [](const std::string& path, const MediaFormat& f, double at) {
      return probeKeyframe(tools(), path, f, at);
    };
  }

  static inline std::string ffmpeg, ffprobe, skipReason, setupError;
  static inline std::filesystem::path dir;
};

}  // namespace quarn
