// transcode-bench: what a transcode of a long upload costs through the transcode runner
// with the real ffmpeg and x264: ten minutes of 1080p30 H.264 with AAC sound in
// Matroska, as a screen recorder or a camera writes it. Rounds are timed one after
// another; the medians and the extremes are printed. It only calls runTranscode, so
// the same file builds against an earlier agent, and the two builds' figures compare.
//
//   transcode-bench [--rounds N] [--minutes N]
// Defaults: 3 rounds, 10 minutes. The source is made once into the bench cache
// (bench_source.h). Linux only, like the other benchmarks.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "bench_source.h"
#include "core/job.h"
#include "platform/paths.h"
#include "render/running/encoders.h"
#include "render/running/runner.h"
#include "render/running/toolkit.h"

using namespace quarn;

namespace fs = std::filesystem;

namespace {

// transcode runs the transcode of input with x264 as the only encoder and returns its
// wall time, or a negative number when it failed.
double transcode(const Toolkit& tools, const std::string& input) {
  Toolkit x264Only = tools;
  x264Only.Encoders = std::make_shared<EncoderChoice>(std::set<std::string>{softwareEncoderName});
  const fs::path dir = fs::temp_directory_path() / "quarn-transcode-bench";
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto j = std::make_shared<Job>("cccccccccccccccccccccccc", dir.string());
  const auto t0 = std::chrono::steady_clock::now();
  runTranscode(x264Only, j, input);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const bool done = j->status().State == JobState::done;
  if (!done) std::fprintf(stderr, "transcode failed: %s\n", j->status().Error.c_str());
  fs::remove_all(dir);
  return done ? secs : -1;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  int minutes = 10;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--minutes" && i + 1 < argc) {
      minutes = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: transcode-bench [--rounds N] [--minutes N]\n");
      return 2;
    }
  }
  const Toolkit tools = {pathToUtf8(lookPath("ffmpeg")), pathToUtf8(lookPath("ffprobe"))};
  if (tools.Ffmpeg.empty() || tools.Ffprobe.empty()) {
    std::fprintf(stderr, "transcode-bench: ffmpeg and ffprobe must be on PATH\n");
    return 1;
  }
  const std::string secs = std::to_string(minutes * 60);
  const std::string source =
      cachedFile(tools, "recording-1080p30-" + std::to_string(minutes) + "min.mkv",
                 {"-f", "lavfi", "-i", "testsrc2=s=1920x1080:r=30:d=" + secs, "-f", "lavfi", "-i",
                  "sine=frequency=440:sample_rate=48000:duration=" + secs, "-c:v", "libx264", "-preset",
                  "veryfast", "-pix_fmt", "yuv420p", "-c:a", "aac"},
                 "transcode-bench");
  std::vector<double> times;
  for (int r = 0; r < rounds; ++r) {
    const double t = transcode(tools, source);
    if (t < 0) return 1;
    times.push_back(t);
    std::printf("round %d: %d min of 1080p30 H.264/AAC in Matroska, %.2f s\n", r + 1, minutes, t);
    std::fflush(stdout);
  }
  std::sort(times.begin(), times.end());
  std::printf("%-24s %9s %9s %9s\n", "transcode", "min s", "median s", "max s");
  std::printf("%-24s %9.2f %9.2f %9.2f\n", (std::to_string(minutes) + " min 1080p30 MKV").c_str(),
              times.front(), times[times.size() / 2], times.back());
  return 0;
}
