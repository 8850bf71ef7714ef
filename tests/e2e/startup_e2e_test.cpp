// The real agent binary, started from a temporary folder on 127.0.0.1:47701.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>

#include "core/agent.h"
#include "http/server.h"
#include "render/running/probes.h"
#include "support/agent_process.h"
#include "support/http_client.h"
#include "support/scratch_dir.h"
#include "support/wait_for.h"
#include "platform/own_files.h"

namespace quarn {

namespace fs = std::filesystem;

namespace {

// Splits on newlines, keeping blank lines in the middle but adding no empty entry for a final
// newline: "a\nb\n" gives two entries, and empty text gives none. The tests rely on this when they
// count log lines exactly.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    // A last line without a newline runs to the end of the text; start then passes text.size() and
    // the loop ends.
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// Matches exactly 20 characters: 10 of date, a space, 8 of time and a space. That is why the tests
// compare messages from substr(20).
const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");

}  // namespace

TEST(StartupE2E, LogLinesTokenFileAndHealthWithoutFfmpeg) {
  ScratchDir dir, emptyBin;
  AgentProcess agent(dir.path(), emptyBin.path().string());
  ASSERT_TRUE(agent.waitReady()) << agent.log();

  auto ls = lines(agent.log());
  ASSERT_EQ(ls.size(), 2u) << agent.log();
  EXPECT_TRUE(std::regex_search(ls[0], stamp)) << ls[0];
  EXPECT_EQ(ls[0].substr(20), std::string("Quarn Render Agent v") + QUARN_VERSION +
                                  " on http://127.0.0.1:47701  (ffmpeg: false)");
  EXPECT_TRUE(std::regex_search(ls[1], stamp)) << ls[1];
  EXPECT_EQ(ls[1].substr(20), "auth token in agent-token.txt (beside the executable)");

  fs::path tokenFile = dir.path() / "agent-token.txt";
  auto tok = readWholeFile(tokenFile);
  ASSERT_TRUE(tok);
  EXPECT_TRUE(std::regex_match(*tok, std::regex("[0-9a-f]{48}"))) << *tok;
  EXPECT_EQ(fs::status(tokenFile).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(agent.log().find(*tok), std::string::npos) << "the token is never logged";

  auto health = request(listenPort, getRequest("/health"));
  EXPECT_EQ(health.Body, std::string("{\"ffmpeg\":false,\"ok\":true,\"transcode\":true,") + "\"version\":\"" +
                             QUARN_VERSION + "\"}\n");

  // The stored token opens the job routes; another does not.
  auto withToken = request(listenPort, getRequest("/job/none", "X-QUARN-Token: " + *tok + "\r\n"));
  auto without = request(listenPort, getRequest("/job/none", "X-QUARN-Token: x\r\n"));
  EXPECT_EQ(withToken.header("Content-Type"), "application/json") << "the job routes answer";
  EXPECT_EQ(withToken.Status, 404);
  EXPECT_EQ(without.Status, 401);

  // A page of another site that resolves to 127.0.0.1 learns nothing, not even that
  // the agent runs.
  auto rebound = request(listenPort, "GET /health HTTP/1.1\r\nHost: rebound.example:47701\r\n\r\n");
  EXPECT_EQ(rebound.Status, 421);
  EXPECT_EQ(rebound.Body, "{\"error\":\"unknown host\",\"ok\":false}\n");
}

TEST(StartupE2E, SubmissionsWithoutFfmpegAreRefusedUnread) {
  ScratchDir dir, emptyBin;
  AgentProcess agent(dir.path(), emptyBin.path().string());
  ASSERT_TRUE(agent.waitReady()) << agent.log();
  auto tok = readWholeFile(dir.path() / "agent-token.txt");
  ASSERT_TRUE(tok);
  for (const char* target : {"/job", "/transcode"}) {
    SCOPED_TRACE(target);
    // The body is never sent: the refusal must come without reading it.
    auto r = request(listenPort, std::string("POST ") + target +
                                     " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-QUARN-Token: " + *tok +
                                     "\r\nContent-Type: multipart/form-data; boundary=b\r\n"
                                     "Content-Length: 1000000\r\n\r\n");
    EXPECT_EQ(r.Status, 500);
    EXPECT_EQ(r.Body,
              "{\"error\":\"ffmpeg not found \xe2\x80\x94 put ffmpeg(.exe) beside the agent or on "
              "PATH\",\"ok\":false}\n");
  }
}

TEST(StartupE2E, FfmpegBesideTheExecutableIsFound) {
  ScratchDir dir, emptyBin;
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // agent starts. It holds plain text, so detection goes by the file being there, not by a
  // successful run.
  std::ofstream(dir.path() / "ffmpeg") << "not even a program";
  AgentProcess agent(dir.path(), emptyBin.path().string());
  ASSERT_TRUE(agent.waitReady()) << agent.log();
  EXPECT_NE(agent.log().find("(ffmpeg: true)"), std::string::npos) << agent.log();
}

// An ffmpeg that hangs never keeps the agent from listening. One that hangs listing
// its encoders is asked in the background, so the agent answers at once and renders
// with x264 once the listing is given up; one that hangs telling its version is
// stopped at the limit and counts as not found, and the log says so.
TEST(StartupE2E, AnFfmpegThatHangsNeverHoldsTheStartUp) {
  struct Case {
    std::string Name;
    std::string Script;  // the fake ffmpeg's
    std::chrono::seconds Patience;
    bool Ffmpeg;
  };
  const std::vector<Case> cases = {
      {"hangs listing its encoders",
       "if-arg -version stdout ffmpeg version 6.1.1 Copyright (c) 2000-2023\n"
       "if-arg -encoders sleep 600000\n",
       std::chrono::seconds(5), true},
      {"hangs telling its version", "if-arg -version sleep 600000\n",
       ffmpegVersionLimit + std::chrono::seconds(5), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ScratchDir dir, emptyBin;
    const fs::path ffmpeg = dir.path() / "ffmpeg";
    fs::copy_file(FAKE_TOOL_BIN, ffmpeg);
    std::ofstream(dir.path() / "fake-script") << "[ffmpeg]\n" << c.Script;
    AgentProcess agent(dir.path(), emptyBin.path().string());
    ASSERT_TRUE(agent.waitReady(c.Patience)) << agent.log();
    auto health = request(listenPort, getRequest("/health"));
    EXPECT_NE(health.Body.find(std::string("\"ffmpeg\":") + (c.Ffmpeg ? "true" : "false")), std::string::npos)
        << health.Body;
    if (c.Ffmpeg) {
      EXPECT_TRUE(waitFor([&] { return agent.log().find("rendering with libx264") != std::string::npos; }))
          << agent.log();
      continue;
    }
    auto ls = lines(agent.log());
    ASSERT_EQ(ls.size(), 3u) << agent.log();
    EXPECT_EQ(ls[0].substr(20),
              "ffmpeg " + ffmpeg.string() + ": no answer to -version within 10 s, taken as not found");
    EXPECT_NE(ls[1].find("(ffmpeg: false)"), std::string::npos) << ls[1];
    EXPECT_EQ(agent.children(), std::vector<pid_t>{}) << "the hanging ffmpeg still runs";
  }
}

TEST(StartupE2E, KeepsAGoodTokenFile) {
  ScratchDir dir, emptyBin;
  // Not in the generated 48-digit form, and padded with blanks, so that any rewriting or trimming
  // of the file shows in the comparison below.
  std::ofstream(dir.path() / "agent-token.txt") << "  my-own-token-of-enough-length \n";
  AgentProcess agent(dir.path(), emptyBin.path().string());
  ASSERT_TRUE(agent.waitReady()) << agent.log();
  EXPECT_EQ(*readWholeFile(dir.path() / "agent-token.txt"), "  my-own-token-of-enough-length \n");
}

TEST(StartupE2E, PortTakenThreeLinesAndStatusOne) {
  // Bound before the agent starts and held until the test ends, so the agent cannot get the port.
  auto holder = Listener::bind("127.0.0.1", listenPort);
  ASSERT_TRUE(holder) << "port " << listenPort << " busy: " << holder.error();
  ScratchDir dir, emptyBin;
  AgentProcess agent(dir.path(), emptyBin.path().string());
  EXPECT_EQ(agent.waitExit(), 1);
  // Read after the exit, when the agent can add no more lines. The two usual startup lines still
  // come first, and the third names the address that was taken.
  auto ls = lines(agent.log());
  ASSERT_EQ(ls.size(), 3u) << agent.log();
  EXPECT_NE(ls[0].find(std::string("Quarn Render Agent v") + QUARN_VERSION), std::string::npos);
  EXPECT_NE(ls[1].find("auth token in agent-token.txt"), std::string::npos);
  EXPECT_TRUE(std::regex_search(ls[2], stamp));
  EXPECT_NE(ls[2].find("127.0.0.1:47701"), std::string::npos) << ls[2];
}

}  // namespace quarn
