/*
 * Writes the ffmpeg commands that code a chart of ten flat patches in many formats, and the
 * timelines whose checks read frames back from a render and measure how far the colours moved. A
 * check takes the mean Y, Cb and Cr of a patch through bt709Rgb and labOf to deltaE2000, against
 * the patch's own RGB. Sources and timelines meet only through file names. The patch table, the
 * column count and the render size serve both the making and the reading, so they must change
 * together.
 */
#include "support/colour_charts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <sstream>

#include "support/run_tool.h"

namespace quarn {

namespace {

// The chart: 75 % bars, a skin tone, a dark grey and a near white, in 8-bit RGB, in
// five columns of two rows.
constexpr std::array<std::array<int, 3>, 10> patches = {{{191, 191, 191},
                                                         {191, 191, 0},
                                                         {0, 191, 191},
                                                         {0, 191, 0},
                                                         {191, 0, 191},
                                                         {191, 0, 0},
                                                         {0, 0, 191},
                                                         {224, 172, 140},
                                                         {40, 40, 40},
                                                         {235, 235, 235}}};
// colourChartSources has this 5 written out again, as index 4 and inputs=5; changed here alone,
// expectChart would look in the wrong places.
constexpr int columns = 5;

// Renders are read at this size; each clip lasts ten frames at 25 fps.
constexpr int outWidth = 640, outHeight = 360;
// Follows from the outPt of 0.4 s in the documents below: 0.4 * 25 = 10.
constexpr int clipFrames = 10;

// What a clip of the chart may be off by, over its patches.
constexpr double meanLimit = 1.0, maxLimit = 2.5;

std::string in(const std::string& folder, const std::string& name) {
  return folder + "/" + name;
}

using Matrix3 = std::array<std::array<double, 3>, 3>;

// Adjugate over determinant. Every entry is divided by det, so m must be invertible, as it is for
// three primaries that form a triangle.
Matrix3 inverse(const Matrix3& m) {
  const double a = m[0][0], b = m[0][1], c = m[0][2], d = m[1][0], e = m[1][1], f = m[1][2], g = m[2][0],
               h = m[2][1], i = m[2][2];
  const double det = a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g);
  return {{{(e * i - f * h) / det, (c * h - b * i) / det, (b * f - c * e) / det},
           {(f * g - d * i) / det, (a * i - c * g) / det, (c * d - a * f) / det},
           {(d * h - e * g) / det, (b * g - a * h) / det, (a * e - b * d) / det}}};
}

// rgbToXyz: the matrix from linear RGB in the named primaries to CIE XYZ, D65 white.
Matrix3 rgbToXyz(const std::string& primaries) {
  // A name other than the two tested below keeps these values.
  std::array<std::array<double, 2>, 3> xy = {{{0.64, 0.33}, {0.30, 0.60}, {0.15, 0.06}}};  // BT.709
  if (primaries == "bt470bg") xy = {{{0.64, 0.33}, {0.29, 0.60}, {0.15, 0.06}}};
  if (primaries == "smpte170m") xy = {{{0.630, 0.340}, {0.310, 0.595}, {0.155, 0.070}}};
  Matrix3 m{};
  for (int j = 0; j < 3; ++j) {
    const double x = xy[j][0], y = xy[j][1];
    // Column j is primary j scaled to Y = 1. BT.709 red gives X = 0.64 / 0.33 = 1.939 and Z = 0.03
    // / 0.33 = 0.091.
    m[0][j] = x / y;
    m[1][j] = 1;
    m[2][j] = (1 - x - y) / y;
  }
  const std::array<double, 3> white = {0.3127 / 0.3290, 1, (1 - 0.3127 - 0.3290) / 0.3290};
  const Matrix3 inv = inverse(m);
  // Finds the gain s of each primary with which RGB (1, 1, 1) lands on the white point, and scales
  // its column by it. White has Y = 1, so the middle row then adds up to 1.
  for (int j = 0; j < 3; ++j) {
    double s = 0;
    for (int k = 0; k < 3; ++k) s += inv[j][k] * white[k];
    for (int r = 0; r < 3; ++r) m[r][j] *= s;
  }
  return m;
}

// The light a BT.709 camera signal (0 to 1) stands for, the curve converters
// linearise with.
double linear(double v) {
  // bt709Rgb does not clip, so coding noise can put a channel just outside 0 to 1.
  v = std::clamp(v, 0.0, 1.0);
  // The straight part meets the power part at 0.081 = 4.5 * 0.018; both give about 0.018 there.
  return v < 0.081 ? v / 4.5 : std::pow((v + 0.099) / 1.099, 1 / 0.45);
}

}  // namespace

std::array<double, 3> labOf(const std::array<double, 3>& rgb, const std::string& primaries) {
  const Matrix3 m = rgbToXyz(primaries);
  std::array<double, 3> xyz{};
  for (int r = 0; r < 3; ++r) {
    for (int k = 0; k < 3; ++k) xyz[r] += m[r][k] * linear(rgb[k]);
  }
  // The straight line takes over near black, where the cube root is too steep. Both branches give
  // 6/29 at the join, and t = 0 gives 16/116, hence L = 0.
  auto f = [](double t) { return t > 216.0 / 24389 ? std::cbrt(t) : (24389.0 / 27 * t + 16) / 116; };
  // The divisors are D65 white, close to the one rgbToXyz scales to, so equal R, G and B give a
  // and b near 0 in each of the primaries.
  const double fx = f(xyz[0] / 0.95047), fy = f(xyz[1]), fz = f(xyz[2] / 1.08883);
  return {116 * fy - 16, 500 * (fx - fy), 200 * (fy - fz)};
}

std::array<double, 3> bt709Rgb(double y, double cb, double cr) {
  // Y runs from 16 to 235 and chroma spans 224 around 128: Y = 235 with Cb = Cr = 128 gives 1 for
  // red, green and blue.
  const double l = (y - 16) / 219, u = (cb - 128) / 224, v = (cr - 128) / 224;
  const double red = l + 1.5748 * v, blue = l + 1.8556 * u;
  // Green is the luma equation Y = 0.2126 R + 0.7152 G + 0.0722 B solved for G.
  return {red, (l - 0.2126 * red - 0.0722 * blue) / 0.7152, blue};
}

namespace {

// A frame of a yuv420p picture, as coded.
struct Frame {
  // Three planes back to back: W * H bytes of Y, then a quarter as many of Cb and of Cr.
  std::string Bytes;
  int W = 0, H = 0;
  // Averages a square around (cx, cy), given in luma pixels for chroma planes too: half = 16 reads
  // 32 by 32 samples of Y but 16 by 16 of Cb or Cr. The square must lie inside the picture and
  // Bytes must hold a whole frame, so callers first assert that it is not empty.
  double mean(int plane, int cx, int cy, int half) const {
    const int sub = plane == 0 ? 1 : 2;
    const int w = W / sub;
    const std::size_t base = plane == 0   ? 0
                             : plane == 1 ? static_cast<std::size_t>(W) * H
                                          : static_cast<std::size_t>(W) * H * 5 / 4;
    double sum = 0;
    int n = 0;
    for (int y = (cy - half) / sub; y < (cy + half) / sub; ++y) {
      for (int x = (cx - half) / sub; x < (cx + half) / sub; ++x, ++n) {
        // Plain char may be signed, and a sample of 235 would then count as -21.
        sum += static_cast<unsigned char>(Bytes[base + static_cast<std::size_t>(y) * w + x]);
      }
    }
    return n ? sum / n : 0;
  }
};

// frameOf: frame n of file's picture; empty where it has none.
Frame frameOf(const std::string& ffmpeg, const std::string& file, int n) {
  ToolRun r = runTool(
      ffmpeg, {"-v", "error", "-i", file, "-map", "0:v", "-vf", "select=eq(n\\," + std::to_string(n) + ")",
               "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-"});
  EXPECT_EQ(r.Status, 0) << r.Err;
  Frame f{r.Out, outWidth, outHeight};
  // A run can succeed and still select no frame. A whole one is 640 * 360 * 3 / 2 = 345600 bytes;
  // less is treated as none.
  if (f.Bytes.size() < static_cast<std::size_t>(outWidth) * outHeight * 3 / 2) f.Bytes.clear();
  return f;
}

// expectChart reads the chart in frame n of a render, decoded with BT.709 limited
// range (what every render says it is), against the chart as its source declares
// it, in its source's primaries.
void expectChart(const std::string& ffmpeg, const std::string& out, int n, const std::string& primaries) {
  const Frame f = frameOf(ffmpeg, out, n);
  // This leaves only expectChart; the loop that calls it goes on to the next clip.
  ASSERT_FALSE(f.Bytes.empty()) << "no frame " << n;
  double sum = 0, worst = 0;
  std::ostringstream each;
  for (std::size_t i = 0; i < patches.size(); ++i) {
    const int c = static_cast<int>(i) % columns, r = static_cast<int>(i) / columns;
    // The patch's centre: x = 64, 192, 320, 448 or 576 and y = 90 or 270. The 32-pixel square read
    // there stays 48 pixels clear of the patch's left and right edges, where scaling and chroma
    // subsampling mix neighbours.
    const int cx = outWidth * (2 * c + 1) / (2 * columns), cy = outHeight * (2 * r + 1) / 4;
    const auto seen = bt709Rgb(f.mean(0, cx, cy, 16), f.mean(1, cx, cy, 16), f.mean(2, cx, cy, 16));
    std::array<double, 3> want{};
    for (int k = 0; k < 3; ++k) want[k] = patches[i][k] / 255.0;
    // The two sides use different primaries on purpose: a render that kept the RGB numbers of an
    // SD source without converting its primaries would show up as an error.
    const double e = deltaE2000(labOf(want, primaries), labOf(seen, "bt709"));
    sum += e;
    worst = std::max(worst, e);
    each << " " << std::round(e * 100) / 100;
  }
  const double mean = sum / static_cast<double>(patches.size());
  // Both limits are needed: nine patches off by 0.5 and one by 5 have a mean of 0.95, which
  // passes, and only the maximum catches the bad one.
  EXPECT_LE(mean, meanLimit) << "frame " << n << ", ΔE2000 of each patch:" << each.str();
  EXPECT_LE(worst, maxLimit) << "frame " << n << ", ΔE2000 of each patch:" << each.str();
}

struct ChartClip {
  std::string File;       // its source
  std::string Primaries;  // the chart's, as its source declares them
};

// The document names each file without its extension, so chart-hd.mp4 appears as chart-hd, while
// the list of files keeps the full name.
HardTimeline chartTimeline(const std::string& name, const std::vector<ChartClip>& clips) {
  std::string doc = R"({"width": 640, "height": 360, "fps": 25, "clips": [)";
  std::vector<std::string> files;
  for (std::size_t i = 0; i < clips.size(); ++i) {
    const std::string& f = clips[i].File;
    doc += (i ? ", " : "") + std::string(R"({"file": ")") + f.substr(0, f.rfind('.')) +
           R"(", "inPt": 0, "outPt": 0.4})";
    files.push_back(f);
  }
  doc += "]}";
  return {"colours: " + name,
          doc,
          files,
          static_cast<std::int64_t>(clipFrames * clips.size()),
          25,
          [clips](const std::string& ffmpeg, const std::string& out) {
            // clips is captured by value because this check runs after chartTimeline has returned.
            for (std::size_t i = 0; i < clips.size(); ++i) {
              SCOPED_TRACE(clips[i].File);
              // Clip i covers frames 10 * i to 10 * i + 9, so this reads frames 5, 15, 25 and so
              // on, well away from the cuts.
              expectChart(ffmpeg, out, static_cast<int>(i) * clipFrames + clipFrames / 2, clips[i].Primaries);
            }
          }};
}

// The reference white of an HDR format (top half) comes out at SDR white, and a ramp
// to the format's peak (bottom half) keeps rising.
HardTimeline hdrWhite(const std::string& name, const std::string& file) {
  return {"colours: " + name + " reference white",
          R"({"width": 640, "height": 360, "fps": 25, "clips": [{"file": ")" +
              file.substr(0, file.rfind('.')) + R"(", "inPt": 0, "outPt": 0.4}]})",
          {file},
          clipFrames,
          25,
          [](const std::string& ffmpeg, const std::string& out) {
            const Frame f = frameOf(ffmpeg, out, clipFrames / 2);
            ASSERT_FALSE(f.Bytes.empty());
            EXPECT_GE(f.mean(0, outWidth / 2, outHeight / 4, 16), 224) << "reference white, of 235";
            std::vector<double> ramp;
            // Means of 8 by 8 pixels along the middle of the lower half, at x = 8, 24 and on to
            // 616.
            for (int x = 8; x < outWidth - 8; x += 16) ramp.push_back(f.mean(0, x, outHeight * 3 / 4, 4));
            for (std::size_t i = 1; i < ramp.size(); ++i) {
              // Half a code value of slack lets noise in a flat stretch pass.
              EXPECT_GE(ramp[i], ramp[i - 1] - 0.5) << "the ramp falls at x = " << 8 + 16 * i;
            }
            // A flat grey would pass the loop above, so the ramp must also span more than 150 of
            // the 219 steps from black to white.
            EXPECT_GT(ramp.back(), ramp.front() + 150);
          }};
}

}  // namespace

double deltaE2000(const std::array<double, 3>& lab1, const std::array<double, 3>& lab2) {
  constexpr double pi = std::numbers::pi;
  auto rad = [](double deg) { return deg * pi / 180; };
  auto deg = [](double r) { return r * 180 / pi; };
  const double l1 = lab1[0], a1 = lab1[1], b1 = lab1[2], l2 = lab2[0], a2 = lab2[1], b2 = lab2[2];
  const double cBar = (std::hypot(a1, b1) + std::hypot(a2, b2)) / 2;
  // Stretches a for dull colours: g is 0.5 at grey, 0.146 at a mean chroma of 25 and near 0 for
  // vivid colours.
  const double g = 0.5 * (1 - std::sqrt(std::pow(cBar, 7) / (std::pow(cBar, 7) + std::pow(25.0, 7))));
  const double a1p = (1 + g) * a1, a2p = (1 + g) * a2;
  const double c1p = std::hypot(a1p, b1), c2p = std::hypot(a2p, b2);
  auto hue = [&](double b, double ap) {
    // Grey has no hue; the 0 does no harm, as the product of the chromas is then 0 and the hue
    // difference stays 0.
    if (b == 0 && ap == 0) return 0.0;
    const double h = deg(std::atan2(b, ap));
    return h < 0 ? h + 360 : h;
  };
  const double h1p = hue(b1, a1p), h2p = hue(b2, a2p);
  const double dLp = l2 - l1, dCp = c2p - c1p;
  double dhp = 0;
  if (c1p * c2p != 0) {
    dhp = h2p - h1p;
    // Takes the short way round the circle: from 350 to 10 is -340, which becomes 20.
    if (dhp > 180) dhp -= 360;
    if (dhp < -180) dhp += 360;
  }
  const double dHp = 2 * std::sqrt(c1p * c2p) * std::sin(rad(dhp / 2));
  const double lBarP = (l1 + l2) / 2, cBarP = (c1p + c2p) / 2;
  // With a grey on either side this sum is simply the other colour's hue, so it is not halved.
  double hBarP = h1p + h2p;
  if (c1p * c2p != 0) {
    if (std::abs(h1p - h2p) <= 180) {
      hBarP = (h1p + h2p) / 2;
    } else {
      // The mean must lie on the short arc: 350 and 30 give (380 - 360) / 2 = 10, not 190; 10 and
      // 200 give (210 + 360) / 2 = 285.
      hBarP = h1p + h2p < 360 ? (h1p + h2p + 360) / 2 : (h1p + h2p - 360) / 2;
    }
  }
  const double t = 1 - 0.17 * std::cos(rad(hBarP - 30)) + 0.24 * std::cos(rad(2 * hBarP)) +
                   0.32 * std::cos(rad(3 * hBarP + 6)) - 0.20 * std::cos(rad(4 * hBarP - 63));
  // A bell around hue 275, in the blues: 30 at its centre and about 11 at 250 or 300. Through rt
  // it couples chroma and hue there, and hardly elsewhere.
  const double dTheta = 30 * std::exp(-std::pow((hBarP - 275) / 25, 2));
  const double rc = 2 * std::sqrt(std::pow(cBarP, 7) / (std::pow(cBarP, 7) + std::pow(25.0, 7)));
  // Lightness steps count in full at L = 50 and less towards the ends, where sl reaches about
  // 1.75.
  const double sl = 1 + 0.015 * std::pow(lBarP - 50, 2) / std::sqrt(20 + std::pow(lBarP - 50, 2));
  const double sc = 1 + 0.045 * cBarP, sh = 1 + 0.015 * cBarP * t;
  const double rt = -std::sin(rad(2 * dTheta)) * rc;
  return std::sqrt(std::pow(dLp / sl, 2) + std::pow(dCp / sc, 2) + std::pow(dHp / sh, 2) +
                   rt * (dCp / sc) * (dHp / sh));
}

std::vector<std::vector<std::string>> colourChartSources(const std::string& folder) {
  using Args = std::vector<std::string>;
  Args chart;
  std::string stack;
  for (std::size_t i = 0; i < patches.size(); ++i) {
    char hex[8];
    // Six digits and the terminator fit, as the table holds values from 0 to 255; 191, 191, 0
    // becomes BFBF00.
    std::snprintf(hex, sizeof hex, "%02X%02X%02X", patches[i][0], patches[i][1], patches[i][2]);
    chart.insert(chart.end(),
                 {"-f", "lavfi", "-i", std::string("color=c=0x") + hex + ":s=256x360,format=rgb24"});
    stack += "[" + std::to_string(i) + "]";
    // Closes the top row after the fifth label; the other five gather for the bottom row. Patches
    // of 256x360 make a chart of 1280x720.
    if (i == 4) stack += "hstack=inputs=5[top];";
  }
  stack += "hstack=inputs=5[bottom];[top][bottom]vstack,format=rgb24";
  chart.insert(chart.end(), {"-filter_complex", stack, "-frames:v", "1", in(folder, "chart.png")});

  // Each a second of the chart at 25 fps, coded from the PNG with the matrix and range
  // it declares (or the usual rule expects), so that its patches are the chart's.
  auto coded = [&](const std::string& scale, const Args& codec, const std::string& out) {
    // The loop repeats the PNG without end, so -t 1 is what stops the input; ffmpeg applies these
    // options to the file that follows them.
    Args a = {"-loop", "1", "-framerate", "25", "-t", "1", "-i", in(folder, "chart.png"), "-vf", scale};
    a.insert(a.end(), codec.begin(), codec.end());
    a.push_back(in(folder, out));
    return a;
  };
  const Args x264 = {"-c:v", "libx264", "-preset", "ultrafast", "-crf", "8"};
  auto with = [](Args a, const Args& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // The scale filter makes the samples and these options declare them, so the two must agree;
  // bt601 there and bt470bg here name the same matrix coefficients.
  auto tags = [](const char* primaries, const char* trc, const char* matrix, const char* range) {
    return Args{"-color_primaries", primaries, "-color_trc",   trc,
                "-colorspace",      matrix,    "-color_range", range};
  };
  const std::string hd709 = "scale=1280:720:out_color_matrix=bt709:out_range=tv,format=yuv420p";
  // HDR: reference white above, a ramp from black to the peak below, 10 bits, BT.2020.
  auto hdr = [&](const char* transfer, int white, const std::string& out) {
    // In 10-bit limited range black is 64, the peak 940 and neutral chroma 512. white is a code on
    // that scale: 64 + 657 = 721 for HLG, 64 + 508 = 572 for PQ. Coding is lossless so that these
    // codes survive.
    return Args{"-f",
                "lavfi",
                "-i",
                "color=c=black:s=1280x720:r=25:d=1,format=yuv420p10le,geq=lum='if(lt(Y,360)," +
                    std::to_string(white) + ",64+876*X/1280)':cb=512:cr=512",
                "-c:v",
                "libx265",
                "-x265-params",
                "log-level=none:lossless=1",
                "-pix_fmt",
                "yuv420p10le",
                "-color_primaries",
                "bt2020",
                "-color_trc",
                transfer,
                "-colorspace",
                "bt2020nc",
                "-color_range",
                "tv",
                in(folder, out)};
  };
  // The pixel shapes make both SD sizes 16:9 (720 / 576 * 64 / 45 = 720 / 480 * 32 / 27 = 1.778),
  // so the chart fills the render without bars and the patch centres hold.
  return {
      chart,
      coded(hd709, with(x264, tags("bt709", "bt709", "bt709", "tv")), "chart-hd.mp4"),
      coded(hd709, x264, "chart-hd-untagged.mp4"),
      coded("scale=720:576:out_color_matrix=bt601:out_range=tv,format=yuv420p,setsar=64/45",
            with(x264, tags("bt470bg", "smpte170m", "bt470bg", "tv")), "chart-pal.mp4"),
      coded("scale=720:576:out_color_matrix=bt601:out_range=tv,format=yuv420p,setsar=64/45", x264,
            "chart-pal-untagged.mp4"),
      coded("scale=720:480:out_color_matrix=bt601:out_range=tv,format=yuv420p,setsar=32/27", x264,
            "chart-ntsc-untagged.mp4"),
      coded("scale=1280:720:out_color_matrix=bt709:out_range=pc,format=yuvj420p",
            with(x264, tags("bt709", "bt709", "bt709", "pc")), "chart-full.mp4"),
      coded("scale=1280:720:out_color_matrix=bt709:out_range=tv,format=yuv422p10le",
            {"-c:v", "prores_ks", "-profile:v", "3"}, "chart-prores.mov"),
      {"-i", in(folder, "chart.png"), "-vf", "scale=out_color_matrix=bt601:out_range=pc,format=yuvj420p",
       "-q:v", "2", in(folder, "chart-jpeg.jpg")},
      hdr("arib-std-b67", 64 + 876 * 3 / 4, "white-hlg.mp4"),
      // 203 cd/m² is 58 % of PQ's signal.
      hdr("smpte2084", 64 + 876 * 58 / 100, "white-pq.mp4"),
  };
}

std::vector<HardTimeline> colourChartTimelines() {
  // For an untagged source the primaries are those its size implies: bt470bg for 576 lines,
  // smpte170m for 480, bt709 for 720.
  const ChartClip hd{"chart-hd.mp4", "bt709"}, pal{"chart-pal.mp4", "bt470bg"},
      palUntagged{"chart-pal-untagged.mp4", "bt470bg"}, png{"chart.png", "bt709"},
      jpeg{"chart-jpeg.jpg", "bt709"};
  // The mixed rows go from SD to HD and from HD to SD, so that settings carried over from one clip
  // to the next would show.
  return {
      chartTimeline("HD, tagged BT.709", {hd}),
      chartTimeline("HD, untagged", {{"chart-hd-untagged.mp4", "bt709"}}),
      chartTimeline("SD, tagged BT.601", {pal}),
      chartTimeline("SD of 576 lines, untagged", {palUntagged}),
      chartTimeline("SD of 480 lines, untagged", {{"chart-ntsc-untagged.mp4", "smpte170m"}}),
      chartTimeline("HD, full range", {{"chart-full.mp4", "bt709"}}),
      chartTimeline("ProRes 4:2:2 in 10 bits", {{"chart-prores.mov", "bt709"}}),
      chartTimeline("a PNG", {png}),
      chartTimeline("a JPEG photo", {jpeg}),
      chartTimeline("SD, then HD", {pal, hd}),
      chartTimeline("HD, then SD, a PNG and a JPEG", {hd, palUntagged, png, jpeg}),
      hdrWhite("HLG", "white-hlg.mp4"),
      hdrWhite("PQ", "white-pq.mp4"),
  };
}

}  // namespace quarn
