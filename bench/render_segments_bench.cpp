// render-segments-bench: what timelines of many short clips cost, rendered the way the
// agent does now (segments of at most maxSegmentClips clips, then a join) and in one
// ffmpeg run with every clip an input of its own, as before.
//
// The source is 720p H.264 + AAC at 25 frames per second with a keyframe every 2 s,
// made once with ffmpeg into a cache folder outside the tree (QUARN_BENCH_CACHE, else
// ~/.cache/quarn-bench). Clips are 1 s cuts from all over it. Each measurement runs in
// a process of its own, so that ffmpeg's peak memory is the largest resident size of
// any ffmpeg it started (getrusage of its children): the agent's runs of one job
// follow one another, so that is also the most they ever hold together. Both ways use
// x264, the software encoder every machine has. Linux only, like the other benchmarks.
//
//   render-segments-bench [--clips N,N,...] [--one-run-max N]
// Defaults: 10,100,300,1000 clips; one run is measured up to 300 clips (above that it
// needs more memory than most machines have: about 25 MB per clip). The exit status
// tells whether the goals held.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <set>
#include <string>
#include <vector>

#include "bench_source.h"
#include "core/job.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "render/planning/commands.h"
#include "render/planning/graph.h"
#include "render/running/probes.h"
#include "render/running/runner.h"
#include "render/planning/plan.h"
#include "render/planning/segments.h"
#include "render/running/toolkit.h"

using namespace quarn;

namespace fs = std::filesystem;

namespace {

// Goals: ffmpeg's peak memory for 1,000 clips, and the time per output second at the
// most clips no more than this much above that at the fewest.
constexpr double memoryGoalMiB = 1.5 * 1024;
constexpr double flatTimeGoal = 1.25;
constexpr int sourceSeconds = 60;

struct Options {
  std::vector<std::size_t> Clips = {10, 100, 300, 1000};
  std::size_t OneRunMax = 300;
};

[[noreturn]] void usage() {
  std::fprintf(stderr, "usage: render-segments-bench [--clips N,N,...] [--one-run-max N]\n");
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) usage();
    if (a == "--clips") {
      o.Clips.clear();
      std::stringstream list(argv[++i]);
      for (std::string n; std::getline(list, n, ',');) {
        long v = std::atol(n.c_str());
        if (v < 1) usage();
        o.Clips.push_back(static_cast<std::size_t>(v));
      }
    } else if (a == "--one-run-max") {
      o.OneRunMax = static_cast<std::size_t>(std::atol(argv[++i]));
    } else {
      usage();
    }
  }
  if (o.Clips.empty()) usage();
  return o;
}

Toolkit tools;  // found once in main

Timeline timeline(std::size_t n) {
  Timeline t;
  t.Width = 1280;
  t.Height = 720;
  t.FPS = 25;
  for (std::size_t i = 0; i < n; ++i) {
    Clip c;
    c.InPt = static_cast<double>((i * 7) % (sourceSeconds - 3) + 1);
    c.OutPt = c.InPt + 1;
    c.Speed = 1;
    c.Volume = 1;
    t.Clips.push_back(c);
  }
  return t;
}

// t with clip i's file stored at inputs[i].
std::map<std::string, std::string> storedAt(Timeline& t, const std::vector<std::string>& inputs) {
  std::map<std::string, std::string> stored;
  for (std::size_t i = 0; i < t.Clips.size(); ++i) {
    t.Clips[i].File = inputs[i];
    stored[inputs[i]] = inputs[i];
  }
  return stored;
}

// The agent's way: the render runner, with x264.
bool renderNow(Timeline t, const std::vector<std::string>& inputs, const fs::path& dir) {
  Toolkit x264Only = tools;
  // An ffmpeg that lists no hardware encoder: x264 alone.
  x264Only.Encoders = std::make_shared<EncoderChoice>(std::set<std::string>{softwareEncoderName});
  auto j = std::make_shared<Job>("bbbbbbbbbbbbbbbbbbbbbbbb", dir.string());
  auto stored = storedAt(t, inputs);
  runJob(x264Only, j, t, stored);
  if (j->status().State != JobState::done) std::fprintf(stderr, "%s\n", j->status().Error.c_str());
  return j->status().State == JobState::done;
}

// The way before: every clip an input of one run, the graph from a file where the
// command line would not fit.
bool renderInOneRun(Timeline t, const std::vector<std::string>& inputs, const fs::path& dir) {
  const MediaProbe probe = probeMedia(tools, inputs[0]);
  auto stored = storedAt(t, inputs);
  const RenderPlan plan = planRender(t, stored, [&](const std::vector<std::string>& paths) {
    std::map<std::string, MediaProbe> out;
    for (const auto& p : paths) out[p] = probe;
    return out;
  });
  Graph g = buildGraph(plan);
  auto args = renderArgs(plan, g, encoderLadder().back(), pathToUtf8(dir / "output.mp4"));
  if (!fitsCommandLine(tools.Ffmpeg, args)) {
    fs::path file = dir / graphFileName;
    FILE* f = std::fopen(file.c_str(), "wb");
    if (!f) return false;
    std::fwrite(g.Text.data(), 1, g.Text.size(), f);
    std::fclose(f);
    args = withGraphFile(std::move(args), pathToUtf8(file), tools.FfmpegMajor);
  }
  auto r = runCapture(tools.Ffmpeg, args);
  if (!r || r->Status != 0) {
    std::fprintf(stderr, "one run failed: %s\n",
                 r ? ("status " + std::to_string(r->Status)).c_str() : r.error().c_str());
  }
  return r && r->Status == 0;
}

struct Figures {
  double Seconds = 0;
  double PeakMiB = 0;
};

// measure runs one render in a process of its own.
std::optional<Figures> measure(bool oneRun, std::size_t clips, const std::string& src) {
  int fds[2];
  if (pipe(fds) != 0) return std::nullopt;
  pid_t pid = fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    close(fds[0]);
    fs::path dir = fs::temp_directory_path() / ("quarn-segments-bench-" + std::to_string(getpid()));
    fs::create_directories(dir);
    Timeline t = timeline(clips);
    std::vector<std::string> inputs(clips, src);
    auto t0 = std::chrono::steady_clock::now();
    bool ok = oneRun ? renderInOneRun(t, inputs, dir) : renderNow(t, inputs, dir);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    fs::remove_all(dir);
    rusage ru{};
    getrusage(RUSAGE_CHILDREN, &ru);
    Figures f{secs, static_cast<double>(ru.ru_maxrss) / 1024};
    if (ok && write(fds[1], &f, sizeof f) != static_cast<ssize_t>(sizeof f)) ok = false;
    _exit(ok ? 0 : 1);
  }
  close(fds[1]);
  Figures f;
  bool got = read(fds[0], &f, sizeof f) == static_cast<ssize_t>(sizeof f);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  tools = {pathToUtf8(lookPath("ffmpeg")), pathToUtf8(lookPath("ffprobe"))};
  if (tools.Ffmpeg.empty() || tools.Ffprobe.empty()) {
    std::fprintf(stderr, "render-segments-bench: ffmpeg and ffprobe must be on PATH\n");
    return 1;
  }
  auto major = probeFfmpegMajor(tools.Ffmpeg);
  if (!major) {
    std::fprintf(stderr, "render-segments-bench: ffmpeg: %s\n", major.error().c_str());
    return 1;
  }
  tools.FfmpegMajor = *major;
  std::string src = cachedSource(tools, sourceSeconds, 50, "render-segments-bench");

  std::printf("%-6s %-10s %9s %9s %12s %14s\n", "clips", "way", "segments", "wall s", "s per out s",
              "ffmpeg peak MB");
  std::optional<double> firstRate, lastRate, lastPeak;
  for (std::size_t n : o.Clips) {
    for (bool oneRun : {false, true}) {
      std::size_t runs = oneRun ? 1 : splitAtCuts(planFrames(timeline(n))).size();
      const char* way = oneRun ? "one run" : "segments";
      if (oneRun && n > o.OneRunMax) {
        std::printf("%-6zu %-10s %9s %9s %12s %14s\n", n, way, "1", "-", "-", "skipped");
        continue;
      }
      auto f = measure(oneRun, n, src);
      if (!f) {
        std::printf("%-6zu %-10s %9zu %9s %12s %14s\n", n, way, runs, "failed", "-", "-");
        continue;
      }
      double rate = f->Seconds / static_cast<double>(n);  // each clip is 1 s of output
      std::printf("%-6zu %-10s %9zu %9.1f %12.3f %14.0f\n", n, way, runs, f->Seconds, rate, f->PeakMiB);
      std::fflush(stdout);
      if (!oneRun) {
        if (!firstRate) firstRate = rate;
        lastRate = rate;
        lastPeak = f->PeakMiB;
      }
    }
  }
  if (!firstRate || !lastRate || !lastPeak) return 1;
  bool memoryOk = *lastPeak < memoryGoalMiB;
  bool flat = *lastRate <= *firstRate * flatTimeGoal;
  std::printf(
      "goals at %zu clips: peak %.0f MB (under %.0f: %s); time per output second %.2fx that at %zu clips (at "
      "most %.2fx: %s)\n",
      o.Clips.back(), *lastPeak, memoryGoalMiB, memoryOk ? "yes" : "no", *lastRate / *firstRate,
      o.Clips.front(), flatTimeGoal, flat ? "yes" : "no");
  return memoryOk && flat ? 0 : 1;
}
