// The encoder ladder against the real ffmpeg on a machine without a GPU: every
// hardware candidate it lists fails its check for the device's own reason, never for
// an option ffmpeg does not know, and renders come out exactly as x264 alone makes
// them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/job.h"
#include "render/planning/commands.h"
#include "render/running/encoders.h"
#include "render/planning/graph.h"
#include "render/running/probes.h"
#include "support/example_timelines.h"
#include "support/media.h"
#include "support/plans.h"
#include "support/run_tool.h"
#include "support/scratch_dir.h"
#include "platform/own_files.h"
#include "platform/paths.h"

namespace quarn {

namespace fs = std::filesystem;

namespace {

// The option names a help text lists, one per line that starts with "-name": ffmpeg's
// own, before the first "... AVOptions:" heading, and those under a heading that
// keep says to.
std::set<std::string> optionsIn(const std::string& help,
                                const std::function<bool(const std::string&)>& keep) {
  std::set<std::string> out;
  std::istringstream lines(help);
  bool taking = true;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line[0] != ' ' && line.find("AVOptions:") != std::string::npos) {
      taking = keep(line);
      continue;
    }
    if (!taking) continue;
    auto at = line.find_first_not_of(' ');
    if (at == std::string::npos || line[at] != '-') continue;
    auto end = line.find_first_of(" \t", at);
    out.insert(line.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1));
  }
  return out;
}

// The formats after "Supported pixel formats:" in an encoder's help.
std::set<std::string> pixelFormatsIn(const std::string& help) {
  std::set<std::string> out;
  const std::string key = "Supported pixel formats:";
  auto at = help.find(key);
  if (at == std::string::npos) return out;
  std::istringstream words(help.substr(at + key.size(), help.find('\n', at) - at - key.size()));
  for (std::string w; words >> w;) out.insert(w);
  return out;
}

// What ffmpeg says when a command line holds an option or a value it does not take.
const std::vector<std::string> optionErrors = {"Unrecognized option", "Option not found",
                                               "Unable to parse option", "Error setting option",
                                               "Invalid argument"};

class EncodersFfmpeg : public ::testing::Test {
 protected:
  void SetUp() override {
    ffmpeg = pathToUtf8(lookPath("ffmpeg"));
    ffprobe = pathToUtf8(lookPath("ffprobe"));
    if (ffmpeg.empty() || ffprobe.empty()) GTEST_SKIP() << "ffmpeg or ffprobe not on the search path";
  }
  std::string ffmpeg, ffprobe;
};

}  // namespace

// Each candidate this ffmpeg lists: every option of its group is one the encoder or
// ffmpeg itself knows, its picture format one the encoder takes, and its check fails
// within the limit for the device's reason alone.
TEST_F(EncodersFfmpeg, ListedCandidatesFailTheirChecksForTheDevicesReason) {
  const std::set<std::string> listed = listEncoders(ffmpeg);
  ASSERT_TRUE(listed.count("libx264")) << "the list could not be read";
  // ffmpeg's own options and every encoder's, not those private to other encoders.
  const std::set<std::string> general =
      optionsIn(runTool(ffmpeg, {"-hide_banner", "-h", "full"}).Out,
                [](const std::string& heading) { return heading.rfind("AVCodecContext ", 0) == 0; });
  std::size_t tried = 0;
  for (const HardwareEncoder& e : hardwareEncoders(CommandPlatform::windows)) {
    SCOPED_TRACE(e.Name);
    if (!listed.count(e.Name)) continue;
    ++tried;
    const std::string help = runTool(ffmpeg, {"-hide_banner", "-h", "encoder=" + e.Name}).Out;
    std::set<std::string> known = optionsIn(help, [](const std::string&) { return true; });
    known.insert(general.begin(), general.end());
    for (std::size_t i = 0; i + 1 < e.Group.size(); i += 2) {
      const std::string name = e.Group[i].substr(1, e.Group[i].find(':') - 1);
      EXPECT_TRUE(known.count(name)) << e.Group[i] << " is unknown to " << e.Name;
      if (name == "pix_fmt") {
        EXPECT_TRUE(pixelFormatsIn(help).count(e.Group[i + 1])) << e.Group[i + 1];
      }
    }
    ToolRun check = runTool(ffmpeg, encoderCheckArgs(e.Group));
    EXPECT_NE(check.Status, 0) << "this machine has no GPU";
    for (const std::string& bad : optionErrors)
      EXPECT_EQ(check.Err.find(bad), std::string::npos) << check.Err;
  }
  EXPECT_GT(tried, 0u) << "this ffmpeg lists no hardware candidate: nothing was shown";

  // The same through the choice: each listed one failed with its reason, in time.
  EncoderChoice choice(listed, CommandPlatform::posix);
  EXPECT_FALSE(choice.hardware(ffmpeg).has_value());
  for (const EncoderState& s : choice.states()) {
    SCOPED_TRACE(s.Name);
    if (s.Name == softwareEncoderName) {
      EXPECT_EQ(s.State, EncoderStatus::ready);
    } else if (listed.count(s.Name)) {
      EXPECT_EQ(s.State, EncoderStatus::failed);
      EXPECT_EQ(s.Reason.find("no answer"), std::string::npos) << s.Reason;
      EXPECT_FALSE(s.Reason.empty());
    } else {
      EXPECT_EQ(s.State, EncoderStatus::absent);
    }
  }
  EXPECT_EQ(choice.inUse(), softwareEncoderName);
}

// A render through the ladder, whose hardware checks fail here, is byte for byte the
// file that x264's command line alone makes.
TEST_F(EncodersFfmpeg, TheRenderIsX264sOwn) {
  ScratchDir dir;
  auto path = [&](const std::string& n) { return pathToUtf8(dir.path() / n); };
  ASSERT_EQ(makeMedia(ffmpeg, exampleSourceArgs(path)), "");
  Toolkit tools{ffmpeg, ffprobe};
  auto major = probeFfmpegMajor(ffmpeg);
  ASSERT_TRUE(major) << major.error();
  tools.FfmpegMajor = *major;
  tools.Encoders = std::make_shared<EncoderChoice>(listEncoders(ffmpeg));

  Timeline t = twoClipCut();
  const std::vector<std::string> inputs = {path("sound.mp4"), path("mute.mp4")};
  fs::create_directories(dir.path() / "job");
  auto j = std::make_shared<Job>("ffffffffffffffffffffffff", path("job"));
  runJobAt(tools, j, t, inputs);
  ASSERT_EQ(j->status().State, JobState::done) << j->status().Error;

  auto stored = storeAt(t, inputs);
  const RenderPlan plan =
      planRender(t, stored, [&](const std::vector<std::string>& paths) { return probeAll(tools, paths); });
  const Graph g = buildGraph(plan);
  ToolRun alone = runTool(ffmpeg, renderArgs(plan, g, softwareEncoder(), path("alone.mp4")));
  ASSERT_EQ(alone.Status, 0) << alone.Err;
  EXPECT_TRUE(readAll(dir.path() / "job" / "output.mp4") == readAll(dir.path() / "alone.mp4"))
      << "the render differs from x264's alone";
}

}  // namespace quarn
