// The real agent with the real ffmpeg, killed without warning or stopped in the middle
// of a render in segments and started again: it goes on from the segments it had made,
// under the same identifier, and makes the same file an uninterrupted render makes.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/agent.h"
#include "core/job_record.h"
#include "core/jobstore.h"
#include "platform/own_files.h"
#include "platform/paths.h"
#include "render/planning/segments.h"
#include "support/agent_process.h"
#include "support/job_client.h"
#include "support/media.h"
#include "support/run_tool.h"
#include "support/scratch_dir.h"
#include "support/wait_for.h"

namespace quarn {

namespace fs = std::filesystem;

namespace {

// Six segments of clips from all over the source, every third one crossfaded in.
constexpr int clips = 6 * static_cast<int>(maxSegmentClips);

// Both the reference render and the interrupted ones use this same text, so their results can be
// compared. The name "s" matches the part the source is uploaded under.
std::string timeline() {
  std::string out = R"({"width":640,"height":360,"fps":25,"clips":[)";
  for (int i = 0; i < clips; ++i) {
    // Stepping by 7 modulo 17 makes neighbouring clips jump about: 0.013, 7.013, 14.013, then
    // 4.013 s. The latest possible start is 16.013 s, so the last cut ends at 16.613 s, inside the
    // 20 s source.
    const double in = (i * 7) % 17 + 0.013;
    out += (i ? "," : "") + std::string(R"({"file":"s","volume":1,"inPt":)") + std::to_string(in) +
           R"(,"outPt":)" + std::to_string(in + 0.6);
    // Clips 2, 5, 8 and so on; clip 0 has nothing before it to fade from, and 0.2 s fits within a
    // clip's 0.6 s.
    if (i % 3 == 2) out += R"(,"transition":{"type":"fade","dur":0.2})";
    out += "}";
  }
  return out + "]}";
}

// The record of job id in the agent's temporary folder temp; nullopt until it reads.
std::optional<JobRecord> recordOf(const fs::path& temp, const std::string& id) {
  std::error_code ec;
  // With the error code passed, a directory that can't be read ends the scan instead of throwing,
  // and the caller just polls again.
  for (fs::directory_iterator it(temp, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->path().filename().string().starts_with(jobDirPrefix)) continue;
    auto text = readWholeFile(it->path() / recordName);
    // The agent may be running during the scan, so a record that can't be read or decoded yet is
    // passed over.
    if (!text) continue;
    auto r = decodeJobRecord(*text);
    if (r && r->ID == id) return *r;
  }
  return std::nullopt;
}

// The hash of each decoded frame, and of the decoded sound.
std::pair<std::string, std::string> decoded(const std::string& ffmpeg, const std::string& file) {
  ToolRun v = runTool(ffmpeg, {"-v", "error", "-i", file, "-map", "0:v", "-f", "framemd5", "-"});
  ToolRun a = runTool(ffmpeg, {"-v", "error", "-i", file, "-map", "0:a", "-f", "md5", "-"});
  EXPECT_EQ(v.Status, 0) << v.Err;
  EXPECT_EQ(a.Status, 0) << a.Err;
  std::string frames;
  std::istringstream lines(v.Out);
  for (std::string line; std::getline(lines, line);) {
    // Header lines start with '#'. Of the others only the last field, the hash, is kept, so
    // timestamps don't count, but the number and order of frames do.
    if (!line.empty() && line[0] != '#') frames += line.substr(line.rfind(',') + 1) + "\n";
  }
  return {frames, a.Out};
}

}  // namespace

// An uninterrupted render gives the reference. Each pass then submits the same job, follows its
// record on disk until some segments exist, kills the agent and starts another over the same home
// and temporary directories.
TEST(RestartE2E, AKilledRenderGoesOnFromTheSegmentsItMade) {
  const std::string ffmpeg = pathToUtf8(lookPath("ffmpeg"));
  if (ffmpeg.empty() || lookPath("ffprobe").empty()) GTEST_SKIP() << "ffmpeg or ffprobe not found";
  ScratchDir media, home, temp;
  const std::string source = pathToUtf8(media.path() / "s.mp4");
  ASSERT_EQ(
      makeMedia(ffmpeg, {{"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25:duration=20", "-f", "lavfi",
                          "-i", "sine=frequency=440:sample_rate=48000:duration=20", "-c:v", "libx264",
                          "-preset", "ultrafast", "-g", "25", "-pix_fmt", "yuv420p", "-c:a", "aac", source}}),
      "");
  const std::string bytes = readAll(media.path() / "s.mp4");
  // TMPDIR puts the agent's job directories where recordOf looks for them.
  const std::vector<std::string> env = {"PATH=/usr/local/bin:/usr/bin:/bin",
                                        "TMPDIR=" + temp.path().string()};
  fs::copy_file(QUARN_AGENT_BIN, home.path() / "quarn-agent");
  auto start = [&] {
    auto a = std::make_unique<AgentProcess>(
        home.path(), std::vector<std::string>{(home.path() / "quarn-agent").string()}, env);
    EXPECT_TRUE(a->waitReady()) << a->log();
    return a;
  };

  auto agent = start();
  auto token = readWholeFile(home.path() / "agent-token.txt");
  ASSERT_TRUE(token) << token.error();
  // This client outlives the restarts, so the port and the token must stay the same across them.
  JobClient jobs(listenPort, *token);
  const std::string whole =
      jobs.submit("/job", {{"timeline", std::nullopt, timeline()}, {"s", "s.mp4", bytes}});
  ASSERT_EQ(jobs.follow(whole).state(), "done");
  const fs::path wholeFile = home.path() / "whole.mp4";
  jobs.saveResult(whole, wholeFile);

  // Killed without warning, and stopped as a service manager stops it.
  for (int sig : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(sig == SIGKILL ? "SIGKILL" : "SIGTERM");
    const std::string id =
        jobs.submit("/job", {{"timeline", std::nullopt, timeline()}, {"s", "s.mp4", bytes}});
    std::size_t madeAtKill = 0;
    ASSERT_TRUE(waitFor(
        [&] {
          auto r = recordOf(temp.path(), id);
          // No readable record counts as no segments, so the wait goes on.
          madeAtKill = r ? r->Segments.size() : 0;
          return madeAtKill >= 3;
        },
        std::chrono::seconds(120)))
        << agent->log();
    agent->kill(sig);
    // Read again after the signal: a segment may have been finished since the last poll, say a
    // fourth after three were seen, and the log line checked below must give the final count.
    auto atKill = recordOf(temp.path(), id);
    ASSERT_TRUE(atKill);
    madeAtKill = atKill->Segments.size();
    ASSERT_LT(madeAtKill, 6u) << "the render ended before the kill";
    // Even a SIGTERM must leave the job recorded as running, not as ended.
    EXPECT_EQ(atKill->State, JobState::running);

    // The new agent is started before the old AgentProcess object is destroyed, so the kill above
    // must already have freed the port.
    agent = start();
    EXPECT_NE(agent->log().find("job " + id + " taken up again: resumed"), std::string::npos) << agent->log();
    FollowedJob f = jobs.follow(id);
    ASSERT_EQ(f.state(), "done") << f.LastBody << "\n" << agent->log();
    double last = 0;
    for (const JobPoll& p : f.Polls) {
      // Progress is compared only between polls in the running state.
      if (p.State != "running") continue;
      EXPECT_GE(p.Progress, last) << "the progress went back";
      EXPECT_GE(p.Progress, atKill->Progress) << "below what was shown before the kill";
      last = p.Progress;
    }
    // Only what was left was made again.
    const std::string goesOn = "goes on from " + std::to_string(madeAtKill) + " of 6 segments made before";
    EXPECT_NE(agent->log().find(goesOn), std::string::npos) << agent->log();
    const fs::path resumedFile = home.path() / ("resumed-" + std::to_string(sig) + ".mp4");
    jobs.saveResult(id, resumedFile);
    const auto want = decoded(ffmpeg, pathToUtf8(wholeFile));
    const auto got = decoded(ffmpeg, pathToUtf8(resumedFile));
    // Without this, two empty decodings would pass as equal.
    EXPECT_FALSE(want.first.empty());
    EXPECT_EQ(got.first, want.first) << "the frames differ from an uninterrupted render's";
    EXPECT_EQ(got.second, want.second) << "the sound differs from an uninterrupted render's";
  }
  agent->kill(SIGTERM);
}

}  // namespace quarn
