// render-floor-bench: two everyday 1080p30 timelines through the render runner with x264,
// side by side with the floor of their own parts: decoding alone what the render reads
// (each clip's and track's stretch of its source, one after another) and encoding alone
// what it writes (its own frames and sound, read back raw, with the render's x264 and AAC
// settings). agent / (decode + encode) is what joining, blending and mixing cost on top.
// The timelines: the worked example (a 5 s clip crossfaded into a 4 s clip at double
// speed, with a music track) and six 10.5 s clips joined by 0.5 s crossfades under a
// music track. Rounds are timed one after another; the medians are printed.
//
//   render-floor-bench [--rounds N]
// Defaults: 3 rounds. The sources are made once into the bench cache (bench_source.h);
// a round needs about 6 GiB free in the temporary folder for the raw read-back. Linux
// only, like the other benchmarks.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/numwrite.h"
#include "bench_source.h"
#include "bench_timeline.h"
#include "core/job.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "render/document/timeline.h"
#include "render/planning/commands.h"
#include "render/running/encoders.h"
#include "render/running/runner.h"
#include "render/running/toolkit.h"

using namespace quarn;

namespace fs = std::filesystem;

namespace {

constexpr int width = 1920, height = 1080, fps = 30;
constexpr int sourceSeconds = 70;
const char* const benchName = "render-floor-bench";

Toolkit tools;  // found once in main

AudioClip music(double start, double in, double out) {
  return benchTrack("music", start, in, out, 0.5, 1, 2);
}

Timeline frame() {
  Timeline t;
  t.Width = width;
  t.Height = height;
  t.FPS = fps;
  return t;
}

Timeline workedExample() {
  Timeline t = frame();
  Clip a = benchClip("sound", 1, 6, 1);
  a.FadeIn = 0.5;
  Clip b = benchClip("mute", 0, 8, 2);
  b.Volume = 0.8;
  b.FadeOut = 1;
  b.Transition = Transition{"dissolve", 1.5};
  t.Clips = {a, b};
  t.Audio = {music(2.5, 10, 16)};
  return t;
}

Timeline sixCrossfades() {
  Timeline t = frame();
  for (int i = 0; i < 6; ++i) {
    Clip c = benchClip("sound", 1 + i * 11, 1 + i * 11 + 10.5, 1);
    if (i > 0) c.Transition = Transition{"fade", 0.5};
    t.Clips.push_back(c);
  }
  t.Audio = {music(0, 0, 60.5)};
  return t;
}

double since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// ffmpeg runs ffmpeg with args and returns its wall time; a failure ends the program.
double ffmpeg(std::vector<std::string> args) {
  args.insert(args.begin(), {"-y", "-hide_banner", "-loglevel", "error", "-nostats"});
  const auto t0 = std::chrono::steady_clock::now();
  auto r = runCapture(tools.Ffmpeg, args);
  const double secs = since(t0);
  if (!r || r->Status != 0) {
    std::fprintf(stderr, "%s: ffmpeg failed: %s\n", benchName, r ? r->ErrTail.c_str() : r.error().c_str());
    std::exit(1);
  }
  return secs;
}

// decodeAlone decodes what t reads, each clip's and track's stretch of its source with
// its sound, as the render seeks to it, one after another.
double decodeAlone(const Timeline& t, const std::map<std::string, std::string>& stored) {
  double secs = 0;
  for (const Clip& c : t.Clips) {
    secs += ffmpeg({"-ss", fixed(c.InPt, 3), "-t", fixed(c.OutPt - c.InPt, 3), "-i", stored.at(c.File), "-f",
                    "null", "-"});
  }
  for (const AudioClip& a : t.Audio) {
    secs += ffmpeg({"-ss", fixed(a.InPt, 3), "-t", fixed(a.OutPt - a.InPt, 3), "-i", stored.at(a.File), "-vn",
                    "-f", "null", "-"});
  }
  return secs;
}

// encodeAlone reads the render's output back into raw frames and samples (untimed),
// then encodes them with the render's own x264 and AAC settings.
double encodeAlone(const fs::path& output, const fs::path& dir) {
  const std::string yuv = pathToUtf8(dir / "floor.yuv"), pcm = pathToUtf8(dir / "floor.pcm");
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  ffmpeg({"-i", pathToUtf8(output), "-map", "0:v", "-f", "rawvideo", "-pix_fmt", "yuv420p", yuv, "-map",
          "0:a", "-f", "s16le", "-ar", "44100", "-ac", "2", pcm});
  std::vector<std::string> args = {
      "-f",    "rawvideo", "-pix_fmt", "yuv420p", "-s", size, "-r", std::to_string(fps), "-i", yuv, "-f",
      "s16le", "-ar",      "44100",    "-ac",     "2",  "-i", pcm};
  const Encoder x264 = softwareEncoder();
  args.insert(args.end(), x264.begin(), x264.end());
  args.insert(args.end(), {"-g", std::to_string(2 * fps), "-c:a", "aac", "-b:a", "192k", "-movflags",
                           "+faststart", pathToUtf8(dir / "floor.mp4")});
  const double secs = ffmpeg(args);
  fs::remove(yuv);
  fs::remove(pcm);
  return secs;
}

struct Round {
  double Agent = 0, Decode = 0, Encode = 0;
  double floor() const { return Decode + Encode; }
};

// measure renders t through the runner with x264 alone, then times its floor.
Round measure(const Timeline& t, const std::map<std::string, std::string>& stored) {
  Toolkit x264Only = tools;
  x264Only.Encoders = std::make_shared<EncoderChoice>(std::set<std::string>{softwareEncoderName});
  const fs::path dir = fs::temp_directory_path() / "quarn-floor-bench";
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto j = std::make_shared<Job>("cccccccccccccccccccccccc", dir.string());
  Round r;
  const auto t0 = std::chrono::steady_clock::now();
  runJob(x264Only, j, t, stored);
  r.Agent = since(t0);
  if (j->status().State != JobState::done) {
    std::fprintf(stderr, "%s: render failed: %s\n", benchName, j->status().Error.c_str());
    fs::remove_all(dir);
    std::exit(1);
  }
  r.Decode = decodeAlone(t, stored);
  r.Encode = encodeAlone(dir / "output.mp4", dir);
  fs::remove_all(dir);
  return r;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: render-floor-bench [--rounds N]\n");
      return 2;
    }
  }
  tools = {pathToUtf8(lookPath("ffmpeg")), pathToUtf8(lookPath("ffprobe"))};
  if (tools.Ffmpeg.empty() || tools.Ffprobe.empty()) {
    std::fprintf(stderr, "%s: ffmpeg and ffprobe must be on PATH\n", benchName);
    return 1;
  }
  const std::string secs = std::to_string(sourceSeconds);
  const std::string sound =
      cachedFile(tools, "source-1080p30-" + secs + "s.mp4",
                 {"-f", "lavfi", "-i", "testsrc2=s=1920x1080:r=30:d=" + secs, "-f", "lavfi", "-i",
                  "sine=frequency=440:sample_rate=48000:duration=" + secs, "-c:v", "libx264", "-preset",
                  "veryfast", "-g", "60", "-pix_fmt", "yuv420p", "-c:a", "aac"},
                 benchName);
  const std::string mute = cachedFile(tools, "mute-1080p30-10s.mp4",
                                      {"-f", "lavfi", "-i", "testsrc2=s=1920x1080:r=30:d=10", "-c:v",
                                       "libx264", "-preset", "veryfast", "-g", "60", "-pix_fmt", "yuv420p"},
                                      benchName);
  const std::map<std::string, std::string> stored = {{"sound", sound}, {"mute", mute}, {"music", sound}};

  struct Case {
    const char* Name;
    Timeline T;
    std::vector<Round> Rounds;
  };
  std::vector<Case> cases = {{"worked example", workedExample(), {}},
                             {"six crossfades", sixCrossfades(), {}}};
  for (int r = 0; r < rounds; ++r) {
    for (Case& c : cases) {
      const Round m = measure(c.T, stored);
      c.Rounds.push_back(m);
      std::printf("round %d: %s: agent %.2f s, decode %.2f s + encode %.2f s\n", r + 1, c.Name, m.Agent,
                  m.Decode, m.Encode);
      std::fflush(stdout);
    }
  }
  std::printf("%-16s %9s %9s %9s %9s\n", "timeline", "agent s", "decode s", "encode s", "agent/floor");
  for (const Case& c : cases) {
    std::vector<double> agent, decode, encode, ratio;
    for (const Round& m : c.Rounds) {
      agent.push_back(m.Agent);
      decode.push_back(m.Decode);
      encode.push_back(m.Encode);
      ratio.push_back(m.Agent / m.floor());
    }
    std::printf("%-16s %9.2f %9.2f %9.2f %9.2f\n", c.Name, median(agent), median(decode), median(encode),
                median(ratio));
  }
  return 0;
}
