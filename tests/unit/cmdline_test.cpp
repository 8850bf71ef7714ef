#include "platform/cmdline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_script.h"
#include "platform/process.h"

namespace quarn {

namespace {

TEST(CmdlineTest, QuotesByTheCRuntimeRules) {
  struct Case {
    std::string Arg;
    std::string Quoted;
  };
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"-y", "-y"},
      {"", "\"\""},
      {" ", "\" \""},
      {"with space", "\"with space\""},
      {"tab\there", "\"tab\there\""},
      {"line\nbreak", "\"line\nbreak\""},
      // Backslashes not before a quote are literal, quoted or not.
      {"C:\\dir\\file.mp4", "C:\\dir\\file.mp4"},
      {"\\\\server\\share", "\\\\server\\share"},
      {"a\\b c", "\"a\\b c\""},
      // Quotes force quoting and are escaped; backslashes before them are doubled.
      {"\"", "\"\\\"\""},
      {"\"quoted\"", "\"\\\"quoted\\\"\""},
      {"\\\"", "\"\\\\\\\"\""},
      {"a\\\\\"b", "\"a\\\\\\\\\\\"b\""},
      // Trailing backslashes are doubled before the closing quote only.
      {"trailing\\", "trailing\\"},
      {"two words\\", "\"two words\\\\\""},
      {"two words\\\\", "\"two words\\\\\\\\\""},
      // Shell and graph punctuation means nothing to the runtime.
      {";|&<>^%PATH%!", ";|&<>^%PATH%!"},
      {"[0:v]scale=1280:720[v0];[v0]null[vout]", "[0:v]scale=1280:720[v0];[v0]null[vout]"},
      {"héllo wörld", "\"héllo wörld\""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.Arg);
    EXPECT_EQ(quoteWindowsArg(tc.Arg), tc.Quoted);
  }
}

TEST(CmdlineTest, ProgramIsQuotedAsItIs) {
  // The program name is read up to the next quote with its backslashes as they are,
  // so it is not escaped like the arguments (a trailing backslash stays single).
  EXPECT_EQ(windowsCommandLine("C:\\Program Files\\quarn\\ffmpeg.exe", {"-i", "in put.mp4", "", "out.mp4"}),
            "\"C:\\Program Files\\quarn\\ffmpeg.exe\" -i \"in put.mp4\" \"\" out.mp4");
  EXPECT_EQ(windowsCommandLine("C:\\tools\\ffprobe.exe", {}), "\"C:\\tools\\ffprobe.exe\"");
}

TEST(CmdlineTest, AwkwardArgumentsSurviveTheChildsParsing) {
#ifndef _WIN32
  GTEST_SKIP() << "the command line is parsed back only by a Windows child";
#else
  // Arguments that a shell or a naive quoting would mangle, and filter-graph text as the
  // renders pass it.
  const std::vector<std::string> awkward = {
      "",
      "plain",
      " ",
      "with space",
      "tab\there",
      "line\nbreak",
      "\"",
      "\"quoted\"",
      "say \"hi\" now",
      "trailing\\",
      "trailing two\\\\",
      "back\\\\slash\\\"",
      "\\\\server\\share\\file.mp4",
      "\\\"",
      "a\\\\\"b c",
      ";|&<>^%PATH%!",
      "[0:v]trim=start=0:end=2.5,setpts=PTS-STARTPTS[v0];[v0][1:v]concat=n=2:v=1:a=0[vout]",
      "[a]",
      "-filter_complex",
      "key=value,other=1",
      "héllo wörld ✓ 日本語",
      "C:\\Users\\Zoë\\AppData\\Local\\Temp\\quarn-job-1\\src.mp4",
      "C:\\Program Files\\x\\",
  };
  FakeScript script("echo-args\n");
  // Forwards and backwards, so that each argument also meets other neighbours and
  // the ends of the line.
  std::vector<std::string> backwards(awkward.rbegin(), awkward.rend());
  for (const auto& args : {awkward, backwards}) {
    SCOPED_TRACE(args.front());
    auto r = runCapture(FAKE_TOOL_BIN, args);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->Status, 0);
    EXPECT_EQ(parseFakeArgs(r->Out), args);
  }
#endif
}

}  // namespace

}  // namespace quarn
