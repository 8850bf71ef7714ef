// The marked media against the real ffmpeg: every kind is what its record says to
// ffprobe, and its marks are found where they were made once ffmpeg has fitted it
// into a plain 25 fps landscape MP4, as a render would. Render tests rely on both.
#include "support/mixed_media.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "support/marks.h"
#include "support/media.h"
#include "support/run_tool.h"

namespace quarn {

namespace {

constexpr int sourceSeconds = 3;
constexpr double markPeriod = 1;
constexpr double plainFps = 25;
// A variable rate's longest frame (see MarkedKind::VariableRate).
constexpr double longestVariableFrame = 1.0 / 20;
// Frame durations of a constant rate differ by their rounding to the container's
// time base (a millisecond in WebM); a variable rate's differ by far more.
constexpr double durationRounding = 0.002;
// A photo is shown this long in its plain MP4.
constexpr int photoSeconds = 2;

std::vector<MarkedKind> allKinds() {
  std::vector<MarkedKind> kinds = markedKinds();
  kinds.push_back(largePhoto());
  return kinds;
}

std::string plainName(const MarkedKind& k) {
  return k.File + ".plain.mp4";
}

// plainArgs fits k into a 160x90 frame at 25 fps, pillarboxed or letterboxed, its
// pixels made square and its rotation applied, as a render does.
std::vector<std::string> plainArgs(const MarkedKind& k, const std::string& in, const std::string& out) {
  std::vector<std::string> args;
  if (k.Photo) args = {"-loop", "1", "-t", std::to_string(photoSeconds)};
  args.insert(args.end(), {"-i", in, "-vf",
                           "scale='trunc(iw*sar/2)*2':ih,setsar=1,scale=160:90:force_original_aspect_ratio="
                           "decrease:force_divisible_by=2,pad=160:90:(ow-iw)/2:(oh-ih)/2,fps=" +
                               std::to_string(plainFps),
                           "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
  if (k.Sound) args.insert(args.end(), {"-c:a", "aac"});
  args.push_back(out);
  return args;
}

// Seen: what ffprobe says of a file, in the terms of MarkedKind.
struct Seen {
  bool Picture = false, Sound = false;
  int Width = 0, Height = 0;  // as shown
  std::string Rate;           // r_frame_rate
  double ShortestFrame = 0, LongestFrame = 0, MeanFps = 0;
  int Channels = 0, SampleRate = 0;
  std::string Transfer;
};

// ratio reads ffprobe's "16:15" or "24000/1001"; 1 for none.
double ratio(const std::string& text) {
  const auto at = text.find_first_of(":/");
  if (at == std::string::npos) return 1;
  const double num = std::stod(text.substr(0, at)), den = std::stod(text.substr(at + 1));
  return num > 0 && den > 0 ? num / den : 1;
}

Seen seenIn(const std::string& ffprobe, const std::string& file) {
  Seen s;
  ToolRun r = runTool(ffprobe, {"-v", "error", "-show_entries",
                                "stream=codec_type,width,height,sample_aspect_ratio,r_frame_rate,"
                                "channels,sample_rate,color_transfer:stream_side_data=rotation",
                                "-of", "json", file});
  EXPECT_EQ(r.Status, 0) << r.Err;
  auto doc = nlohmann::json::parse(r.Out, nullptr, false);
  if (doc.is_discarded()) return s;
  for (const auto& st : doc.value("streams", nlohmann::json::array())) {
    if (st.value("codec_type", "") == "audio") {
      s.Sound = true;
      s.Channels = st.value("channels", 0);
      s.SampleRate = std::stoi(st.value("sample_rate", "0"));
      continue;
    }
    if (st.value("codec_type", "") != "video") continue;
    s.Picture = true;
    s.Rate = st.value("r_frame_rate", "");
    s.Transfer = st.value("color_transfer", "");
    if (s.Transfer == "unknown") s.Transfer.clear();
    int rotation = 0;
    for (const auto& side : st.value("side_data_list", nlohmann::json::array())) {
      rotation = side.value("rotation", rotation);
    }
    const double sar = ratio(st.value("sample_aspect_ratio", ""));
    s.Width = static_cast<int>(std::lround(st.value("width", 0) * sar));
    s.Height = st.value("height", 0);
    if (std::abs(rotation) % 180 == 90) std::swap(s.Width, s.Height);
  }
  // The frames' durations, from their packets' times in presentation order.
  r = runTool(ffprobe, {"-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pts_time", "-of",
                        "csv=p=0", file});
  EXPECT_EQ(r.Status, 0) << r.Err;
  std::vector<double> times;
  std::size_t from = 0;
  for (std::size_t end; (end = r.Out.find('\n', from)) != std::string::npos; from = end + 1) {
    const std::string line = r.Out.substr(from, end - from);
    if (!line.empty() && line != "N/A") times.push_back(std::stod(line));
  }
  std::sort(times.begin(), times.end());
  if (times.size() > 1) {
    s.ShortestFrame = s.LongestFrame = times[1] - times[0];
    for (std::size_t i = 2; i < times.size(); ++i) {
      s.ShortestFrame = std::min(s.ShortestFrame, times[i] - times[i - 1]);
      s.LongestFrame = std::max(s.LongestFrame, times[i] - times[i - 1]);
    }
    s.MeanFps = (times.size() - 1) / (times.back() - times.front());
  }
  return s;
}

// The marks' times, as markedKindArgs makes them.
std::vector<double> markTimes() {
  std::vector<double> out;
  for (double at = 0; at < sourceSeconds; at += markPeriod) out.push_back(at);
  return out;
}

class MixedMediaFfmpeg : public MediaSuite {
 protected:
  static void SetUpTestSuite() {
    setUpMedia("mixed-media-e2e", [] {
      std::vector<std::vector<std::string>> makes;
      for (const MarkedKind& k : allKinds()) {
        for (auto& make : markedKindArgs(k, path(k.File), sourceSeconds, markPeriod)) {
          makes.push_back(std::move(make));
        }
        makes.push_back(plainArgs(k, path(k.File), path(plainName(k))));
      }
      return makes;
    });
  }
};

TEST_F(MixedMediaFfmpeg, EveryKindIsWhatItsRecordSays) {
  for (const MarkedKind& k : allKinds()) {
    SCOPED_TRACE(k.File);
    const Seen s = seenIn(ffprobe, path(k.File));
    EXPECT_EQ(s.Picture, k.Picture);
    EXPECT_EQ(s.Sound, k.Sound);
    EXPECT_EQ(s.Width, k.Width) << "shown width";
    EXPECT_EQ(s.Height, k.Height) << "shown height";
    EXPECT_EQ(s.Transfer, k.Transfer);
    if (k.Sound) {
      EXPECT_EQ(s.Channels, k.Channels);
      EXPECT_EQ(s.SampleRate, k.SampleRate);
    }
    if (k.Photo) continue;
    EXPECT_NEAR(s.MeanFps, fps(k), fps(k) / 50) << "mean frame rate";
    if (k.VariableRate) {
      EXPECT_NEAR(s.ShortestFrame, 1.0 / 30, durationRounding);
      EXPECT_NEAR(s.LongestFrame, longestVariableFrame, durationRounding);
    } else {
      EXPECT_EQ(s.Rate, k.Rate.find('/') == std::string::npos ? k.Rate + "/1" : k.Rate);
      EXPECT_LE(s.LongestFrame - s.ShortestFrame, durationRounding) << "a constant rate";
    }
  }
}

// A turned kind is stored on its side; only the rotation makes it stand upright.
TEST_F(MixedMediaFfmpeg, TurnedKindsAreStoredOnTheirSide) {
  for (const MarkedKind& k : allKinds()) {
    if (k.Rotation == 0) continue;
    SCOPED_TRACE(k.File);
    const MediaInfo stored = probeMedia(ffprobe, path(k.File));
    EXPECT_EQ(stored.Width, k.StoredWidth);
    EXPECT_EQ(stored.Height, k.StoredHeight);
    // ffmpeg turns it as it decodes: the plain file's picture is upright, pillarboxed.
    const MediaInfo plain = probeMedia(ffprobe, path(plainName(k)));
    EXPECT_EQ(plain.Width, 160);
    EXPECT_EQ(plain.Height, 90);
  }
}

// Every kind's marks, in picture and in sound, stand where they were made (moved as
// its container moves them) to within one of its own frames, and together, though
// fitted into a landscape frame a portrait picture fills less than a third of.
TEST_F(MixedMediaFfmpeg, MarksAreFoundWhereTheyWereMade) {
  for (const MarkedKind& k : allKinds()) {
    if (k.Photo) continue;
    SCOPED_TRACE(k.File);
    const double frame = k.VariableRate ? longestVariableFrame : 1 / fps(k);
    const double shift = markShift(ffprobe, path(k.File));
    const std::string plain = path(plainName(k));
    const std::vector<double> pictures = pictureMarks(ffmpeg, plain, plainFps);
    const std::vector<double> sounds = k.Sound ? soundMarks(ffmpeg, plain) : pictures;
    std::printf("[ marks ] %s shift %.4f picture %s sound %s\n", k.File.c_str(), shift,
                testing::PrintToString(pictures).c_str(),
                k.Sound ? testing::PrintToString(sounds).c_str() : "none");
    const std::vector<double> want = markTimes();
    EXPECT_EQ(pictures.size(), want.size()) << "picture marks";
    EXPECT_EQ(sounds.size(), want.size()) << "sound marks";
    if (pictures.size() != want.size() || sounds.size() != want.size()) continue;
    for (std::size_t i = 0; i < want.size(); ++i) {
      SCOPED_TRACE("mark " + std::to_string(i));
      EXPECT_NEAR(pictures[i], want[i] + shift, frame) << "picture";
      EXPECT_NEAR(sounds[i], want[i] + shift, frame) << "sound";
      EXPECT_NEAR(pictures[i], sounds[i], frame) << "picture and sound apart";
    }
  }
}

// lumaOf: the mean luma (of 255) of the part of file's first picture that crop keeps,
// or of its alpha (255 opaque).
double lumaOf(const std::string& ffmpeg, const std::string& file, const std::string& crop,
              bool alpha = false) {
  ToolRun r = runTool(
      ffmpeg, {"-v", "error", "-i", file, "-frames:v", "1", "-vf",
               std::string(alpha ? "format=rgba,alphaextract," : "format=gray,") + crop + ",scale=1:1", "-f",
               "rawvideo", "-"});
  EXPECT_EQ(r.Status, 0) << r.Err;
  return r.Out.empty() ? -1 : static_cast<unsigned char>(r.Out[0]);
}

// A photo shows which way is up by its white top (transparent, for one with alpha), and
// is never taken for a mark, so a render test that finds none where a photo stands
// knows the photo is there.
TEST_F(MixedMediaFfmpeg, PhotosShowTheirWayUpAndNoMark) {
  for (const MarkedKind& k : allKinds()) {
    if (!k.Photo) continue;
    SCOPED_TRACE(k.File);
    if (k.Alpha) {
      EXPECT_EQ(lumaOf(ffmpeg, path(k.File), "crop=iw:ih/8:0:0", true), 0) << "top";
      EXPECT_EQ(lumaOf(ffmpeg, path(k.File), "crop=iw:ih/8:0:ih/2", true), 255) << "below";
    } else {
      EXPECT_GT(lumaOf(ffmpeg, path(k.File), "crop=iw:ih/8:0:0"), markLumaWhite) << "top";
    }
    EXPECT_LT(lumaOf(ffmpeg, path(k.File), "crop=iw:ih/8:0:ih*7/8"), markLumaWhite) << "bottom";
    EXPECT_EQ(pictureMarks(ffmpeg, path(plainName(k)), plainFps), std::vector<double>{});
  }
}

}  // namespace

}  // namespace quarn
