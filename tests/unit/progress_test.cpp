#include "render/running/progress.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/job.h"
#include "support/fake_script.h"

namespace quarn {

namespace {

JobPtr newJob() {
  return std::make_shared<Job>("job", "/tmp/job");
}

double progressOf(const JobPtr& j) {
  return j->status().Progress;
}

TEST(ProgressTest, LineProgress) {
  struct Case {
    std::string Line;
    double Total;
    std::optional<double> P;
  };
  const std::vector<Case> cases = {
      {"out_time_us=2500000", 10, 0.25},
      {"out_time_us=12000000", 10, 1},
      {"out_time_us=0", 10, 0},
      {"out_time_us=-5000000", 10, -0.5},
      {"out_time_us=N/A", 10, 0},
      {"out_time_us=", 10, 0},
      {"out_time_us=2500000abc", 10, 0},
      {"out_time_us=+2500000", 10, 0.25},
      {"out_time_us=2.5e6", 10, 0.25},
      {"   out_time_us=2500000", 10, 0.25},
      {"out_time_us=2500000\r", 10, 0.25},
      {"\tout_time_us=2500000 \t", 10, 0.25},
      {"out_time_us= 2500000", 10, 0},
      {"out_time_us=\t2500000", 10, 0},
      {"OUT_TIME_US=2500000", 10, std::nullopt},
      {"Out_time_us=2500000", 10, std::nullopt},
      {"out_time_ms=2500000", 10, std::nullopt},
      {"out_time=00:00:02.500000", 10, std::nullopt},
      {"progress=continue", 10, std::nullopt},
      {"x out_time_us=2500000", 10, std::nullopt},
      {"", 10, std::nullopt},
      {"out_time_us=2500000", 0, std::nullopt},
      {"out_time_us=2500000", -1, std::nullopt},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.Line + " / " + std::to_string(tc.Total));
    std::optional<double> p = lineProgress(tc.Line, tc.Total);
    ASSERT_EQ(p.has_value(), tc.P.has_value());
    if (p) {
      EXPECT_DOUBLE_EQ(*p, *tc.P);
    }
  }
}

// Each case is fed three ways: in the reads given, one byte per read, and in reads of
// progressReadSize bytes; the outcome must not depend on where the stream is cut.
TEST(ProgressTest, FeedRaisesProgressFromCompleteLines) {
  const std::string overlong(maxProgressLine + 1000, 'x');
  const std::string key = "out_time_us=2500000";
  struct Case {
    std::string Name;
    std::vector<std::string> Reads;
    double Total;
    double Progress;
  };
  const std::vector<Case> cases = {
      {"quarter", {"out_time_us=2500000\n"}, 10, 0.25},
      {"capped at one", {"out_time_us=12000000\n"}, 10, 1},
      {"smaller later value keeps", {"out_time_us=5000000\nout_time_us=2000000\n"}, 10, 0.5},
      {"negative keeps", {"out_time_us=5000000\nout_time_us=-9000000\n"}, 10, 0.5},
      {"negative alone", {"out_time_us=-9000000\n"}, 10, 0},
      {"N/A", {"out_time_us=N/A\n"}, 10, 0},
      {"leading spaces", {"   out_time_us=2500000\n"}, 10, 0.25},
      {"CR before LF", {"out_time_us=2500000\r\n"}, 10, 0.25},
      {"space after =", {"out_time_us= 2500000\n"}, 10, 0},
      {"other key case", {"OUT_TIME_US=2500000\nOut_Time_Us=2500000\n"}, 10, 0},
      {"other keys",
       {"frame=10\nfps=25.0\nout_time_ms=2500000\nout_time=00:00:02.500000\n"
        "progress=continue\n"},
       10,
       0},
      {"split across reads", {"out_ti", "me_us=25", "00000", "\n"}, 10, 0.25},
      {"split between CR and LF", {"out_time_us=2500000\r", "\n"}, 10, 0.25},
      {"several lines in one read",
       {"frame=1\nout_time_us=1000000\nout_time_us=3000000\nprogress=continue\n"},
       10,
       0.3},
      {"empty lines", {"\n\n", "\nout_time_us=2500000\n\n"}, 10, 0.25},
      {"last line without LF dropped", {"out_time_us=1000000\nout_time_us=9000000"}, 10, 0.1},
      {"only an unterminated line", {"out_time_us=9000000"}, 10, 0},
      {"total 0 never changes", {"out_time_us=2500000\n"}, 0, 0},
      {"negative total never changes", {"out_time_us=2500000\n"}, -5, 0},
      {"line at the bound is read", {std::string(maxProgressLine - key.size(), ' ') + key + "\n"}, 10, 0.25},
      {"line past the bound is dropped",
       {std::string(maxProgressLine - key.size() + 1, ' ') + key + "\n"},
       10,
       0},
      {"overlong line dropped with the key at its end",
       {overlong + "out_time_us=9000000\nout_time_us=1000000\n"},
       10,
       0.1},
      {"overlong line skipped up to its LF",
       {overlong, "out_time_us=9000000", "\nout_time_us=1000000\n"},
       10,
       0.1},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.Name);
    std::string whole;
    for (const std::string& r : tc.Reads) whole += r;
    std::vector<std::pair<std::string, std::vector<std::string>>> ways = {{"as given", tc.Reads}};
    std::vector<std::string> bytes, blocks;
    for (char c : whole) bytes.emplace_back(1, c);
    for (std::size_t at = 0; at < whole.size(); at += progressReadSize)
      blocks.push_back(whole.substr(at, progressReadSize));
    ways.emplace_back("byte by byte", bytes);
    ways.emplace_back("in blocks", blocks);
    for (const auto& [how, reads] : ways) {
      SCOPED_TRACE(how);
      JobPtr j = newJob();
      ProgressFeed feed(j, tc.Total);
      for (const std::string& r : reads) feed.feed(r);
      EXPECT_DOUBLE_EQ(progressOf(j), tc.Progress);
    }
  }
}

// A run that covers part of a job's progress raises it within its span, and the feed
// keeps the last frame count the run reported.
TEST(ProgressTest, SpanAndFrameCount) {
  struct Case {
    std::string Name;
    std::string Stream;
    ProgressSpan Span;
    double Progress;
    std::optional<std::int64_t> Frames;
  };
  const std::vector<Case> cases = {
      {"half of a span", "frame=12\nout_time_us=5000000\n", {0.2, 0.4}, 0.3, 12},
      {"capped at the span's end", "out_time_us=90000000\n", {0.2, 0.4}, 0.4, std::nullopt},
      {"the last count", "frame=1\nframe=480\nprogress=end\n", {}, 0, 480},
      {"spaces around the count", "frame=  481 \n", {}, 0, 481},
      {"not a count", "frame=12a\nframe=\nframe=-3\nframe=1.5\n", {}, 0, std::nullopt},
      {"too many digits", "frame=" + std::string(16, '9') + "\n", {}, 0, std::nullopt},
      {"a bad count keeps the last good one", "frame=7\nframe=x\n", {}, 0, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    JobPtr j = newJob();
    ProgressFeed feed(j, 10, c.Span);
    feed.feed(c.Stream);
    EXPECT_DOUBLE_EQ(progressOf(j), c.Progress);
    EXPECT_EQ(feed.frames(), c.Frames);
  }
}

// The feed keeps the last output time the run reported, whatever the expected length,
// for the watchdog: "N/A" and other text that is no number change nothing.
TEST(ProgressTest, LastOutputTime) {
  struct Case {
    std::string Name;
    std::string Stream;
    double Total;
    std::optional<double> OutTime;
  };
  const std::vector<Case> cases = {
      {"none yet", "frame=0\nprogress=continue\n", 10, std::nullopt},
      {"N/A before any output", "out_time_us=N/A\n", 10, std::nullopt},
      {"a number", "out_time_us=N/A\nout_time_us=12345000\n", 10, 12.345},
      {"the last one, even when smaller", "out_time_us=5000000\nout_time_us=-40000\n", 10, -0.04},
      {"N/A after a number keeps it", "out_time_us=5000000\nout_time_us=N/A\n", 10, 5},
      {"not finite keeps it", "out_time_us=5000000\nout_time_us=nan\nout_time_us=inf\n", 10, 5},
      {"without an expected length", "out_time_us=2500000\n", 0, 2.5},
      {"padded", "  out_time_us=2500000\r\n", 10, 2.5},
      {"other keys", "out_time_ms=2500000\nout_time=00:00:02.500000\n", 10, std::nullopt},
      {"unfinished line", "out_time_us=2500000", 10, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    JobPtr j = newJob();
    ProgressFeed feed(j, c.Total);
    feed.feed(c.Stream);
    ASSERT_EQ(feed.outTime().has_value(), c.OutTime.has_value());
    if (c.OutTime) {
      EXPECT_DOUBLE_EQ(*feed.outTime(), *c.OutTime);
    }
  }
}

// Through a real pipe from the fake tool: the reader sees the lines as they are
// written, and returns at end of stream.
TEST(ProgressTest, WatchProgressFollowsARunningTool) {
  FakeScript script(
      "progress 2500000\n"
      "wait-for go\n"
      "progress 1000000\n"
      "progress 5000000\n"
      "print out_time_us=9000000\n");  // no line feed: dropped at the end
  auto child = Child::start(FAKE_TOOL_BIN, {});
  ASSERT_TRUE(child.ok()) << child.error();
  JobPtr j = newJob();
  ProgressFeed feed(j, 10.0);
  std::thread reader([&feed, out = (*child)->takeOut()] { watchProgress(out, feed); });

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (progressOf(j) < 0.25 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_DOUBLE_EQ(progressOf(j), 0.25) << "progress arrives while the tool runs";

  std::ofstream(script.dir() / "go") << "";
  reader.join();
  EXPECT_EQ((*child)->wait(), 0);
  EXPECT_DOUBLE_EQ(progressOf(j), 0.5);
}

TEST(ProgressTest, WatchProgressReadsBytesThatCameWithTheEnd) {
  // The tool writes its last line and exits at once.
  FakeScript script("print frame=1\\nout_time_us=7500000\\n\n");
  auto child = Child::start(FAKE_TOOL_BIN, {});
  ASSERT_TRUE(child.ok()) << child.error();
  std::shared_ptr<OutStream> out = (*child)->takeOut();
  EXPECT_EQ((*child)->wait(), 0);
  JobPtr j = newJob();
  ProgressFeed feed(j, 10.0);
  watchProgress(std::move(out), feed);
  EXPECT_DOUBLE_EQ(progressOf(j), 0.75);
  EXPECT_EQ(feed.frames(), 1);
}

}  // namespace

}  // namespace quarn
