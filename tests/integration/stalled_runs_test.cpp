// The watchdog over a job's ffmpeg runs, through the runners with the fake tools: a
// run that shows neither output nor work for the stall limit ends its job with the
// reason, and no other encoder is tried; a run that works or makes output is left to
// finish however long it takes.
#include "render/running/runner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/jobstore.h"
#include "render/running/encoders.h"
#include "render/running/probes.h"
#include "render/running/watchdog.h"
#include "support/fake_script.h"
#include "support/fake_tools.h"
#include "support/plans.h"
#include "support/scratch_dir.h"
#include "support/wait_for.h"

namespace quarn {

namespace fs = std::filesystem;

namespace {

struct FakeTools {
  FakeScript Script;
  Toolkit Paths;
  explicit FakeTools(const std::string& text) : Script(text), Paths(installFakeTools(Script.dir())) {}
  // runs are the job runs of ffmpeg (not the encoder checks), oldest first.
  std::vector<std::vector<std::string>> runs() const {
    std::vector<std::vector<std::string>> out;
    for (auto& c : Script.calls()) {
      if (!c.empty() && c[0] == "-y") out.push_back(c);
    }
    return out;
  }
};

// manyClips is n one-second clips, cut one after another: rendered in segments.
Timeline manyClips(std::size_t n) {
  Timeline t = oneClipOf(10);
  t.FPS = 25;
  t.Clips[0].OutPt = 1;
  t.Clips.resize(n, t.Clips[0]);
  return t;
}

// What a job leaves in its directory besides its result.
std::vector<std::string> leftovers(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename() != outputName) out.push_back(e.path().filename().string());
  }
  return out;
}

std::shared_ptr<Job> jobIn(const fs::path& dir, const std::string& id) {
  fs::create_directories(dir);
  return std::make_shared<Job>(id, dir.string());
}

bool ended(const JobPtr& j) {
  auto s = j->status().State;
  return s == JobState::done || s == JobState::error;
}

}  // namespace

// With the real limit: a render whose ffmpeg reports once and then hangs for good,
// waking a hundred times a second as a hung ffmpeg does, ends "error" with the reason
// about a minute later; the hardware encoder that ran it
// is not blamed (no x264 try, no new check), and the job queued behind it then runs.
TEST(StalledRunsTest, AStalledRenderEndsAndTheNextJobRuns) {
  ScratchDir dir;
  const fs::path first = dir.path() / "first", second = dir.path() / "second";
  FakeTools tools(
      "[ffprobe]\nexit 1\n[ffmpeg]\nprogress 1500000\n"
      "if-arg " +
      (first / outputName).string() +
      " wake 3600000\n"
      "touch-last-arg\n");
  Toolkit t = tools.Paths;
  ASSERT_EQ(t.StallLimit, stallLimit);
  t.Encoders =
      std::make_shared<EncoderChoice>(std::set<std::string>{"h264_nvenc", "libx264"}, CommandPlatform::posix);
  auto checks = [&] {
    std::size_t n = 0;
    for (const auto& call : tools.Script.calls()) n += hasArg(call, "-f") && hasArg(call, "null");
    return n;
  };
  const std::string input = (dir.path() / "src-a.mp4").string();
  JobStore store(dir.path() / "store");
  auto render = [t, input](const JobPtr& job) { runJobAt(t, job, oneClipOf(10), {input}); };
  JobPtr stalled = jobIn(first, "aaaaaaaaaaaaaaaaaaaaaaaa");
  JobPtr next = jobIn(second, "bbbbbbbbbbbbbbbbbbbbbbbb");
  ASSERT_TRUE(store.run(stalled, render).ok());
  ASSERT_TRUE(waitFor([&] { return stalled->status().Progress == 0.15; })) << stalled->status().Error;
  const auto seen = std::chrono::steady_clock::now();
  ASSERT_TRUE(store.run(next, render).ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(next->status().State, JobState::queued);
  ASSERT_TRUE(waitFor([&] { return ended(stalled); }, std::chrono::seconds(90)))
      << "still " << stateName(stalled->status().State);
  const auto took = std::chrono::steady_clock::now() - seen;
  EXPECT_GE(took, stallLimit - std::chrono::seconds(5)) << "stopped before the limit";
  auto s = stalled->status();
  EXPECT_EQ(s.State, JobState::error);
  EXPECT_EQ(
      s.Error,
      "render failed: ffmpeg stalled: no progress and almost no CPU time for 60 s at output time 1.500 s");

  ASSERT_TRUE(waitFor([&] { return ended(next); }));
  EXPECT_EQ(next->status().State, JobState::done) << next->status().Error;
  auto runs = tools.runs();
  ASSERT_EQ(runs.size(), 2u) << "one run per job";
  EXPECT_EQ(runs[0].back(), (first / outputName).string());
  for (const auto& r : runs) EXPECT_TRUE(hasArg(r, "h264_nvenc"));
  EXPECT_EQ(checks(), 1u) << "the stall made the encoder's answer stale";
}

// With the real limit: an ffmpeg that keeps a core busy for two minutes without
// moving its output time is working (a long decode up to a late in-point) and is
// left to finish.
TEST(StalledRunsTest, AWholeCoreWithoutProgressIsNeverStopped) {
  ScratchDir dir;
  FakeTools tools(
      "[ffprobe]\nexit 1\n[ffmpeg]\nprogress 0\nspin 120000\nprogress 10000000\ntouch-last-arg\n");
  Toolkit t = tools.Paths;
  ASSERT_EQ(t.StallLimit, stallLimit);
  JobPtr j = jobIn(dir.path() / "job", "dddddddddddddddddddddddd");
  runJobAt(t, j, oneClipOf(10), {(dir.path() / "src-a.mp4").string()});
  EXPECT_EQ(j->status().State, JobState::done) << j->status().Error;
}

// An ffprobe that never answers (a broken driver, a network drive gone away) holds
// no job for good: its probes are stopped after the probe limit and count as files it
// could not read, the render goes on, and the job queued behind it runs.
TEST(StalledRunsTest, AnFfprobeThatNeverAnswersHoldsNoJob) {
  ScratchDir dir;
  const std::string hung = (dir.path() / "src-a.mp4").string(), fine = (dir.path() / "src-b.mp4").string();
  FakeTools tools("[ffprobe]\nif-arg " + hung +
                  " sleep 3600000\nexit 1\n[ffmpeg]\nprogress 1000000\ntouch-last-arg\n");
  const Toolkit t = tools.Paths;
  JobStore store(dir.path() / "store");
  auto render = [t](const std::string& input) {
    return [t, input](const JobPtr& job) { runJobAt(t, job, oneClipOf(10), {input}); };
  };
  JobPtr first = jobIn(dir.path() / "first", "eeeeeeeeeeeeeeeeeeeeeeee");
  JobPtr next = jobIn(dir.path() / "second", "ffffffffffffffffffffffff");
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(store.run(first, render(hung)).ok());
  ASSERT_TRUE(store.run(next, render(fine)).ok());
  ASSERT_TRUE(waitFor([&] { return ended(first); }, std::chrono::seconds(40)))
      << "still " << stateName(first->status().State);
  EXPECT_GE(std::chrono::steady_clock::now() - start, probeLimit - std::chrono::seconds(1));
  EXPECT_EQ(first->status().State, JobState::done) << first->status().Error;
  ASSERT_TRUE(waitFor([&] { return ended(next); }, std::chrono::seconds(10)));
  EXPECT_EQ(next->status().State, JobState::done) << next->status().Error;
}

// With a short limit: work without output and output without work both keep a run
// going past the limit; a stall of any of a job's runs ends the job at once with its
// reason, leaving nothing, and no other run starts: not another encoder's, nor the
// next segment's.
TEST(StalledRunsTest, WorkOrOutputKeepsARunGoingAndAStallEndsItsJob) {
  constexpr std::chrono::seconds shortLimit{3};
  constexpr std::chrono::seconds spinning = shortLimit + std::chrono::seconds(5);
  std::string moving = "progress 0\n";
  for (int s = 1; s <= 5; ++s) moving += "sleep 1000\nprogress " + std::to_string(s * 1000000) + "\n";
  const std::string reason = "ffmpeg stalled: no progress and almost no CPU time for 3 s at output time ";
  enum class Kind { render, segments, transcode };
  struct Case {
    std::string Name;
    Kind JobKind;
    std::string Script;  // the [ffmpeg] section; second-segment is replaced by its sound file
    std::string Error;   // "" for "done"
    std::size_t Runs;
  };
  const std::vector<Case> cases = {
      {"busy while its output time stands (a long decode before a late in-point)", Kind::render,
       "print out_time_us=N/A\\nprogress=continue\\n\nspin " + std::to_string(spinning.count() * 1000) +
           "\nprogress 10000000\ntouch-last-arg\n",
       "", 1},
      {"output time moving without work", Kind::render, moving + "touch-last-arg\n", "", 1},
      {"a stalled render", Kind::render, "progress 2000000\nsleep 600000\ntouch-last-arg\n",
       "render failed: " + reason + "2.000 s", 1},
      {"a stalled segment", Kind::segments,
       "progress 1000000\nif-arg second-segment sleep 600000\ntouch-last-arg\n",
       "render failed: " + reason + "1.000 s", 2},
      {"a stalled join", Kind::segments,
       "touch-last-arg\nif-arg copy progress 40000000\nif-arg copy sleep 600000\n",
       "render failed: " + reason + "40.000 s", 4},
      {"a stalled transcode", Kind::transcode, "progress 500000\nsleep 600000\ncopy-input\n",
       "transcode failed: " + reason + "0.500 s", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ScratchDir dir;
    const fs::path jobDir = dir.path() / "job";
    std::string script = c.Script;
    const std::string marker = "second-segment";
    if (auto at = script.find(marker); at != std::string::npos) {
      script.replace(at, marker.size(), (jobDir / "segment-0002.pcm").string());
    }
    FakeTools tools("[ffprobe]\nexit 1\n[ffmpeg]\n" + script);
    Toolkit t = tools.Paths;
    t.StallLimit = shortLimit;
    JobPtr j = jobIn(jobDir, "cccccccccccccccccccccccc");
    const std::string input = (dir.path() / "src-a.mp4").string();
    switch (c.JobKind) {
      case Kind::render:
        runJobAt(t, j, oneClipOf(10), {input});
        break;
      case Kind::segments:
        runJobAt(t, j, manyClips(40), std::vector<std::string>(40, input));
        break;
      case Kind::transcode:
        std::ofstream(input) << "source bytes";
        runTranscode(t, j, input);
        break;
    }
    auto s = j->status();
    EXPECT_EQ(s.State, c.Error.empty() ? JobState::done : JobState::error) << s.Error;
    EXPECT_EQ(s.Error, c.Error);
    EXPECT_EQ(tools.runs().size(), c.Runs) << "after a stall no run starts, with no other encoder";
    EXPECT_EQ(leftovers(jobDir), std::vector<std::string>{});
  }
}

}  // namespace quarn
