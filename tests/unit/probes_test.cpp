#include "render/running/probes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "render/planning/commands.h"
#include "render/planning/seeking.h"
#include "support/fake_script.h"

namespace quarn {

namespace {

const std::string media = "/tmp/quarn-job-1/clip one ✓.mp4";
const std::vector<std::string> formatArgs = {
    "-v",
    "error",
    "-show_entries",
    "format=format_name,start_time,duration:stream=codec_type,codec_name,profile,level,height,pix_fmt,"
    "field_order,color_space,color_primaries,color_transfer,color_range,start_time,duration,channels",
    "-of",
    "json=c=1",
    "-format_whitelist",
    allowedDemuxers,
    media};

// The fake stands in as ffprobe.
class ProbesTest : public ::testing::Test {
 protected:
  Toolkit tools{"", FAKE_TOOL_BIN};
};

// The length as ffprobe writes it (a string): read as parsed, 0 when it is anything
// but one number.
TEST(ParseFormat, ReadsTheDuration) {
  struct Case {
    std::string Duration;
    double Expected;
  };
  const std::vector<Case> cases = {
      {R"("12.480000")", 12.48}, {R"("7")", 7},   {R"("-2.5")", -2.5}, {R"("+4.25")", 4.25},
      {R"("1e3")", 1000},        {R"("N/A")", 0}, {R"("12.5s")", 0},   {R"("0x10")", 0},
      {R"(" 3.5")", 0},          {R"("")", 0},    {"12.5", 0},         {"null", 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.Duration);
    auto got = parseFormat(R"({"format":{"format_name":"wav","duration":)" + tc.Duration + "}}");
    ASSERT_TRUE(got.has_value());
    EXPECT_DOUBLE_EQ(got->Duration, tc.Expected);
  }
  EXPECT_EQ(parseFormat(R"({"format":{"format_name":"wav"}})")->Duration, 0);
}

// The last keyframe at or before the time asked, read from packets ffprobe lists in
// the file's own timestamps, comes back in seconds from the file's start.
TEST_F(ProbesTest, ProbeKeyframe) {
  MediaFormat ts{"mpegts", {"aac"}};
  ts.StartTime = 1.4;
  ts.HasVideo = true;
  struct Case {
    std::string Packets;
    std::optional<double> Expected;
  };
  const std::vector<Case> cases = {
      {"11.400000,K__\\n11.440000,___\\n21.400000,K__\\n21.440000,___\\n", 20},
      // A keyframe past the time asked, as a seek's read-ahead gives, is not taken.
      {"11.400000,K__\\n31.440000,K__\\n", 10},
      {"21.400000,K_\\r\\n", 20},
      {"11.4,__\\n21.4,_K\\nN/A,K__\\n", std::nullopt},
      {"", std::nullopt},
      {"21.400000,K__\\n\nexit 1", std::nullopt},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.Packets);
    FakeScript script("print " + tc.Packets + "\n");
    auto got = probeKeyframe(tools, media, ts, 30);
    ASSERT_EQ(got.has_value(), tc.Expected.has_value());
    if (got) {
      EXPECT_NEAR(*got, *tc.Expected, 1e-9);
    }
    // The window ends at the time asked in the file's own timestamps.
    EXPECT_EQ(script.calls(), std::vector<std::vector<std::string>>{
                                  keyframeProbeArgs(media, true, 31.4 - keyframeWindow, 31.4)});
  }
  // Never a window that starts before 0.
  FakeScript script("print 0.000000,K__\\n\n");
  EXPECT_NEAR(probeKeyframe(tools, media, ts, 3).value_or(99), -1.4, 1e-9);
  EXPECT_EQ(script.calls(), std::vector<std::vector<std::string>>{keyframeProbeArgs(media, true, 0, 4.4)});
}

TEST_F(ProbesTest, ProbeMedia) {
  struct Case {
    std::string Script;
    bool Sound;
    std::optional<MediaFormat> Format;
  };
  const std::vector<Case> cases = {
      {R"(print {"streams":[{"codec_name":"h264","codec_type":"video"},)"
       R"({"codec_name":"aac","codec_type":"audio"}],"format":{"format_name":"matroska,webm"}}\n)",
       true, MediaFormat{"matroska,webm", {"aac"}}},
      {R"(print {"streams":[{"codec_name":"h264","codec_type":"video"}],"format":{"format_name":"mov"}})",
       false, MediaFormat{"mov", {}}},
      {R"(print {"format":{"format_name":"wav"}}\n)"
       "\nexit 1",
       false, std::nullopt},
      {"print audio\\n", false, std::nullopt},
      {"exit 1", false, std::nullopt},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.Script);
    FakeScript script(tc.Script + "\n");
    MediaProbe got = probeMedia(tools, media);
    EXPECT_EQ(got.HasAudio, tc.Sound);
    ASSERT_EQ(got.Format.has_value(), tc.Format.has_value());
    if (got.Format) {
      EXPECT_EQ(got.Format->Container, tc.Format->Container);
      EXPECT_EQ(got.Format->AudioCodecs, tc.Format->AudioCodecs);
    }
    EXPECT_EQ(script.calls(), std::vector<std::vector<std::string>>{formatArgs});
  }
}

// Each distinct file is asked once, whatever how many clips name it, and every path
// gets its own answer.
TEST_F(ProbesTest, ProbeAllAsksEachFileOnce) {
  FakeScript script(
      "if-arg /j/a.mp4 print {\"streams\":[{\"codec_name\":\"aac\",\"codec_type\":\"audio\"}],"
      "\"format\":{\"format_name\":\"avi\"}}\n"
      "if-arg /j/b.mp4 print {\"streams\":[],\"format\":{\"format_name\":\"flv\"}}\n"
      "if-arg /j/c.mp4 exit 1\n");
  std::vector<std::string> paths;
  for (int i = 0; i < 300; ++i)
    paths.push_back(i % 3 == 0 ? "/j/a.mp4" : i % 3 == 1 ? "/j/b.mp4" : "/j/c.mp4");
  auto got = probeAll(tools, paths);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_TRUE(got.at("/j/a.mp4").HasAudio);
  EXPECT_EQ(got.at("/j/a.mp4").Format->Container, "avi");
  EXPECT_FALSE(got.at("/j/b.mp4").HasAudio);
  EXPECT_EQ(got.at("/j/b.mp4").Format->Container, "flv");
  EXPECT_FALSE(got.at("/j/c.mp4").HasAudio);
  EXPECT_FALSE(got.at("/j/c.mp4").Format.has_value());
  auto calls = script.calls();
  EXPECT_EQ(calls.size(), 3u);
  EXPECT_TRUE(probeAll(tools, {}).empty());
}

MediaFormat withVideo(MediaFormat f) {
  f.HasVideo = true;
  return f;
}

MediaFormat withTransfer(MediaFormat f, std::string transfer, double start) {
  f.HasVideo = true;
  f.VideoTransfer = std::move(transfer);
  f.StartTime = start;
  return f;
}

MediaFormat withAlpha(MediaFormat f) {
  f.VideoAlpha = true;
  return f;
}

MediaFormat withColours(MediaFormat f, std::string pixels, std::string matrix, std::string primaries,
                        std::string range, int height) {
  f.VideoPixels = std::move(pixels);
  f.VideoMatrix = std::move(matrix);
  f.VideoPrimaries = std::move(primaries);
  f.VideoRange = std::move(range);
  f.VideoHeight = height;
  return f;
}

MediaFormat withStart(MediaFormat f, double start) {
  f.StartTime = start;
  return f;
}

MediaFormat withVideoEnd(MediaFormat f, double at) {
  f.VideoEnd = at;
  return f;
}

MediaFormat withMono(MediaFormat f) {
  f.AudioChannels = 1;
  return f;
}

MediaFormat withAudioStart(MediaFormat f, double at) {
  f.AudioStart = at;
  return f;
}

TEST(ParseFormat, ReadsTheDemuxerAndEveryAudioCodec) {
  struct Case {
    std::string Json;
    std::optional<MediaFormat> Expected;
  };
  const std::vector<Case> cases = {
      // ffprobe's own layout, with an empty programs list.
      {"{\n    \"programs\": [\n\n    ],\n    \"streams\": [\n"
       "        { \"codec_name\": \"h264\", \"codec_type\": \"video\" },\n"
       "        { \"codec_name\": \"aac\", \"codec_type\": \"audio\" },\n"
       "        { \"codec_name\": \"opus\", \"codec_type\": \"audio\" }\n    ],\n"
       "    \"format\": { \"format_name\": \"mov,mp4,m4a,3gp,3g2,mj2\" }\n}\n",
       withVideo(MediaFormat{"mov,mp4,m4a,3gp,3g2,mj2", {"aac", "opus"}})},
      {R"({"streams":[{"codec_name":"png","codec_type":"video"}],"format":{"format_name":"png_pipe"}})",
       withVideo(MediaFormat{"png_pipe", {}})},
      {R"({"format":{"format_name":"wav"}})", MediaFormat{"wav", {}}},
      // An audio stream ffprobe cannot name still counts, as a codec no list holds.
      {R"({"streams":[{"codec_type":"audio"}],"format":{"format_name":"avi"}})", MediaFormat{"avi", {""}}},
      {R"({"streams":[{"codec_name":"aac","codec_type":7},"x"],"format":{"format_name":"avi"}})",
       MediaFormat{"avi", {}}},
      {R"({"streams":[{"codec_name":"aac"}]})", std::nullopt},
      // The first video stream's transfer and the start, as ffprobe writes them.
      {R"({"streams":[{"codec_type":"video","codec_name":"hevc","color_transfer":"arib-std-b67"},)"
       R"({"codec_type":"video","color_transfer":"bt709"}],)"
       R"("format":{"format_name":"mpegts","start_time":"1.458667"}})",
       withTransfer(MediaFormat{"mpegts", {}}, "arib-std-b67", 1.458667)},
      {R"({"streams":[{"codec_type":"video"}],"format":{"format_name":"avi","start_time":"N/A"}})",
       withVideo(MediaFormat{"avi", {}})},
      // Transparency from the first video stream's pixels, the sound's start after the
      // file's own.
      {R"({"streams":[{"codec_type":"video","pix_fmt":"rgba"},{"codec_type":"video","pix_fmt":"yuv420p"}],)"
       R"("format":{"format_name":"png_pipe"}})",
       withAlpha(withVideo(MediaFormat{"png_pipe", {}}))},
      {R"({"streams":[{"codec_type":"video","pix_fmt":"yuv420p"},{"codec_type":"video","pix_fmt":"rgba"}],)"
       R"("format":{"format_name":"mov"}})",
       withColours(withVideo(MediaFormat{"mov", {}}), "yuv420p", "", "", "", 0)},
      // The first video stream's colours and height, as ffprobe names them.
      {R"({"streams":[{"codec_type":"audio","codec_name":"pcm_s16le"},{"codec_type":"video","height":480,)"
       R"("pix_fmt":"yuvj422p","color_space":"bt470bg","color_primaries":"smpte170m","color_range":"pc"},)"
       R"({"codec_type":"video","height":1080,"pix_fmt":"rgb24","color_space":"bt709"}],)"
       R"("format":{"format_name":"avi"}})",
       withColours(withVideo(MediaFormat{"avi", {"pcm_s16le"}}), "yuvj422p", "bt470bg", "smpte170m", "pc",
                   480)},
      {R"({"streams":[{"codec_type":"video","height":"1080"}],"format":{"format_name":"avi"}})",
       withVideo(MediaFormat{"avi", {}})},
      {R"({"streams":[{"codec_type":"audio","codec_name":"aac","start_time":"1.500000","channels":1},)"
       R"({"codec_type":"audio","codec_name":"mp3","start_time":"9.0"}],)"
       R"("format":{"format_name":"mpegts","start_time":"1.400000"}})",
       withMono(withAudioStart(withStart(MediaFormat{"mpegts", {"aac", "mp3"}}, 1.4), 0.1))},
      {R"({"streams":[{"codec_type":"audio","codec_name":"aac","start_time":"N/A"}],)"
       R"("format":{"format_name":"wav"}})",
       MediaFormat{"wav", {"aac"}}},
      // Where the picture ends, after the file's start; unknown without a duration.
      {R"({"streams":[{"codec_type":"video","start_time":"1.5","duration":"4.0"}],)"
       R"("format":{"format_name":"mov","start_time":"1.4"}})",
       withVideoEnd(withVideo(withStart(MediaFormat{"mov", {}}, 1.4)), 4.1)},
      {R"({"streams":[{"codec_type":"video","duration":"N/A"}],"format":{"format_name":"matroska,webm"}})",
       withVideo(MediaFormat{"matroska,webm", {}})},
      {R"({"format":{"format_name":3}})", std::nullopt},
      {R"({"format":"wav"})", std::nullopt},
      {R"([{"format":{"format_name":"wav"}}])", std::nullopt},
      {"", std::nullopt},
      {R"({"format":{"format_name":"wav"})", std::nullopt},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.Json);
    auto got = parseFormat(tc.Json);
    ASSERT_EQ(got.has_value(), tc.Expected.has_value());
    if (got) {
      EXPECT_EQ(got->Container, tc.Expected->Container);
      EXPECT_EQ(got->AudioCodecs, tc.Expected->AudioCodecs);
      EXPECT_EQ(got->HasVideo, tc.Expected->HasVideo);
      EXPECT_EQ(got->VideoTransfer, tc.Expected->VideoTransfer);
      EXPECT_EQ(got->StartTime, tc.Expected->StartTime);
      EXPECT_EQ(got->VideoAlpha, tc.Expected->VideoAlpha);
      EXPECT_NEAR(got->AudioStart, tc.Expected->AudioStart, 1e-9);
      EXPECT_NEAR(got->VideoEnd, tc.Expected->VideoEnd, 1e-9);
      EXPECT_EQ(got->AudioChannels, tc.Expected->AudioChannels);
      EXPECT_EQ(got->VideoMatrix, tc.Expected->VideoMatrix);
      EXPECT_EQ(got->VideoPrimaries, tc.Expected->VideoPrimaries);
      EXPECT_EQ(got->VideoRange, tc.Expected->VideoRange);
      EXPECT_EQ(got->VideoHeight, tc.Expected->VideoHeight);
      if (!tc.Expected->VideoPixels.empty()) {
        EXPECT_EQ(got->VideoPixels, tc.Expected->VideoPixels);
      }
    }
  }
}

TEST_F(ProbesTest, MissingToolRunsNothing) {
  FakeScript script("print 99\\n\nexit 1\n");
  tools.Ffprobe.clear();
  EXPECT_TRUE(probeMedia(tools, media).HasAudio) << "without ffprobe every file counts as having sound";
  EXPECT_FALSE(probeMedia(tools, media).Format.has_value());
  EXPECT_TRUE(script.calls().empty());
}

TEST_F(ProbesTest, ToolThatCannotStartCountsAsFailing) {
  tools.Ffprobe = "/nonexistent/ffprobe";
  EXPECT_FALSE(probeMedia(tools, media).HasAudio);
  EXPECT_FALSE(probeMedia(tools, media).Format.has_value());
}

TEST(ParseFormat, PixelFormatsWithAlpha) {
  for (const char* p : {"rgba", "bgra", "argb", "abgr", "ya8", "ya16le", "pal8", "yuva420p", "yuva444p12le",
                        "gbrap", "gbrap10le", "rgba64le", "bgra64be"}) {
    EXPECT_TRUE(hasAlpha(p)) << p;
  }
  for (const char* p : {"", "yuv420p", "yuvj420p", "rgb24", "gbrp", "gray", "nv12", "yuv444p10le", "bgr0",
                        "rgb48le", "p010le"}) {
    EXPECT_FALSE(hasAlpha(p)) << p;
  }
}

}  // namespace

}  // namespace quarn
