// long-render-bench: a ten-minute 1080p30 timeline through the render runner with x264,
// which makes it in segments (a render longer than longRenderSeconds is cut about every
// longRenderSegmentSeconds, render/planning/segments.h), against the command line of the
// runner's one-run path for the same plan. Each segment costs an ffmpeg start, a seek, an
// x264 warm-up and a keyframe, and the join a copy; the goal is segments / one run
// <= 1.03. Beside the times: both outputs' sizes, their PSNR and SSIM against the plan
// rendered losslessly in one run, PSNR at the joins, and whether both hold the same
// frames and as much sound.
// The timeline: a 4-minute clip, four clips of 75 to 101 s from two 1080p30 recordings,
// two cuts and two 0.5 s crossfades, a fade in and out, and a music track from start to
// end, so that segments join both at cuts and inside clips. Rounds alternate one run and
// segments; the medians are printed.
//
//   long-render-bench [--rounds N] [--tools DIR] [--segment-seconds S] [--no-quality]
// Defaults: 2 rounds. --tools runs DIR/ffmpeg and DIR/ffprobe instead of those on PATH
// (a wrapper that logs each run, say); --segment-seconds cuts segments about S s long
// instead of the runner's own length, to see how the cost falls with fewer joins;
// --no-quality skips the lossless reference and the quality passes. The sources are made once into the bench
// cache (bench_source.h); a run needs about 6 GiB free in the temporary folder, half of it for the lossless
// reference. Linux only, like the other benchmarks.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bench_source.h"
#include "bench_timeline.h"
#include "core/job.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "render/document/timeline.h"
#include "render/planning/commands.h"
#include "render/planning/graph.h"
#include "render/planning/plan.h"
#include "render/planning/segments.h"
#include "render/planning/transitions.h"
#include "render/running/encoders.h"
#include "render/running/probes.h"
#include "render/running/runner.h"
#include "render/running/segmented_run.h"
#include "render/running/toolkit.h"
#include "render/running/transition_names.h"

using namespace quarn;

namespace fs = std::filesystem;

namespace {

constexpr int width = 1920, height = 1080, fps = 30;
const char* const benchName = "long-render-bench";
// Measured: the lossless reference of this timeline takes about 5 MB per second, an
// x264 output under 1 MB; the segments' pictures and sound stay until the join.
constexpr double referenceBytesPerSecond = 5e6;
constexpr double otherBytesPerSecond = 4e6;
// PSNR at a join: the worst frame this near it.
constexpr std::int64_t joinReach = 2;

Toolkit tools;  // found once in main
// Segment length in seconds when set (--segment-seconds); else the runner's own.
double segmentSeconds = 0;

// segmentsOf cuts p as the runner does, or about segmentSeconds long when set.
std::vector<Segment> segmentsOf(const RenderPlan& p) {
  const std::int64_t frames =
      segmentSeconds > 0 ? std::llround(segmentSeconds * p.Frames.Fps) : segmentFrames(p.Frames);
  return splitAtCuts(p.Frames, maxSegmentClips, frames);
}

Timeline tenMinutes() {
  Timeline t;
  t.Width = width;
  t.Height = height;
  t.FPS = fps;
  Clip a = benchClip("phone", 5, 245);
  a.FadeIn = 1;
  Clip b = benchClip("hue", 0, 90);
  Clip c = benchClip("phone", 100, 195);
  c.Transition = Transition{"fade", 0.5};
  Clip d = benchClip("hue", 90, 165);
  Clip e = benchClip("phone", 190, 291);
  e.Transition = Transition{"dissolve", 0.5};
  e.FadeOut = 2;
  t.Clips = {a, b, c, d, e};
  t.Audio = {benchTrack("music", 0, 0, 600, 0.3, 1, 3)};
  return t;
}

double since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// run runs tool with args to its end; a failure ends the program.
Captured run(const std::string& tool, const std::vector<std::string>& args, const char* what) {
  auto r = runCapture(tool, args);
  if (!r || r->Status != 0) {
    std::fprintf(stderr, "%s: %s failed: %s\n", benchName, what, r ? r->ErrTail.c_str() : r.error().c_str());
    std::exit(1);
  }
  return *r;
}

// plan plans t as runJob does, with the real probes and the transitions it would draw.
RenderPlan plan(const Timeline& t, const std::map<std::string, std::string>& stored) {
  RenderPlan p = planRender(
      t, stored, [](const std::vector<std::string>& paths) { return probeAll(tools, paths); },
      [](const std::string& path, const MediaFormat& f, double at) {
        return probeKeyframe(tools, path, f, at);
      });
  p.Transitions.clear();
  bool onlyFades = true;
  for (const Clip& c : p.Edit.Clips) {
    p.Transitions.push_back(joinsByCrossfade(c) ? transitionKind(c.Transition->Type) : "fade");
    onlyFades = onlyFades && p.Transitions.back() == "fade";
  }
  if (!onlyFades) {
    const std::set<std::string> offered = askTransitions(tools.Ffmpeg);
    for (std::string& kind : p.Transitions) kind = chooseTransition(kind, offered).Name;
  }
  return p;
}

Encoder x264Rung() {
  for (const Encoder& e : encoderLadder()) {
    if (std::find(e.begin(), e.end(), softwareEncoderName) != e.end()) return e;
  }
  std::fprintf(stderr, "%s: the encoder ladder has no x264 rung\n", benchName);
  std::exit(1);
}

// oneRun plans t and runs the one-run path's command line to out; planning is timed,
// since runJob's time holds it too.
double oneRun(const Timeline& t, const std::map<std::string, std::string>& stored, const fs::path& out) {
  const auto t0 = std::chrono::steady_clock::now();
  const RenderPlan p = plan(t, stored);
  run(tools.Ffmpeg, renderArgs(p, buildGraph(p), x264Rung(), pathToUtf8(out)), "the one-run render");
  return since(t0);
}

// segmented renders t through runJob with x264 alone into dir/output.mp4 and returns its
// wall time; a render that failed, or was not made in segments, ends the program.
double segmented(const Timeline& t, const std::map<std::string, std::string>& stored, const fs::path& dir,
                 std::size_t expected) {
  Toolkit x264Only = tools;
  x264Only.Encoders = std::make_shared<EncoderChoice>(std::set<std::string>{softwareEncoderName});
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto j = std::make_shared<Job>("cccccccccccccccccccccccc", dir.string());
  const auto t0 = std::chrono::steady_clock::now();
  if (segmentSeconds > 0) {
    // runJob's path with another cut: its planning, then the segments.
    const RenderPlan p = plan(t, stored);
    auto made = renderInSegments(x264Only, j, p, segmentsOf(p), j->outputPath());
    if (made) {
      j->succeed(j->outputPath());
    } else {
      j->fail(made.error());
    }
  } else {
    runJob(x264Only, j, t, stored);
  }
  const double secs = since(t0);
  if (j->status().State != JobState::done) {
    std::fprintf(stderr, "%s: render failed: %s\n", benchName, j->status().Error.c_str());
    std::exit(1);
  }
  const std::size_t made = j->madeSegments().Segments.size();
  if (made != expected || made < 2) {
    std::fprintf(stderr, "%s: the runner made %zu segments, the plan has %zu\n", benchName, made, expected);
    std::exit(1);
  }
  return secs;
}

std::map<std::string, std::string> probeFields(const fs::path& file, const std::vector<std::string>& what) {
  std::vector<std::string> args = {"-v", "error"};
  args.insert(args.end(), what.begin(), what.end());
  args.insert(args.end(), {"-of", "default=nw=1", pathToUtf8(file)});
  std::map<std::string, std::string> out;
  std::istringstream lines(run(tools.Ffprobe, args, "ffprobe").Out);
  for (std::string line; std::getline(lines, line);) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

struct Lengths {
  long long Frames = 0;
  double VideoSeconds = 0, AudioSeconds = 0, FileSeconds = 0;
  double DecodedSoundSeconds = 0;
  long long Bytes = 0;
};

// lengths reads what file holds: its frames counted from the packets, the durations its
// container gives, and its sound decoded to the end.
Lengths lengths(const fs::path& file, const fs::path& scratch) {
  Lengths l;
  auto v = probeFields(
      file, {"-select_streams", "v:0", "-count_packets", "-show_entries", "stream=nb_read_packets,duration"});
  auto a = probeFields(file, {"-select_streams", "a:0", "-show_entries", "stream=duration,sample_rate"});
  auto f = probeFields(file, {"-show_entries", "format=duration"});
  l.Frames = std::atoll(v["nb_read_packets"].c_str());
  l.VideoSeconds = std::atof(v["duration"].c_str());
  l.AudioSeconds = std::atof(a["duration"].c_str());
  l.FileSeconds = std::atof(f["duration"].c_str());
  const fs::path pcm = scratch / "decoded.pcm";
  run(tools.Ffmpeg,
      {"-y", "-hide_banner", "-loglevel", "error", "-i", pathToUtf8(file), "-map", "0:a:0", "-c:a",
       "pcm_s16le", "-ac", "2", "-f", "s16le", pathToUtf8(pcm)},
      "decoding the sound");
  const double rate = std::atof(a["sample_rate"].c_str());
  l.DecodedSoundSeconds = rate > 0 ? static_cast<double>(fs::file_size(pcm)) / 4 / rate : 0;
  fs::remove(pcm);
  l.Bytes = static_cast<long long>(fs::file_size(file));
  return l;
}

struct Quality {
  std::vector<double> Mse, Psnr;  // per frame, all planes
  double Ssim = 0;                // mean over frames, all planes
  double overallPsnr() const {
    double sum = 0;
    for (double m : Mse) sum += m;
    return Mse.empty() ? 0 : 10 * std::log10(255.0 * 255.0 / (sum / static_cast<double>(Mse.size())));
  }
  double minPsnr(std::int64_t from, std::int64_t to) const {
    double m = 1e9;
    for (std::int64_t i = std::max<std::int64_t>(0, from);
         i <= to && i < static_cast<std::int64_t>(Psnr.size()); ++i) {
      m = std::min(m, Psnr[static_cast<std::size_t>(i)]);
    }
    return m;
  }
};

// field is the number after "key:" in a stats line; "inf" (identical frames) as 100 dB.
double field(const std::string& line, const std::string& key) {
  const auto at = line.find(key + ":");
  if (at == std::string::npos) return 0;
  const std::string v = line.substr(at + key.size() + 1, line.find(' ', at) - at - key.size() - 1);
  return v == "inf" ? 100 : std::atof(v.c_str());
}

// quality compares out with ref frame by frame. Both are renumbered from their first
// frame, so that a timestamp shifted at a join pairs the frames it holds rather than
// the neighbours; a frame lost or doubled then shows as a fall after it.
Quality quality(const fs::path& out, const fs::path& ref, const fs::path& scratch) {
  const std::string psnr = pathToUtf8(scratch / "psnr.log"), ssim = pathToUtf8(scratch / "ssim.log");
  const std::string renumber = "setpts=N/(" + std::to_string(fps) + "*TB)";
  run(tools.Ffmpeg,
      {"-y", "-hide_banner", "-loglevel", "error", "-i", pathToUtf8(out), "-i", pathToUtf8(ref),
       "-filter_complex",
       "[0:v]" + renumber + "[o];[1:v]" + renumber + ",split[r1][r2];[o][r1]psnr=stats_file=" + psnr +
           "[m];[m][r2]ssim=stats_file=" + ssim,
       "-an", "-f", "null", "-"},
      "the quality pass");
  Quality q;
  std::ifstream p(psnr);
  for (std::string line; std::getline(p, line);) {
    q.Mse.push_back(field(line, "mse_avg"));
    q.Psnr.push_back(field(line, "psnr_avg"));
  }
  std::ifstream s(ssim);
  double sum = 0;
  std::size_t n = 0;
  for (std::string line; std::getline(s, line); ++n) sum += field(line, "All");
  q.Ssim = n ? sum / static_cast<double>(n) : 0;
  fs::remove(psnr);
  fs::remove(ssim);
  return q;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// joinKind says where segment k (k > 0) starts: at a cut between clips, or inside one.
std::string joinKind(const FramePlan& f, const Segment& s) {
  const ClipFrames& first = f.Clips[s.First];
  if (first.First == s.From && first.Overlap == 0) return "cut before clip " + std::to_string(s.First + 1);
  return "inside clip " + std::to_string(s.First + 1);
}

void printLengths(const char* name, const Lengths& l) {
  std::printf("%-9s %7lld %9.3f %9.3f %9.3f %9.3f %12lld\n", name, l.Frames, l.VideoSeconds, l.AudioSeconds,
              l.FileSeconds, l.DecodedSoundSeconds, l.Bytes);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 2;
  std::string toolDir;
  bool qualityPasses = true;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--tools" && i + 1 < argc) {
      toolDir = argv[++i];
    } else if (a == "--segment-seconds" && i + 1 < argc) {
      segmentSeconds = std::atof(argv[++i]);
    } else if (a == "--no-quality") {
      qualityPasses = false;
    } else {
      std::fprintf(
          stderr,
          "usage: long-render-bench [--rounds N] [--tools DIR] [--segment-seconds S] [--no-quality]\n");
      return 2;
    }
  }
  tools = toolDir.empty()
              ? Toolkit{pathToUtf8(lookPath("ffmpeg")), pathToUtf8(lookPath("ffprobe"))}
              : Toolkit{pathToUtf8(fs::path(toolDir) / "ffmpeg"), pathToUtf8(fs::path(toolDir) / "ffprobe")};
  if (tools.Ffmpeg.empty() || tools.Ffprobe.empty()) {
    std::fprintf(stderr, "%s: ffmpeg and ffprobe must be on PATH\n", benchName);
    return 1;
  }
  // What phones record: 12 Mbit/s, a keyframe every second, 48 kHz AAC, with a frame
  // counter burnt in to tell the frames apart.
  const std::string counter =
      ",drawtext=text='%{frame_num}':fontsize=72:fontcolor=white:box=1:boxcolor=black@0.6:x=40:y=h-120";
  const std::vector<std::string> phoneCodecs = {
      "-c:v", "libx264", "-preset", "veryfast", "-b:v",    "12M",  "-maxrate", "16M",  "-bufsize",
      "24M",  "-g",      "30",      "-pix_fmt", "yuv420p", "-c:a", "aac",      "-b:a", "128k"};
  auto recording = [&](const std::string& name, int seconds, const std::string& look) {
    const std::string d = std::to_string(seconds);
    std::vector<std::string> args = {
        "-f", "lavfi", "-i", "testsrc2=s=1920x1080:r=30:d=" + d + look + counter,
        "-f", "lavfi", "-i", "sine=frequency=440:beep_factor=4:sample_rate=48000:duration=" + d};
    args.insert(args.end(), phoneCodecs.begin(), phoneCodecs.end());
    return cachedFile(tools, name, args, benchName);
  };
  const std::string phone = recording("phone-1080p30-5min.mp4", 300, "");
  const std::string hue = recording("phone-1080p30-3min-hue.mp4", 180, ",hue=h=t*20");
  const std::string music =
      cachedFile(tools, "music-48k-10min.mp4",
                 {"-f", "lavfi", "-i",
                  "aevalsrc=0.2*sin(2*PI*220*t)+0.15*sin(2*PI*277*t)*(0.5+0.5*sin(2*PI*0.25*t))|"
                  "0.2*sin(2*PI*330*t)+0.15*sin(2*PI*415*t)*(0.5+0.5*cos(2*PI*0.25*t)):s=48000:d=600",
                  "-c:a", "aac", "-b:a", "192k"},
                 benchName);
  const std::map<std::string, std::string> stored = {{"phone", phone}, {"hue", hue}, {"music", music}};

  const Timeline t = tenMinutes();
  const RenderPlan p = plan(t, stored);
  const std::vector<Segment> segments = segmentsOf(p);
  std::printf("timeline: %lld frames (%.1f s) at %g fps\n", static_cast<long long>(p.Frames.Frames),
              p.Frames.seconds(), p.Frames.Fps);
  for (std::size_t i = 0; i < p.Frames.Clips.size(); ++i) {
    const ClipFrames& c = p.Frames.Clips[i];
    std::printf("  clip %zu: frames %lld to %lld%s\n", i + 1, static_cast<long long>(c.First),
                static_cast<long long>(c.First + c.Count),
                c.Overlap ? (", crossfade of " + std::to_string(c.Overlap) + " frames").c_str() : "");
  }
  std::printf("%zu segments:\n", segments.size());
  for (std::size_t k = 0; k < segments.size(); ++k) {
    const Segment& s = segments[k];
    std::printf("  %2zu: From %5lld To %5lld (%5.1f s), clips %zu-%zu%s\n", k + 1,
                static_cast<long long>(s.From), static_cast<long long>(s.To),
                static_cast<double>(s.To - s.From) / p.Frames.Fps, s.First + 1, s.First + s.Count,
                k ? (", " + joinKind(p.Frames, s)).c_str() : "");
  }
  if (segments.size() < 2) {
    std::fprintf(stderr, "%s: the timeline makes one segment: nothing to compare\n", benchName);
    return 1;
  }

  const fs::path dir = fs::temp_directory_path() / "quarn-long-render-bench";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const double seconds = p.Frames.seconds();
  const double needs = (referenceBytesPerSecond + otherBytesPerSecond) * seconds;
  const auto space = fs::space(dir);
  std::printf("disk: %.1f GiB free in %s; the lossless reference needs about %.1f GiB, all else %.1f GiB\n",
              static_cast<double>(space.available) / (1 << 30), dir.c_str(),
              referenceBytesPerSecond * seconds / (1 << 30), otherBytesPerSecond * seconds / (1 << 30));
  if (static_cast<double>(space.available) < needs) {
    std::fprintf(stderr, "%s: not enough free space\n", benchName);
    return 1;
  }
  std::fflush(stdout);

  const fs::path one = dir / "one-run.mp4", jobDir = dir / "job", segs = jobDir / outputName;
  std::vector<double> oneTimes, segTimes;
  for (int r = 0; r < rounds; ++r) {
    oneTimes.push_back(oneRun(t, stored, one));
    std::printf("round %d: one run  %7.2f s  %lld bytes\n", r + 1, oneTimes.back(),
                static_cast<long long>(fs::file_size(one)));
    std::fflush(stdout);
    segTimes.push_back(segmented(t, stored, jobDir, segments.size()));
    std::printf("round %d: segments %7.2f s  %lld bytes  (%.4f of the one run)\n", r + 1, segTimes.back(),
                static_cast<long long>(fs::file_size(segs)), segTimes.back() / oneTimes.back());
    std::fflush(stdout);
  }
  const double oneMedian = median(oneTimes), segMedian = median(segTimes);
  std::printf("%-9s %9s %9s %9s\n", "path", "min s", "median s", "max s");
  std::printf("%-9s %9.2f %9.2f %9.2f\n", "one run", *std::min_element(oneTimes.begin(), oneTimes.end()),
              oneMedian, *std::max_element(oneTimes.begin(), oneTimes.end()));
  std::printf("%-9s %9.2f %9.2f %9.2f\n", "segments", *std::min_element(segTimes.begin(), segTimes.end()),
              segMedian, *std::max_element(segTimes.begin(), segTimes.end()));
  std::printf("segments / one run (medians): %.4f (goal <= 1.03)\n", segMedian / oneMedian);
  std::fflush(stdout);

  // The last round's outputs.
  const Lengths lo = lengths(one, dir), ls = lengths(segs, dir);
  std::printf("%-9s %7s %9s %9s %9s %9s %12s\n", "output", "frames", "video s", "audio s", "file s",
              "decoded s", "bytes");
  printLengths("one run", lo);
  printLengths("segments", ls);
  std::printf("planned: %lld frames, %.3f s; sizes segments / one run: %.4f\n",
              static_cast<long long>(p.Frames.Frames), seconds,
              static_cast<double>(ls.Bytes) / static_cast<double>(lo.Bytes));
  const bool same = lo.Frames == ls.Frames && lo.Frames == p.Frames.Frames &&
                    std::abs(lo.VideoSeconds - ls.VideoSeconds) < 0.5 / fps &&
                    std::abs(lo.DecodedSoundSeconds - ls.DecodedSoundSeconds) < 0.5 / fps &&
                    std::abs(ls.DecodedSoundSeconds - ls.VideoSeconds) < 0.5 / fps;
  std::printf("frames and lengths: %s\n",
              same ? "the same (sound within half a frame of the picture)" : "DIFFER (see above)");
  std::fflush(stdout);
  if (!qualityPasses) {
    fs::remove_all(dir);
    return same ? 0 : 1;
  }

  // The common reference: the plan in one run, its picture lossless.
  const fs::path ref = dir / "reference.mkv";
  Encoder lossless = {"-c:v", "libx264", "-preset", "ultrafast", "-qp", "0", "-pix_fmt", "yuv420p"};
  std::vector<std::string> refArgs = renderArgs(p, buildGraph(p), lossless, pathToUtf8(ref));
  if (auto m = std::find(refArgs.begin(), refArgs.end(), "-movflags"); m != refArgs.end()) {
    refArgs.erase(m, m + 2);
  }
  auto t0 = std::chrono::steady_clock::now();
  run(tools.Ffmpeg, refArgs, "the lossless reference");
  std::printf("reference: %.2f s, %lld bytes (%.2f GiB)\n", since(t0),
              static_cast<long long>(fs::file_size(ref)),
              static_cast<double>(fs::file_size(ref)) / (1 << 30));
  std::fflush(stdout);
  t0 = std::chrono::steady_clock::now();
  const Quality qo = quality(one, ref, dir);
  const Quality qs = quality(segs, ref, dir);
  std::printf("quality passes: %.2f s for both\n", since(t0));
  std::printf("%-9s %7s %12s %12s %10s %9s\n", "output", "frames", "PSNR dB", "frame mean", "frame min",
              "SSIM");
  for (auto [name, q] : {std::pair{"one run", &qo}, std::pair{"segments", &qs}}) {
    double mean = 0;
    for (double v : q->Psnr) mean += v;
    mean /= static_cast<double>(std::max<std::size_t>(1, q->Psnr.size()));
    std::printf("%-9s %7zu %12.3f %12.3f %10.3f %9.6f\n", name, q->Psnr.size(), q->overallPsnr(), mean,
                q->minPsnr(0, static_cast<std::int64_t>(q->Psnr.size())), q->Ssim);
  }
  std::printf("worst PSNR within %lld frames of each join (dB):\n", static_cast<long long>(joinReach));
  std::printf("  %5s  %-22s %9s %9s\n", "frame", "where", "one run", "segments");
  for (std::size_t k = 1; k < segments.size(); ++k) {
    const std::int64_t at = segments[k].From;
    std::printf("  %5lld  %-22s %9.3f %9.3f\n", static_cast<long long>(at),
                joinKind(p.Frames, segments[k]).c_str(), qo.minPsnr(at - joinReach, at + joinReach),
                qs.minPsnr(at - joinReach, at + joinReach));
  }
  fs::remove_all(dir);
  return same ? 0 : 1;
}
