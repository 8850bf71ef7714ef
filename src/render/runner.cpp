#include "render/runner.h"

#include <filesystem>
#include <system_error>

#include <functional>
#include <memory>
#include <thread>

#include "core/jobstore.h"
#include "render/commands.h"
#include "render/graph.h"
#include "render/probes.h"
#include "render/progress.h"
#include "render/seeking.h"
#include "platform/filewriter.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace fs = std::filesystem;

namespace {

struct Attempt {
  bool succeeded = false;
  std::string err;  // start failure text, or the tail of standard error
};

// attempt runs ffmpeg once: "running" with progress 0 once it has started, the
// progress reader beside it, and the outcome once both have finished.
Attempt attempt(const Tools& tools, const JobPtr& j, const std::vector<std::string>& args,
                double total) {
  auto child = Child::start(tools.ffmpeg, args);
  if (!child) return {false, child.error()};
  j->setState(stateRunning, 0, "");
  std::thread reader(watchProgress, j, (*child)->takeOut(), total);
  int status = (*child)->wait();
  reader.join();
  return {status == 0, (*child)->stderrTail()};
}

// GraphFile holds the graph in the job directory for command lines that would not
// fit, written once on first use and removed when the render ends.
class GraphFile {
 public:
  explicit GraphFile(fs::path p) : path_(std::move(p)) {}
  ~GraphFile() {
    std::error_code ec;
    if (written_) fs::remove(path_, ec);
  }
  GraphFile(const GraphFile&) = delete;
  GraphFile& operator=(const GraphFile&) = delete;

  Result<std::string> write(const std::string& graph) {
    if (!written_) {
      auto f = FileWriter::createReplacing(path_);
      if (!f) return f.failure();
      written_ = true;
      if (auto w = f->write(graph); !w) return w.failure();
      if (auto c = f->close(); !c) return c.failure();
    }
    return pathToUtf8(path_);
  }

 private:
  fs::path path_;
  bool written_ = false;
};

// fitted is args as they can start here: unchanged when they fit, else with the graph
// read from the graph file; an error when even that does not fit.
Result<std::vector<std::string>> fitted(const Tools& tools, GraphFile& file, const Graph& g,
                                        std::vector<std::string> args, std::size_t inputs) {
  if (fitsCommandLine(tools.ffmpeg, args)) return args;
  auto path = file.write(g.graph);
  if (!path) return path.failure();
  args = withGraphFile(std::move(args), *path, tools.ffmpegMajor);
  if (fitsCommandLine(tools.ffmpeg, args)) return args;
  return fail("the command line of " + std::to_string(inputs) + " inputs is too long to start");
}

}  // namespace

void runJob(const Tools& tools, const JobPtr& j, const Timeline& t,
            const std::vector<std::string>& inputs) {
  // Every clip's file, for its sound; a track's only when it may be seeked.
  std::vector<std::string> wanted(inputs.begin(), inputs.begin() + t.Clips.size());
  for (std::size_t k = 0; k < t.Audio.size(); ++k) {
    if (mayBeSeeked(t.Audio[k].InPt)) wanted.push_back(inputs[t.Clips.size() + k]);
  }
  auto probes = probeAll(tools, wanted);
  std::vector<bool> audioPresent;
  for (std::size_t i = 0; i < t.Clips.size(); ++i) audioPresent.push_back(probes.at(inputs[i]).HasAudio);
  Graph g = buildGraph(t, audioPresent);
  j->setTotal(g.total);
  std::vector<RenderInput> planned = planInputs(t, inputs, [&](const std::string& path) {
    auto it = probes.find(path);
    return it == probes.end() ? std::nullopt : it->second.Format;
  });
  std::string out = jobOutputPath(*j);
  GraphFile graphFile(pathFromUtf8(j->Dir) / graphFileName);
  std::string lastErr;
  const auto ladder = encoderLadder();
  for (std::size_t k = 0; k < ladder.size(); ++k) {
    const auto& enc = ladder[k];
    // Where the hardware encoder cannot start at all, a full attempt with it would
    // open every input and build the whole graph for nothing.
    if (k == 0 && tools.hardware && !tools.hardware->canStart(tools.ffmpeg)) continue;
    auto args = fitted(tools, graphFile, g, renderArgs(planned, g, enc, out), inputs.size());
    if (!args) {
      j->setState(stateError, 0, "render failed: " + args.error());
      return;
    }
    Attempt a = attempt(tools, j, *args, g.total);
    if (a.succeeded) {
      j->succeed(out);
      return;
    }
    lastErr = std::move(a.err);
  }
  j->setState(stateError, 0, "render failed: " + lastErr);
}

void runTranscode(const Tools& tools, const JobPtr& j, const std::string& input) {
  double total = probeDuration(tools, input);
  j->setTotal(total);
  std::string out = jobOutputPath(*j);
  Attempt a = attempt(tools, j, transcodeArgs(input, out), total);
  if (a.succeeded) {
    j->succeed(out);
    return;
  }
  j->setState(stateError, 0, "transcode failed: " + a.err);
}
