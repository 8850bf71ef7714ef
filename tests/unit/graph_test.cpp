#include "render/planning/graph.h"
#include "base/numwrite.h"
#include "support/example_timelines.h"

#include <gtest/gtest.h>

#include <cmath>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn {

namespace {

// limited is the end of every whole render's graph: the peak limiter over the sound
// labelled sound, its samples numbered anew.
std::string limited(const std::string& sound) {
  return ";" + sound + peakLimiter + ",asetpts=N/SR/TB[amaster]";
}

std::string fit(int w, int h) {
  const std::string W = std::to_string(w), H = std::to_string(h);
  return "scale=w='max(1,min(" + W + ",round(" + H + "*dar)))':h='max(1,min(" + H + ",round(" + W +
         "/dar)))',pad=" + W + ":" + H + ":(ow-iw)/2:(oh-ih)/2,setsar=1";
}

std::string hold(int frames) {
  return "tpad=stop=" + std::to_string(frames) +
         ":stop_mode=clone,trim=start_frame=2:end_frame=" + std::to_string(frames + 2) + ",setpts=N";
}

// The black frames a picture piece starts from, and the join of the clip's picture to them.
std::string lead(int i, int w, int h, const std::string& fps) {
  return "color=c=black:s=" + std::to_string(w) + "x" + std::to_string(h) + ":r=" + fps +
         ",trim=end_frame=2[vb" + std::to_string(i) + "];";
}
std::string afterLead(int i, const std::string& fps) {
  const std::string n = std::to_string(i);
  return "[vs" + n + "];[vb" + n + "][vs" + n + "]concat=n=2:v=1:a=0,fps=" + fps + ",format=yuv420p,";
}

std::string samples(long n) {
  return "apad=whole_len=" + std::to_string(n) + ",atrim=end_sample=" + std::to_string(n) +
         ",asettb=1/44100,asetpts=N";
}

// The picture is decoded from a second before its in-point, its time counted from the
// in-point.
std::string trimFrom(const std::string& trim, const std::string& speed, const std::string& fps) {
  const std::size_t colon = trim.find(':');
  const double in = std::stod(trim.substr(0, colon));
  return "trim=" + fixed(std::max(0.0, in - 1), 3) + trim.substr(colon) + ",setpts=(PTS-" +
         trim.substr(0, colon) + "/TB)/" + speed + ",fps=" + fps + ":start_time=0";
}

// The worked example at 25 fps: clip 0 covers frames 0 to 125, clip 1 starts where
// 3.5 s rounds (frame 88) and ends where 7.5 s does (188), so the crossfade is the 37
// frames between, and 1,764 samples stand for each frame.
const std::string examplePicture0 =
    lead(0, 1280, 720, "25.000") + "[0:v]" + trimFrom("1.000:6.000", "1.000000", "25.000") + "," +
    fit(1280, 720) + afterLead(0, "25.000") + hold(125) + ",fade=t=in:st=0:d=0.500,settb=AVTB[v0];";
const std::string exampleSound0 =
    "[0:a]atrim=1.000:6.000,asetpts=PTS-STARTPTS,volume=1.0000,"
    "aformat=sample_rates=44100:channel_layouts=stereo,afade=t=in:st=0:d=0.500," +
    samples(220500) + "[a0];";
const std::string examplePicture1 =
    lead(1, 1280, 720, "25.000") + "[1:v]" + trimFrom("0.000:8.000", "2.000000", "25.000") + "," +
    fit(1280, 720) + afterLead(1, "25.000") + hold(100) + ",fade=t=out:st=3.000:d=1.000,settb=AVTB[v1];";
const std::string exampleSilence1 = "anullsrc=r=44100:cl=stereo,atrim=end_sample=176400[a1];";
const std::string exampleClips = examplePicture0 + exampleSound0 + examplePicture1 + exampleSilence1;

TEST(BuildGraph, CrossfadeIntoASilentClipWithAMusicTrack) {
  Graph g = buildGraph(withSound(crossfadeWithTrack(), {true, false}));
  // Only the 37 frames of the crossfade are blended; the rest of both clips is joined
  // as it is.
  EXPECT_EQ(g.Text, exampleClips +
                        "[v0]split=2[j0][j1];[j0]trim=end_frame=88[j2];"
                        "[j1]trim=start_frame=88,setpts=PTS-STARTPTS[j3];"
                        "[v1]split=2[j4][j5];[j4]trim=end_frame=37[j6];"
                        "[j5]trim=start_frame=37,setpts=PTS-STARTPTS[j7];"
                        "[j3][j6]xfade=transition=fade:duration=1.480000:offset=-0.020000,format=yuv420p[j8];"
                        "[a0][a1]acrossfade=ns=65268:c1=qsin:c2=qsin[ac1];"
                        "[j2][j8][j7]concat=n=3:v=1:a=0,setpts=N/(25.000000*TB)[vout];"
                        "[2:a]atrim=10.000:16.000,asetpts=PTS-STARTPTS,volume=0.5000,"
                        "afade=t=in:st=0:d=1.000,afade=t=out:st=4.000:d=2.000,"
                        "aformat=sample_rates=44100:channel_layouts=stereo,adelay=2500|2500,"
                        "apad=whole_len=331632,atrim=end_sample=331632[ao0];"
                        "[ac1][ao0]amix=inputs=2:duration=longest:normalize=0[aout]" +
                        limited("[aout]"));
  EXPECT_EQ(g.VOut, "[vout]");
  EXPECT_EQ(g.AOut, "[amaster]");
  EXPECT_EQ(g.Total, 7.52);
}

TEST(BuildGraph, CutIntoASilentClipWithoutTracks) {
  Timeline t = crossfadeWithTrack();
  t.Clips[1].Transition.reset();
  t.Audio.clear();
  Graph g = buildGraph(withSound(t, {true, false}));
  EXPECT_EQ(g.Text,
            exampleClips +
                "[a0][a1]concat=n=2:v=0:a=1[ac1];[v0][v1]concat=n=2:v=1:a=0,setpts=N/(25.000000*TB)[vout]" +
                limited("[ac1]"));
  EXPECT_EQ(g.VOut, "[vout]");
  EXPECT_EQ(g.AOut, "[amaster]");
  EXPECT_EQ(g.Total, 9);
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

std::string picture(int i, const std::string& trim, const std::string& speed, int frames,
                    const std::string& fades = "") {
  return lead(i, 320, 240, "10.000") + "[" + std::to_string(i) + ":v]" + trimFrom(trim, speed, "10.000") +
         "," + fit(320, 240) + afterLead(i, "10.000") + hold(frames) + fades + ",settb=AVTB[v" +
         std::to_string(i) + "];";
}

std::string sound(int i, const std::string& trim, const std::string& tempo, const std::string& volume, long n,
                  const std::string& fades = "") {
  return "[" + std::to_string(i) + ":a]atrim=" + trim + ",asetpts=PTS-STARTPTS" +
         (tempo.empty() ? "" : "," + tempo) + ",volume=" + volume +
         ",aformat=sample_rates=44100:channel_layouts=stereo" + fades + "," + samples(n) + "[a" +
         std::to_string(i) + "];";
}

std::string silence(int i, long n) {
  return "anullsrc=r=44100:cl=stereo,atrim=end_sample=" + std::to_string(n) + "[a" + std::to_string(i) + "];";
}

// The helpers end each piece with a semicolon, but a graph has none after its last piece. The text
// must not be empty, as pop_back needs a character to remove.
std::string withoutLastSemicolon(std::string s) {
  s.pop_back();
  return s;
}

struct ClipCase {
  const char* Name;
  Clip C;
  bool HasSound;
  std::string Want;  // both pieces of the one clip, the last ";" removed
  double Total;
};

// Changes a copy, so that a table entry can hold an edited clip in one expression. The edit is a
// plain function pointer, so the lambda must not capture anything.
Clip with(Clip c, void (*edit)(Clip&)) {
  edit(c);
  return c;
}

TEST(BuildGraph, OneClip) {
  const ClipCase cases[] = {
      {"plain", clip(0, 4), true,
       picture(0, "0.000:4.000", "1.000000", 40) + sound(0, "0.000:4.000", "", "1.0000", 176400), 4},
      {"no sound: silence as long as the picture, whatever gain, mute, fades or speed",
       with(clip(1, 7),
            [](Clip& c) {
              c.Speed = 2;
              c.Muted = true;
              c.FadeIn = 1;
              c.FadeOut = 1;
            }),
       false,
       picture(0, "1.000:7.000", "2.000000", 30, ",fade=t=in:st=0:d=1.000,fade=t=out:st=2.000:d=1.000") +
           silence(0, 132300),
       3},
      {"speed 0 plays at normal speed", with(clip(0, 2), [](Clip& c) { c.Speed = 0; }), true,
       picture(0, "0.000:2.000", "1.000000", 20) + sound(0, "0.000:2.000", "", "1.0000", 88200), 2},
      {"speed -2 plays at normal speed", with(clip(0, 2), [](Clip& c) { c.Speed = -2; }), true,
       picture(0, "0.000:2.000", "1.000000", 20) + sound(0, "0.000:2.000", "", "1.0000", 88200), 2},
      {"speed 0.25 lasts four times as long", with(clip(0, 2), [](Clip& c) { c.Speed = 0.25; }), true,
       picture(0, "0.000:2.000", "0.250000", 80) +
           sound(0, "0.000:2.000", "atempo=0.5,atempo=0.500000", "1.0000", 352800),
       8},
      {"speed 4 is one filter", with(clip(0, 8), [](Clip& c) { c.Speed = 4; }), true,
       picture(0, "0.000:8.000", "4.000000", 20) +
           sound(0, "0.000:8.000", "atempo=4.000000", "1.0000", 88200),
       2},
      {"absent volume is silence", with(clip(0, 1), [](Clip& c) { c.Volume = 0; }), true,
       picture(0, "0.000:1.000", "1.000000", 10) + sound(0, "0.000:1.000", "", "0.0000", 44100), 1},
      {"muted wins over volume", with(clip(0, 1), [](Clip& c) { c.Muted = true; }), true,
       picture(0, "0.000:1.000", "1.000000", 10) + sound(0, "0.000:1.000", "", "0.0000", 44100), 1},
      {"volume has no upper bound", with(clip(0, 1), [](Clip& c) { c.Volume = 2.54321; }), true,
       picture(0, "0.000:1.000", "1.000000", 10) + sound(0, "0.000:1.000", "", "2.5432", 44100), 1},
      {"fades on picture and sound, the fade-out ending at the clip's last frame",
       with(clip(2, 5.04),
            [](Clip& c) {
              c.FadeIn = 0.25;
              c.FadeOut = 0.75;
            }),
       true,
       picture(0, "2.000:5.040", "1.000000", 30, ",fade=t=in:st=0:d=0.250,fade=t=out:st=2.250:d=0.750") +
           sound(0, "2.000:5.040", "", "1.0000", 132300,
                 ",afade=t=in:st=0:d=0.250,afade=t=out:st=2.250:d=0.750"),
       3},
      {"a fade-out longer than the clip starts at its first frame",
       with(clip(0, 1), [](Clip& c) { c.FadeOut = 2; }), true,
       picture(0, "0.000:1.000", "1.000000", 10, ",fade=t=out:st=0.000:d=2.000") +
           sound(0, "0.000:1.000", "", "1.0000", 44100, ",afade=t=out:st=0.000:d=2.000"),
       1},
      {"a fade-in and a fade-out that overlap both apply",
       with(clip(0, 1),
            [](Clip& c) {
              c.FadeIn = 0.8;
              c.FadeOut = 0.8;
            }),
       false,
       picture(0, "0.000:1.000", "1.000000", 10, ",fade=t=in:st=0:d=0.800,fade=t=out:st=0.200:d=0.800") +
           silence(0, 44100),
       1},
      {"transition on clip 0 has no effect",
       with(clip(0, 2),
            [](Clip& c) {
              c.Transition = Transition{"x", 1};
            }),
       true, picture(0, "0.000:2.000", "1.000000", 20) + sound(0, "0.000:2.000", "", "1.0000", 88200), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Graph g = buildGraph(withSound(small({c.C}), {c.HasSound}));
    EXPECT_EQ(g.Text, withoutLastSemicolon(c.Want) + limited("[a0]"));
    EXPECT_EQ(g.VOut, "[v0]");
    EXPECT_EQ(g.AOut, "[amaster]");
    EXPECT_EQ(g.Total, c.Total);
  }
}

// A clip that lasts under half a frame, a reversed trim among them, has no piece and
// no join; a timeline of nothing else has no graph.
TEST(BuildGraph, ClipsWithoutFramesAreLeftOut) {
  Timeline t = small({clip(0, 1), clip(5, 3), clip(0, 0.04), clip(0, 1)});
  t.Clips[2].Transition = Transition{"", 0.5};
  Graph g = buildGraph(withSound(t, {true, true, true, true}));
  EXPECT_EQ(g.Text.find("[1:v]"), std::string::npos) << g.Text;
  EXPECT_EQ(g.Text.find("[2:v]"), std::string::npos) << g.Text;
  EXPECT_NE(g.Text.find("[a0][a3]concat=n=2:v=0:a=1[ac3]"), std::string::npos) << g.Text;
  EXPECT_NE(g.Text.find("[v0][v3]concat=n=2:v=1:a=0,setpts=N/(10.000000*TB)[vout]"), std::string::npos)
      << g.Text;
  EXPECT_EQ(g.VOut, "[vout]");
  EXPECT_EQ(g.Total, 2);

  Graph none = buildGraph(withSound(small({clip(5, 3), clip(0, 0.04)}), {true, true}));
  EXPECT_EQ(none.Text, "");
  EXPECT_EQ(none.Total, 0);
}

// A photo shows its one frame, held, whatever its in-point and speed.
TEST(BuildGraph, StillPhotoIsHeldForItsClip) {
  Timeline t = small({with(clip(3, 5), [](Clip& c) { c.Speed = 2; })});
  RenderPlan p = withSound(t, {false});
  p.Clips[0].Still = true;
  Graph g = buildGraph(p);
  // Its one frame is passed on at the end of its stream: below 12.5 fps the fps filter
  // would round it away.
  std::string after = afterLead(0, "10.000");
  after.insert(after.find(",format=yuv420p"), ":eof_action=pass");
  EXPECT_EQ(g.Text, lead(0, 320, 240, "10.000") + "[0:v]setpts=PTS-STARTPTS," + fit(320, 240) + after +
                        hold(10) + ",settb=AVTB[v0];" + withoutLastSemicolon(silence(0, 44100)) +
                        limited("[a0]"));
}

// A picture with alpha is weighted by it (shown over black) before it is fitted, in
// its own chain alone.
TEST(BuildGraph, TransparentPictureIsShownOverBlack) {
  Timeline t = crossfadeWithTrack();
  RenderPlan opaque = withSound(t, {true, false});
  RenderPlan alpha = opaque;
  alpha.Clips[1].Alpha = true;
  const std::string want = buildGraph(opaque).Text;
  const std::string got = buildGraph(alpha).Text;
  const std::string before = "[1:v]" + trimFrom("0.000:8.000", "2.000000", "25.000");
  const auto at = want.find(before);
  ASSERT_NE(at, std::string::npos) << want;
  EXPECT_EQ(got, want.substr(0, at + before.size()) + ",format=gbrap,premultiply=inplace=1" +
                     want.substr(at + before.size()));
}

// The stretch of a trim before its source's sound begins is silence, to the sample
// and at the clip's speed, so the sound after it plays with its picture; a track's
// negative in-point likewise.
TEST(BuildGraph, SoundBeforeItsSourceStartsIsSilence) {
  struct Case {
    std::string Name;
    double InPt, Speed, Lead;
    std::string Want;  // the delay after the format, "" for none
  };
  const std::vector<Case> cases = {
      {"none", 1, 1, 0, ""},
      {"a second before the source", -1, 1, 1, ",adelay=delays=44100S:all=1"},
      {"at double speed", -1, 2, 1, ",adelay=delays=22050S:all=1"},
      {"a late sound stream", 0, 1, 0.021, ",adelay=delays=926S:all=1"},
      {"under half a sample", 0, 1, 1e-6, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Clip k = clip(c.InPt, c.InPt + 3);
    k.Speed = c.Speed;
    Timeline t = small({k});
    RenderPlan p = withSound(t, {true});
    p.Clips[0].SoundLead = c.Lead;
    const std::string g = buildGraph(p).Text;
    const std::string format = "aformat=sample_rates=44100:channel_layouts=stereo";
    const auto at = g.find(format);
    ASSERT_NE(at, std::string::npos) << g;
    const std::string next = g.substr(at + format.size());
    if (c.Want.empty()) {
      EXPECT_EQ(next.find("adelay"), std::string::npos) << g;
    } else {
      EXPECT_EQ(next.substr(0, c.Want.size()), c.Want) << g;
    }
  }
  Timeline t = small({clip(0, 3)});
  AudioClip early;
  early.InPt = -0.5;
  early.OutPt = 2;
  early.Start = 1;
  t.Audio.push_back(early);
  const std::string g = buildGraph(withSound(t, {true})).Text;
  EXPECT_NE(g.find("channel_layouts=stereo,adelay=delays=22050S:all=1,adelay=1000|1000"), std::string::npos)
      << g;
}

// An in-point near or past the end of its picture finds no frame to start from: the
// last frame is cloned on far enough to be there, and only for such a clip.
TEST(BuildGraph, InPointPastThePicturesEndHoldsItsLastFrame) {
  struct Case {
    std::string Name;
    double InPt, End;
    std::string Want;  // what comes before the trim, "" for nothing
  };
  const std::vector<Case> cases = {
      {"inside", 2, 5, ""},
      {"end unknown", 7, 0, ""},
      {"in its last half second", 4.8, 5, "tpad=stop_duration=0.800:stop_mode=clone,"},
      {"two seconds past it", 7, 5, "tpad=stop_duration=3.000:stop_mode=clone,"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    RenderPlan p = withSound(small({clip(c.InPt, c.InPt + 2)}), {true});
    p.Clips[0].PictureEnd = c.End;
    const std::string g = buildGraph(p).Text;
    const std::string from = "[0:v]";
    const auto at = g.find(from);
    ASSERT_NE(at, std::string::npos) << g;
    EXPECT_EQ(g.substr(at + from.size(), g.find("trim=", at) - at - from.size()), c.Want) << g;
  }
}

// withSound plans a negative in-point's silence as the graph's own view.
TEST(BuildGraph, NegativeInPointPlansItsSilence) {
  RenderPlan p = withSound(small({clip(-1.5, 1)}), {true});
  EXPECT_EQ(p.Clips[0].SoundLead, 1.5);
}

// An odd side renders one pixel smaller: 4:2:0 pictures need even sides.
TEST(BuildGraph, OddFrameSidesRenderOnePixelSmaller) {
  Timeline t = small({clip(0, 1)});
  t.Width = 641;
  t.Height = 361;
  Graph g = buildGraph(withSound(t, {true}));
  EXPECT_NE(g.Text.find(fit(640, 360)), std::string::npos) << g.Text;
}

// An HDR clip's picture is mapped to SDR right after its trim, and only its own: the
// SDR clip beside it keeps its chain, and the rest of the graph is as without HDR.
TEST(BuildGraph, HdrClipIsMappedToSdrInItsOwnChain) {
  Timeline t = crossfadeWithTrack();
  RenderPlan sdr = withSound(t, {true, false});
  RenderPlan hdr = sdr;
  hdr.Clips[1].Colour = {toneMapToSdr, false};
  const std::string want = buildGraph(sdr).Text;
  const std::string got = buildGraph(hdr).Text;
  const std::string before = "[1:v]" + trimFrom("0.000:8.000", "2.000000", "25.000") + ",";
  const auto at = want.find(before);
  ASSERT_NE(at, std::string::npos) << want;
  EXPECT_EQ(got, want.substr(0, at + before.size()) + toneMapToSdr + "," + want.substr(at + before.size()));
}

TEST(BuildGraph, FrameRate) {
  const struct {
    double Fps;
    const char* Want;
  } cases[] = {{0, "fps=30.000,"}, {-24, "fps=30.000,"}, {29.97, "fps=29.970,"}, {23.976, "fps=23.976,"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Want);
    Timeline t = small({clip(0, 1)});
    t.FPS = c.Fps;
    EXPECT_NE(buildGraph(withSound(t, {true})).Text.find(c.Want), std::string::npos);
  }
}

// afterPieces is the text that follows the first n pieces of a graph: a picture
// piece is three, its black lead, its fitted picture and their join.
std::string afterPieces(const std::string& graph, int n) {
  std::size_t pos = 0;
  // Each round moves past one semicolon, so n must not be larger than their number: a failed find
  // gives npos, and adding 1 wraps round to 0, the start of the graph.
  for (int i = 0; i < n; ++i) pos = graph.find(';', pos) + 1;
  return graph.substr(pos);
}

struct JoinCase {
  const char* Name;
  double First, Second;  // the clips' output durations at 10 fps
  std::optional<Transition> Tr;
  std::string Want;  // the joining pieces
  double Total;
};

TEST(BuildGraph, CutsAndCrossfades) {
  const std::string cut =
      "[a0][a1]concat=n=2:v=0:a=1[ac1];[v0][v1]concat=n=2:v=1:a=0,setpts=N/(10.000000*TB)[vout]";
  // The clips' frames outside the crossfade, split off each side of it.
  auto split = [](const char* piece, int at, int first) {
    const std::string j = "[j" + std::to_string(first), k = "[j" + std::to_string(first + 1),
                      b = "[j" + std::to_string(first + 2), c = "[j" + std::to_string(first + 3);
    return std::string(piece) + "split=2" + j + "]" + k + "];" + j + "]trim=end_frame=" + std::to_string(at) +
           b + "];" + k + "]trim=start_frame=" + std::to_string(at) + ",setpts=PTS-STARTPTS" + c + "];";
  };
  const JoinCase cases[] = {
      {"no transition", 5, 4, std::nullopt, cut, 9},
      {"no duration", 5, 4, Transition{"fade", 0}, cut, 9},
      {"negative duration", 5, 4, Transition{"fade", -1}, cut, 9},
      {"0.01 is still a cut", 5, 4, Transition{"fade", 0.01}, cut, 9},
      {"0.011 is a crossfade of one frame, the clip ending where it rounds", 5, 4, Transition{"fade", 0.011},
       split("[v0]", 49, 0) + split("[v1]", 1, 4) +
           "[j3][j6]xfade=transition=fade:duration=0.100000:offset=-0.050000,format=yuv420p[j8];"
           "[a0][a1]acrossfade=ns=4410:c1=qsin:c2=qsin[ac1];[j2][j8][j7]concat=n=3:v=1:a=0,setpts=N/"
           "(10.000000*TB)[vout]",
       9},
      {"whole frames", 5, 4, Transition{"", 1.26},
       split("[v0]", 37, 0) + split("[v1]", 13, 4) +
           "[j3][j6]xfade=transition=fade:duration=1.300000:offset=-0.050000,format=yuv420p[j8];"
           "[a0][a1]acrossfade=ns=57330:c1=qsin:c2=qsin[ac1];[j2][j8][j7]concat=n=3:v=1:a=0,setpts=N/"
           "(10.000000*TB)[vout]",
       7.7},
      {"shortened to the incoming clip", 5, 4, Transition{"", 6},
       split("[v0]", 10, 0) +
           "[j3][v1]xfade=transition=fade:duration=4.000000:offset=-0.050000,format=yuv420p[j4];"
           "[a0][a1]acrossfade=ns=176400:c1=qsin:c2=qsin[ac1];[j2][j4]concat=n=2:v=1:a=0,setpts=N/"
           "(10.000000*TB)[vout]",
       5},
      {"shortened to everything before it", 2, 4, Transition{"", 3},
       split("[v1]", 20, 0) +
           "[v0][j2]xfade=transition=fade:duration=2.000000:offset=-0.050000,format=yuv420p[j4];"
           "[a0][a1]acrossfade=ns=88200:c1=qsin:c2=qsin[ac1];[j4][j3]concat=n=2:v=1:a=0,setpts=N/"
           "(10.000000*TB)[vout]",
       4},
      {"incoming clip shorter than the total", 2, 1.5, Transition{"", 3},
       split("[v0]", 5, 0) +
           "[j3][v1]xfade=transition=fade:duration=1.500000:offset=-0.050000,format=yuv420p[j4];"
           "[a0][a1]acrossfade=ns=66150:c1=qsin:c2=qsin[ac1];[j2][j4]concat=n=2:v=1:a=0,setpts=N/"
           "(10.000000*TB)[vout]",
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Timeline t = small({clip(0, c.First), clip(0, c.Second)});
    t.Clips[1].Transition = c.Tr;
    Graph g = buildGraph(withSound(t, {true, true}));
    EXPECT_EQ(afterPieces(g.Text, 8), c.Want + limited("[ac1]"));
    EXPECT_EQ(g.VOut, "[vout]");
    EXPECT_EQ(g.AOut, "[amaster]");
    EXPECT_DOUBLE_EQ(g.Total, c.Total);
  }
}

// The graph draws each crossfade as its plan's transition says, and fades where the
// plan says none; nothing else of the graph changes.
TEST(BuildGraph, CrossfadesDrawTheirPlannedTransition) {
  Timeline t = small({clip(0, 3), clip(0, 3)});
  t.Clips[1].Transition = Transition{"wipeleft", 1};
  RenderPlan p = withSound(t, {true, false});
  const std::string fade = buildGraph(p).Text;
  EXPECT_NE(fade.find("xfade=transition=fade:"), std::string::npos) << fade;
  p.Transitions = {"fade", "slideleft"};
  std::string want = fade;
  want.replace(want.find("transition=fade"), std::string("transition=fade").size(), "transition=slideleft");
  EXPECT_EQ(buildGraph(p).Text, want);
  RenderPlan segment = segmentPlan(p, {1, 1});
  EXPECT_EQ(segment.Transitions, std::vector<std::string>{"slideleft"});
}

// A crossfade after a cut fades from exactly the frames and samples joined so far.
TEST(BuildGraph, ThreeClipsChainTheJoinedLabels) {
  Timeline t = small({clip(0, 3), clip(0, 3), clip(1, 4)});
  t.Clips[2].Transition = Transition{"", 1};
  Graph g = buildGraph(withSound(t, {true, false, true}));
  EXPECT_EQ(afterPieces(g.Text, 12),
            "[a0][a1]concat=n=2:v=0:a=1[ac1];"
            "[v1]split=2[j0][j1];[j0]trim=end_frame=20[j2];[j1]trim=start_frame=20,setpts=PTS-STARTPTS[j3];"
            "[v2]split=2[j4][j5];[j4]trim=end_frame=10[j6];[j5]trim=start_frame=10,setpts=PTS-STARTPTS[j7];"
            "[j3][j6]xfade=transition=fade:duration=1.000000:offset=-0.050000,format=yuv420p[j8];"
            "[ac1][a2]acrossfade=ns=44100:c1=qsin:c2=qsin[ac2];"
            "[v0][j2][j8][j7]concat=n=4:v=1:a=0,setpts=N/(10.000000*TB)[vout]" +
                limited("[ac2]"));
  EXPECT_EQ(g.VOut, "[vout]");
  EXPECT_EQ(g.AOut, "[amaster]");
  EXPECT_EQ(g.Total, 8);
}

// A crossfade that reaches back over a short clip into the one before blends with
// what the joined picture shows there: the end of one clip, then the other.
TEST(BuildGraph, CrossfadeReachingBackOverAShortClip) {
  Timeline t = small({clip(0, 3), clip(0, 0.5), clip(0, 3)});
  t.Clips[2].Transition = Transition{"", 1};
  Graph g = buildGraph(withSound(t, {true, true, true}));
  EXPECT_EQ(afterPieces(g.Text, 12),
            "[a0][a1]concat=n=2:v=0:a=1[ac1];"
            "[v0]split=2[j0][j1];[j0]trim=end_frame=25[j2];[j1]trim=start_frame=25,setpts=PTS-STARTPTS[j3];"
            "[j3][v1]concat=n=2:v=1:a=0[j4];"
            "[v2]split=2[j5][j6];[j5]trim=end_frame=10[j7];[j6]trim=start_frame=10,setpts=PTS-STARTPTS[j8];"
            "[j4][j7]xfade=transition=fade:duration=1.000000:offset=-0.050000,format=yuv420p[j9];"
            "[ac1][a2]acrossfade=ns=44100:c1=qsin:c2=qsin[ac2];"
            "[j2][j9][j8]concat=n=3:v=1:a=0,setpts=N/(10.000000*TB)[vout]" +
                limited("[ac2]"));
  EXPECT_EQ(g.Total, 5.5);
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
  const char* Name;
  AudioClip A;
  std::string Want;  // the track piece, for input 1 of a one-clip timeline
};

AudioClip with(AudioClip a, void (*edit)(AudioClip&)) {
  edit(a);
  return a;
}

TEST(BuildGraph, TrackPieces) {
  const std::string format = ",aformat=sample_rates=44100:channel_layouts=stereo";
  const TrackCase cases[] = {
      {"plain", track(0, 0, 3),
       "[1:a]atrim=0.000:3.000,asetpts=PTS-STARTPTS,volume=1.0000" + format + ",adelay=0|0[ao0]"},
      {"start 2.9999 truncates to whole milliseconds", track(2.9999, 0, 3),
       "[1:a]atrim=0.000:3.000,asetpts=PTS-STARTPTS,volume=1.0000" + format + ",adelay=2999|2999[ao0]"},
      {"a negative start plays from as far into the track, in whole milliseconds", track(-1.5009, 0, 3),
       "[1:a]atrim=0.000:3.000,asetpts=PTS-STARTPTS,volume=1.0000" + format +
           ",atrim=start=1.500,asetpts=PTS-STARTPTS[ao0]"},
      {"fades between gain and format, timed on the track's own length",
       with(track(1, 2, 8),
            [](AudioClip& a) {
              a.Speed = 2;
              a.FadeIn = 0.5;
              a.FadeOut = 1;
            }),
       "[1:a]atrim=2.000:8.000,asetpts=PTS-STARTPTS,atempo=2.000000,volume=1.0000"
       ",afade=t=in:st=0:d=0.500,afade=t=out:st=2.000:d=1.000" +
           format + ",adelay=1000|1000[ao0]"},
      {"slow track chains atempo", with(track(0, 0, 1), [](AudioClip& a) { a.Speed = 0.25; }),
       "[1:a]atrim=0.000:1.000,asetpts=PTS-STARTPTS,atempo=0.5,atempo=0.500000,volume=1.0000" + format +
           ",adelay=0|0[ao0]"},
      {"muted",
       with(track(0, 0, 1),
            [](AudioClip& a) {
              a.Muted = true;
              a.Volume = 3;
            }),
       "[1:a]atrim=0.000:1.000,asetpts=PTS-STARTPTS,volume=0.0000" + format + ",adelay=0|0[ao0]"},
      {"absent volume", with(track(0, 0, 1), [](AudioClip& a) { a.Volume = 0; }),
       "[1:a]atrim=0.000:1.000,asetpts=PTS-STARTPTS,volume=0.0000" + format + ",adelay=0|0[ao0]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Timeline t = small({clip(0, 4)});
    t.Audio = {c.A};
    Graph g = buildGraph(withSound(t, {true}));
    // Each track lasts exactly the clip's 4 s.
    const std::string chain = c.Want.substr(0, c.Want.size() - std::string("[ao0]").size());
    EXPECT_EQ(afterPieces(g.Text, 4), chain + ",apad=whole_len=176400,atrim=end_sample=176400[ao0]" +
                                          ";[a0][ao0]amix=inputs=2:duration=longest:normalize=0[aout]" +
                                          limited("[aout]"));
    EXPECT_EQ(g.VOut, "[v0]");
    EXPECT_EQ(g.AOut, "[amaster]");
    EXPECT_EQ(g.Total, 4);  // tracks never lengthen the result
  }
}

TEST(BuildGraph, ThreeTracksFollowTheClipInputs) {
  Timeline t = small({clip(0, 2), clip(0, 2)});
  t.Audio = {track(0, 0, 1), track(1, 0, 1), track(2, 0, 1)};
  Graph g = buildGraph(withSound(t, {false, false}));
  std::string tail = afterPieces(g.Text, 10);
  EXPECT_EQ(tail.substr(0, 6), "[2:a]a");
  EXPECT_NE(tail.find(";[3:a]atrim="), std::string::npos);
  EXPECT_NE(tail.find(",adelay=2000|2000,apad=whole_len=176400,atrim=end_sample=176400[ao2];"
                      "[ac1][ao0][ao1][ao2]amix=inputs=4:duration=longest:"
                      "normalize=0[aout]"),
            std::string::npos);
  EXPECT_EQ(g.AOut, "[amaster]");
  EXPECT_EQ(g.Total, 4);
}

TEST(BuildGraph, BrokenPreconditionsStaySafe) {
  Graph none = buildGraph(withSound(small({}), {}));
  EXPECT_EQ(none.Text, "");
  EXPECT_EQ(none.Total, 0);
  // A clip without its flag is taken as silent.
  Graph g = buildGraph(withSound(small({clip(0, 1), clip(0, 1)}), {true}));
  EXPECT_NE(g.Text.find(silence(1, 44100)), std::string::npos);
}

// The join of a render in segments mixes the tracks and limits the peaks with the
// same text as one run, only numbered from its own inputs and over its own sound;
// a segment's own graph leaves its sound unlimited, for the join to limit.
TEST(MixGraph, TheTrackPartOfTheGraph) {
  Timeline t = crossfadeWithTrack();
  t.Audio.push_back(t.Audio[0]);
  t.Audio[1].Start = 0.25;
  std::string whole = buildGraph(withSound(t, {true, false})).Text;
  RenderPlan p = withSound(t, {true, false});
  p.Tracks[1].Mono = true;
  Graph mix = mixGraph(t.Audio, {false, true}, 2, "[ac1]", p.Frames.sampleAt(p.Frames.Frames));
  ASSERT_EQ(mix.AOut, "[amaster]");
  EXPECT_EQ(mix.Text.rfind("[2:a]atrim", 0), 0u) << mix.Text;
  EXPECT_NE(mix.Text.find(";[3:a]atrim=10.000:16.000,asetpts=PTS-STARTPTS,pan=stereo|c0=c0|c1=c0,"),
            std::string::npos)
      << "the mono track's sound on both sides: " << mix.Text;
  EXPECT_EQ(mix.Text.find("[2:a]atrim=10.000:16.000,asetpts=PTS-STARTPTS,pan"), std::string::npos)
      << mix.Text;
  whole = buildGraph(p).Text;
  ASSERT_GE(whole.size(), mix.Text.size());
  EXPECT_EQ(whole.substr(whole.size() - mix.Text.size()), mix.Text)
      << "the same text as the end of the one-run graph of two clips";

  Graph none = mixGraph({}, {}, 2, "[1:a]", 44100);
  EXPECT_EQ(none.Text, std::string("[1:a]") + peakLimiter + ",asetpts=N/SR/TB[amaster]");
  EXPECT_EQ(none.AOut, "[amaster]");

  RenderPlan segment = segmentPlan(withSound(t, {true, false}), {0, 2});
  const Graph unlimited = buildGraph(segment);
  EXPECT_EQ(unlimited.Text.find("alimiter"), std::string::npos) << unlimited.Text;
  EXPECT_EQ(unlimited.AOut, "[ac1]");
}

// Mono plays on both sides at its own level, in a clip's chain alone; the sound of
// crossfades keeps constant power.
TEST(BuildGraph, MonoIsDualMonoAndCrossfadesKeepTheirPower) {
  Timeline t = crossfadeWithTrack();
  RenderPlan stereo = withSound(t, {true, true});
  RenderPlan mono = stereo;
  mono.Clips[1].Mono = true;
  const std::string want = buildGraph(stereo).Text;
  const std::string got = buildGraph(mono).Text;
  const std::string before = "[1:a]atrim=0.000:8.000,asetpts=PTS-STARTPTS";
  const auto at = want.find(before);
  ASSERT_NE(at, std::string::npos) << want;
  EXPECT_EQ(got,
            want.substr(0, at + before.size()) + ",pan=stereo|c0=c0|c1=c0" + want.substr(at + before.size()));
  EXPECT_NE(want.find("acrossfade=ns=65268:c1=qsin:c2=qsin[ac1]"), std::string::npos) << want;
}

TEST(AtempoChain, FactorsMultiplyToTheSpeed) {
  const struct {
    double Speed;
    const char* Want;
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
    SCOPED_TRACE(c.Speed);
    EXPECT_EQ(atempoChain(c.Speed), c.Want);
  }
}

}  // namespace

}  // namespace quarn
