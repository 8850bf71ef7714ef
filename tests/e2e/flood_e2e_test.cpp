// The real agent under a flood of connections from a local program: thousands held
// idle and a head sent a byte a second, beside a normal client that must still be
// served, with no more threads than the connection limit allows.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "core/agent.h"
#include "http/server.h"
#include "platform/own_files.h"
#include "platform/paths.h"
#include "platform/sockets.h"
#include "support/agent_process.h"
#include "support/http_client.h"
#include "support/job_client.h"
#include "support/scratch_dir.h"
#include "support/threads.h"

namespace quarn {

namespace {

constexpr std::size_t floodConnections = 3000;

}  // namespace

TEST(FloodE2E, ANormalClientIsServedBesideThousandsOfIdleConnections) {
  raiseOpenFileLimit();
  ScratchDir home, emptyBin;
  AgentProcess agent(home.path(), emptyBin.path().string());
  ASSERT_TRUE(agent.waitReady()) << agent.log();
  auto tok = readWholeFile(home.path() / "agent-token.txt");
  ASSERT_TRUE(tok);
  const std::string auth = "X-QUARN-Token: " + *tok + "\r\n";

  HttpConn trickle(listenPort);
  std::atomic<bool> stop{false};
  std::thread dripper([&] {
    const std::string head = getRequest("/health");
    for (std::size_t i = 0; i < head.size() - 2 && !stop; ++i) {
      if (!trickle.send(head.substr(i, 1))) return;
      for (int k = 0; k < 10 && !stop; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::vector<std::unique_ptr<HttpConn>> idle;
  for (std::size_t i = 0; i < floodConnections; ++i) idle.push_back(std::make_unique<HttpConn>(listenPort));

  // Served, every time, with the flood in place; how long each took is shown, not
  // held to a figure here.
  for (int round = 0; round < 3; ++round) {
    const auto start = std::chrono::steady_clock::now();
    HttpResponse health = request(listenPort, getRequest("/health"));
    HttpResponse job = request(listenPort, getRequest("/job/000000000000000000000000", auth));
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_EQ(health.Status, 200);
    EXPECT_EQ(job.Status, 404);
    EXPECT_EQ(job.Body, "{\"error\":\"no such job\",\"ok\":false}\n");
    std::printf("round %d: health and job answered in %lld ms\n", round,
                static_cast<long long>(took.count()));
  }
  EXPECT_LE(threadCount(agent.pid()).value(), maxConnections + 8)
      << "connections beyond the limit hold no thread";

  // The idle ones still open, and the byte-a-second head, go at the head limit.
  EXPECT_TRUE(idle.back()->closedWithin(headTimeLimit + std::chrono::seconds(5)));
  EXPECT_TRUE(trickle.closedWithin(std::chrono::seconds(5)));
  stop = true;
  dripper.join();
  EXPECT_EQ(request(listenPort, getRequest("/health")).Status, 200);
}

}  // namespace quarn
