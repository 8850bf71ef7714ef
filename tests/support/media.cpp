#include "support/media.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <random>
#include <system_error>

#include "support/run_tool.h"
#include "platform/platform.h"

MediaInfo probeMedia(const std::string& ffprobe, const std::string& file) {
  MediaInfo m;
  ToolRun r = runTool(ffprobe, {"-v", "error", "-show_entries",
                                "stream=codec_type,codec_name,profile,pix_fmt,width,height,duration:"
                                "format=duration",
                                "-of", "json", file});
  EXPECT_EQ(r.status, 0) << r.err;
  auto doc = nlohmann::json::parse(r.out, nullptr, false);
  if (doc.is_discarded()) return m;
  for (const auto& s : doc.value("streams", nlohmann::json::array())) {
    if (s.value("codec_type", "") == "audio") m.audioCodec = s.value("codec_name", "");
    if (s.value("codec_type", "") != "video") continue;
    m.codec = s.value("codec_name", "");
    m.profile = s.value("profile", "");
    m.pixFmt = s.value("pix_fmt", "");
    m.width = s.value("width", 0);
    m.height = s.value("height", 0);
    m.videoDuration = std::stod(s.value("duration", "-1"));
  }
  if (doc.contains("format")) m.formatDuration = std::stod(doc["format"].value("duration", "-1"));
  return m;
}

bool playsInBrowsers(const MediaInfo& m) {
  bool profileOk = m.profile == "Constrained Baseline" || m.profile == "Baseline" ||
                   m.profile == "Main" || m.profile == "High";
  return m.codec == "h264" && m.pixFmt == "yuv420p" && profileOk && m.audioCodec == "aac";
}

std::string makeMedia(const std::string& ffmpeg, const std::vector<std::vector<std::string>>& makes) {
  for (const auto& make : makes) {
    std::vector<std::string> args = {"-y", "-hide_banner", "-loglevel", "error"};
    args.insert(args.end(), make.begin(), make.end());
    ToolRun r = runTool(ffmpeg, args);
    if (r.status != 0) return "making " + make.back() + " failed: " + r.err;
  }
  return "";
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

void MediaSuite::SetUp() {
  if (!skipReason.empty()) GTEST_SKIP() << skipReason;
  ASSERT_TRUE(setupError.empty()) << setupError;
}

std::string MediaSuite::path(const std::string& name) { return pathToUtf8(dir / name); }
