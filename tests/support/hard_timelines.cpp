#include "support/hard_timelines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <optional>

#include <nlohmann/json.hpp>

#include "support/colour_charts.h"
#include "support/marks.h"
#include "support/run_tool.h"

namespace quarn {

namespace {

constexpr double frame = 1.0 / 25;
// A mark lands on the output frame nearest its time; its sound to the millisecond.
constexpr double pictureReach = 1.5 * frame;
constexpr double soundReach = frame + 2e-3;

std::string in(const std::string& folder, const std::string& name) {
  return folder + "/" + name;
}

// expectMarks expects a mark of found within reach of each time of want.
void expectMarks(const std::vector<double>& found, const std::vector<double>& want, double reach,
                 const std::string& what) {
  for (double at : want) {
    const bool near =
        std::any_of(found.begin(), found.end(), [&](double f) { return std::abs(f - at) <= reach; });
    EXPECT_TRUE(near) << what << " expected at " << at << " s, found at " << testing::PrintToString(found);
  }
}

// The clips of a render in segments (more than 16 clips) whose seventeenth clip is
// cut in and lasts 0.2 s, the eighteenth crossfading in over a whole second: it
// reaches back over the cut into the sixteenth. Every clip starts half a second before
// a mark of the source.
std::string reachingBackClips() {
  std::string out;
  for (int i = 0; i < 20; ++i) {
    const double from = 0.5 + i % 8;
    const double length = i == 16 ? 0.2 : 1;
    out += (i ? "," : "") + std::string(R"({"file": "marks", "volume": 1, "inPt": )") + std::to_string(from) +
           R"(, "outPt": )" + std::to_string(from + length);
    if (i == 17) out += R"(, "transition": {"dur": 1})";
    out += "}";
  }
  return out;
}

// expectLuma expects every frame's bands within tolerance of want.
void expectLuma(const std::vector<std::vector<double>>& frames, const std::vector<double>& want,
                double tolerance) {
  ASSERT_FALSE(frames.empty());
  for (std::size_t f = 0; f < frames.size(); ++f) {
    for (std::size_t b = 0; b < want.size() && b < frames[f].size(); ++b) {
      EXPECT_NEAR(frames[f][b], want[b], tolerance) << "frame " << f << ", band " << b;
    }
  }
}

// A source of seconds of a grey picture with sound made by the aevalsrc expressions
// exprs (one per channel, '|' between) at 48 kHz in layout, as PCM in Matroska.
std::vector<std::string> soundSource(const std::string& out, const std::string& exprs,
                                     const std::string& layout) {
  return {"-f",       "lavfi",   "-i",      "color=c=0x808080:s=160x90:r=25:d=4",
          "-f",       "lavfi",   "-i",      "aevalsrc=exprs='" + exprs + "':c=" + layout + ":s=48000:d=4",
          "-c:v",     "libx264", "-preset", "ultrafast",
          "-pix_fmt", "yuv420p", "-c:a",    "pcm_s16le",
          out};
}

// The decoded sound stays below full scale with room to spare: the limiter holds it
// at -1.5 dBFS, and the AAC encoder overshoots that by 0.1 dB. Without it the encoder
// itself squashes what lies beyond full scale (a peak of 0.96 decoded, distorted).
void expectUnclipped(const std::string& ffmpeg, const std::string& out) {
  const Sound s = soundOf(ffmpeg, out);
  ASSERT_FALSE(s.Samples.empty());
  EXPECT_LT(s.peak(), 0.9) << "clipped";
}

// rgbAt: the colour of the pixel at x, y of frame n of file's 160x90 picture.
std::array<int, 3> rgbAt(const std::string& ffmpeg, const std::string& file, int n, int x, int y) {
  ToolRun r =
      runTool(ffmpeg, {"-v", "error", "-i", file, "-map", "0:v", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
  EXPECT_EQ(r.Status, 0) << r.Err;
  const std::size_t at = (static_cast<std::size_t>(n) * 160 * 90 + static_cast<std::size_t>(y) * 160 + x) * 3;
  if (at + 3 > r.Out.size()) return {-1, -1, -1};
  return {static_cast<unsigned char>(r.Out[at]), static_cast<unsigned char>(r.Out[at + 1]),
          static_cast<unsigned char>(r.Out[at + 2])};
}

// A crossfade of the given type from [red | green] to [blue | yellow], each half of
// its 1 s middle frame showing left and right.
HardTimeline transitionOf(const std::string& type, std::array<int, 3> left, std::array<int, 3> right) {
  return {"a transition of type \"" + type + "\"",
          R"({"width": 160, "height": 90, "fps": 25, "clips": [{"file": "halves-a", "inPt": 0, "outPt": 2},
              {"file": "halves-b", "inPt": 0, "outPt": 2, "transition": {"dur": 1, "type": ")" +
              type + R"("}}]})",
          {"halves-a.mp4", "halves-b.mp4"},
          75,
          25,
          [left, right](const std::string& ffmpeg, const std::string& out) {
            // The crossfade covers frames 25 to 49.
            for (int c = 0; c < 3; ++c) {
              EXPECT_NEAR(rgbAt(ffmpeg, out, 37, 20, 45)[c], left[c], 24) << "left, channel " << c;
              EXPECT_NEAR(rgbAt(ffmpeg, out, 37, 140, 45)[c], right[c], 24) << "right, channel " << c;
            }
          }};
}

// oneClip is the document of one clip of file at 160x90 and 25 fps.
std::string oneClip(const std::string& file, double in, double out, double volume) {
  nlohmann::json doc = {{"width", 160}, {"height", 90}, {"fps", 25}};
  doc["clips"] = nlohmann::json::array({{{"file", file}, {"inPt", in}, {"outPt", out}, {"volume", volume}}});
  return doc.dump();
}

HardTimeline photoAt(int fps) {
  const std::string rate = std::to_string(fps);
  return {"a photo at " + rate + " fps",
          R"({"width": 160, "height": 90, "fps": )" + rate +
              R"(, "clips": [{"file": "photo", "inPt": 0, "outPt": 2}]})",
          {"photo.png"},
          2 * fps,
          static_cast<double>(fps),
          [](const std::string& ffmpeg, const std::string& out) {
            // The photo's grey (128 of 255) in every frame, never the black lead.
            expectLuma(lumaRows(ffmpeg, out, 160, 90, 1), {126}, 4);
          }};
}

}  // namespace

std::vector<std::vector<std::string>> hardTimelineSources(const std::string& folder) {
  std::vector<std::vector<std::string>> makes = {
      marksSourceArgs(in(folder, "marks.mp4"), 12, 2, true),
      marksSourceArgs(in(folder, "marks.mkv"), 12, 2, true),
      // The same with its sound moved half a second after its picture, as a recorder
      // that starts its sound late writes it.
      {"-i", in(folder, "marks.mkv"), "-itsoffset", "0.5", "-i", in(folder, "marks.mkv"), "-map", "0:v",
       "-map", "1:a", "-c", "copy", in(folder, "late.mkv")},
      {"-f", "lavfi", "-i", "color=c=0x808080:s=320x180", "-frames:v", "1", in(folder, "photo.png")},
      // Speech-like bursts, a steady tone at -18 dBFS, a hot 5.1 mix, a mono voice and
      // two different tones.
      soundSource(in(folder, "speech.mkv"), "0.3*sin(2*PI*220*t)*sin(2*PI*3*t)*(1+0.5*sin(2*PI*1700*t))",
                  "mono"),
      soundSource(in(folder, "tone.mkv"), "0.1259*sin(2*PI*1000*t)|0.1259*sin(2*PI*1000*t)", "stereo"),
      soundSource(in(folder, "hot51.mkv"),
                  "0.9*sin(2*PI*300*t)|0.9*sin(2*PI*300*t)|0.9*sin(2*PI*300*t)|0.9*sin(2*PI*60*t)|"
                  "0.9*sin(2*PI*300*t)|0.9*sin(2*PI*300*t)",
                  "5.1"),
      soundSource(in(folder, "voice.mkv"), "0.3*sin(2*PI*440*t)", "mono"),
      soundSource(in(folder, "low.mkv"), "0.3*sin(2*PI*440*t)|0.3*sin(2*PI*440*t)", "stereo"),
      soundSource(in(folder, "high.mkv"), "0.3*sin(2*PI*660*t)|0.3*sin(2*PI*660*t)", "stereo"),
      // Red and green halves, and blue and yellow ones, for the transitions: BT.601's
      // matrix (as ffmpeg draws them) with BT.709's primaries, so that they are pure.
      {"-f", "lavfi", "-i", "color=c=red:s=160x90:r=25:d=2,drawbox=x=80:y=0:w=80:h=90:c=0x00ff00:t=fill",
       "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-colorspace", "smpte170m",
       "-color_primaries", "bt709", in(folder, "halves-a.mp4")},
      {"-f", "lavfi", "-i", "color=c=blue:s=160x90:r=25:d=2,drawbox=x=80:y=0:w=80:h=90:c=yellow:t=fill",
       "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-colorspace", "smpte170m",
       "-color_primaries", "bt709", in(folder, "halves-b.mp4")},
      // Ten seconds of a moving pattern without a cut, keyframes 10 s apart; the same in
      // 10 bits, which a transcode encodes rather than copies.
      {"-f", "lavfi", "-i", "testsrc2=s=160x90:r=25:d=10", "-c:v", "libx264", "-preset", "ultrafast", "-g",
       "250", "-pix_fmt", "yuv420p10le", in(folder, "steady-10bit.mkv")},

      {"-f", "lavfi", "-i", "testsrc2=s=160x90:r=25:d=10", "-c:v", "libx264", "-preset", "ultrafast", "-g",
       "250", "-pix_fmt", "yuv420p", in(folder, "steady.mp4")},
      // Two seconds of grey, then a white last frame.
      {"-f", "lavfi", "-i", "color=c=0x808080:s=160x90:r=25:d=2,drawbox=c=white:t=fill:enable='gte(n,49)'",
       "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", in(folder, "grey.mp4")},
      // Transparent at the top, where the colour stored under it is magenta; white at
      // half alpha below; opaque white in the lower half.
      {"-f", "lavfi", "-i",
       "color=c=magenta:s=160x120,format=rgba,geq=r='if(lt(Y,30),255,255)':g='if(lt(Y,30),0,255)':"
       "b='255':a='if(lt(Y,30),0,if(lt(Y,60),128,255))'",
       "-frames:v", "1", in(folder, "alpha.png")},
  };
  for (auto& make : colourChartSources(folder)) makes.push_back(std::move(make));
  return makes;
}

std::vector<HardTimeline> hardTimelines() {
  std::vector<HardTimeline> out = {
      {"a crossfade longer than the clips since the last cut, in a render in segments",
       R"({"width": 160, "height": 90, "fps": 25, "clips": [)" + reachingBackClips() + "]}",
       std::vector<std::string>(20, "marks.mp4"),
       // 16.2 s of clips, the eighteenth starting 1 s back, two more after it.
       455, 25,
       [](const std::string& ffmpeg, const std::string& out) {
         // The last two clips start at 16.2 and 17.2 s, each with a mark half a second in.
         expectMarks(pictureMarks(ffmpeg, out, 25), {16.7, 17.7}, pictureReach, "flash");
         expectMarks(soundMarks(ffmpeg, out, 0.2), {16.7, 17.7}, soundReach, "beep");
       }},
      // A wipe keeps each picture where it stands, a slide moves them, a fade (and a
      // type no kind has) blends them everywhere.
      transitionOf("WipeLeft", {255, 0, 0}, {255, 255, 0}),
      transitionOf("slide", {0, 255, 0}, {0, 0, 255}),
      transitionOf("dissolve", {128, 0, 128}, {128, 255, 0}),
      transitionOf("starwipe", {128, 0, 128}, {128, 255, 0}),
      photoAt(1),
      photoAt(8),
      photoAt(12),
      {"a transparent picture",
       R"({"width": 160, "height": 120, "fps": 25, "clips": [{"file": "alpha", "inPt": 0, "outPt": 1}]})",
       {"alpha.png"},
       25,
       25,
       [](const std::string& ffmpeg, const std::string& out) {
         // Black where transparent, white at half alpha blended over black, white.
         expectLuma(lumaRows(ffmpeg, out, 160, 120, 4), {16, 126, 235, 235}, 6);
       }},
      {"an in-point a second before the source's start",
       oneClip("marks", -1, 3, 1),
       {"marks.mp4"},
       100,
       25,
       [](const std::string& ffmpeg, const std::string& out) {
         // The first frame (a flash) held for the missing second, silence under it, then
         // picture and sound of the source from its start together.
         expectMarks(pictureMarks(ffmpeg, out, 25), {0, 2, 3}, pictureReach, "flash");
         const auto beeps = soundMarks(ffmpeg, out, 0.2);
         expectMarks(beeps, {1, 2, 3}, soundReach, "beep");
         ASSERT_FALSE(beeps.empty());
         EXPECT_GE(beeps.front(), 1 - soundReach) << "sound in the missing second";
       }},
      {"an in-point a second past the source's end",
       R"({"width": 160, "height": 90, "fps": 25, "clips": [{"file": "grey", "inPt": 3, "outPt": 5}]})",
       {"grey.mp4"},
       50,
       25,
       [](const std::string& ffmpeg, const std::string& out) {
         // The source's last frame, white, held for the whole clip.
         expectLuma(lumaRows(ffmpeg, out, 160, 90, 1), {235}, 4);
       }},
      {"sped up, its stretch before the source's end under half an output frame",
       R"({"width": 160, "height": 90, "fps": 2, "clips": [{"file": "grey", "inPt": 1.5, "outPt": 30, "speed": 8}]})",
       {"grey.mp4"},
       7,
       2,
       [](const std::string& ffmpeg, const std::string& out) {
         // The source's last frame, white, held for the whole clip, never black.
         expectLuma(lumaRows(ffmpeg, out, 160, 90, 1), {235}, 4);
       }},
      {"a clip that ends before its source starts",
       R"({"width": 160, "height": 90, "fps": 25, "clips": [{"file": "grey", "inPt": -2, "outPt": -1}]})",
       {"grey.mp4"},
       25,
       25,
       [](const std::string& ffmpeg, const std::string& out) {
         // The source's first frame, grey, held for the whole clip, never black.
         expectLuma(lumaRows(ffmpeg, out, 160, 90, 1), {126}, 4);
       }},
      {"speech at four times its level", oneClip("speech", 0, 3, 4), {"speech.mkv"}, 75, 25, expectUnclipped},
      {"a hot 5.1 mix", oneClip("hot51", 0, 3, 1), {"hot51.mkv"}, 75, 25, expectUnclipped},
      {"a steady tone four times as loud",
       oneClip("tone", 0, 3, 4),
       {"tone.mkv"},
       75,
       25,
       [](const std::string& ffmpeg, const std::string& out) {
         // -18 dBFS peak, -21 dBFS RMS, turned up 12 dB: nothing for the limiter to touch.
         const Sound s = soundOf(ffmpeg, out);
         for (int ch = 0; ch < 2; ++ch)
           EXPECT_NEAR(s.rmsDb(ch, 0.5, 2.5), -21 + 12.04, 0.5) << "channel " << ch;
       }},
      {"a mono voice",
       oneClip("voice", 0, 3, 1),
       {"voice.mkv"},
       75,
       25,
       [](const std::string& ffmpeg, const std::string& out) {
         // On both sides at its own level: a sine of 0.3 is -13.5 dBFS RMS.
         const Sound s = soundOf(ffmpeg, out);
         const double own = 20 * std::log10(0.3 / std::sqrt(2.0));
         for (int ch = 0; ch < 2; ++ch) EXPECT_NEAR(s.rmsDb(ch, 0.5, 2.5), own, 0.5) << "channel " << ch;
       }},
      {"a crossfade between two different tones",
       R"({"width": 160, "height": 90, "fps": 25, "clips": [{"file": "low", "inPt": 0, "outPt": 3, "volume": 1},
           {"file": "high", "inPt": 0, "outPt": 3, "volume": 1, "transition": {"dur": 2}}]})",
       {"low.mkv", "high.mkv"},
       100,
       25,
       [](const std::string& ffmpeg, const std::string& out) {
         // The crossfade runs from 1 s to 3 s: its middle as loud as either tone alone.
         const Sound s = soundOf(ffmpeg, out);
         const double steady = s.rmsDb(0, 0.2, 0.9);
         for (double at = 1.2; at < 2.8; at += 0.2) {
           EXPECT_NEAR(s.rmsDb(0, at, at + 0.1), steady, 1.5) << "at " << at << " s";
         }
       }},
      {"a sound that starts half a second after its picture",
       oneClip("late", 0, 4, 1),
       {"late.mkv"},
       100,
       25,
       [](const std::string& ffmpeg, const std::string& out) {
         expectMarks(pictureMarks(ffmpeg, out, 25), {0, 1, 2, 3}, pictureReach, "flash");
         const auto beeps = soundMarks(ffmpeg, out, 0.2);
         expectMarks(beeps, {0.5, 1.5, 2.5, 3.5}, soundReach, "beep");
         ASSERT_FALSE(beeps.empty());
         EXPECT_GE(beeps.front(), 0.5 - soundReach) << "sound before its own start";
       }},
  };
  for (HardTimeline& row : colourChartTimelines()) out.push_back(std::move(row));
  return out;
}

Sound soundOf(const std::string& ffmpeg, const std::string& file) {
  ToolRun r = runTool(
      ffmpeg, {"-v", "error", "-i", file, "-map", "0:a", "-ar", "44100", "-ac", "2", "-f", "f32le", "-"});
  EXPECT_EQ(r.Status, 0) << r.Err;
  Sound s;
  s.Samples.resize(r.Out.size() / sizeof(float));
  std::memcpy(s.Samples.data(), r.Out.data(), s.Samples.size() * sizeof(float));
  return s;
}

double Sound::peak() const {
  double p = 0;
  for (float v : Samples) p = std::max(p, static_cast<double>(std::abs(v)));
  return p;
}

double Sound::rmsDb(int channel, double from, double to) const {
  const auto first = static_cast<std::size_t>(from * 44100) * 2 + static_cast<std::size_t>(channel);
  const auto last = std::min(Samples.size(), static_cast<std::size_t>(to * 44100) * 2);
  double sum = 0;
  std::size_t n = 0;
  for (std::size_t i = first; i < last; i += 2, ++n) sum += static_cast<double>(Samples[i]) * Samples[i];
  return n == 0 ? -200 : 10 * std::log10(sum / static_cast<double>(n));
}

std::vector<std::vector<double>> lumaRows(const std::string& ffmpeg, const std::string& file, int width,
                                          int height, int bands) {
  ToolRun r = runTool(
      ffmpeg, {"-v", "error", "-i", file, "-map", "0:v", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-"});
  EXPECT_EQ(r.Status, 0) << r.Err;
  const std::size_t luma = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  const std::size_t size = luma * 3 / 2;
  std::vector<std::vector<double>> out;
  for (std::size_t at = 0; at + size <= r.Out.size(); at += size) {
    std::vector<double> means(static_cast<std::size_t>(bands), 0);
    for (int b = 0; b < bands; ++b) {
      // Each band's middle half, away from the edges the scaler blurs.
      const int top = height * b / bands, bottom = height * (b + 1) / bands;
      const int from = top + (bottom - top) / 4, to = bottom - (bottom - top) / 4;
      double sum = 0;
      for (int y = from; y < to; ++y) {
        for (int x = 0; x < width; ++x) {
          sum += static_cast<unsigned char>(r.Out[at + static_cast<std::size_t>(y) * width + x]);
        }
      }
      means[static_cast<std::size_t>(b)] = sum / (static_cast<double>(to - from) * width);
    }
    out.push_back(std::move(means));
  }
  return out;
}

}  // namespace quarn
