// concurrent-renders-bench: what several renders submitted together cost when the job
// store lets them run side by side, against one after another (its run queue with one
// slot): the time to the first result, the time to the last, and the most memory their
// ffmpeg processes held together.
//
// Each render is the same 10 s clip of a 720p H.264 + AAC source (made once into the
// benchmark cache, see bench_source.h), rendered at 1280x720 with x264 through the
// agent's own runner and job store. Memory is the sum of the resident sizes of every
// child of this process, read from /proc every 50 ms. Linux only, like the other
// benchmarks.
//
//   concurrent-renders-bench [--max N] [--rounds N]
// Defaults: 1 to 4 renders together, 2 rounds each, the best round kept.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_source.h"
#include "core/job.h"
#include "core/jobstore.h"
#include "platform/paths.h"
#include "render/running/probes.h"
#include "render/running/runner.h"
#include "render/running/toolkit.h"

using namespace quarn;

namespace fs = std::filesystem;

namespace {

constexpr int sourceSeconds = 60;

Toolkit tools;

// childrenRssKiB sums the resident size of every process whose parent is this one.
long childrenRssKiB() {
  const std::string self = std::to_string(getpid());
  long total = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream status(e.path() / "status");
    std::string line, ppid;
    long rss = 0;
    while (std::getline(status, line)) {
      if (line.rfind("PPid:", 0) == 0) ppid = line.substr(line.find_first_not_of(" \t", 5));
      if (line.rfind("VmRSS:", 0) == 0) rss = std::atol(line.c_str() + 6);
    }
    if (ppid == self) total += rss;
  }
  return total;
}

struct Measured {
  double First = 0, Last = 0;  // seconds from submission
  double PeakMiB = 0;
  bool Ok = true;
};

Measured measure(const std::string& source, std::size_t renders, std::size_t slots) {
  Timeline t;
  t.Width = 1280;
  t.Height = 720;
  t.FPS = 25;
  Clip c;
  c.File = "clip";
  c.InPt = 20;
  c.OutPt = 30;
  c.Speed = 1;
  c.Volume = 1;
  t.Clips.push_back(c);
  const std::map<std::string, std::string> stored = {{"clip", source}};

  fs::path dir = fs::temp_directory_path() / ("concurrent-renders-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  Measured m;
  {
    JobStore store(dir, slots);
    std::vector<JobPtr> jobs;
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < renders; ++i) {
      fs::path jobDir = dir / ("job-" + std::to_string(i));
      fs::create_directories(jobDir);
      auto j = std::make_shared<Job>("job" + std::to_string(i), jobDir.string());
      jobs.push_back(j);
      if (!store.run(j, [&t, &stored](const JobPtr& job) { runJob(tools, job, t, stored); })) {
        std::fprintf(stderr, "concurrent-renders-bench: cannot start a runner\n");
        std::exit(1);
      }
    }
    std::vector<bool> ended(renders, false);
    std::size_t left = renders;
    while (left > 0) {
      m.PeakMiB = std::max(m.PeakMiB, childrenRssKiB() / 1024.0);
      for (std::size_t i = 0; i < renders; ++i) {
        if (ended[i] || jobs[i]->active()) continue;
        ended[i] = true;
        --left;
        double at = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (left == renders - 1) m.First = at;
        m.Last = at;
        if (jobs[i]->status().State != JobState::done) {
          std::fprintf(stderr, "concurrent-renders-bench: %s\n", jobs[i]->status().Error.c_str());
          m.Ok = false;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t most = 4;
  int rounds = 2;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--max")
      most = static_cast<std::size_t>(std::atol(argv[i + 1]));
    else if (a == "--rounds")
      rounds = std::atoi(argv[i + 1]);
  }
  tools = {pathToUtf8(lookPath("ffmpeg")), pathToUtf8(lookPath("ffprobe"))};
  if (tools.Ffmpeg.empty() || tools.Ffprobe.empty()) {
    std::fprintf(stderr, "concurrent-renders-bench: ffmpeg and ffprobe must be on the search path\n");
    return 1;
  }
  auto major = probeFfmpegMajor(tools.Ffmpeg);
  if (!major) {
    std::fprintf(stderr, "concurrent-renders-bench: ffmpeg: %s\n", major.error().c_str());
    return 1;
  }
  tools.FfmpegMajor = *major;
  // Without a GPU the encoder checks say no once; they are asked before the timing.
  tools.Encoders = std::make_shared<EncoderChoice>(listEncoders(tools.Ffmpeg));
  tools.Encoders->hardware(tools.Ffmpeg);
  const std::string source = cachedSource(tools, sourceSeconds, 50, "concurrent-renders-bench");

  std::printf("| renders | run at once | first result | all done | peak memory |\n");
  std::printf("|---|---|---|---|---|\n");
  bool ok = true;
  for (std::size_t n = 1; n <= most; ++n) {
    for (std::size_t slots : {n, std::size_t{1}}) {
      Measured best;
      for (int r = 0; r < rounds; ++r) {
        Measured m = measure(source, n, slots);
        ok = ok && m.Ok;
        if (r == 0 || m.Last < best.Last) best = m;
      }
      std::printf("| %zu | %zu | %.2f s | %.2f s | %.0f MiB |\n", n, slots, best.First, best.Last,
                  best.PeakMiB);
      std::fflush(stdout);
      if (n == 1) break;
    }
  }
  return ok ? 0 : 1;
}
