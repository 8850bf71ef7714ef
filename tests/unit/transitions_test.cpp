/*
 * Checks the steps that lead from an editor's free-text transition type to a name for ffmpeg's
 * xfade filter. transitionKind maps the text to a kind, offeredTransitions reads the supported
 * names out of ffmpeg's help text, and chooseTransition keeps the kind or takes a substitute when
 * that set lacks it. Each test feeds one step with literal data, so no ffmpeg process runs. The
 * tests share the list from xfadeNames(), whose order matters as well as its content.
 */
#include "render/planning/transitions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace quarn {

namespace {

// Case, blanks, hyphens and underscores make no difference, and unknown text gives "fade" rather
// than an error. The whole text has to match: "wipeleft;drawtext" gives "fade", not "wipeleft", so
// trailing filter text is not carried along.
TEST(Transitions, KindOfEveryType) {
  const struct {
    const char* Type;
    const char* Kind;
  } cases[] = {
      {"", "fade"},
      {"fade", "fade"},
      {"wipeleft", "wipeleft"},
      {"WipeLeft", "wipeleft"},
      {"wipe-left", "wipeleft"},
      {"Wipe_Left", "wipeleft"},
      {" wipe left ", "wipeleft"},
      {"slideup", "slideup"},
      {"revealdown", "revealdown"},
      {"crossfade", "fade"},
      {"Cross Fade", "fade"},
      {"dissolve", "fade"},
      {"mix", "fade"},
      {"fade to black", "fadeblack"},
      {"dip", "fadeblack"},
      {"fadeToWhite", "fadewhite"},
      {"wipe", "wipeleft"},
      {"slide", "slideleft"},
      {"push", "slideleft"},
      {"circle", "circleopen"},
      {"iris", "circleopen"},
      {"clock-wipe", "radial"},
      {"zoom", "zoomin"},
      {"blur", "hblur"},
      {"pixelate", "pixelize"},
      {"mosaic", "pixelize"},
      {"squeeze", "squeezeh"},
      {"custom", "fade"},
      {"starwipe", "fade"},
      {"wipeleft;drawtext", "fade"},
  };
  for (const auto& c : cases) EXPECT_EQ(transitionKind(c.Type), c.Kind) << c.Type;
  // Every xfade name stands for itself but xfade's grainy "dissolve", which editors
  // mean as a crossfade; every editor name stands for an xfade name.
  for (const std::string& n : xfadeNames()) EXPECT_EQ(transitionKind(n), n == "dissolve" ? "fade" : n);
  for (const auto& [editor, kind] : editorTransitionNames()) {
    EXPECT_NE(std::find(xfadeNames().begin(), xfadeNames().end(), kind), xfadeNames().end()) << editor;
  }
  EXPECT_EQ(xfadeNames().size(), 58u);
}

TEST(Transitions, ChoiceFallsBackToWhatFfmpegOffers) {
  // The first 46 names play an older ffmpeg with ids 0 to 45. Moving a later name such as
  // "revealleft" ahead of index 46 would make it count as offered, and its fallback row would
  // fail.
  const std::set<std::string> old(xfadeNames().begin(), xfadeNames().begin() + 46);
  const struct {
    const char* Kind;
    std::set<std::string> Offered;
    const char* Name;
    // Set only when the name differs from the kind: with nothing offered, "coverup" becomes "fade"
    // and is flagged, while "fade" stays "fade" and is not.
    bool FellBack;
  } cases[] = {
      {"wipeleft", old, "wipeleft", false},
      {"fade", old, "fade", false},
      {"revealleft", old, "wipeleft", true},
      {"coverdown", old, "slidedown", true},
      {"hrwind", old, "wiperight", true},
      {"vuwind", old, "wipeup", true},
      {"revealleft", {"fade", "revealleft"}, "revealleft", false},
      {"zoomin", {"fade"}, "fade", true},
      {"coverup", {}, "fade", true},
      {"fade", {}, "fade", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Kind);
    TransitionChoice got = chooseTransition(c.Kind, c.Offered);
    EXPECT_EQ(got.Name, c.Name);
    EXPECT_EQ(got.FellBack, c.FellBack);
  }
}

// ffmpeg 5.1's own answer to "-h filter=xfade", shortened.
TEST(Transitions, OfferedNamesFromFfmpegsHelp) {
  // Only the constants listed under the transition option count. "custom" with its id of -1 is
  // left out, and "notatransition" comes after the duration option, so it belongs to no transition
  // list.
  const std::string help =
      "Filter xfade\n"
      "  Cross fade one video with another video.\n"
      "xfade AVOptions:\n"
      "   transition        <int>        ..FV....... set cross fade transition (from -1 to 45) (default "
      "fade)\n"
      "     custom          -1           ..FV....... custom transition\n"
      "     fade            0            ..FV....... fade transition\n"
      "     wipeleft        1            ..FV....... wipe left transition\n"
      "     fadeslow        45           ..FV....... fade slow transition\n"
      "   duration          <duration>   ..FV....... set cross fade duration (default 1)\n"
      "     notatransition  0\n";
  EXPECT_EQ(offeredTransitions(help), (std::set<std::string>{"fade", "wipeleft", "fadeslow"}));
  EXPECT_EQ(offeredTransitions(""), std::set<std::string>{});
  EXPECT_EQ(offeredTransitions("Unknown filter 'xfade'.\n"), std::set<std::string>{});
}

}  // namespace

}  // namespace quarn
