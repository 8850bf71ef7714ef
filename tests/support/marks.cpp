#include "support/marks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>

#include "support/run_tool.h"

namespace quarn {

namespace {

constexpr int sourceRate = 25;
constexpr int soundCheckRate = 8000;

}  // namespace

std::vector<std::string> marksSourceArgs(const std::string& out, int seconds, int flashFrames, bool withSound,
                                         double period) {
  const std::string secs = std::to_string(seconds);
  const std::string every = std::to_string(period);
  // Half a frame short of the last white frame's end, so rounding adds no frame.
  const std::string flash = std::to_string((flashFrames - 0.5) / sourceRate);
  std::vector<std::string> args = {"-f", "lavfi", "-i",
                                   "color=c=black:s=160x90:r=" + std::to_string(sourceRate) + ":d=" + secs +
                                       ",drawbox=c=white:t=fill:enable='lt(mod(t," + every + ")," + flash +
                                       ")'"};
  if (withSound) {
    const std::string beep = std::to_string(static_cast<double>(flashFrames) / sourceRate);
    args.insert(args.end(), {"-f", "lavfi", "-i",
                             "aevalsrc=exprs='if(lt(mod(t," + every + ")," + beep +
                                 "),0.8*sin(2*PI*1000*t),0)':s=48000:d=" + secs});
  }
  args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-g", std::to_string(sourceRate),
                           "-pix_fmt", "yuv420p"});
  const bool mp4 = out.size() >= 4 && out.compare(out.size() - 4, 4, ".mp4") == 0;
  if (withSound) args.insert(args.end(), {"-c:a", mp4 ? "aac" : "pcm_s16le"});
  args.push_back(out);
  return args;
}

namespace {

// levels is the one-pixel luma of each frame of file after filter.
std::vector<double> levels(const std::string& ffmpeg, const std::string& file, const std::string& filter) {
  ToolRun r =
      runTool(ffmpeg, {"-v", "error", "-i", file, "-map", "0:v", "-vf", filter, "-f", "rawvideo", "-"});
  EXPECT_EQ(r.Status, 0) << r.Err;
  std::vector<double> out;
  out.reserve(r.Out.size());
  for (char c : r.Out) out.push_back(static_cast<unsigned char>(c));
  return out;
}

}  // namespace

std::vector<double> centreLevels(const std::string& ffmpeg, const std::string& file) {
  // Judge the middle tenth of the frame: the marks whiten the whole source picture, so
  // the centre of any picture fitted into the frame is white, while a portrait picture
  // pillarboxed into a landscape frame whitens too little of the whole to cross the
  // level. Gray first, so the crop has no chroma to round to even sizes.
  return levels(ffmpeg, file, "format=gray,crop=max(1\\,iw/10):max(1\\,ih/10),scale=1:1");
}

std::vector<double> boxLevels(const std::string& ffmpeg, const std::string& file, int x, int y, int w,
                              int h) {
  return levels(ffmpeg, file,
                "format=gray,crop=" + std::to_string(w) + ":" + std::to_string(h) + ":" + std::to_string(x) +
                    ":" + std::to_string(y) + ",scale=1:1:flags=area");
}

std::vector<std::array<double, 3>> boxColours(const std::string& ffmpeg, const std::string& file, int x,
                                              int y, int w, int h) {
  // 4:4:4 first, so that the crop has no chroma to round to even sizes.
  const std::vector<double> v =
      levels(ffmpeg, file,
             "format=yuv444p,crop=" + std::to_string(w) + ":" + std::to_string(h) + ":" + std::to_string(x) +
                 ":" + std::to_string(y) + ",scale=1:1:flags=area,format=yuv444p");
  std::vector<std::array<double, 3>> out;
  for (std::size_t i = 0; i + 3 <= v.size(); i += 3) out.push_back({v[i], v[i + 1], v[i + 2]});
  return out;
}

std::vector<double> whiteningsIn(const std::vector<double>& levels, double fps) {
  std::vector<double> out;
  bool white = false;
  for (std::size_t i = 0; i < levels.size(); ++i) {
    bool now = levels[i] > markLumaWhite;
    if (now && !white) out.push_back(static_cast<double>(i) / fps);
    white = now;
  }
  return out;
}

std::vector<double> pictureMarks(const std::string& ffmpeg, const std::string& file, double fps) {
  return whiteningsIn(centreLevels(ffmpeg, file), fps);
}

std::vector<double> soundMarks(const std::string& ffmpeg, const std::string& file, double quietBeforeBeep) {
  ToolRun r = runTool(ffmpeg, {"-v", "error", "-i", file, "-map", "0:a", "-ac", "1", "-ar",
                               std::to_string(soundCheckRate), "-f", "s16le", "-"});
  EXPECT_EQ(r.Status, 0) << r.Err;
  std::vector<double> out;
  const auto quietNeeded = static_cast<std::int64_t>(quietBeforeBeep * soundCheckRate);
  std::int64_t quiet = quietNeeded;
  for (std::size_t i = 0; i + 1 < r.Out.size(); i += 2) {
    auto lo = static_cast<unsigned char>(r.Out[i]);
    auto hi = static_cast<unsigned char>(r.Out[i + 1]);
    int sample = static_cast<std::int16_t>(lo | (hi << 8));
    if (std::abs(sample) > markBeepLevel) {
      if (quiet >= quietNeeded) out.push_back(static_cast<double>(i / 2) / soundCheckRate);
      quiet = 0;
    } else {
      ++quiet;
    }
  }
  return out;
}

}  // namespace quarn
