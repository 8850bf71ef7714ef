#include "support/media.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <memory>
#include <random>
#include <sstream>
#include <system_error>

#include "core/job.h"
#include "support/plans.h"
#include "support/run_tool.h"
#include "platform/paths.h"

namespace quarn {

std::vector<std::string> frameHashes(const std::string& ffmpeg, const std::string& file) {
  ToolRun r = runTool(ffmpeg, {"-v", "error", "-i", file, "-map", "0:v:0", "-f", "framemd5", "-"});
  EXPECT_EQ(r.Status, 0) << r.Err;
  std::vector<std::string> hashes;
  std::istringstream lines(r.Out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line[0] != '#') hashes.push_back(line.substr(line.rfind(',') + 1));
  }
  return hashes;
}

MediaInfo probeMedia(const std::string& ffprobe, const std::string& file) {
  MediaInfo m;
  ToolRun r = runTool(ffprobe, {"-v", "error", "-count_packets", "-show_entries",
                                "stream=codec_type,codec_name,profile,pix_fmt,width,height,duration,"
                                "sample_aspect_ratio,nb_read_packets,color_primaries,color_transfer,"
                                "color_space,color_range:format=duration",
                                "-of", "json", file});
  EXPECT_EQ(r.Status, 0) << r.Err;
  auto doc = nlohmann::json::parse(r.Out, nullptr, false);
  if (doc.is_discarded()) return m;
  for (const auto& s : doc.value("streams", nlohmann::json::array())) {
    if (s.value("codec_type", "") == "audio") {
      m.AudioCodec = s.value("codec_name", "");
      m.AudioDuration = std::stod(s.value("duration", "-1"));
    }
    if (s.value("codec_type", "") != "video") continue;
    m.Codec = s.value("codec_name", "");
    m.Profile = s.value("profile", "");
    m.PixFmt = s.value("pix_fmt", "");
    m.Width = s.value("width", 0);
    m.Height = s.value("height", 0);
    m.VideoDuration = std::stod(s.value("duration", "-1"));
    m.Sar = s.value("sample_aspect_ratio", "");
    m.Frames = std::stoll(s.value("nb_read_packets", "-1"));
    m.Colours = s.value("color_primaries", "") + "/" + s.value("color_transfer", "") + "/" +
                s.value("color_space", "") + "/" + s.value("color_range", "");
  }
  if (doc.contains("format")) m.FormatDuration = std::stod(doc["format"].value("duration", "-1"));
  return m;
}

testing::AssertionResult playsInBrowsers(const MediaInfo& m) {
  bool profileOk = m.Profile == "Constrained Baseline" || m.Profile == "Baseline" || m.Profile == "Main" ||
                   m.Profile == "High";
  if (m.Codec == "h264" && m.PixFmt == "yuv420p" && profileOk && m.AudioCodec == "aac") {
    return testing::AssertionSuccess();
  }
  return testing::AssertionFailure() << m.Codec << " " << m.PixFmt << " " << m.Profile << " " << m.AudioCodec;
}

std::string makeMedia(const std::string& ffmpeg, const std::vector<std::vector<std::string>>& makes) {
  for (const auto& make : makes) {
    std::vector<std::string> args = {"-y", "-hide_banner", "-loglevel", "error"};
    args.insert(args.end(), make.begin(), make.end());
    ToolRun r = runTool(ffmpeg, args);
    if (r.Status != 0) return "making " + make.back() + " failed: " + r.Err;
  }
  return "";
}

std::vector<MediaKind> mediaKinds() {
  using Args = std::vector<std::string>;
  const Args h264 = {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"};
  auto with = [](Args a, const Args& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  return {
      {"a.mp4", true, true, with(h264, {"-c:a", "aac"})},
      {"a.mov", true, true, with(h264, {"-c:a", "pcm_s16le"})},
      {"a.mkv", true, true, with(h264, {"-c:a", "flac"})},
      {"a.webm", true, true, {"-c:v", "libvpx", "-c:a", "libopus"}},
      {"a.avi", true, true, {"-c:v", "mpeg4", "-c:a", "mp3"}},
      {"a.ts", true, true, with(h264, {"-c:a", "aac"})},
      {"a.m2ts", true, true, with(h264, {"-c:a", "ac3", "-mpegts_m2ts_mode", "1", "-f", "mpegts"})},
      {"a.mpg", true, true, {"-c:v", "mpeg2video", "-c:a", "mp2", "-f", "vob"}},
      {"a.mxf", true, true, {"-c:v", "mpeg2video", "-c:a", "pcm_s16le"}},
      {"a.flv", true, true, {"-c:v", "flv1", "-c:a", "mp3", "-ar", "44100"}},
      {"a.wmv", true, true, {"-c:v", "wmv2", "-c:a", "wmav2"}},
      // A phone's: HEVC in 10 bits.
      {"phone.mov",
       true,
       true,
       {"-c:v", "libx265", "-x265-params", "log-level=error", "-pix_fmt", "yuv420p10le", "-tag:v", "hvc1",
        "-c:a", "aac"}},
      {"a.gif", true, false, {}},
      {"a.png", true, false, {"-frames:v", "1"}},
      {"a.jpg", true, false, {"-frames:v", "1"}},
      {"a.webp", true, false, {"-frames:v", "1", "-c:v", "libwebp"}},
      {"a.tif", true, false, {"-frames:v", "1"}},
      {"a.bmp", true, false, {"-frames:v", "1"}},
      {"a.m4a", false, true, {"-c:a", "aac"}},
      {"a.mp3", false, true, {}},
      {"a.wav", false, true, {}},
      {"a.flac", false, true, {}},
      {"a.ogg", false, true, {"-c:a", "libvorbis"}},
      {"a.opus", false, true, {"-c:a", "libopus"}},
      {"a.aac", false, true, {"-c:a", "aac", "-f", "adts"}},
      {"a.aiff", false, true, {}},
      {"a.caf", false, true, {"-c:a", "alac"}},
  };
}

std::vector<std::string> mediaKindArgs(const MediaKind& k, const std::string& out) {
  std::vector<std::string> args;
  if (k.Video) {
    for (const char* a : {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=1"}) args.push_back(a);
  }
  if (k.Sound) {
    for (const char* a : {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=1"}) {
      args.push_back(a);
    }
  }
  args.insert(args.end(), k.Codecs.begin(), k.Codecs.end());
  args.push_back(out);
  return args;
}

void MediaSuite::setUpMedia(const std::string& name,
                            const std::function<std::vector<std::vector<std::string>>()>& makes) {
  ffmpeg = pathToUtf8(lookPath("ffmpeg"));
  ffprobe = pathToUtf8(lookPath("ffprobe"));
  if (ffmpeg.empty() || ffprobe.empty()) {
    skipReason = "ffmpeg or ffprobe not found on the search path";
    return;
  }
  dir = std::filesystem::temp_directory_path() /
        ("quarn-" + name + "-" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(dir);
  setupError = makeMedia(ffmpeg, makes());
}

void MediaSuite::TearDownTestSuite() {
  std::error_code ec;
  if (!dir.empty()) std::filesystem::remove_all(dir, ec);
}

std::string MediaSuite::renderJob(const std::string& name, Timeline t,
                                  const std::vector<std::string>& inputs) {
  std::filesystem::create_directories(dir / name);
  auto j = std::make_shared<Job>("ffffffffffffffffffffffff", path(name));
  runJobAt(tools(), j, std::move(t), inputs);
  EXPECT_EQ(j->status().State, JobState::done) << j->status().Error;
  return path(name + "/output.mp4");
}

void MediaSuite::SetUp() {
  if (!skipReason.empty()) GTEST_SKIP() << skipReason;
  ASSERT_TRUE(setupError.empty()) << setupError;
}

std::string MediaSuite::path(const std::string& name) {
  return pathToUtf8(dir / name);
}

}  // namespace quarn
