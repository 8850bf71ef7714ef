#include "support/mixed_media.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "support/run_tool.h"

namespace quarn {

namespace {

using Args = std::vector<std::string>;

constexpr int flashFrames = 2;
constexpr double beepHz = 1000;
constexpr double beepLevel = 0.8;
// A variable rate's frames alternate these durations, kept exactly in 1/600 s.
constexpr int variableTimeBase = 600;
constexpr int shortFrame = variableTimeBase / 30, longFrame = variableTimeBase / 20;
constexpr int meanVariableRate = 2 * variableTimeBase / (shortFrame + longFrame);

Args with(Args a, const Args& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const Args h264 = {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"};
const Args aac = {"-c:a", "aac"};

std::string sizeOf(int width, int height) {
  return std::to_string(width) + "x" + std::to_string(height);
}

std::string layoutOf(int channels) {
  switch (channels) {
    case 1:
      return "mono";
    case 6:
      return "5.1";
    case 8:
      return "7.1";
    default:
      return "stereo";
  }
}

// The top quarter made transparent, magenta stored under it (drawbox's replace, which
// would do the same, crashes ffmpeg 5.1 on RGBA).
constexpr const char* transparentTop =
    ",format=rgba,geq=r='if(lt(Y,H/4),255,r(X,Y))':g='if(lt(Y,H/4),0,g(X,Y))':b='if(lt(Y,H/4),255,b(X,Y))':"
    "a='if(lt(Y,H/4),0,255)'";

// The band of bandRgb along every edge, drawn in whatever the graph's pixels are; a
// photo's top edge keeps the white that shows its way up.
std::string band(bool top = true) {
  char colour[16];
  std::snprintf(colour, sizeof colour, "0x%02x%02x%02x", bandRgb[0], bandRgb[1], bandRgb[2]);
  const std::string c = std::string(":c=") + colour + ":t=fill";
  const std::string sides = top ? "y=0:w=iw/8:h=ih" : "y=ih/4:w=iw/8:h=ih*3/4";
  return (top ? ",drawbox=x=0:y=0:w=iw:h=ih/8" + c : "") + ",drawbox=x=0:y=ih-ih/8:w=iw:h=ih/8" + c +
         ",drawbox=x=0:" + sides + c + ",drawbox=x=iw-iw/8:" + sides + c;
}

// The pixel format k is coded in, as its options name it; an encoder's own otherwise.
std::string codedPixels(const MarkedKind& k) {
  for (std::size_t i = 0; i + 1 < k.Codecs.size(); ++i) {
    if (k.Codecs[i] == "-pix_fmt") return k.Codecs[i + 1];
  }
  return "yuv420p";
}

bool sd(const MarkedKind& k) {
  return k.StoredHeight < 720;
}

// picture: the lavfi graph of k's picture, drawn in RGB, then coded in k's colours.
// The flash is drawn after the timestamps are final, so that a variable rate's marks
// start on its own frames.
std::string picture(const MarkedKind& k, const std::string& seconds, const std::string& every) {
  const std::string flash = std::to_string((flashFrames - 0.5) / fps(k));
  std::string g = "color=c=black:s=" + sizeOf(k.StoredWidth, k.StoredHeight) +
                  ":r=" + (k.VariableRate ? std::to_string(meanVariableRate) : k.Rate) + ":d=" + seconds +
                  ",format=rgb24";
  if (k.VariableRate) {
    g += ",settb=1/" + std::to_string(variableTimeBase) + ",setpts='floor(N/2)*" +
         std::to_string(shortFrame + longFrame) + "+mod(N,2)*" + std::to_string(shortFrame) + "'";
  }
  for (int second = 0; second < timeCodeCycle; ++second) {
    char grey[16];
    std::snprintf(grey, sizeof grey, "0x%02x%02x%02x", timeCodeGrey(second), timeCodeGrey(second),
                  timeCodeGrey(second));
    g += ",drawbox=c=" + std::string(grey) + ":t=fill:enable='eq(mod(floor(t)," +
         std::to_string(timeCodeCycle) + ")," + std::to_string(second) + ")'";
  }
  g += ",drawbox=c=white:t=fill:enable='lt(mod(t," + every + ")," + flash + ")'";
  g += band();
  if (k.Alpha) g += transparentTop;
  if (!k.Sar.empty()) g += ",setsar=" + k.Sar;
  if (k.Transfer == "arib-std-b67") {
    // As a phone makes HLG: its SDR picture mapped, the white of the flash at HLG's
    // reference white.
    g += ",scale=out_color_matrix=bt709:out_range=tv,format=yuv420p,zscale=tin=bt709:min=bt709:pin=bt709:"
         "rin=tv:t=arib-std-b67:m=bt2020nc:p=bt2020:r=tv:npl=203,format=yuv420p10le";
  } else if (!k.Alpha) {
    const std::string matrix = k.Matrix.empty()      ? (sd(k) ? "bt601" : "bt709")
                               : k.Matrix == "bt709" ? "bt709"
                                                     : "bt601";
    g += ",scale=out_color_matrix=" + matrix + ":out_range=" + (k.FullRange ? "pc" : "tv") +
         ",format=" + codedPixels(k);
  }
  return g;
}

std::string sound(const MarkedKind& k, const std::string& seconds, const std::string& every) {
  const std::string beep = std::to_string(flashFrames / fps(k));
  const std::string channel = "if(lt(mod(t," + every + ")," + beep + ")," + std::to_string(beepLevel) +
                              "*sin(2*PI*" + std::to_string(beepHz) + "*t),0)";
  std::string exprs = channel;
  for (int c = 1; c < k.Channels; ++c) exprs += "|" + channel;
  return "aevalsrc=exprs='" + exprs + "':c=" + layoutOf(k.Channels) + ":s=" + std::to_string(k.SampleRate) +
         ":d=" + seconds;
}

// photo: white along the top quarter, which shows the way up, over a darkened
// pattern, which pictureMarks never takes for a mark, with a flat grey middle half,
// whose level shows the photo is there wherever it is fitted.
std::string photo(const MarkedKind& k) {
  return "testsrc2=s=" + sizeOf(k.StoredWidth, k.StoredHeight) +
         ":r=1:d=1,eq=brightness=-0.25,drawbox=x=0:y=0:w=iw:h=ih/4:c=white:t=fill,"
         "drawbox=x=iw/4:y=ih/4:w=iw/2:h=ih/2:c=0x646464:t=fill" +
         band(false) + (k.Alpha ? transparentTop : "");
}

double startTime(const nlohmann::json& section) {
  const std::string at = section.value("start_time", "");
  return at.empty() || at == "N/A" ? 0 : std::stod(at);
}

}  // namespace

std::string shownPrimaries(const MarkedKind& k) {
  if (!k.Primaries.empty()) return k.Primaries;
  if (k.Photo || k.Transfer == "arib-std-b67" || !sd(k)) return "bt709";
  return k.StoredHeight == 576 ? "bt470bg" : "smpte170m";
}

int timeCodeGrey(int second) {
  return 24 + 20 * (second % timeCodeCycle);
}

double fps(const MarkedKind& k) {
  if (k.Rate.empty()) return 0;
  const auto slash = k.Rate.find('/');
  if (slash == std::string::npos) return std::stod(k.Rate);
  return std::stod(k.Rate.substr(0, slash)) / std::stod(k.Rate.substr(slash + 1));
}

std::vector<MarkedKind> markedKinds() {
  return {
      // A camera's.
      {.File = "camera.mp4",
       .Picture = true,
       .Sound = true,
       .Width = 160,
       .Height = 90,
       .Rate = "25",
       .Channels = 2,
       .SampleRate = 48000,
       .StoredWidth = 160,
       .StoredHeight = 90,
       .Codecs = with(h264, aac)},
      // A phone's, filmed upright.
      {.File = "phone-portrait.mp4",
       .Picture = true,
       .Sound = true,
       .Width = 90,
       .Height = 160,
       .Rate = "30",
       .Channels = 2,
       .SampleRate = 48000,
       .StoredWidth = 90,
       .StoredHeight = 160,
       .Codecs = with(h264, aac)},
      // A phone's, stored on its side with the tag that turns it upright.
      {.File = "phone-turned.mp4",
       .Picture = true,
       .Sound = true,
       .Width = 90,
       .Height = 160,
       .Rate = "30",
       .Channels = 2,
       .SampleRate = 48000,
       .StoredWidth = 160,
       .StoredHeight = 90,
       .Rotation = 90,
       .Codecs = with(h264, aac)},
      // PAL SD, 720x576 shaped, its pixels wider than tall to show 4:3.
      {.File = "anamorphic.mov",
       .Picture = true,
       .Sound = true,
       .Width = 192,
       .Height = 144,
       .Rate = "25",
       .Channels = 2,
       .SampleRate = 48000,
       .StoredWidth = 180,
       .StoredHeight = 144,
       .Sar = "16/15",
       .Codecs = {"-c:v", "mpeg2video", "-q:v", "4", "-c:a", "pcm_s16le"}},
      // Film's rate, 4:3.
      {.File = "film.mov",
       .Picture = true,
       .Sound = true,
       .Width = 160,
       .Height = 120,
       .Rate = "24000/1001",
       .Channels = 2,
       .SampleRate = 48000,
       .StoredWidth = 160,
       .StoredHeight = 120,
       .Codecs = with(h264, aac)},
      // A game capture or a slow-motion source, without sound.
      {.File = "sixty.mp4",
       .Picture = true,
       .Width = 160,
       .Height = 90,
       .Rate = "60",
       .StoredWidth = 160,
       .StoredHeight = 90,
       .Codecs = h264},
      // A phone's or a screen recorder's, its frames kept as they came.
      {.File = "variable.mp4",
       .Picture = true,
       .Sound = true,
       .Width = 160,
       .Height = 90,
       .Rate = std::to_string(meanVariableRate),
       .VariableRate = true,
       .Channels = 2,
       .SampleRate = 48000,
       .StoredWidth = 160,
       .StoredHeight = 90,
       .Codecs = with(with(h264, aac), {"-fps_mode", "passthrough", "-enc_time_base:v",
                                        "1:" + std::to_string(variableTimeBase), "-video_track_timescale",
                                        std::to_string(variableTimeBase)})},
      // Mono at CD rate, as a voice is recorded.
      {.File = "mono.mkv",
       .Picture = true,
       .Sound = true,
       .Width = 160,
       .Height = 90,
       .Rate = "25",
       .Channels = 1,
       .SampleRate = 44100,
       .StoredWidth = 160,
       .StoredHeight = 90,
       .Codecs = with(h264, aac)},
      {.File = "surround.mp4",
       .Picture = true,
       .Sound = true,
       .Width = 160,
       .Height = 90,
       .Rate = "25",
       .Channels = 6,
       .SampleRate = 48000,
       .StoredWidth = 160,
       .StoredHeight = 90,
       .Codecs = with(h264, aac)},
      {.File = "web.webm",
       .Picture = true,
       .Sound = true,
       .Width = 160,
       .Height = 90,
       .Rate = "30",
       .Channels = 2,
       .SampleRate = 48000,
       .StoredWidth = 160,
       .StoredHeight = 90,
       .Codecs = {"-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8", "-c:a", "libopus"}},
      // A broadcaster's, tagged with BT.601's matrix and 576-line primaries.
      {.File = "broadcast.ts",
       .Picture = true,
       .Sound = true,
       .Width = 160,
       .Height = 90,
       .Rate = "25",
       .Channels = 2,
       .SampleRate = 48000,
       .StoredWidth = 160,
       .StoredHeight = 90,
       .Codecs = with(with(h264, aac), {"-colorspace", "bt470bg", "-color_primaries", "bt470bg"}),
       .Matrix = "bt470bg",
       .Primaries = "bt470bg"},
      // A phone's HDR: 10-bit HEVC, HLG.
      {.File = "hlg.mov",
       .Picture = true,
       .Sound = true,
       .Width = 160,
       .Height = 90,
       .Rate = "25",
       .Channels = 2,
       .SampleRate = 48000,
       .Transfer = "arib-std-b67",
       .StoredWidth = 160,
       .StoredHeight = 90,
       .Codecs = with(
           {"-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=error", "-tag:v", "hvc1",
            "-color_trc", "arib-std-b67", "-color_primaries", "bt2020", "-colorspace", "bt2020nc"},
           aac)},
      // A screen or motion graphic with transparency, as QuickTime Animation.
      {.File = "alpha.mov",
       .Picture = true,
       .Sound = true,
       .Width = 160,
       .Height = 90,
       .Rate = "25",
       .Channels = 2,
       .SampleRate = 48000,
       .Alpha = true,
       .StoredWidth = 160,
       .StoredHeight = 90,
       .Codecs = {"-c:v", "qtrle", "-pix_fmt", "argb", "-c:a", "pcm_s16le"}},
      // A phone's 4K, and a camera's 4K in 10-bit HEVC.
      {.File = "uhd.mp4",
       .Picture = true,
       .Sound = true,
       .Width = 3840,
       .Height = 2160,
       .Rate = "30",
       .Channels = 2,
       .SampleRate = 48000,
       .StoredWidth = 3840,
       .StoredHeight = 2160,
       .Codecs = with(h264, aac)},
      {.File = "uhd-hevc10.mp4",
       .Picture = true,
       .Sound = true,
       .Width = 3840,
       .Height = 2160,
       .Rate = "25",
       .Channels = 2,
       .SampleRate = 48000,
       .StoredWidth = 3840,
       .StoredHeight = 2160,
       .Codecs = with({"-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=error",
                       "-pix_fmt", "yuv420p10le", "-tag:v", "hvc1"},
                      aac)},
      // A studio recorder's 7.1 at 96 kHz, its picture in full range.
      {.File = "studio.mov",
       .Picture = true,
       .Sound = true,
       .Width = 160,
       .Height = 90,
       .Rate = "25",
       .Channels = 8,
       .SampleRate = 96000,
       .StoredWidth = 160,
       .StoredHeight = 90,
       .Codecs = with(h264, {"-c:a", "pcm_s24le", "-colorspace", "bt709", "-color_primaries", "bt709",
                             "-color_range", "pc"}),
       .Matrix = "bt709",
       .Primaries = "bt709",
       .FullRange = true},
      {.File = "photo.jpg",
       .Picture = true,
       .Photo = true,
       .Width = 400,
       .Height = 300,
       .StoredWidth = 400,
       .StoredHeight = 300},
      {.File = "photo-portrait.png",
       .Picture = true,
       .Photo = true,
       .Width = 300,
       .Height = 400,
       .StoredWidth = 300,
       .StoredHeight = 400},
      {.File = "alpha.png",
       .Picture = true,
       .Photo = true,
       .Width = 320,
       .Height = 240,
       .Alpha = true,
       .StoredWidth = 320,
       .StoredHeight = 240},
  };
}

MarkedKind largePhoto() {
  return {.File = "large.jpg",
          .Picture = true,
          .Photo = true,
          .Width = 4032,
          .Height = 3024,
          .StoredWidth = 4032,
          .StoredHeight = 3024};
}

std::vector<Args> markedKindArgs(const MarkedKind& k, const std::string& out, int seconds, double period) {
  if (k.Photo) return {with({"-f", "lavfi", "-i", photo(k), "-frames:v", "1"}, with(k.Codecs, {out}))};
  const std::string secs = std::to_string(seconds), every = std::to_string(period);
  Args make;
  if (k.Picture) make = with(make, {"-f", "lavfi", "-i", picture(k, secs, every)});
  if (k.Sound) make = with(make, {"-f", "lavfi", "-i", sound(k, secs, every)});
  make = with(make, k.Codecs);
  if (k.Rotation == 0) return {with(make, {out})};
  const std::string unturned = out + ".unturned.mp4";
  return {with(make, {unturned}),
          {"-i", unturned, "-map", "0", "-c", "copy", "-metadata:s:v:0",
           "rotate=" + std::to_string(k.Rotation), out}};
}

double markShift(const std::string& ffprobe, const std::string& file) {
  ToolRun r = runTool(ffprobe, {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                "stream=start_time:format=start_time", "-of", "json", file});
  EXPECT_EQ(r.Status, 0) << r.Err;
  auto doc = nlohmann::json::parse(r.Out, nullptr, false);
  if (doc.is_discarded() || !doc.contains("format")) return 0;
  const auto streams = doc.value("streams", nlohmann::json::array());
  if (streams.empty()) return 0;
  return startTime(streams[0]) - startTime(doc["format"]);
}

}  // namespace quarn
