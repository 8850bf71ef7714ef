// The agent's entry point: discovery, token, log lines, routes, sweeper, serve, the
// tray icon on Windows, and the stop on Ctrl-C, SIGTERM, the console's close or the
// icon's Quit.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <system_error>
#include <thread>

#include "core/activity.h"
#include "core/agent.h"
#include "core/ids.h"
#include "core/jobstore.h"
#include "core/log.h"
#include "core/startup.h"
#include "core/token.h"
#include "api/endpoints.h"
#include "http/router.h"
#include "http/server.h"
#include "render/planning/commands.h"
#include "render/running/probes.h"
#include "platform/paths.h"
#include "platform/sockets.h"
#include "platform/stop_request.h"
#include "platform/tray.h"

using namespace quarn;

namespace {

// The stop's whole budget is 5 s (Windows ends the process soon after a console close);
// the runners get most of it to stop their ffmpeg, the requests' threads a little to
// end once their connections are shut, the folders the rest.
constexpr std::chrono::seconds runnerPatience{4};
constexpr std::chrono::milliseconds requestPatience{500};

std::atomic<JobStore*> stoppable{nullptr};
std::atomic<Listener*> listening{nullptr};
std::atomic<bool> stopping{false};

// stopListening stops accepting and shuts every connection on a thread of its own, so
// that the jobs are cancelled meanwhile; ready once every request's thread has ended.
std::future<void> stopListening() {
  std::promise<void> requestsEnded;
  std::future<void> f = requestsEnded.get_future();
  Listener* l = listening.exchange(nullptr);
  if (l == nullptr) {
    requestsEnded.set_value();
    return f;
  }
  try {
    std::thread([l, requestsEnded = std::move(requestsEnded)]() mutable {
      l->stop();
      requestsEnded.set_value();
    }).detach();
  } catch (const std::system_error&) {
    // No thread: the folders go all the same, and nothing accepts once the process ends.
  }
  return f;
}

// stopAgent ends the process: no request taken any more, jobs interrupted, their
// folders kept for the next start to take up. It leaves without unwinding: nothing of
// the request threads is kept.
[[noreturn]] void stopAgent() {
  stopping = true;
  hideTray();
  logLine("stopping: interrupting jobs; the next start takes them up");
  std::future<void> requestsEnded = stopListening();
  if (JobStore* store = stoppable.load()) {
    if (!store->stopAll(runnerPatience)) logLine("a job did not end in time; the next start takes it up");
    // A request that ended meanwhile may have held a spill file open, which Windows
    // removes only once it is closed: once more, now that none is.
    if (requestsEnded.wait_for(requestPatience) == std::future_status::ready) {
      store->stopAll(std::chrono::milliseconds(0));
    } else {
      logLine("a request did not end in time; what it spilt goes at the next start");
    }
  }
  logLine("stopped");
  std::fflush(stderr);
  std::_Exit(0);
}

// logFile is where Windows keeps the log, so that an agent without a console (started
// at sign-in) has one to show; empty on Linux, whose agent logs to its console or unit.
std::filesystem::path logFile() {
  std::filesystem::path dir = localAppDataDir();
  if (dir.empty()) return {};
  return dir / "Quarn Render Agent" / "agent.log";
}

}  // namespace

int main() {
  const std::filesystem::path logPath = logFile();
  if (!logPath.empty()) {
    if (auto r = logToFile(logPath); !r) logLine(r.error());
  }
  // Before any thread starts: the signals are taken by the stop's own thread.
  if (auto r = onStopRequest(stopAgent); !r) logLine(r.error());
  raiseOpenFileLimit();
  auto exeDir = executableDir();
  Toolkit tools{findBin("ffmpeg", exeDir), findBin("ffprobe", exeDir)};
  if (auto line = probeVersion(tools.Ffmpeg)) {
    tools.FfmpegVersion = *line;
    tools.FfmpegMajor = ffmpegMajor(*line);
  } else {
    // One that hangs on its version would hang every job as well.
    logLine("ffmpeg " + tools.Ffmpeg + ": " + line.error() + ", taken as not found");
    tools.Ffmpeg.clear();
  }
  tools.FfprobeVersion = std::make_shared<LateLine>();
  // What ffmpeg lists is asked with the encoder checks, once the port is bound.
  tools.Encoders = std::make_shared<EncoderChoice>(std::nullopt);
  tools.Probes = std::make_shared<ProbeCache>();
  tools.Transitions = std::make_shared<TransitionNames>();
  auto token = loadToken(exeDir);
  if (!token) {
    logLine(token.error());
    return 1;
  }

  // Where the agent answers: the banner names it, the tray icon opens it.
  const std::string address = "http://" + std::string(listenHost) + ":" + std::to_string(listenPort);
  logLine(std::string(agentName) + " v" + std::string(version) + " on " + address +
          "  (ffmpeg: " + (tools.Ffmpeg.empty() ? "false" : "true") + ")");
  logLine("auth token in agent-token.txt (beside the executable)");

  JobStore store(tempDir());
  stoppable = &store;

  auto listener = Listener::bind(std::string(listenHost), listenPort);
  if (!listener) {
    // Another agent, most likely: its folders are its own, so nothing is touched.
    logLine(listener.error());
    return 1;
  }
  // Made once the port is the agent's: making it removes the spill folders of runs
  // that have ended.
  std::filesystem::path spillDir = tempDir();
  if (auto made = store.makeSpillDir()) {
    spillDir = *made;
  } else {
    logLine("uploads spill to " + pathToUtf8(spillDir) + ": " + made.error());
  }
  // The status page's download key: random for each run, like the job identifiers.
  std::string pageKey;
  for (int i = 0; i < 2; ++i) {
    if (auto part = newID()) pageKey += *part;
  }
  if (pageKey.size() != 4 * idBytes) pageKey.clear();
  const Agent agent{std::move(tools), std::move(*token), store, spillDir, pageKey};
  Router router;
  addRoutes(router, agent);

  // What earlier runs left comes back before the first request: finished jobs as they
  // were, the others queued again ahead of anything new. The rest goes.
  if (const std::size_t back = adoptJobs(agent); back > 0) {
    logLine(std::to_string(back) + (back == 1 ? " job" : " jobs") + " taken up from the last run");
  }
  if (auto swept = store.startSweeper(); !swept) logLine(swept.error());

  // ffprobe's version and then the encoders are asked in the background once the port
  // is the agent's, so it answers at once; a render that comes first waits for the
  // encoders' answer.
  if (!agent.Tools.Ffmpeg.empty()) {
    try {
      std::thread([tools = agent.Tools] {
        if (auto line = probeVersion(tools.Ffprobe)) tools.FfprobeVersion->set(*line);
        tools.Encoders->hardware(tools.Ffmpeg);
        for (const EncoderState& s : tools.Encoders->states()) {
          if (s.State == EncoderStatus::failed) logLine("encoder " + s.Name + " cannot be used: " + s.Reason);
        }
        logLine("rendering with " + tools.Encoders->inUse());
      }).detach();
    } catch (const std::system_error& e) {
      logLine(std::string("encoders are checked at the first render: ") + e.what());
    }
  }

  TrayMenu menu;
  menu.Activity = [&store] { return activityLine(store.list()); };
  menu.PageUrl = address + "/";
  menu.LogFile = logPath;
  menu.Quit = requestStop;
  menu.Note = [](const std::string& line) { logLine(line); };
  if (auto shown = startTray(std::move(menu)); !shown) logLine("no tray icon: " + shown.error());

  listening = listener->get();
  Error e = (*listener)->serve([&](Exchange& ex) { serveRequest(router, ex); });
  // The stop ends the process itself, once the jobs and their folders have gone.
  while (stopping) std::this_thread::sleep_for(std::chrono::hours(1));
  listening = nullptr;
  logLine(e.Text);
  // Listening failed: the jobs end as on a stop, and the status says it failed.
  stoppable = nullptr;
  store.stopAll(runnerPatience);
  std::fflush(stderr);
  std::_Exit(1);
}
