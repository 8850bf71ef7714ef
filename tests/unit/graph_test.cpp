/*
 * Checks the ffmpeg filter text that is built from a timeline, for the most part character by
 * character, so a change of number format or filter order shows here. withSound turns a timeline
 * and one flag per clip, telling whether its input has sound, into the plan that buildGraph takes.
 * The pieces of a graph are divided by semicolons: picture and sound of each clip in turn, then
 * the joins, then the music tracks and their mix. The helpers picture, sound and silence write the
 * expected clip pieces, and afterPieces skips them where only the joins or tracks matter.
 */
#include "render/graph.h"
#include "render/numwrite.h"
#include "support/example_timelines.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn {

namespace {

// Clip 0 of the example timeline: source seconds 1 to 6 at normal speed, so 5 seconds long, with a
// fade-in of half a second.
const std::string examplePicture0 =
    "[0:v]trim=1.000:6.000,setpts=(PTS-STARTPTS)/1.000000,"
    "scale=1280:720:force_original_aspect_ratio=decrease,pad=1280:720:(ow-iw)/2:(oh-ih)/2,"
    "fps=25.000,format=yuv420p,fade=t=in:st=0:d=0.500[v0];";
const std::string exampleSound0 =
    "[0:a]atrim=1.000:6.000,asetpts=PTS-STARTPTS,atempo=1.000000,volume=1.0000,"
    "aformat=sample_rates=44100:channel_layouts=stereo,afade=t=in:st=0:d=0.500[a0];";
// Clip 1 takes source seconds 0 to 8 at double speed and so lasts 4. Fades are timed after the
// speed change, which puts the start of the 1 second fade-out at 4 - 1 = 3.
const std::string examplePicture1 =
    "[1:v]trim=0.000:8.000,setpts=(PTS-STARTPTS)/2.000000,"
    "scale=1280:720:force_original_aspect_ratio=decrease,pad=1280:720:(ow-iw)/2:(oh-ih)/2,"
    "fps=25.000,format=yuv420p,fade=t=out:st=3.000:d=1.000[v1];";
// Stands in for the sound that input 1 lacks. It lasts 8 / 2 = 4 seconds, like the picture as
// played and not like its source, so both streams reach the join with the same length.
const std::string exampleSilence1 =
    "anullsrc=r=44100:cl=stereo,atrim=0:4.000,asetpts=PTS-STARTPTS[a1];";
const std::string exampleClips =
    examplePicture0 + exampleSound0 + examplePicture1 + exampleSilence1;

// The clips last 5 and 4 seconds, so the crossfade of 1.5 starts at 5 - 1.5 = 3.5 and the total is
// 5 + 4 - 1.5 = 7.5. The track is input 2, behind the two clips. It plays source seconds 10 to 16,
// so its fade-out of 2 seconds starts at 6 - 2 = 4, and its start at 2.5 seconds becomes a delay
// of 2500 milliseconds.
TEST(BuildGraph, CrossfadeIntoASilentClipWithAMusicTrack) {
  Graph g = buildGraph(withSound(crossfadeWithTrack(), {true, false}));
  EXPECT_EQ(g.graph,
            exampleClips +
                "[v0][v1]xfade=transition=fade:duration=1.500:offset=3.500[vc1];"
                "[a0][a1]acrossfade=d=1.500[ac1];"
                "[2:a]atrim=10.000:16.000,asetpts=PTS-STARTPTS,atempo=1.000000,volume=0.5000,"
                "afade=t=in:st=0:d=1.000,afade=t=out:st=4.000:d=2.000,"
                "aformat=sample_rates=44100:channel_layouts=stereo,adelay=2500|2500[ao0];"
                "[ac1][ao0]amix=inputs=2:duration=first:normalize=0[aout]");
  EXPECT_EQ(g.vOut, "[vc1]");
  EXPECT_EQ(g.aOut, "[aout]");
  // The track would run until 2.5 + 6 = 8.5 seconds, but duration=first ends the mix with the
  // sound of the clips.
  EXPECT_EQ(g.total, 7.5);
}

// Without a transition concat joins the clips and nothing overlaps, so the total is 5 + 4 = 9.
// Without tracks there is no mixing piece, and the sound leaves under the label of the join.
TEST(BuildGraph, CutIntoASilentClipWithoutTracks) {
  Timeline t = crossfadeWithTrack();
  t.Clips[1].Transition.reset();
  t.Audio.clear();
  Graph g = buildGraph(withSound(t, {true, false}));
  EXPECT_EQ(g.graph, exampleClips + "[v0][a0][v1][a1]concat=n=2:v=1:a=1[vc1][ac1]");
  EXPECT_EQ(g.vOut, "[vc1]");
  EXPECT_EQ(g.aOut, "[ac1]");
  EXPECT_EQ(g.total, 9);
}

Clip clip(double in, double out) {
  Clip c;
  c.InPt = in;
  c.OutPt = out;
  // The volume has to be set, since 0 means silence and not normal loudness.
  c.Volume = 1;
  return c;
}

// The size and frame rate are the ones that picture writes into its expected text, so they have to
// change together.
Timeline small(std::vector<Clip> clips) {
  Timeline t;
  t.Width = 320;
  t.Height = 240;
  t.FPS = 10;
  t.Clips = std::move(clips);
  return t;
}

// Expected picture piece of clip i. The numbers come in as finished text, because their format is
// part of what is checked. The fades are appended directly, so a text that is not empty must begin
// with a comma.
std::string picture(int i, const std::string& trim, const std::string& speed,
                    const std::string& fps = "10.000", const std::string& fades = "") {
  return "[" + std::to_string(i) + ":v]trim=" + trim + ",setpts=(PTS-STARTPTS)/" + speed +
         ",scale=320:240:force_original_aspect_ratio=decrease,pad=320:240:(ow-iw)/2:(oh-ih)/2,"
         "fps=" +
         fps + ",format=yuv420p" + fades + "[v" + std::to_string(i) + "];";
}

// Expected sound piece of clip i. tempo is a whole chain of atempo filters and not a number. The
// fades follow aformat here, whereas in the pieces of music tracks they come before it.
std::string sound(int i, const std::string& trim, const std::string& tempo,
                  const std::string& volume, const std::string& fades = "") {
  return "[" + std::to_string(i) + ":a]atrim=" + trim + ",asetpts=PTS-STARTPTS," + tempo +
         ",volume=" + volume + ",aformat=sample_rates=44100:channel_layouts=stereo" + fades + "[a" +
         std::to_string(i) + "];";
}

std::string silence(int i, const std::string& dur) {
  return "anullsrc=r=44100:cl=stereo,atrim=0:" + dur + ",asetpts=PTS-STARTPTS[a" +
         std::to_string(i) + "];";
}

// The helpers end each piece with a semicolon, but a graph has none after its last piece. The text
// must not be empty, as pop_back needs a character to remove.
std::string withoutLastSemicolon(std::string s) {
  s.pop_back();
  return s;
}

struct ClipCase {
  const char* name;
  Clip c;
  bool hasSound;
  std::string want;  // both pieces of the one clip, the last ";" removed
  double total;
};

// Changes a copy, so that a table entry can hold an edited clip in one expression. The edit is a
// plain function pointer, so the lambda must not capture anything.
Clip with(Clip c, void (*edit)(Clip&)) {
  edit(c);
  return c;
}

// A single clip needs no join, so the graph is just its two pieces and its own labels are the
// outputs.
TEST(BuildGraph, OneClip) {
  // A speed of zero or below counts as 1, and a volume of zero or below as silence. Times are not
  // corrected in this way: a trim from 5 to 3 gives a length of -2, and a fade-out of 2 seconds on
  // a clip of 1 starts at -1.
  const ClipCase cases[] = {
      {"plain", clip(0, 4), true,
       picture(0, "0.000:4.000", "1.000000") + sound(0, "0.000:4.000", "atempo=1.000000", "1.0000"),
       4},
      {"no sound: silence as long as the picture, whatever gain, mute, fades or speed",
       with(clip(1, 7),
            [](Clip& c) {
              // The clip lasts (7 - 1) / 2 = 3 seconds, so its fade-out starts at 3 - 1 = 2 and
              // the silence is 3 seconds long.
              c.Speed = 2;
              c.Muted = true;
              c.FadeIn = 1;
              c.FadeOut = 1;
            }),
       false,
       picture(0, "1.000:7.000", "2.000000", "10.000",
               ",fade=t=in:st=0:d=1.000,fade=t=out:st=2.000:d=1.000") +
           silence(0, "3.000"),
       3},
      {"speed 0 plays at normal speed", with(clip(0, 2), [](Clip& c) { c.Speed = 0; }), true,
       picture(0, "0.000:2.000", "1.000000") + sound(0, "0.000:2.000", "atempo=1.000000", "1.0000"),
       2},
      {"speed -2 plays at normal speed", with(clip(0, 2), [](Clip& c) { c.Speed = -2; }), true,
       picture(0, "0.000:2.000", "1.000000") + sound(0, "0.000:2.000", "atempo=1.000000", "1.0000"),
       2},
      {"speed 0.25 lasts four times as long", with(clip(0, 2), [](Clip& c) { c.Speed = 0.25; }),
       true,
       picture(0, "0.000:2.000", "0.250000") +
           sound(0, "0.000:2.000", "atempo=0.5,atempo=0.500000", "1.0000"),
       8},
      {"speed 0.1", with(clip(0, 1), [](Clip& c) { c.Speed = 0.1; }), true,
       picture(0, "0.000:1.000", "0.100000") +
           sound(0, "0.000:1.000", "atempo=0.5,atempo=0.5,atempo=0.5,atempo=0.800000", "1.0000"),
       10},
      {"speed 4 is one filter", with(clip(0, 8), [](Clip& c) { c.Speed = 4; }), true,
       picture(0, "0.000:8.000", "4.000000") + sound(0, "0.000:8.000", "atempo=4.000000", "1.0000"),
       2},
      {"absent volume is silence", with(clip(0, 1), [](Clip& c) { c.Volume = 0; }), true,
       picture(0, "0.000:1.000", "1.000000") + sound(0, "0.000:1.000", "atempo=1.000000", "0.0000"),
       1},
      {"negative volume is silence", with(clip(0, 1), [](Clip& c) { c.Volume = -3; }), true,
       picture(0, "0.000:1.000", "1.000000") + sound(0, "0.000:1.000", "atempo=1.000000", "0.0000"),
       1},
      {"muted wins over volume", with(clip(0, 1), [](Clip& c) { c.Muted = true; }), true,
       picture(0, "0.000:1.000", "1.000000") + sound(0, "0.000:1.000", "atempo=1.000000", "0.0000"),
       1},
      {"volume has no upper bound", with(clip(0, 1), [](Clip& c) { c.Volume = 2.54321; }), true,
       picture(0, "0.000:1.000", "1.000000") + sound(0, "0.000:1.000", "atempo=1.000000", "2.5432"),
       1},
      {"fades on picture and sound, the fade-out ending at the clip's end",
       with(clip(2, 5),
            [](Clip& c) {
              // The clip lasts 5 - 2 = 3 seconds, so the fade-out of 0.75 starts at 2.25 for
              // picture and sound alike.
              c.FadeIn = 0.25;
              c.FadeOut = 0.75;
            }),
       true,
       picture(0, "2.000:5.000", "1.000000", "10.000",
               ",fade=t=in:st=0:d=0.250,fade=t=out:st=2.250:d=0.750") +
           sound(0, "2.000:5.000", "atempo=1.000000", "1.0000",
                 ",afade=t=in:st=0:d=0.250,afade=t=out:st=2.250:d=0.750"),
       3},
      {"fade-out longer than the clip starts before it",
       with(clip(0, 1), [](Clip& c) { c.FadeOut = 2; }), true,
       picture(0, "0.000:1.000", "1.000000", "10.000", ",fade=t=out:st=-1.000:d=2.000") +
           sound(0, "0.000:1.000", "atempo=1.000000", "1.0000", ",afade=t=out:st=-1.000:d=2.000"),
       1},
      {"reversed trim gives a negative duration", clip(5, 3), false,
       picture(0, "5.000:3.000", "1.000000") + silence(0, "-2.000"), -2},
      {"transition on clip 0 has no effect",
       with(clip(0, 2),
            [](Clip& c) {
              c.Transition = Transition{"x", 1};
            }),
       true,
       picture(0, "0.000:2.000", "1.000000") + sound(0, "0.000:2.000", "atempo=1.000000", "1.0000"),
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Graph g = buildGraph(withSound(small({c.c}), {c.hasSound}));
    EXPECT_EQ(g.graph, withoutLastSemicolon(c.want));
    EXPECT_EQ(g.vOut, "[v0]");
    EXPECT_EQ(g.aOut, "[a0]");
    EXPECT_EQ(g.total, c.total);
  }
}

// An HDR clip's picture is mapped to SDR right after its trim, and only its own: the
// SDR clip beside it keeps its chain, and the rest of the graph is as without HDR.
TEST(BuildGraph, HdrClipIsMappedToSdrInItsOwnChain) {
  Timeline t = crossfadeWithTrack();
  RenderPlan sdr = withSound(t, {true, false});
  RenderPlan hdr = sdr;
  // The flag is the only difference between the two plans, so any change in the text comes from
  // it.
  hdr.Clips[1].Hdr = true;
  const std::string want = buildGraph(sdr).graph;
  const std::string got = buildGraph(hdr).graph;
  const std::string before = "[1:v]trim=0.000:8.000,setpts=(PTS-STARTPTS)/2.000000,";
  const auto at = want.find(before);
  // Ends the test if the text to look for is not there. With npos the sums below would wrap round
  // and cut the graph at a wrong place.
  ASSERT_NE(at, std::string::npos) << want;
  // The expected text is the SDR graph with one insertion in clip 1. It stands ahead of
  // format=yuv420p, which would otherwise reduce the picture to 8 bits before the tones are
  // mapped.
  EXPECT_EQ(got, want.substr(0, at + before.size()) + toneMapToSdr + "," +
                     want.substr(at + before.size()));
}

TEST(BuildGraph, FrameRate) {
  // A rate of zero or below becomes 30. Others are kept and written with three decimals, as 29.97
  // becomes 29.970.
  const struct {
    double fps;
    const char* want;
  } cases[] = {
      {0, "fps=30.000,"}, {-24, "fps=30.000,"}, {29.97, "fps=29.970,"}, {23.976, "fps=23.976,"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Timeline t = small({clip(0, 1)});
    t.FPS = c.fps;
    EXPECT_NE(buildGraph(withSound(t, {true})).graph.find(c.want), std::string::npos);
  }
}

// afterPieces is the text that follows the first n pieces of a graph.
std::string afterPieces(const std::string& graph, int n) {
  std::size_t pos = 0;
  // Each round moves past one semicolon, so n must not be larger than their number: a failed find
  // gives npos, and adding 1 wraps round to 0, the start of the graph.
  for (int i = 0; i < n; ++i) pos = graph.find(';', pos) + 1;
  return graph.substr(pos);
}

struct JoinCase {
  const char* name;
  double first, second;  // the clips' output durations
  std::optional<Transition> tr;
  std::string want;  // the joining pieces
  // Compared exactly, so the order of the arithmetic counts: 1.1 + 2.2 - 0.3 is expected as
  // 3.0000000000000004 and not as 3.
  double total;
};

// A transition of up to 0.01 seconds is a cut. A longer one is shortened to the incoming clip or
// to everything before it, whichever is less. With clips of 5 and 4 seconds a transition of 6
// becomes 4, so it starts at 5 - 4 = 1 and the total is 5 + 4 - 4 = 5.
TEST(BuildGraph, CutsAndCrossfades) {
  const std::string cut = "[v0][a0][v1][a1]concat=n=2:v=1:a=1[vc1][ac1]";
  const JoinCase cases[] = {
      {"no transition", 5, 4, std::nullopt, cut, 9},
      {"no duration", 5, 4, Transition{"fade", 0}, cut, 9},
      {"negative duration", 5, 4, Transition{"fade", -1}, cut, 9},
      {"0.01 is still a cut", 5, 4, Transition{"fade", 0.01}, cut, 9},
      {"0.011 is a crossfade", 5, 4, Transition{"fade", 0.011},
       "[v0][v1]xfade=transition=fade:duration=0.011:offset=4.989[vc1];"
       "[a0][a1]acrossfade=d=0.011[ac1]",
       (5.0 + 4.0) - 0.011},
      {"shortened to the incoming clip", 5, 4, Transition{"", 6},
       "[v0][v1]xfade=transition=fade:duration=4.000:offset=1.000[vc1];"
       "[a0][a1]acrossfade=d=4.000[ac1]",
       5},
      {"shortened to everything before it", 2, 4, Transition{"", 3},
       "[v0][v1]xfade=transition=fade:duration=2.000:offset=0.000[vc1];"
       "[a0]apad=whole_dur=2.000[at1];[at1][a1]acrossfade=d=2.000[ac1]",
       4},
      {"total adds the clip, then subtracts the crossfade", 1.1, 2.2, Transition{"", 0.3},
       "[v0][v1]xfade=transition=fade:duration=0.300:offset=0.800[vc1];"
       "[a0][a1]acrossfade=d=0.300[ac1]",
       3.0000000000000004},
      {"incoming clip shorter than the total", 2, 1.5, Transition{"", 3},
       "[v0][v1]xfade=transition=fade:duration=1.500:offset=0.500[vc1];"
       "[a0][a1]acrossfade=d=1.500[ac1]",
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Timeline t = small({clip(0, c.first), clip(0, c.second)});
    t.Clips[1].Transition = c.tr;
    Graph g = buildGraph(withSound(t, {true, true}));
    // Two clips make four pieces, and the joins follow. Padding inside the incoming clip's own
    // piece is therefore not seen here; CrossfadesCoveringASoundWholePadIt looks at that.
    EXPECT_EQ(afterPieces(g.graph, 4), c.want);
    EXPECT_EQ(g.vOut, "[vc1]");
    EXPECT_EQ(g.aOut, "[ac1]");
    EXPECT_EQ(g.total, c.total);
  }
}

// The type does not reach the graph: wipeleft, dissolve and an empty type all give the same text,
// which the joins above show as transition=fade.
TEST(BuildGraph, TransitionTypeDoesNotMatter) {
  Timeline t = small({clip(0, 3), clip(0, 3)});
  t.Clips[1].Transition = Transition{"wipeleft", 1};
  std::string wipe = buildGraph(withSound(t, {true, false})).graph;
  t.Clips[1].Transition = Transition{"", 1};
  EXPECT_EQ(buildGraph(withSound(t, {true, false})).graph, wipe);
  t.Clips[1].Transition = Transition{"dissolve", 1};
  EXPECT_EQ(buildGraph(withSound(t, {true, false})).graph, wipe);
}

// The cut joins 3 + 3 = 6 seconds, so the crossfade of 1 second into clip 2 starts at 6 - 1 = 5
// and the total is 6 + 3 - 1 = 8.
TEST(BuildGraph, ThreeClipsChainTheJoinedLabels) {
  Timeline t = small({clip(0, 3), clip(0, 3), clip(1, 4)});
  t.Clips[2].Transition = Transition{"", 1};
  Graph g = buildGraph(withSound(t, {true, false, true}));
  EXPECT_NE(g.graph.find("format=yuv420p,settb=AVTB[v2];"), std::string::npos) << g.graph;
  // Three clips make six pieces. The cut's results, vc1 and ac1, are brought to exactly 6 seconds
  // under the new labels vt2 and at2 before the crossfade uses them. The sound is padded and then
  // trimmed, so it comes out right whether it was short or long.
  EXPECT_EQ(afterPieces(g.graph, 6),
            "[v0][a0][v1][a1]concat=n=2:v=1:a=1[vc1][ac1];"
            "[vc1]trim=end=6.000[vt2];"
            "[vt2][v2]xfade=transition=fade:duration=1.000:offset=5.000[vc2];"
            "[ac1]apad=whole_dur=6.000,atrim=end=6.000[at2];"
            "[at2][a2]acrossfade=d=1.000[ac2]");
  EXPECT_EQ(g.vOut, "[vc2]");
  EXPECT_EQ(g.aOut, "[ac2]");
  EXPECT_EQ(g.total, 8);
}

// xfade needs both pictures in one time base and concat moves the joined picture to
// ffmpeg's microsecond base for good: every clip crossfaded in after the first cut is
// brought to that base at the end of its picture piece, and the joined picture and
// sound it fades from are made exactly as long as the timeline says; no other clip
// is, so a timeline without such a crossfade keeps its text.
TEST(BuildGraph, CrossfadesAfterACutShareTheJoinedTimeBase) {
  const struct {
    const char* joins;     // how clips 1, 2, ... join: c a cut, x a crossfade
    // Has one character per clip, so its length also sets how many clips are made. joins is one
    // shorter, because clip 0 joins nothing before it.
    const char* rebased;   // per clip, whether its picture gets the joined time base
  } cases[] = {
      {"", "-"},
      {"c", "--"},
      {"x", "--"},
      {"xx", "---"},
      {"cx", "--r"},
      {"xc", "---"},
      {"xcx", "---r"},
      {"ccxc", "---r-"},
      {"cxxcx", "--rr-r"},
      {"xxxxc", "------"},
  };
  // In cxxcx clip 1 is cut in; clips 2, 3 and 5 are crossfaded in after that cut and are marked,
  // while clip 4 is itself a cut and is not. In xxxxc the only cut comes last, so no crossfade
  // follows it and no clip is marked.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.joins);
    std::vector<Clip> clips(std::string_view(c.rebased).size(), clip(0, 2));
    for (std::size_t i = 1; i < clips.size(); ++i) {
      // Character i - 1 tells how clip i joins. 0.01 is still taken as a cut, so both kinds of
      // join carry a transition here and only its length tells them apart.
      clips[i].Transition = Transition{"", c.joins[i - 1] == 'x' ? 0.5 : 0.01};
    }
    // The fade shows the time base goes after every other filter of the piece.
    clips.back().FadeOut = 0.5;
    Graph g = buildGraph(withSound(small(clips), std::vector<bool>(clips.size(), true)));
    for (std::size_t i = 0; i < clips.size(); ++i) {
      const std::string label = "[v" + std::to_string(i) + "];";
      // The clip's own label directly behind settb ties the match to this clip and shows that
      // settb is the last filter of its piece.
      const bool rebased = g.graph.find(",settb=AVTB" + label) != std::string::npos;
      EXPECT_EQ(rebased, c.rebased[i] == 'r') << "clip " << i << " in " << g.graph;
      const bool faded = i + 1 == clips.size();
      if (rebased && faded) {
        // The last clip lasts 2 seconds, so its fade-out of 0.5 starts at 1.5, and settb must come
        // right after it.
        EXPECT_NE(g.graph.find("fade=t=out:st=1.500:d=0.500,settb=AVTB" + label),
                  std::string::npos);
      }
      const std::string trimmed = "[vt" + std::to_string(i) + "]";
      // The clip pieces write their trim as start:end, so trim=end= appears only where something
      // joined is cut to length. The vt label with the clip's number then ties it to the crossfade
      // into this clip.
      EXPECT_EQ(g.graph.find("trim=end=") != std::string::npos && g.graph.find(trimmed + "[v" +
                    std::to_string(i) + "]xfade") != std::string::npos,
                rebased)
          << "clip " << i << " in " << g.graph;
    }
    // The sound follows the same rule as the picture: the joined sound enters the crossfade
    // through an at label, and the incoming sound is padded to its 2 seconds. Each crossfade here
    // takes 0.5 of at least 2 seconds, so none covers a sound whole, which would be another reason
    // for padding.
    for (std::size_t i = 0; i < clips.size(); ++i) {
      const std::string n = std::to_string(i);
      const bool joined = g.graph.find("[at" + n + "][a" + n + "]acrossfade") != std::string::npos;
      EXPECT_EQ(joined, c.rebased[i] == 'r') << g.graph;
      const bool padded = g.graph.find(",apad=whole_dur=2.000[a" + n + "];") != std::string::npos;
      EXPECT_EQ(padded, c.rebased[i] == 'r') << "clip " << i << "'s sound in " << g.graph;
    }
    // The checks per clip look only at known places, so the whole graph is searched once more for
    // a stray settb or vt label.
    const bool none = std::string_view(c.rebased).find('r') == std::string_view::npos;
    EXPECT_EQ(g.graph.find("settb") == std::string::npos, none);
    EXPECT_EQ(g.graph.find("[vt") == std::string::npos, none);
  }
}

// acrossfade needs both of its sounds at least as long as itself, and a retimed
// chain may end short: a sound a crossfade covers whole is padded to its length,
// unless it is made silence, which is exact. Crossfades that leave some of both
// sounds over keep their text.
TEST(BuildGraph, CrossfadesCoveringASoundWholePadIt) {
  const struct {
    const char* name;
    double first, second, dur;  // the clips' output lengths, the transition
    bool firstSound, secondSound;
    // padIncoming is for padding at the end of clip 1's own sound piece, padJoined for a separate
    // piece that pads the sound before it under the label at1.
    bool padIncoming, padJoined;
  } cases[] = {
      {"shorter than both", 5, 4, 1, true, true, false, false},
      {"as long as the incoming clip", 5, 4, 4, true, true, true, false},
      {"longer than the incoming clip", 5, 4, 6, true, true, true, false},
      {"a silent incoming clip is exact", 5, 4, 6, true, false, false, false},
      {"as long as everything before", 2, 4, 3, true, true, false, true},
      {"silence before is exact", 2, 4, 3, false, true, false, false},
      {"as long as both", 2, 2, 3, true, true, true, true},
  };
  // With clips of 2 and 4 seconds a transition of 3 is shortened to 2, which covers the first
  // sound whole and leaves some of the second, so only the first is padded. With two clips of 2
  // seconds it covers both, and both are padded.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Timeline t = small({clip(0, c.first), clip(0, c.second)});
    t.Clips[1].Transition = Transition{"", c.dur};
    Graph g = buildGraph(withSound(t, {c.firstSound, c.secondSound}));
    const std::string second = fixed(c.second, 3);
    EXPECT_EQ(g.graph.find(",apad=whole_dur=" + second + "[a1];") != std::string::npos,
              c.padIncoming)
        << g.graph;
    EXPECT_EQ(g.graph.find("[a0]apad=whole_dur=" + fixed(c.first, 3) + "[at1];[at1][a1]acrossfade") !=
                  std::string::npos,
              c.padJoined)
        << g.graph;
    // Looks for padding anywhere, so that one in a place the two checks above do not name is
    // noticed too.
    EXPECT_EQ(g.graph.find("apad") != std::string::npos, c.padIncoming || c.padJoined);
  }
}

// start is a place on the timeline and comes out as the delay, while in and out are times in the
// track's own source. The volume is set because 0 would mute the track.
AudioClip track(double start, double in, double out) {
  AudioClip a;
  a.Start = start;
  a.InPt = in;
  a.OutPt = out;
  a.Volume = 1;
  return a;
}

struct TrackCase {
  const char* name;
  AudioClip a;
  std::string want;  // the track piece, for input 1 of a one-clip timeline
};

AudioClip with(AudioClip a, void (*edit)(AudioClip&)) {
  edit(a);
  return a;
}

// The delay is in whole milliseconds with the remainder dropped, not rounded: 2.9999 seconds give
// 2999 and -1.5009 give -1500. adelay takes one value per channel, which is why the number stands
// twice for stereo.
TEST(BuildGraph, TrackPieces) {
  const std::string format = ",aformat=sample_rates=44100:channel_layouts=stereo";
  const TrackCase cases[] = {
      {"plain", track(0, 0, 3),
       "[1:a]atrim=0.000:3.000,asetpts=PTS-STARTPTS,atempo=1.000000,volume=1.0000" + format +
           ",adelay=0|0[ao0]"},
      {"start 2.9999 truncates to whole milliseconds", track(2.9999, 0, 3),
       "[1:a]atrim=0.000:3.000,asetpts=PTS-STARTPTS,atempo=1.000000,volume=1.0000" + format +
           ",adelay=2999|2999[ao0]"},
      {"negative start truncates toward zero", track(-1.5009, 0, 3),
       "[1:a]atrim=0.000:3.000,asetpts=PTS-STARTPTS,atempo=1.000000,volume=1.0000" + format +
           ",adelay=-1500|-1500[ao0]"},
      {"fades between gain and format, timed on the track's own length",
       with(track(1, 2, 8),
            [](AudioClip& a) {
              // The track lasts (8 - 2) / 2 = 3 seconds, so its fade-out of 1 second starts at 2.
              // The speed does not touch its place on the timeline: a start of 1 stays 1000
              // milliseconds.
              a.Speed = 2;
              a.FadeIn = 0.5;
              a.FadeOut = 1;
            }),
       "[1:a]atrim=2.000:8.000,asetpts=PTS-STARTPTS,atempo=2.000000,volume=1.0000"
       ",afade=t=in:st=0:d=0.500,afade=t=out:st=2.000:d=1.000" +
           format + ",adelay=1000|1000[ao0]"},
      {"slow track chains atempo", with(track(0, 0, 1), [](AudioClip& a) { a.Speed = 0.25; }),
       "[1:a]atrim=0.000:1.000,asetpts=PTS-STARTPTS,atempo=0.5,atempo=0.500000,volume=1.0000" +
           format + ",adelay=0|0[ao0]"},
      {"muted",
       with(track(0, 0, 1),
            [](AudioClip& a) {
              // The volume of 3 must not come through: a muted track has gain 0.
              a.Muted = true;
              a.Volume = 3;
            }),
       "[1:a]atrim=0.000:1.000,asetpts=PTS-STARTPTS,atempo=1.000000,volume=0.0000" + format +
           ",adelay=0|0[ao0]"},
      {"absent volume", with(track(0, 0, 1), [](AudioClip& a) { a.Volume = 0; }),
       "[1:a]atrim=0.000:1.000,asetpts=PTS-STARTPTS,atempo=1.000000,volume=0.0000" + format +
           ",adelay=0|0[ao0]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Timeline t = small({clip(0, 4)});
    t.Audio = {c.a};
    Graph g = buildGraph(withSound(t, {true}));
    // The only clip is input 0 and makes two pieces, so the track is input 1 and its piece comes
    // third.
    EXPECT_EQ(afterPieces(g.graph, 2),
              c.want + ";[a0][ao0]amix=inputs=2:duration=first:normalize=0[aout]");
    EXPECT_EQ(g.vOut, "[v0]");
    EXPECT_EQ(g.aOut, "[aout]");
    EXPECT_EQ(g.total, 4);  // tracks never lengthen the result
  }
}

// The clips are inputs 0 and 1, so the tracks are 2, 3 and 4, while their output labels count from
// ao0. Two clips and one cut make five pieces ahead of them, and the mix has four inputs: the
// clips' joined sound and the three tracks.
TEST(BuildGraph, ThreeTracksFollowTheClipInputs) {
  Timeline t = small({clip(0, 2), clip(0, 2)});
  t.Audio = {track(0, 0, 1), track(1, 0, 1), track(2, 0, 1)};
  Graph g = buildGraph(withSound(t, {false, false}));
  std::string tail = afterPieces(g.graph, 5);
  EXPECT_EQ(tail.substr(0, 6), "[2:a]a");
  EXPECT_NE(tail.find(";[3:a]atrim="), std::string::npos);
  EXPECT_NE(tail.find(",adelay=2000|2000[ao2];[ac1][ao0][ao1][ao2]amix=inputs=4:duration=first:"
                      "normalize=0[aout]"),
            std::string::npos);
  EXPECT_EQ(g.aOut, "[aout]");
  EXPECT_EQ(g.total, 4);
}

TEST(BuildGraph, BrokenPreconditionsStaySafe) {
  // A timeline without clips gives an empty graph and a total of 0, so there is no first clip to
  // start from.
  Graph none = buildGraph(withSound(small({}), {}));
  EXPECT_EQ(none.graph, "");
  EXPECT_EQ(none.total, 0);
  // A clip without its flag is taken as silent.
  Graph g = buildGraph(withSound(small({clip(0, 1), clip(0, 1)}), {true}));
  EXPECT_NE(g.graph.find(silence(1, "1.000")), std::string::npos);
}

// The join of a render in segments mixes the tracks with the same text as one run,
// only numbered from its own inputs and over its own sound.
TEST(MixGraph, TheTrackPartOfTheGraph) {
  Timeline t = crossfadeWithTrack();
  t.Audio.push_back(t.Audio[0]);
  t.Audio[1].Start = 0.25;
  std::string whole = buildGraph(withSound(t, {true, false})).graph;
  // 2 is the input number of the first track, the same as behind two clips, and [ac1] is the label
  // their join ends on. With these two arguments the text can match the end of the whole graph.
  Graph mix = mixGraph(t.Audio, 2, "[ac1]");
  ASSERT_EQ(mix.aOut, "[aout]");
  EXPECT_EQ(mix.graph.rfind("[2:a]atrim", 0), 0u) << mix.graph;
  EXPECT_NE(mix.graph.find(";[3:a]atrim"), std::string::npos) << mix.graph;
  // Guards the subtraction below, which would wrap round if the mix were longer than the whole
  // graph.
  ASSERT_GE(whole.size(), mix.graph.size());
  EXPECT_EQ(whole.substr(whole.size() - mix.graph.size()), mix.graph)
      << "the same text as the end of the one-run graph of two clips";

  // Without tracks there is nothing to mix, so the label passed in comes back as the output and no
  // filter is written.
  Graph none = mixGraph({}, 2, "[1:a]");
  EXPECT_EQ(none.graph, "");
  EXPECT_EQ(none.aOut, "[1:a]");
}

// An atempo filter takes no factor below 0.5, so slower speeds are split into steps of 0.5 until
// the rest is at least that. For 0.1 three steps leave 0.1 / 0.125 = 0.8, and for 0.25 one step
// leaves 0.5, which is not split again. Higher speeds stay in one filter, and speeds of zero or
// below count as 1.
TEST(AtempoChain, FactorsMultiplyToTheSpeed) {
  const struct {
    double speed;
    const char* want;
  } cases[] = {
      {1, "atempo=1.000000"},
      {0, "atempo=1.000000"},
      {-2, "atempo=1.000000"},
      {0.5, "atempo=0.500000"},
      {0.25, "atempo=0.5,atempo=0.500000"},
      {0.3, "atempo=0.5,atempo=0.600000"},
      {0.1, "atempo=0.5,atempo=0.5,atempo=0.5,atempo=0.800000"},
      {0.4999, "atempo=0.5,atempo=0.999800"},
      {4, "atempo=4.000000"},
      {100, "atempo=100.000000"},
      {1.0000004, "atempo=1.000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.speed);
    EXPECT_EQ(atempoChain(c.speed), c.want);
  }
}

}  // namespace

}  // namespace quarn
