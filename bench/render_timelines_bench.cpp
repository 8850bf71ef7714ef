// render-timelines-bench: what everyday timelines cost through the render runner with
// the real ffmpeg and x264: the worked example (a 5 s clip crossfaded into a 4 s clip
// at double speed, with a music track) and a thousand clips of 0.513 s, cut from all
// over a 720p source at in-points between its frames, every seventh crossfaded in.
// Rounds alternate the two; the medians and the extremes are printed. It only calls
// runJob, so the same file builds against an earlier agent, and the two builds' figures
// compare a change to the graph.
//
//   render-timelines-bench [--rounds N] [--clips N]
// Defaults: 3 rounds, 1,000 clips. The sources are made once into the bench cache
// (bench_source.h). Linux only, like the other benchmarks.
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

#include "bench_source.h"
#include "bench_timeline.h"
#include "core/job.h"
#include "platform/paths.h"
#include "render/running/encoders.h"
#include "render/running/runner.h"
#include "render/document/timeline.h"
#include "render/running/toolkit.h"

using namespace quarn;

namespace fs = std::filesystem;

namespace {

constexpr int sourceSeconds = 60;

Toolkit tools;  // found once in main

Timeline workedExample() {
  Timeline t;
  t.Width = 1280;
  t.Height = 720;
  t.FPS = 25;
  Clip a = benchClip("sound", 1, 6, 1);
  a.FadeIn = 0.5;
  Clip b = benchClip("mute", 0, 8, 2);
  b.Volume = 0.8;
  b.FadeOut = 1;
  b.Transition = Transition{"dissolve", 1.5};
  t.Clips = {a, b};
  t.Audio = {benchTrack("music", 2.5, 10, 16, 0.5, 1, 2)};
  return t;
}

Timeline manyClips(std::size_t n) {
  Timeline t;
  t.Width = 1280;
  t.Height = 720;
  t.FPS = 25;
  for (std::size_t i = 0; i < n; ++i) {
    const double in = static_cast<double>((i * 7) % (sourceSeconds - 3) + 1) + 0.013;
    Clip c = benchClip("sound", in, in + 0.513, 1);
    if (i % 7 == 6) c.Transition = Transition{"fade", 0.3};
    t.Clips.push_back(c);
  }
  return t;
}

// render runs t through the runner with x264 alone and returns its wall time, or a
// negative number when it failed.
double render(const Timeline& t, const std::map<std::string, std::string>& stored) {
  Toolkit x264Only = tools;
  x264Only.Encoders = std::make_shared<EncoderChoice>(std::set<std::string>{softwareEncoderName});
  const fs::path dir = fs::temp_directory_path() / "quarn-timelines-bench";
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto j = std::make_shared<Job>("cccccccccccccccccccccccc", dir.string());
  const auto t0 = std::chrono::steady_clock::now();
  runJob(x264Only, j, t, stored);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const bool done = j->status().State == JobState::done;
  if (!done) std::fprintf(stderr, "render failed: %s\n", j->status().Error.c_str());
  fs::remove_all(dir);
  return done ? secs : -1;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  std::size_t clips = 1000;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--clips" && i + 1 < argc) {
      clips = static_cast<std::size_t>(std::max(1, std::atoi(argv[++i])));
    } else {
      std::fprintf(stderr, "usage: render-timelines-bench [--rounds N] [--clips N]\n");
      return 2;
    }
  }
  tools = {pathToUtf8(lookPath("ffmpeg")), pathToUtf8(lookPath("ffprobe"))};
  if (tools.Ffmpeg.empty() || tools.Ffprobe.empty()) {
    std::fprintf(stderr, "render-timelines-bench: ffmpeg and ffprobe must be on PATH\n");
    return 1;
  }
  const char* name = "render-timelines-bench";
  const std::string sound = cachedSource(tools, sourceSeconds, 50, name);
  const std::string mute = cachedFile(tools, "mute-720p-10s.mp4",
                                      {"-f", "lavfi", "-i", "testsrc2=s=1280x720:r=25:d=10", "-c:v",
                                       "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p"},
                                      name);
  const std::map<std::string, std::string> stored = {{"sound", sound}, {"mute", mute}, {"music", sound}};

  const Timeline example = workedExample();
  const Timeline many = manyClips(clips);
  std::vector<double> exampleTimes, manyTimes;
  for (int r = 0; r < rounds; ++r) {
    const double e = render(example, stored);
    const double m = render(many, stored);
    if (e < 0 || m < 0) return 1;
    exampleTimes.push_back(e);
    manyTimes.push_back(m);
    std::printf("round %d: worked example %.2f s, %zu clips %.2f s\n", r + 1, e, clips, m);
    std::fflush(stdout);
  }
  std::printf("%-16s %9s %9s %9s\n", "timeline", "min s", "median s", "max s");
  std::printf("%-16s %9.2f %9.2f %9.2f\n", "worked example",
              *std::min_element(exampleTimes.begin(), exampleTimes.end()), median(exampleTimes),
              *std::max_element(exampleTimes.begin(), exampleTimes.end()));
  std::printf("%-16s %9.2f %9.2f %9.2f\n", (std::to_string(clips) + " clips").c_str(),
              *std::min_element(manyTimes.begin(), manyTimes.end()), median(manyTimes),
              *std::max_element(manyTimes.begin(), manyTimes.end()));
  return 0;
}
