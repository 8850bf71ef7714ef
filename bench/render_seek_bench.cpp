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
// alternate in order from position to position.
//
// A second table holds the other containers people bring (a browser's WebM, a
// camcorder's MPEG-TS and M2TS, Ogg) beside MP4: 6-minute 640x360 sources, a 3 s clip
// at 1 s and at 350 s, through the agent's plan (its probes, and for TS its keyframe
// look-up, counted in), late against early. Linux only, like the other benchmarks.
//
//   render-seek-bench [--minutes N] [--rounds N] [--clip S] [--containers]
// Defaults: 10 minute sources, 1 round, 10 s clips; --containers makes the second
// table alone. The exit status tells whether the goals held for the 2 s source and for
// every container the agent seeks in.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench_source.h"
#include "render/planning/commands.h"
#include "render/planning/graph.h"
#include "render/running/probes.h"
#include "render/planning/plan.h"
#include "render/running/toolkit.h"
#include "platform/paths.h"
#include "platform/process.h"

using namespace quarn;

namespace fs = std::filesystem;

namespace {

// Goals: a clip at the end of the source costs at most this much more than one at
// its start, and a clip at the start is no slower than before (within the noise).
constexpr double targetEndOverStart = 1.2;
constexpr double startNoise = 1.1;
// The containers' goal: a late clip costs at most this much more than an early one.
constexpr double targetLateOverEarly = 1.5;

struct Options {
  int Minutes = 10;
  int Rounds = 1;
  double Clip = 10;
  bool ContainersOnly = false;
};

[[noreturn]] void usage() {
  std::fprintf(stderr, "usage: render-seek-bench [--minutes N] [--rounds N] [--clip S] [--containers]\n");
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--containers") {
      o.ContainersOnly = true;
      continue;
    }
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

Toolkit tools;  // found once in main

// run starts program with args, waits, and returns the wall time in seconds; a
// failure ends the benchmark.
double run(const std::string& program, const std::vector<std::string>& args) {
  auto t0 = std::chrono::steady_clock::now();
  auto r = runCapture(program, args);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!r || r->Status != 0) {
    std::fprintf(stderr, "render-seek-bench: %s failed (%s)\n", program.c_str(),
                 r ? ("status " + std::to_string(r->Status)).c_str() : r.error().c_str());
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
          plan = planRender(t, {{source, source}},
                            [](const std::vector<std::string>& paths) { return probeAll(tools, paths); });
        }
        double probe = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        double secs = probe + run(tools.Ffmpeg, renderArgs(plan, g, x264, out));
        auto& best = seek ? seeked : unseeked;
        best[name] = best.count(name) ? std::min(best[name], secs) : secs;
        std::fprintf(stderr, "render-seek-bench: %s, round %d, %s, %s: %.2f s\n", src.Name.c_str(), round + 1,
                     name.c_str(), seek ? "seeked" : "unseeked", secs);
      };
      bool seekFirst = (round + p) % 2 == 1;
      timeOne(seekFirst);
      timeOne(!seekFirst);
    }
  }

  std::printf("\n%.0f s clip of a %d min 720p H.264 source, %s; x264 attempt, best of %d\n\n", o.Clip,
              o.Minutes, src.Name.c_str(), o.Rounds);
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

struct Container {
  std::string Name, File, Ext;
  std::vector<std::string> Codecs;
  bool Seeks;  // whether the agent seeks in it (the goal applies)
};

const std::vector<Container> containers = {
    {"MP4, H.264 + AAC", "h264-aac", "mp4", {"-c:v", "libx264", "-preset", "veryfast", "-c:a", "aac"}, true},
    {"WebM, VP8 + Opus",
     "vp8-opus",
     "webm",
     {"-c:v", "libvpx", "-deadline", "realtime", "-cpu-used", "8", "-b:v", "1M", "-c:a", "libopus"},
     true},
    {"WebM, VP9 + Opus",
     "vp9-opus",
     "webm",
     {"-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8", "-b:v", "1M", "-c:a", "libopus"},
     true},
    {"MPEG-TS, H.264 + AAC",
     "h264-aac",
     "ts",
     {"-c:v", "libx264", "-preset", "veryfast", "-c:a", "aac"},
     true},
    {"M2TS, H.264 + AAC",
     "h264-aac-g12",
     "m2ts",
     {"-c:v", "libx264", "-preset", "veryfast", "-g", "12", "-c:a", "aac", "-mpegts_m2ts_mode", "1"},
     true},
    {"Ogg, Theora + Vorbis",
     "theora-vorbis",
     "ogv",
     {"-c:v", "libtheora", "-q:v", "5", "-c:a", "libvorbis"},
     false},
};

// measureContainers renders a 3 s clip early and late in each container through the
// agent's plan and prints the table; true when the goal held where the agent seeks.
bool measureContainers(const Options& o, const std::string& out) {
  constexpr int seconds = 360;
  constexpr double clip = 3, early = 1, late = 350;
  const std::vector<std::string> x264 = encoderLadder().back();
  bool met = true;
  std::printf(
      "\n%.0f s clip of a %d min 640x360 source through the agent's plan; x264 attempt, best of %d\n\n", clip,
      seconds / 60, o.Rounds);
  std::printf("| source | at %.0f s | at %.0f s | late/early | seeks |\n|---|---:|---:|---:|---|\n", early,
              late);
  for (const Container& c : containers) {
    std::string source = cachedMedia(tools, seconds, c.File, c.Ext, c.Codecs, "render-seek-bench");
    std::map<double, double> best;
    for (int round = 0; round < o.Rounds; ++round) {
      for (double in : round % 2 ? std::vector<double>{late, early} : std::vector<double>{early, late}) {
        Timeline t;
        t.Width = 640;
        t.Height = 360;
        t.FPS = 25;
        Clip cl;
        cl.InPt = in;
        cl.OutPt = in + clip;
        cl.Speed = 1;
        cl.Volume = 1;
        cl.File = source;
        t.Clips.push_back(cl);
        auto t0 = std::chrono::steady_clock::now();
        RenderPlan plan = planRender(
            t, {{source, source}},
            [](const std::vector<std::string>& paths) { return probeAll(tools, paths); },
            [](const std::string& path, const MediaFormat& f, double at) {
              return probeKeyframe(tools, path, f, at);
            });
        double planning = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        double secs = planning + run(tools.Ffmpeg, renderArgs(plan, buildGraph(plan), x264, out));
        best[in] = best.count(in) ? std::min(best[in], secs) : secs;
        std::fprintf(stderr, "render-seek-bench: %s, round %d, at %.0f s (seek %.1f): %.2f s\n",
                     c.Name.c_str(), round + 1, in, plan.Clips[0].Seek, secs);
      }
    }
    const double ratio = best[late] / best[early];
    std::printf("| %s | %.2f s | %.2f s | %.2f | %s |\n", c.Name.c_str(), best[early], best[late], ratio,
                c.Seeks ? "yes" : "no: decoded from the start");
    if (c.Seeks && ratio > targetLateOverEarly) met = false;
  }
  std::printf("\nlate/early where the agent seeks: goal <= %.1f; %s\n", targetLateOverEarly,
              met ? "goal met" : "goal not met");
  return met;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  tools = {pathToUtf8(lookPath("ffmpeg")), pathToUtf8(lookPath("ffprobe"))};
  if (tools.Ffmpeg.empty() || tools.Ffprobe.empty()) {
    std::fprintf(stderr, "render-seek-bench: ffmpeg and ffprobe must be on PATH\n");
    return 1;
  }
  fs::path work = fs::temp_directory_path() / "quarn-render-seek-bench";
  fs::create_directories(work);
  std::string out = pathToUtf8(work / "output.mp4");
  bool allMet = true;
  for (std::size_t s = 0; s < sources.size() && !o.ContainersOnly; ++s) {
    bool met = measure(o, sources[s], out);
    if (s == 0) allMet = met;
  }
  if (!measureContainers(o, out)) allMet = false;
  std::error_code ec;
  fs::remove_all(work, ec);
  return allMet ? 0 : 1;
}
