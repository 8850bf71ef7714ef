// source-disk-bench: what renders of one project cost the temporary folder. The editor
// sends every file of a project with every render; this sends one project (three
// files, about 1 GiB in all) ten times, and reports the peak bytes the agent's
// temporary folder held on disk (files counted once however many names they have),
// the outputs apart, and each render's time from the submit to "done".
//
// Two orders: "in a row" submits each render once the one before is done, as a user
// who checks each edit; "queued" submits all ten at once, so nine wait while one
// renders. The release agent runs with the real ffmpeg and ffprobe; --agent runs
// another build of it (an earlier one, to compare).
//
//   source-disk-bench [--renders N] [--agent PATH]
// Default: 10 renders. The sources are made once into the benchmark cache
// (bench_source.h). Linux only; needs port 47701 free and about 4 GiB free in the
// temporary folder (12 GiB for an agent that keeps every copy).
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent_run.h"
#include "bench_source.h"
#include "platform/own_files.h"
#include "platform/paths.h"

using namespace quarn;

namespace fs = std::filesystem;

namespace {

constexpr auto pollEvery = std::chrono::milliseconds(20);
constexpr auto sampleEvery = std::chrono::milliseconds(5);
constexpr double gib = 1024.0 * 1024 * 1024;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "source-disk-bench: %s\n", what.c_str());
  std::exit(1);
}

// DiskUse is what a folder holds on disk: every file once (by device and inode), in
// allocated blocks; outputs ("output.mp4") apart.
struct DiskUse {
  std::uint64_t Sources = 0;  // everything but the outputs: stored sources and spill files
  std::uint64_t Outputs = 0;
};

DiskUse diskUse(const fs::path& folder) {
  DiskUse use;
  std::set<std::pair<dev_t, ino_t>> seen;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (!seen.insert({st.st_dev, st.st_ino}).second) continue;
    const std::uint64_t bytes = static_cast<std::uint64_t>(st.st_blocks) * 512;
    (it->path().filename() == "output.mp4" ? use.Outputs : use.Sources) += bytes;
  }
  return use;
}

// PeakWatch samples a folder on a thread of its own until it goes, keeping the peak.
class PeakWatch {
 public:
  explicit PeakWatch(fs::path folder)
      : thread_([this, folder = std::move(folder)] {
          while (!stop_) {
            const DiskUse now = diskUse(folder);
            peakSources_ = std::max<std::uint64_t>(peakSources_, now.Sources);
            peakAll_ = std::max<std::uint64_t>(peakAll_, now.Sources + now.Outputs);
            std::this_thread::sleep_for(sampleEvery);
          }
        }) {}
  ~PeakWatch() {
    stop_ = true;
    thread_.join();
  }
  std::uint64_t peakSources() const { return peakSources_; }
  std::uint64_t peakAll() const { return peakAll_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> peakSources_{0}, peakAll_{0};
  std::thread thread_;
};

double since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::string submit(const AgentRun& agent, const std::string& body, const std::string& boundary) {
  auto sent = agentSend("POST", "/job", agent.token(), "multipart/form-data; boundary=" + boundary, body);
  if (!sent || sent->Status != 200) die("submit failed: " + (sent ? sent->Body : sent.error()));
  return nlohmann::json::parse(sent->Body).value("id", "");
}

void waitDone(const AgentRun& agent, const std::string& id) {
  for (;;) {
    auto s = agentGet("/job/" + id, agent.token());
    if (!s || s->Status != 200) die("status failed");
    const std::string state = nlohmann::json::parse(s->Body).value("state", "");
    if (state == "done") return;
    if (state == "error") die("the render failed: " + s->Body + "\n" + agent.log());
    std::this_thread::sleep_for(pollEvery);
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Figures {
  double PeakSources = 0, PeakAll = 0, Outputs = 0;  // GiB
  std::vector<double> Seconds;                       // each render's, submit to "done"
  double Total = 0;                                  // the whole order's wall time
};

Figures runOrder(const fs::path& agentBin, const Toolkit& tools, bool queued, int renders,
                 const std::string& body, const std::string& boundary) {
  auto agent = AgentRun::startWithTools(agentBin, tools.Ffmpeg, tools.Ffprobe);
  if (!agent) die(agent.error());
  for (;;) {
    auto e = agentGet("/encoders", (*agent)->token());
    if (e && e->Status == 200 && !nlohmann::json::parse(e->Body)["inUse"].is_null()) break;
    std::this_thread::sleep_for(pollEvery);
  }
  Figures f;
  {
    PeakWatch watch((*agent)->dir());
    const auto t0 = std::chrono::steady_clock::now();
    if (queued) {
      std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> ids;
      for (int i = 0; i < renders; ++i) {
        const auto at = std::chrono::steady_clock::now();
        ids.emplace_back(submit(**agent, body, boundary), at);
      }
      for (const auto& [id, at] : ids) {
        waitDone(**agent, id);
        f.Seconds.push_back(since(at));
      }
    } else {
      for (int i = 0; i < renders; ++i) {
        const auto at = std::chrono::steady_clock::now();
        waitDone(**agent, submit(**agent, body, boundary));
        f.Seconds.push_back(since(at));
      }
    }
    f.Total = since(t0);
    // The folder as the last job left it, sampled once more.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    f.PeakSources = watch.peakSources() / gib;
    f.PeakAll = watch.peakAll() / gib;
  }
  f.Outputs = diskUse((*agent)->dir()).Outputs / gib;
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  int renders = 10;
  fs::path agentBin = QUARN_AGENT_BIN;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--renders" && i + 1 < argc) {
      renders = std::atoi(argv[++i]);
    } else if (a == "--agent" && i + 1 < argc) {
      agentBin = argv[++i];
    } else {
      std::fprintf(stderr, "usage: source-disk-bench [--renders N] [--agent PATH]\n");
      return 2;
    }
  }
  if (renders < 1) return 2;
  Toolkit tools{pathToUtf8(lookPath("ffmpeg")), pathToUtf8(lookPath("ffprobe"))};
  if (tools.Ffmpeg.empty() || tools.Ffprobe.empty()) die("ffmpeg and ffprobe must be on PATH");

  // Three files of about 340 MiB: 720p noise, lossless, so that x264 cannot shrink it,
  // with sound. A render takes 2 s of each.
  const char* bench = "source-disk-bench";
  std::vector<Part> parts = {{"timeline", "", ""}};
  nlohmann::json clips = nlohmann::json::array();
  for (int k = 0; k < 3; ++k) {
    const std::string name = "disk-noise-" + std::to_string(k) + ".mkv";
    const std::string path = cachedFile(
        tools, name,
        {"-f", "lavfi", "-i",
         "nullsrc=size=1280x720:rate=25:duration=10,format=yuv420p,noise=alls=100:allf=t+u:all_seed=" +
             std::to_string(k + 1),
         "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=10", "-c:v", "libx264",
         "-preset", "ultrafast", "-qp", "0", "-c:a", "flac"},
        bench);
    const std::string field = "f" + std::to_string(k);
    parts.push_back({field, name, fileBytes(path)});
    clips.push_back({{"file", field}, {"inPt", 3}, {"outPt", 5}});
  }
  parts[0].Content = nlohmann::json{{"width", 640}, {"height", 360}, {"clips", clips}}.dump();
  std::uint64_t project = 0;
  for (const Part& p : parts) project += p.Content.size();
  const std::string boundary = "quarnbenchboundary4e2a";
  const std::string body = multipart(parts, boundary);
  parts.clear();
  std::printf("source-disk-bench: %d renders of one project, %.2f GiB in three files, agent %s\n", renders,
              project / gib, agentBin.c_str());

  for (bool queued : {false, true}) {
    const Figures f = runOrder(agentBin, tools, queued, renders, body, boundary);
    std::printf(
        "%-9s peak on disk %.2f GiB besides outputs (%.2f GiB with them; outputs %.3f GiB in all); "
        "render median %.2f s, min %.2f s, max %.2f s; all in %.1f s\n",
        queued ? "queued" : "in a row", f.PeakSources, f.PeakAll, f.Outputs, median(f.Seconds),
        *std::min_element(f.Seconds.begin(), f.Seconds.end()),
        *std::max_element(f.Seconds.begin(), f.Seconds.end()), f.Total);
  }
  return 0;
}
