// render-overhead-bench: what a job costs through the agent, from the submit to
// "done", against the same ffmpeg argument lists run alone one after another.
//
// Three jobs: the worked example (a crossfade of a 1080p clip with sound into a silent
// 720p one at double speed, a music track, 7.5 s of 1280x720), a transcode of a 10 s
// 720p clip, and 40 one-second cuts of a 60 s 720p source, which the agent renders in
// segments. The sources are made once into the benchmark cache (bench_source.h).
//
// The release agent runs with the real ffmpeg and ffprobe beside it. A first run of
// each job, untimed, goes through a wrapper that writes down every ffmpeg command line
// (and the segment list the join reads); "alone" is those lines replayed in order on a
// copy of the job's files. The timed rounds then alternate which of the two goes
// first; the goal is judged on the median of the rounds' ratios. The agent is polled every 20 ms, as a
// browser editor might. Linux only, like the other benchmarks; needs port 47701 free.
//
// The agent knows media it has probed before by its content, as it will when the
// editor sends a project's files again with each render. With --new-media, every file
// of every submission ends in bytes of its own (a "free" box in an MP4, a "JUNK" chunk
// in a WAV, which the demuxers skip), so the agent meets all media for the first time.
//
//   render-overhead-bench [--rounds N] [--new-media]
// Default: 5 rounds. The exit status tells whether every job met the goal.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent_run.h"
#include "bench_source.h"
#include "platform/own_files.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "render/running/segmented_run.h"
#include "render/running/toolkit.h"

using namespace quarn;

namespace fs = std::filesystem;

namespace {

// Goal: a job through the agent takes at most this much longer than ffmpeg alone.
constexpr double targetRatio = 1.10;
constexpr auto pollEvery = std::chrono::milliseconds(20);

Toolkit tools;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "render-overhead-bench: %s\n", what.c_str());
  std::exit(1);
}

double since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct Submission {
  std::string Name;
  std::string Route;
  std::vector<Part> Parts;
};

// submitAndWait submits job to the agent and waits for "done"; the job's id and the
// wall time from the submit to that answer. The job is kept until removed.
std::pair<std::string, double> submitAndWait(const AgentRun& agent, const Submission& job) {
  const std::string boundary = "quarnbenchboundary7d1c";
  const std::string body = multipart(job.Parts, boundary);
  auto t0 = std::chrono::steady_clock::now();
  auto sent = agentSend("POST", job.Route, agent.token(), "multipart/form-data; boundary=" + boundary, body);
  if (!sent || sent->Status != 200) die(job.Name + ": submit failed: " + (sent ? sent->Body : sent.error()));
  const std::string id = nlohmann::json::parse(sent->Body).value("id", "");
  for (;;) {
    auto s = agentGet("/job/" + id, agent.token());
    if (!s || s->Status != 200) die(job.Name + ": status failed");
    const std::string state = nlohmann::json::parse(s->Body).value("state", "");
    if (state == "done") break;
    if (state == "error") die(job.Name + ": the job failed: " + s->Body + "\n" + agent.log());
    std::this_thread::sleep_for(pollEvery);
  }
  return {id, since(t0)};
}

bool newMedia = false;

// unseen is job with a trailer of its own at the end of every file, one the demuxer
// skips, so no submission's files are the same as another's.
Submission unseen(Submission job) {
  static std::uint64_t count = 0;
  ++count;
  auto bytes = [](std::uint64_t v, int n, bool bigEndian) {
    std::string out(static_cast<std::size_t>(n), '\0');
    for (int i = 0; i < n; ++i) {
      out[static_cast<std::size_t>(bigEndian ? n - 1 - i : i)] = static_cast<char>(v >> (8 * i));
    }
    return out;
  };
  for (Part& p : job.Parts) {
    if (p.FileName.ends_with(".mp4")) {
      p.Content += bytes(16, 4, true) + "free" + bytes(count, 8, true);
    } else if (p.FileName.ends_with(".wav")) {
      p.Content += "JUNK" + bytes(8, 4, false) + bytes(count, 8, false);
    } else if (!p.FileName.empty()) {
      die("no trailer known for " + p.FileName);
    }
  }
  return job;
}

// runJob is submitAndWait's time, the job removed after.
double runJob(const AgentRun& agent, const Submission& job) {
  auto [id, secs] = submitAndWait(agent, newMedia ? unseen(job) : job);
  (void)agentSend("DELETE", "/job/" + id, agent.token());
  return secs;
}

// The wrapper that writes down each ffmpeg command line before it runs the real one:
// one argument a line (none holds a line break), a blank line after each command, and
// a copy of the files of the job's folder that the agent itself wrote for the join
// (the segment list and the joined sound) in the folder "<log>.files". The agent gives
// its tools a search path of their own folder alone, hence /bin/cp.
void writeWrapper(const fs::path& at, const fs::path& log, const std::string& ffmpeg) {
  const std::string files = log.string() + ".files";
  fs::create_directories(files);
  std::ofstream w(at);
  w << "#!/bin/sh\n"
    << "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << log.string() << "'; case \"$a\" in "
    << "*/" << segmentListName << ") /bin/cp \"$a\" \"${a%/*}/" << joinedSoundName << "\" '" << files
    << "/';; esac; done\n"
    << "echo >> '" << log.string() << "'\n"
    << "exec '" << ffmpeg << "' \"$@\"\n";
  w.close();
  fs::permissions(at, fs::perms::owner_all);
}

using Commands = std::vector<std::vector<std::string>>;

Commands readCommands(const fs::path& log) {
  Commands out(1);
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) {
      out.emplace_back();
    } else {
      out.back().push_back(line);
    }
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

std::string replaced(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// Replay: the recorded commands on a copy of the job folder, whose path stands in for
// the job's in every argument and in the segment list.
struct Replay {
  Commands Lines;
  fs::path Dir;
};

Replay recordJob(AgentRun& agent, const Submission& job, const fs::path& work) {
  const fs::path link = agent.dir() / "ffmpeg";
  const fs::path log = work / (job.Name + ".commands");
  fs::remove(log);
  fs::remove_all(log.string() + ".files");
  fs::remove(link);
  writeWrapper(link, log, tools.Ffmpeg);
  // The job is kept until it is removed, so its files can be copied.
  const std::string id = submitAndWait(agent, job).first;
  Replay r{readCommands(log), work / (job.Name + "-alone")};
  // The job's folder is the one holding the output the last command wrote.
  const fs::path jobDir = pathFromUtf8(r.Lines.back().back()).parent_path();
  fs::remove_all(r.Dir);
  fs::copy(jobDir, r.Dir, fs::copy_options::recursive);
  for (auto& line : r.Lines) {
    for (auto& arg : line) arg = replaced(arg, jobDir.string(), r.Dir.string());
  }
  const fs::path files = log.string() + ".files";
  for (const auto& e : fs::directory_iterator(files)) {
    std::ofstream(r.Dir / e.path().filename(), std::ios::binary)
        << replaced(fileBytes(pathToUtf8(e.path())), jobDir.string(), r.Dir.string());
  }
  (void)agentSend("DELETE", "/job/" + id, agent.token());
  fs::remove(link);
  fs::create_symlink(tools.Ffmpeg, link);
  return r;
}

double runAlone(const Replay& r) {
  auto t0 = std::chrono::steady_clock::now();
  for (const auto& line : r.Lines) {
    std::vector<std::string> args(line.begin(), line.end());
    auto run = runCapture(tools.Ffmpeg, args);
    if (!run || run->Status != 0) die("a replayed command failed: " + (run ? run->ErrTail : run.error()));
  }
  return since(t0);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string crossfadeTimeline() {
  return R"({"width":1280,"height":720,"fps":25,"clips":[
    {"file":"a","inPt":1,"outPt":6,"speed":1,"volume":1,"fadeIn":0.5},
    {"file":"b","inPt":0,"outPt":8,"speed":2,"volume":0.8,"fadeOut":1,
     "transition":{"type":"dissolve","duration":1.5}}],
    "audio":[{"file":"m","start":2.5,"inPt":10,"outPt":16,"speed":1,"volume":0.6}]})";
}

std::string cutsTimeline(int clips) {
  std::string t = R"({"width":1280,"height":720,"fps":25,"clips":[)";
  for (int i = 0; i < clips; ++i) {
    if (i) t += ",";
    t += R"({"file":"s","inPt":)" + std::to_string(i) + R"(.2,"outPt":)" + std::to_string(i + 1) +
         R"(.2,"speed":1,"volume":1})";
  }
  return t + "]}";
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--rounds" && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
    } else if (a == "--new-media") {
      newMedia = true;
    } else {
      std::fprintf(stderr, "usage: render-overhead-bench [--rounds N] [--new-media]\n");
      return 2;
    }
  }
  if (rounds < 1) return 2;
  tools = {pathToUtf8(lookPath("ffmpeg")), pathToUtf8(lookPath("ffprobe"))};
  if (tools.Ffmpeg.empty() || tools.Ffprobe.empty()) die("ffmpeg and ffprobe must be on PATH");

  const char* bench = "render-overhead-bench";
  const std::string big =
      cachedFile(tools, "overhead-1080p-7s.mp4",
                 {"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=25:duration=7", "-f", "lavfi", "-i",
                  "sine=frequency=440:sample_rate=48000:duration=7", "-c:v", "libx264", "-preset", "veryfast",
                  "-pix_fmt", "yuv420p", "-c:a", "aac"},
                 bench);
  const std::string mute = cachedFile(tools, "overhead-720p-8s-mute.mp4",
                                      {"-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30:duration=8",
                                       "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p"},
                                      bench);
  const std::string music =
      cachedFile(tools, "overhead-music-16s.wav",
                 {"-f", "lavfi", "-i", "sine=frequency=660:sample_rate=44100:duration=16"}, bench);
  const std::string ten =
      cachedFile(tools, "overhead-720p-10s.mp4",
                 {"-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=25:duration=10", "-f", "lavfi", "-i",
                  "sine=frequency=440:sample_rate=48000:duration=10", "-c:v", "libx264", "-preset",
                  "veryfast", "-pix_fmt", "yuv420p", "-c:a", "aac"},
                 bench);
  const std::string minute = cachedSource(tools, 60, 50, bench);

  const std::vector<Submission> jobs = {
      {"crossfade example",
       "/job",
       {{"timeline", "", crossfadeTimeline()},
        {"a", "a.mp4", fileBytes(big)},
        {"b", "b.mp4", fileBytes(mute)},
        {"m", "m.wav", fileBytes(music)}}},
      {"transcode of 10 s 720p", "/transcode", {{"file", "clip.mp4", fileBytes(ten)}}},
      {"40 cuts, in segments",
       "/job",
       {{"timeline", "", cutsTimeline(40)}, {"s", "s.mp4", fileBytes(minute)}}},
  };

  auto agent = AgentRun::startWithTools(QUARN_AGENT_BIN, tools.Ffmpeg, tools.Ffprobe);
  if (!agent) die(agent.error());
  // The encoder checks of the start-up run in the background; they are not the jobs'.
  for (;;) {
    auto e = agentGet("/encoders", (*agent)->token());
    if (e && e->Status == 200 && !nlohmann::json::parse(e->Body)["inUse"].is_null()) break;
    std::this_thread::sleep_for(pollEvery);
  }
  const fs::path work = (*agent)->dir() / "bench";
  fs::create_directories(work);

  bool met = true;
  // A round's two runs follow each other, so their ratio is little moved by what the
  // machine does between rounds; the goal is judged on the median of those.
  std::printf(
      "\n| job | through the agent | ffmpeg alone | ratio of medians | median of round ratios |\n"
      "|---|---:|---:|---:|---:|\n");
  for (const Submission& job : jobs) {
    const Replay replay = recordJob(**agent, job, work);
    std::vector<double> viaAgent, alone, ratios;
    for (int round = 0; round < rounds; ++round) {
      const bool agentFirst = round % 2 == 0;
      for (int k = 0; k < 2; ++k) {
        if ((k == 0) == agentFirst) {
          viaAgent.push_back(runJob(**agent, job));
        } else {
          alone.push_back(runAlone(replay));
        }
      }
      ratios.push_back(viaAgent.back() / alone.back());
      std::fprintf(stderr, "%s: %s, round %d: agent %.2f s, alone %.2f s\n", bench, job.Name.c_str(),
                   round + 1, viaAgent.back(), alone.back());
    }
    const double a = median(viaAgent), b = median(alone), paired = median(ratios);
    std::printf("| %s (%zu ffmpeg runs) | %.2f s | %.2f s | %.2f | %.2f |\n", job.Name.c_str(),
                replay.Lines.size(), a, b, a / b, paired);
    std::fflush(stdout);
    if (paired > targetRatio) met = false;
  }
  std::printf("\n%d rounds, %s; goal (median of round ratios) <= %.2f: %s\n", rounds,
              newMedia ? "every file new to the agent" : "the same files each round", targetRatio,
              met ? "met" : "not met");
  return met ? 0 : 1;
}
