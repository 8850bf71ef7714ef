// render-seek-bench: what a 10 s clip costs to render from the start, the middle and
// the end of a long source, with input seeking (the agent's command line) and without
// it (every input decoded from its start).
//
// The sources are 720p H.264 + AAC at 25 frames per second, made once with ffmpeg and
// kept in a cache folder outside the tree (QUARN_BENCH_CACHE, else ~/.cache/quarn-bench),
// since making them takes longer than the benchmark: one with a keyframe every 2 s, as
// phones, cameras and streaming set-ups record, and one with x264's default of up to
// 10 s between keyframes. A seek lands on the keyframe before the in-point, so the
// second shows the most a clip's lead-in can cost. Each render is the software
// attempt of the render runner's command line, timed as a whole process; the seeked
// one includes the format probe that decides the seek. Within a round the two ways
// alternate in order from position to position. Linux only, like the other benchmarks.
//
//   render-seek-bench [--minutes N] [--rounds N] [--clip S]
// Defaults: 10 minute sources, 1 round, 10 s clips. The exit status tells whether the
// goals held for the 2 s source.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench_source.h"
#include "render/commands.h"
#include "render/graph.h"
#include "render/probes.h"
#include "render/plan.h"
#include "render/tools.h"
#include "platform/paths.h"
#include "platform/process.h"

using namespace quarn;

namespace fs = std::filesystem;

namespace {

// Goals: a clip at the end of the source costs at most this much more than one at
// its start, and a clip at the start is no slower than before (within the noise).
constexpr double targetEndOverStart = 1.2;
constexpr double startNoise = 1.1;

struct Options {
  int Minutes = 10;
  int Rounds = 1;
  double Clip = 10;
};

[[noreturn]] void usage() {
  std::fprintf(stderr, "usage: render-seek-bench [--minutes N] [--rounds N] [--clip S]\n");
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) usage();
    if (a == "--minutes") {
      o.Minutes = std::atoi(argv[++i]);
    } else if (a == "--rounds") {
      o.Rounds = std::atoi(argv[++i]);
    } else if (a == "--clip") {
      o.Clip = std::atof(argv[++i]);
    } else {
      usage();
    }
  }
  if (o.Minutes < 1 || o.Rounds < 1 || !(o.Clip > 0) || o.Clip > o.Minutes * 60.0 / 3) usage();
  return o;
}

Tools tools;  // found once in main

// run starts program with args, waits, and returns the wall time in seconds; a
// failure ends the benchmark.
double run(const std::string& program, const std::vector<std::string>& args) {
  auto t0 = std::chrono::steady_clock::now();
  auto r = runCapture(program, args);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!r || r->status != 0) {
    std::fprintf(stderr, "render-seek-bench: %s failed (%s)\n", program.c_str(),
                 r ? ("status " + std::to_string(r->status)).c_str() : r.error().c_str());
    std::exit(1);
  }
  return secs;
}

// A source's keyframe interval in frames; 0 leaves x264's default (250, 10 s here).
struct Source {
  std::string Name;
  int Gop;
};
const std::vector<Source> sources = {{"keyframe every 2 s", 50}, {"x264 default keyframes", 0}};

// measure renders a clip from each position of one source both ways and prints the
// table; true when the goals held.
bool measure(const Options& o, const Source& src, const std::string& out) {
  std::string source = cachedSource(tools, o.Minutes * 60, src.Gop, "render-seek-bench");
  double length = o.Minutes * 60.0;
  const std::vector<std::pair<std::string, double>> positions = {
      {"start", 0}, {"middle", length / 2 - o.Clip / 2}, {"end", length - o.Clip - 0.5}};
  const std::vector<std::string> x264 = encoderLadder().back();

  // Best of the rounds, per position and way.
  std::map<std::string, double> unseeked, seeked;
  for (int round = 0; round < o.Rounds; ++round) {
    for (std::size_t p = 0; p < positions.size(); ++p) {
      const auto& [name, in] = positions[p];
      Timeline t;
      t.Width = 1280;
      t.Height = 720;
      t.FPS = 25;
      Clip c;
      c.InPt = in;
      c.OutPt = in + o.Clip;
      c.Speed = 1;
      c.Volume = 1;
      c.File = source;
      t.Clips.push_back(c);
      Graph g = buildGraph(withSound(t, {true}));
      auto timeOne = [&](bool seek) {
        auto t0 = std::chrono::steady_clock::now();
        RenderPlan plan = withSound(t, {true});
        plan.Clips[0].Path = source;
        if (seek) {
          plan = planRender(t, {{source, source}}, [](const std::vector<std::string>& paths) {
            return probeAll(tools, paths);
          });
        }
        double probe = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        double secs = probe + run(tools.ffmpeg, renderArgs(plan, g, x264, out));
        auto& best = seek ? seeked : unseeked;
        best[name] = best.count(name) ? std::min(best[name], secs) : secs;
        std::fprintf(stderr, "render-seek-bench: %s, round %d, %s, %s: %.2f s\n", src.Name.c_str(),
                     round + 1, name.c_str(), seek ? "seeked" : "unseeked", secs);
      };
      bool seekFirst = (round + p) % 2 == 1;
      timeOne(seekFirst);
      timeOne(!seekFirst);
    }
  }

  std::printf("\n%.0f s clip of a %d min 720p H.264 source, %s; x264 attempt, best of %d\n\n",
              o.Clip, o.Minutes, src.Name.c_str(), o.Rounds);
  std::printf("| clip from | in-point | decoded from the start | seeked |\n|---|---:|---:|---:|\n");
  for (const auto& [name, in] : positions) {
    std::printf("| %s | %.1f s | %.2f s | %.2f s |\n", name.c_str(), in, unseeked[name], seeked[name]);
  }
  double endOverStart = seeked["end"] / seeked["start"];
  double startRatio = seeked["start"] / unseeked["start"];
  std::printf("\nseeked end/start: %.2f (goal <= %.1f; decoded from the start: %.2f)\n", endOverStart,
              targetEndOverStart, unseeked["end"] / unseeked["start"]);
  std::printf("clip at the start, seeked/before: %.2f (goal: no slower)\n", startRatio);
  bool met = endOverStart <= targetEndOverStart && startRatio <= startNoise;
  std::printf("%s\n", met ? "goals met" : "goals not met");
  return met;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  tools = {pathToUtf8(lookPath("ffmpeg")), pathToUtf8(lookPath("ffprobe"))};
  if (tools.ffmpeg.empty() || tools.ffprobe.empty()) {
    std::fprintf(stderr, "render-seek-bench: ffmpeg and ffprobe must be on PATH\n");
    return 1;
  }
  fs::path work = fs::temp_directory_path() / "quarn-render-seek-bench";
  fs::create_directories(work);
  std::string out = pathToUtf8(work / "output.mp4");
  bool allMet = true;
  for (std::size_t s = 0; s < sources.size(); ++s) {
    bool met = measure(o, sources[s], out);
    if (s == 0) allMet = met;
  }
  std::error_code ec;
  fs::remove_all(work, ec);
  return allMet ? 0 : 1;
}
