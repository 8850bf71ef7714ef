#include "render/planning/plan.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace quarn {

namespace {

Clip clipOf(const std::string& file) {
  Clip c;
  c.File = file;
  c.OutPt = 1;
  return c;
}

AudioClip trackOf(const std::string& file, double in) {
  AudioClip a;
  a.File = file;
  a.InPt = in;
  a.OutPt = in + 1;
  return a;
}

// Each clip's input carries what the probe said of its file; a file the probe did not
// answer for is silent, and a track is taken to have sound whatever was asked.
TEST(Plan, InputsFollowTheTimelineAndTheProbe) {
  Timeline t;
  t.Clips = {clipOf("talk"), clipOf("screen"), clipOf("talk"), clipOf("lost")};
  t.Audio = {trackOf("music", 0), trackOf("screen", 30)};
  const std::map<std::string, std::string> stored = {{"talk", "/j/src-talk.mp4"},
                                                     {"screen", "/j/src-screen.webm"},
                                                     {"music", "/j/src-music.wav"},
                                                     {"lost", "/j/src-lost.mov"}};
  std::vector<std::vector<std::string>> asked;
  auto probe = [&](const std::vector<std::string>& paths) {
    asked.push_back(paths);
    std::map<std::string, MediaProbe> out;
    out["/j/src-talk.mp4"] = {true, std::nullopt};
    out["/j/src-screen.webm"] = {false, std::nullopt};
    return out;
  };
  RenderPlan p = planRender(t, stored, probe);
  ASSERT_EQ(asked.size(), 1u) << "one call for every file";
  EXPECT_EQ(asked[0], (std::vector<std::string>{"/j/src-talk.mp4", "/j/src-screen.webm", "/j/src-lost.mov",
                                                "/j/src-music.wav"}));
  struct Want {
    std::string Path;
    bool Sound;
  };
  const std::vector<Want> want = {{"/j/src-talk.mp4", true},  {"/j/src-screen.webm", false},
                                  {"/j/src-talk.mp4", true},  {"/j/src-lost.mov", false},
                                  {"/j/src-music.wav", true}, {"/j/src-screen.webm", true}};
  auto inputs = p.inputs();
  ASSERT_EQ(inputs.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(inputs[i].Path, want[i].Path);
    EXPECT_EQ(inputs[i].HasAudio, want[i].Sound);
  }
  EXPECT_EQ(p.firstTrackInput(), 4u);
  EXPECT_EQ(p.Edit.Width, defaultWidth) << "the frame size is defaulted";
  EXPECT_EQ(p.Edit.Height, defaultHeight);
}

}  // namespace

}  // namespace quarn
