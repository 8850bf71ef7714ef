// The real agent binary asked to stop, as Ctrl-C and the systemd user unit ask it:
// its ffmpeg is stopped, an upload still arriving goes, and it exits within 5 s; every
// job folder stays, and the next start takes each job up under its identifier.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "core/agent.h"
#include "support/agent_process.h"
#include "support/http_client.h"
#include "support/job_client.h"
#include "support/multipart_body.h"
#include "support/scratch_dir.h"
#include "support/wait_for.h"
#include "platform/own_files.h"

namespace quarn {

namespace fs = std::filesystem;

namespace {

// The fake answers the start-up's questions and ffprobe's, and copies a transcode's
// input at once.
const std::string answers =
    "[ffprobe]\n"
    "stdout {\"format\":{\"format_name\":\"mov,mp4,m4a,3gp,3g2,mj2\",\"start_time\":\"0.000000\","
    "\"duration\":\"2.000000\"},\"streams\":[{\"codec_type\":\"video\",\"codec_name\":\"h264\"},"
    "{\"codec_type\":\"audio\",\"codec_name\":\"aac\"}]}\n"
    "[ffmpeg]\n"
    "if-arg -version stdout ffmpeg version 6.1.1 Copyright (c) 2000-2023\n"
    "if-arg -version exit 0\n"
    "if-arg -encoders exit 0\n";
const std::string ends = "progress 1000000\ncopy-input\n";
// Renders (the only runs with a graph) last ten minutes; once the agent has started
// again, they end at once.
const std::string script = answers + "if-arg -filter_complex sleep 600000\n" + ends;
const std::string quickScript = answers + ends;

// What the agent keeps in temp whose name starts with prefix.
std::vector<std::string> kept(const fs::path& temp, const std::string& prefix = "quarn-") {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(temp)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(prefix, 0) == 0) out.push_back(name);
  }
  return out;
}

// Files that uploads have spilt so far.
std::size_t spilt(const fs::path& temp) {
  std::size_t n = 0;
  for (const std::string& dir : kept(temp, "quarn-spill-")) {
    for (const auto& e : fs::directory_iterator(temp / dir)) n += e.is_regular_file() ? 1 : 0;
  }
  return n;
}

}  // namespace

TEST(StopE2E, AStoppedAgentLeavesNoChildAndTheNextStartTakesItsJobsUp) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
    ScratchDir dir, emptyBin, temp;
    fs::copy_file(QUARN_AGENT_BIN, dir.path() / "quarn-agent");
    fs::copy_file(FAKE_TOOL_BIN, dir.path() / "ffmpeg");
    fs::copy_file(FAKE_TOOL_BIN, dir.path() / "ffprobe");
    std::ofstream(dir.path() / "fake-script") << script;
    AgentProcess agent(dir.path(), {(dir.path() / "quarn-agent").string()},
                       {"PATH=" + emptyBin.path().string(), "TMPDIR=" + temp.path().string()});
    ASSERT_TRUE(agent.waitReady()) << agent.log();
    auto token = readWholeFile(dir.path() / "agent-token.txt");
    ASSERT_TRUE(token);
    JobClient jobs(listenPort, *token);

    const JobsOfEveryState three = submitJobsOfEveryState(jobs);
    ASSERT_TRUE(waitFor([&] {
      auto s = jobs.status(three.Running);
      return s.Body.find("\"state\":\"running\"") != std::string::npos && !agent.children().empty();
    })) << agent.log();
    const std::vector<pid_t> children = agent.children();
    ASSERT_EQ(kept(temp.path(), "quarn-job-").size(), 3u);
    // An upload half sent: its file has begun to spill.
    const std::string body = multipartBody({{"file", "big.mp4", std::string(1 << 20, 'x')}});
    const std::string upload = postForm("/transcode", body, "X-QUARN-Token: " + *token + "\r\n");
    HttpConn arriving(listenPort);
    ASSERT_TRUE(arriving.send(upload.substr(0, upload.size() / 2)));
    ASSERT_TRUE(waitFor([&] { return spilt(temp.path()) == 1; })) << agent.log();

    const auto asked = std::chrono::steady_clock::now();
    ::kill(agent.pid(), sig);
    EXPECT_EQ(agent.waitExit(), 0) << agent.log();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));
    for (pid_t child : children) EXPECT_FALSE(isRunning(child)) << "child " << child << " outlived the agent";
    EXPECT_EQ(kept(temp.path(), "quarn-spill-"), std::vector<std::string>{}) << agent.log();
    EXPECT_EQ(kept(temp.path(), "quarn-job-").size(), 3u) << agent.log();
    EXPECT_NE(agent.log().find("stopped"), std::string::npos) << agent.log();
    EXPECT_EQ(agent.log().find("did not end"), std::string::npos) << agent.log();

    // Started again: the finished job is there to download, with ranges; the render
    // runs again, still "running" meanwhile, and the queued transcode after it.
    std::ofstream(dir.path() / "fake-script") << quickScript;
    AgentProcess again(dir.path(), {(dir.path() / "quarn-agent").string()},
                       {"PATH=" + emptyBin.path().string(), "TMPDIR=" + temp.path().string()});
    ASSERT_TRUE(again.waitReady()) << again.log();
    EXPECT_NE(again.log().find("3 jobs taken up from the last run"), std::string::npos) << again.log();
    for (const std::string& id : {three.Finished, three.Running, three.Queued}) {
      EXPECT_EQ(jobs.follow(id).state(), "done") << id << "\n" << again.log();
    }
    const std::string withToken = "X-QUARN-Token: " + *token + "\r\n";
    HttpResponse part = request(
        listenPort, getRequest("/job/" + three.Finished + "/result", withToken + "Range: bytes=1-3\r\n"));
    EXPECT_EQ(part.Status, 206);
    EXPECT_EQ(part.Body, std::string("finished").substr(1, 3));
    const HttpResponse list = request(listenPort, getRequest("/jobs", withToken));
    EXPECT_NE(list.Body.find("\"resumed\":1"), std::string::npos) << list.Body;
    ::kill(again.pid(), SIGTERM);
    EXPECT_EQ(again.waitExit(), 0) << again.log();
  }
}

}  // namespace quarn
