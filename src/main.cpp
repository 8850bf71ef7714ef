// The agent's entry point: discovery, token, log lines, routes, sweeper, serve.
#include <cstdio>
#include <string>

#include "core/agent.h"
#include "core/log.h"
#include "core/startup.h"
#include "core/sweeper.h"
#include "http/endpoints.h"
#include "http/gate.h"
#include "http/router.h"
#include "http/server.h"

int main() {
  auto exeDir = executableDir();
  ffmpeg = findBin("ffmpeg", exeDir);
  ffprobe = findBin("ffprobe", exeDir);
  auto t = loadToken(exeDir);
  if (!t) {
    logLine(t.error());
    return 1;
  }
  token = std::move(*t);

  logLine(std::string(agentName) + " v" + std::string(version) + " on http://" +
          std::string(listenHost) + ":" + std::to_string(listenPort) +
          "  (ffmpeg: " + (ffmpeg.empty() ? "false" : "true") + ")");
  logLine("auth token in agent-token.txt (beside the executable)");

  static Router router;
  router.handle("/health", handleHealth);
  router.handle("/transcode", handleTranscode);
  router.handle("/job", handleRender);
  router.handle("/job/", handleJob);

  startSweeper();

  auto listener = Listener::bind(std::string(listenHost), listenPort);
  if (!listener) {
    logLine(listener.error());
    return 1;
  }
  Error e = (*listener)->serve([](Exchange& ex) { router.serve(ex); });
  logLine(e.text);
  return 1;
}
