// The encoder ladder against the fake tool: which hardware encoder the renders start
// with, as the ffmpeg lists them and their checks answer with the texts real drivers
// give, and what a page and the log are told.
#include "render/running/encoders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/job.h"
#include "render/planning/commands.h"
#include "support/fake_script.h"
#include "support/fake_tools.h"
#include "support/plans.h"
#include "support/scratch_dir.h"
#include "support/wait_for.h"

namespace quarn {

namespace {

// The answer to "-encoders", as ffmpeg writes it, for the encoders named.
std::string listing(const std::vector<std::string>& names) {
  std::string text = "print Encoders:\\n V..... = Video\\n ------\\n";
  for (const auto& n : names) text += " V....D " + n + "              some encoder (codec h264)\\n";
  return text + "\n";
}

// What the drivers answer where they cannot encode, as ffmpeg prints it.
const std::string nvencPrefix = "[h264_nvenc @ 0x55d0c8a1c2c0] ";
struct Refusal {
  std::string Encoder;
  std::string Text;  // standard error, lines apart by \n
  std::string Reason;
  bool Missing;  // no such hardware or driver on the computer, rather than a refusal
};
const std::vector<Refusal> refusals = {
    {"h264_nvenc", nvencPrefix + "Cannot load libcuda.so.1", "Cannot load libcuda.so.1", true},
    {"h264_nvenc", nvencPrefix + "Cannot load nvcuda.dll", "Cannot load nvcuda.dll", true},
    {"h264_nvenc",
     nvencPrefix + "Driver does not support the required nvenc API version. Required: 12.0 Found: 11.1\\n" +
         nvencPrefix + "The minimum required Nvidia driver for nvenc is 520.56.06 or newer",
     "Driver does not support the required nvenc API version. Required: 12.0 Found: 11.1", false},
    {"h264_nvenc", nvencPrefix + "OpenEncodeSessionEx failed: out of memory (10): (no details)",
     "OpenEncodeSessionEx failed: out of memory (10): (no details)", false},
    {"h264_nvenc",
     nvencPrefix + "InitializeEncoder failed: invalid param (8): Frame Dimension less than the minimum "
                   "supported value.",
     "InitializeEncoder failed: invalid param (8): Frame Dimension less than the minimum supported value.",
     false},
    {"h264_qsv", "[h264_qsv @ 0x5562] Error initializing an MFX session: -3.",
     "Error initializing an MFX session: -3.", true},
    {"h264_qsv", "[h264_qsv @ 0x5562] Error initializing an internal MFX session: unsupported (-3)",
     "Error initializing an internal MFX session: unsupported (-3)", true},
    {"h264_amf", "[h264_amf @ 000001dd81f29ec0] DLL amfrt64.dll failed to open",
     "DLL amfrt64.dll failed to open", true},
    {"h264_mf", "[h264_mf @ 000001e3] could not find any MFT for the given media type",
     "could not find any MFT for the given media type", true},
    {"h264_nvenc", nvencPrefix + "No capable devices found", "No capable devices found", true},
};

// The fake ffmpeg: lists names, refuses the check of each encoder in refused with its
// text, and renders whatever else it is asked.
std::string ffmpegScript(const std::vector<std::string>& names, const std::vector<Refusal>& refused,
                         const std::string& extra = "") {
  std::string s =
      "[ffprobe]\nexit 1\n[ffmpeg]\nif-arg -encoders " + listing(names) + "fail-if-arg -encoders 0\n" + extra;
  for (const auto& r : refused) {
    s += "if-arg " + r.Encoder + " stderr-text " + r.Text + "\nfail-if-arg " + r.Encoder + " 1\n";
  }
  return s + "touch-last-arg\n";
}

struct Rendered {
  std::string State;
  std::vector<std::vector<std::string>> Renders;  // the render runs, checks left out
  std::size_t Checks = 0;
};

Rendered renderWith(FakeScript& script, const Toolkit& tools, const std::filesystem::path& dir) {
  auto j = std::make_shared<Job>("eeeeeeeeeeeeeeeeeeeeeeee", dir.string());
  runJobAt(tools, j, oneClipOf(2), {(dir / "a.mp4").string()});
  Rendered r{stateName(j->status().State) + j->status().Error, {}, 0};
  for (const auto& call : script.calls()) {
    if (hasArg(call, "null")) ++r.Checks;
    if (!call.empty() && call[0] == "-y") r.Renders.push_back(call);
  }
  return r;
}

std::map<std::string, std::string> byName(const std::vector<EncoderState>& states) {
  std::map<std::string, std::string> out;
  for (const auto& s : states)
    out[s.Name] = encoderStatusName(s.State) + (s.Reason.empty() ? "" : ": " + s.Reason);
  return out;
}

}  // namespace

// A driver's refusal reads as hardware that is not on this computer, or as a device
// that is there and refused, as each row says.
TEST(EncoderChoice, RefusalsTellMissingHardwareFromAFault) {
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.Text);
    // As ffmpeg writes it: the fake's "\\n" is a line's end.
    std::string errors = refusal.Text;
    for (std::size_t at; (at = errors.find("\\n")) != std::string::npos;) errors.replace(at, 2, "\n");
    const std::string reason = checkReason(errors, 1);
    EXPECT_EQ(reason, refusal.Reason);
    EXPECT_EQ(missingHardware(reason), refusal.Missing);
  }
}

// Each refusal a driver gives sends the render on to the next candidate, keeping the
// reason; the first that passes renders; with none, x264 does.
TEST(EncoderChoice, RefusalsOfEveryDriverFallThroughToTheNextCandidate) {
  const std::vector<std::string> all = {"libx264", "h264_nvenc", "h264_qsv", "h264_amf", "h264_mf"};
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.Text);
    ScratchDir dir;
    FakeScript script(ffmpegScript(all, {refusal}));
    Toolkit tools = installFakeTools(script.dir());
    tools.Encoders = std::make_shared<EncoderChoice>(listEncoders(tools.Ffmpeg), CommandPlatform::windows);
    Rendered r = renderWith(script, tools, dir.path());
    EXPECT_EQ(r.State, "done");
    // The next candidate in order passes its check.
    const std::string next = refusal.Encoder == "h264_nvenc" ? "h264_qsv"
                             : refusal.Encoder == "h264_qsv" ? "h264_nvenc"
                                                             : "h264_nvenc";
    ASSERT_EQ(r.Renders.size(), 1u);
    EXPECT_TRUE(hasArg(r.Renders[0], next));
    EXPECT_EQ(tools.Encoders->inUse(), next);
    if (refusal.Encoder == "h264_nvenc") {
      EXPECT_EQ(byName(tools.Encoders->states())["h264_nvenc"], "failed: " + refusal.Reason);
    }
  }
}

// Every candidate refused, or none listed: the render is x264's alone, and the states
// tell why.
TEST(EncoderChoice, WithoutAWorkingCandidateX264Renders) {
  struct Case {
    std::string Name;
    std::vector<std::string> Listed;
    CommandPlatform Platform;
    std::map<std::string, std::string> States;
  };
  const std::vector<Case> cases = {
      {"a Linux machine without a GPU, Debian's ffmpeg",
       {"libx264", "h264_nvenc", "h264_qsv", "h264_vaapi"},
       CommandPlatform::posix,
       {{"h264_nvenc", "failed: Cannot load libcuda.so.1"},
        {"h264_qsv", "failed: Error initializing an MFX session: -3."},
        {"h264_amf", "absent"},
        {"libx264", "ready"}}},
      {"Windows, the project's ffmpeg",
       {"libx264", "h264_nvenc", "h264_mf"},
       CommandPlatform::windows,
       {{"h264_nvenc", "failed: Cannot load nvcuda.dll"},
        {"h264_qsv", "absent"},
        {"h264_amf", "absent"},
        {"h264_mf", "failed: could not find any MFT for the given media type"},
        {"libx264", "ready"}}},
      {"an ffmpeg without hardware encoders",
       {"libx264"},
       CommandPlatform::posix,
       {{"h264_nvenc", "absent"}, {"h264_qsv", "absent"}, {"h264_amf", "absent"}, {"libx264", "ready"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ScratchDir dir;
    const bool windows = c.Platform == CommandPlatform::windows;
    FakeScript script(
        ffmpegScript(c.Listed, {refusals[windows ? 1 : 0], refusals[5], refusals[7], refusals[8]}));
    Toolkit tools = installFakeTools(script.dir());
    tools.Encoders = std::make_shared<EncoderChoice>(listEncoders(tools.Ffmpeg), c.Platform);
    Rendered r = renderWith(script, tools, dir.path());
    EXPECT_EQ(r.State, "done");
    ASSERT_EQ(r.Renders.size(), 1u) << "no render run with an encoder that failed its check";
    EXPECT_TRUE(hasArg(r.Renders[0], "libx264"));
    EXPECT_EQ(byName(tools.Encoders->states()), c.States);
    EXPECT_EQ(tools.Encoders->inUse(), "libx264");
  }
}

// Only the first candidate that passes is checked; those after it are not asked.
TEST(EncoderChoice, CheckingStopsAtTheFirstThatPasses) {
  ScratchDir dir;
  FakeScript script(ffmpegScript({"libx264", "h264_nvenc", "h264_qsv", "h264_amf"}, {refusals[0]}));
  Toolkit tools = installFakeTools(script.dir());
  tools.Encoders = std::make_shared<EncoderChoice>(listEncoders(tools.Ffmpeg), CommandPlatform::posix);
  EXPECT_EQ(tools.Encoders->inUse(), "") << "nothing is in use before the first check";
  Rendered r = renderWith(script, tools, dir.path());
  EXPECT_EQ(r.Checks, 2u);
  EXPECT_EQ(byName(tools.Encoders->states()),
            (std::map<std::string, std::string>{{"h264_nvenc", "failed: Cannot load libcuda.so.1"},
                                                {"h264_qsv", "ready"},
                                                {"h264_amf", "unchecked"},
                                                {"libx264", "ready"}}));
}

// A check that never answers is ended at the limit, and the renders go on.
TEST(EncoderChoice, ACheckThatHangsIsEndedAtTheLimit) {
  ScratchDir dir;
  FakeScript script(
      ffmpegScript({"libx264", "h264_nvenc"}, {}, "if-arg h264_nvenc if-arg null sleep 120000\n"));
  Toolkit tools = installFakeTools(script.dir());
  tools.Encoders =
      std::make_shared<EncoderChoice>(listEncoders(tools.Ffmpeg), CommandPlatform::posix,
                                      std::chrono::steady_clock::now, std::chrono::milliseconds(300));
  Rendered r = renderWith(script, tools, dir.path());
  EXPECT_EQ(r.State, "done");
  EXPECT_EQ(byName(tools.Encoders->states())["h264_nvenc"], "failed: no answer within 300 ms");
  ASSERT_EQ(r.Renders.size(), 1u);
  EXPECT_TRUE(hasArg(r.Renders[0], "libx264"));
}

// countOf is how many of the fake's calls had the argument a.
std::size_t countOf(const FakeScript& script, const std::string& a) {
  std::size_t n = 0;
  for (const auto& call : script.calls()) n += hasArg(call, a);
  return n;
}

// Without a list given, the list is asked of ffmpeg with the first check, not before,
// and kept: the next check asks for none.
TEST(EncoderChoice, TheListIsAskedWithTheFirstCheck) {
  ScratchDir dir;
  FakeScript script(ffmpegScript({"libx264", "h264_nvenc"}, {}));
  Toolkit tools = installFakeTools(script.dir());
  auto now = std::chrono::steady_clock::time_point{};
  tools.Encoders = std::make_shared<EncoderChoice>(std::nullopt, CommandPlatform::posix, [&] { return now; });
  EXPECT_EQ(byName(tools.Encoders->states()), (std::map<std::string, std::string>{{"h264_nvenc", "unchecked"},
                                                                                  {"h264_qsv", "unchecked"},
                                                                                  {"h264_amf", "unchecked"},
                                                                                  {"libx264", "unchecked"}}));
  EXPECT_EQ(countOf(script, "-encoders"), 0u) << "asked before any check";
  Rendered first = renderWith(script, tools, dir.path());
  EXPECT_EQ(first.State, "done");
  ASSERT_EQ(first.Renders.size(), 1u);
  EXPECT_TRUE(hasArg(first.Renders[0], "h264_nvenc"));
  const auto calls = script.calls();
  auto firstWith = [&](const std::string& a) {
    return std::find_if(calls.begin(), calls.end(), [&](const auto& c) { return hasArg(c, a); });
  };
  EXPECT_LT(firstWith("-encoders"), firstWith("null")) << "the list comes before the check";
  EXPECT_EQ(
      byName(tools.Encoders->states()),
      (std::map<std::string, std::string>{
          {"h264_nvenc", "ready"}, {"h264_qsv", "absent"}, {"h264_amf", "absent"}, {"libx264", "ready"}}));
  now += encoderCheckKeep;
  renderWith(script, tools, dir.path());
  EXPECT_TRUE(waitFor([&] { return countOf(script, "null") == 2u; })) << "asked again once the answer is old";
  EXPECT_EQ(countOf(script, "-encoders"), 1u) << "the list is kept";
}

// A listing that hangs is ended at the limit: the render goes on with x264, no
// encoder counts as absent from a list that never came, and the list is asked again
// with the next check.
TEST(EncoderChoice, AListingThatHangsIsEndedAtTheLimit) {
  ScratchDir dir;
  FakeScript script("[ffprobe]\nexit 1\n[ffmpeg]\nif-arg -encoders sleep 120000\ntouch-last-arg\n");
  Toolkit tools = installFakeTools(script.dir());
  auto now = std::chrono::steady_clock::time_point{};
  // Long enough for the second listing to answer where starting a process is slow
  // (Wine).
  tools.Encoders = std::make_shared<EncoderChoice>(
      std::nullopt, CommandPlatform::posix, [&] { return now; }, std::chrono::seconds(5));
  Rendered first = renderWith(script, tools, dir.path());
  EXPECT_EQ(first.State, "done");
  ASSERT_EQ(first.Renders.size(), 1u);
  EXPECT_TRUE(hasArg(first.Renders[0], "libx264"));
  EXPECT_EQ(first.Checks, 0u) << "a check of an encoder not listed";
  EXPECT_EQ(tools.Encoders->inUse(), "libx264");
  EXPECT_EQ(byName(tools.Encoders->states()), (std::map<std::string, std::string>{{"h264_nvenc", "unchecked"},
                                                                                  {"h264_qsv", "unchecked"},
                                                                                  {"h264_amf", "unchecked"},
                                                                                  {"libx264", "unchecked"}}));
  std::ofstream(script.dir() / "fake-script", std::ios::binary)
      << "log calls.log\n"
      << ffmpegScript({"libx264", "h264_nvenc"}, {});
  now += encoderCheckKeep;
  renderWith(script, tools, dir.path());
  EXPECT_TRUE(waitFor([&] { return tools.Encoders->inUse() == "h264_nvenc"; }));
  EXPECT_EQ(countOf(script, "-encoders"), 2u);
}

// A candidate that passes its check but fails in a render: that job is made with
// x264, and the next render checks again rather than trusting the answer.
TEST(EncoderChoice, AFailedRenderMakesTheNextRenderAskAgain) {
  ScratchDir dir;
  FakeScript script(ffmpegScript({"libx264", "h264_nvenc"}, {},
                                 "if-arg h264_nvenc if-arg -y stderr-text encoder lost\n"
                                 "if-arg h264_nvenc fail-if-arg -y 1\n"));
  Toolkit tools = installFakeTools(script.dir());
  tools.Encoders = std::make_shared<EncoderChoice>(listEncoders(tools.Ffmpeg), CommandPlatform::posix);
  Rendered first = renderWith(script, tools, dir.path());
  EXPECT_EQ(first.State, "done");
  ASSERT_EQ(first.Renders.size(), 2u);
  EXPECT_TRUE(hasArg(first.Renders[0], "h264_nvenc"));
  EXPECT_TRUE(hasArg(first.Renders[1], "libx264"));
  EXPECT_EQ(first.Checks, 1u);
  Rendered second = renderWith(script, tools, dir.path());
  EXPECT_EQ(second.Checks, 2u) << "the next render asks again";
}

// An answer past its keep is asked again beside the render that finds it so, which
// goes on with it meanwhile: here the driver went, and its check hangs until released
// and then refuses. Until that answer comes, pages are told the old one; after it, the
// renders use x264 without a check of their own.
TEST(EncoderChoice, AnOldAnswerIsAskedAgainBesideTheRender) {
  ScratchDir dir;
  FakeScript script(ffmpegScript({"libx264", "h264_nvenc"}, {}));
  Toolkit tools = installFakeTools(script.dir());
  auto now = std::chrono::steady_clock::time_point{};
  tools.Encoders = std::make_shared<EncoderChoice>(listEncoders(tools.Ffmpeg), CommandPlatform::posix,
                                                   [&] { return now; });
  Rendered first = renderWith(script, tools, dir.path());
  ASSERT_EQ(first.Checks, 1u);
  EXPECT_EQ(tools.Encoders->inUse(), "h264_nvenc");
  std::ofstream(script.dir() / "fake-script", std::ios::binary)
      << "log calls.log\n"
      << ffmpegScript({"libx264", "h264_nvenc"}, {},
                      "if-arg h264_nvenc if-arg null wait-for go\n"
                      "if-arg null if-arg h264_nvenc stderr-text " +
                          refusals[0].Text +
                          "\n"
                          "if-arg null fail-if-arg h264_nvenc 1\n");
  now += encoderCheckKeep;
  Rendered second = renderWith(script, tools, dir.path());
  EXPECT_EQ(second.State, "done");
  ASSERT_EQ(second.Renders.size(), 2u);
  EXPECT_TRUE(hasArg(second.Renders[1], "h264_nvenc")) << "the render waited for the check";
  EXPECT_TRUE(waitFor([&] {
    std::size_t checks = 0;
    for (const auto& call : script.calls()) checks += hasArg(call, "null");
    return checks == 2u;
  }));
  EXPECT_EQ(byName(tools.Encoders->states())["h264_nvenc"], "ready") << "the old answer, until the new one";
  std::ofstream(script.dir() / "go") << "go";
  EXPECT_TRUE(waitFor([&] { return tools.Encoders->inUse() == "libx264"; }));
  EXPECT_EQ(byName(tools.Encoders->states())["h264_nvenc"], "failed: " + refusals[0].Reason);
  Rendered later = renderWith(script, tools, dir.path());
  EXPECT_TRUE(hasArg(later.Renders.back(), "libx264"));
  EXPECT_FALSE(hasArg(later.Renders.back(), "h264_nvenc"));
  EXPECT_EQ(later.Checks, 2u);
}

// A render cancelled while it runs with the chosen encoder says nothing about the
// encoder: no other encoder is tried for it, and the next render does not check again.
TEST(EncoderChoice, ACancelledRenderLeavesTheAnswerAsItWas) {
  ScratchDir dir;
  FakeScript script(ffmpegScript({"libx264", "h264_nvenc"}, {}, "if-arg h264_nvenc if-arg -y wait-for go\n"));
  Toolkit tools = installFakeTools(script.dir());
  tools.Encoders = std::make_shared<EncoderChoice>(listEncoders(tools.Ffmpeg), CommandPlatform::posix);
  auto j = std::make_shared<Job>("cccccccccccccccccccccccc", dir.path().string());
  std::thread runner([&] { runJobAt(tools, j, oneClipOf(2), {(dir.path() / "a.mp4").string()}); });
  EXPECT_TRUE(waitFor([&] {
    for (const auto& call : script.calls()) {
      if (hasArg(call, "-y") && hasArg(call, "h264_nvenc")) return true;
    }
    return false;
  }));
  j->cancel();
  runner.join();
  for (const auto& call : script.calls())
    EXPECT_FALSE(hasArg(call, "libx264")) << "x264 ran for the cancelled job";
  std::ofstream(script.dir() / "go") << "go";
  Rendered next = renderWith(script, tools, dir.path());
  EXPECT_EQ(next.State, "done");
  EXPECT_EQ(next.Checks, 1u) << "the cancel made the next render check again";
}

// The check's picture is of a size every candidate takes: at least the largest
// minimum found for any of them, at most the smallest maximum, whole macroblocks.
TEST(EncoderChoice, TheCheckSizeIsOneEveryCandidateTakes) {
  struct Limit {
    std::string Encoder;
    int MinWidth, MinHeight, MaxWidth, MaxHeight;
  };
  const std::vector<Limit> limits = {
      {"h264_nvenc (Turing to Blackwell)", 145, 145, 4096, 4096},
      {"h264_amf (some chips)", 192, 128, 4096, 2160},
      {"h264_amf (documented)", 128, 96, 4096, 2160},
      {"h264_qsv", 32, 32, 4096, 2304},
      {"h264_mf (the driver's encoder: any of the above)", 192, 145, 4096, 2160},
  };
  for (const Limit& l : limits) {
    SCOPED_TRACE(l.Encoder);
    EXPECT_GE(encoderCheckSide, std::max({l.MinWidth, l.MinHeight, 256}));
    EXPECT_LE(encoderCheckSide, std::min(l.MaxWidth, l.MaxHeight));
  }
  EXPECT_EQ(encoderCheckSide % 16, 0);
  for (const HardwareEncoder& e : hardwareEncoders(CommandPlatform::windows)) {
    SCOPED_TRACE(e.Name);
    auto args = encoderCheckArgs(e.Group);
    EXPECT_NE(std::search(args.begin(), args.end(), e.Group.begin(), e.Group.end()), args.end())
        << "the check encodes with exactly the render's group";
    EXPECT_TRUE(hasArg(args, "color=c=black:s=256x256:r=25:d=0.2"));
  }
}

TEST(EncoderChoice, ReadsTheEncoderListAndTheReasons) {
  EXPECT_EQ(parseEncoderList("Encoders:\n V..... = Video\n A..... = Audio\n ------\n"
                             " V....D libx264              libx264 H.264 (codec h264)\n"
                             " V....D h264_nvenc           NVIDIA NVENC H.264 encoder (codec h264)\n"
                             " A....D aac                  AAC (Advanced Audio Coding)\n"),
            (std::set<std::string>{"libx264", "h264_nvenc", "aac"}));
  EXPECT_EQ(parseEncoderList("no list at all\n V....D libx264 x\n"), std::set<std::string>{})
      << "nothing is read before the dashes";
  EXPECT_EQ(checkReason("\n[h264_nvenc @ 0x1] Cannot load libcuda.so.1\nError initializing output stream", 1),
            "Cannot load libcuda.so.1");
  EXPECT_EQ(checkReason("Unknown encoder 'h264_amf'\n", 1), "Unknown encoder 'h264_amf'");
  EXPECT_EQ(checkReason("[a] [b] not a prefix\n", 1), "[a] [b] not a prefix");
  EXPECT_EQ(checkReason("", 139), "exit status 139");
}

}  // namespace quarn
