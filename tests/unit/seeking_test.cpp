#include "render/planning/seeking.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "render/planning/plan.h"
#include "support/plans.h"

namespace quarn {

namespace {

const MediaFormat mp4{"mov,mp4,m4a,3gp,3g2,mj2", {"aac"}};

TEST(Seeking, WhichFormatsSeekExactly) {
  struct Case {
    MediaFormat F;
    bool Exact;
  };
  const std::vector<Case> cases = {
      {mp4, true},
      {{"mov,mp4,m4a,3gp,3g2,mj2", {}}, true},  // no sound
      {{"matroska,webm", {"vorbis"}}, true},
      {{"matroska,webm", {"aac", "flac"}}, true},
      {{"avi", {"pcm_s16le"}}, true},
      {{"aiff", {"pcm_s24be"}}, true},
      {{"mp3", {"mp3"}}, true},
      {{"wav", {"pcm_f32le"}}, true},
      {{"asf", {"wmav2"}}, true},
      // Opus: exact in MP4, within a millisecond in Matroska.
      {{"matroska,webm", {"opus"}}, true},
      {{"mov,mp4,m4a,3gp,3g2,mj2", {"opus"}}, true},
      // Containers whose seeks land anywhere (MPEG-TS: at keyframes alone) or nowhere.
      {{"mpegts", {"aac"}}, false},
      {{"mpeg", {"mp2"}}, false},
      {{"ogg", {"vorbis"}}, false},
      // Stills, animations and names that only look like a listed one.
      {{"png_pipe", {}}, false},
      {{"image2", {}}, false},
      {{"gif", {}}, false},
      {{"mov,mp4", {"aac"}}, false},
      {{"MATROSKA,WEBM", {"aac"}}, false},
      {{"", {}}, false},
      // Audio that does not decode the same after a seek, alone or beside exact audio.
      {{"mov,mp4,m4a,3gp,3g2,mj2", {"aac", "ac3"}}, false},
      {{"mov,mp4,m4a,3gp,3g2,mj2", {"eac3"}}, false},
      {{"matroska,webm", {"mp2"}}, false},
      {{"avi", {""}}, false},
      {{"avi", {"pcm"}}, false},
      {{"avi", {"AAC"}}, false},
  };
  for (const Case& tc : cases) {
    std::string codecs;
    for (const auto& c : tc.F.AudioCodecs) codecs += c + " ";
    SCOPED_TRACE(tc.F.Container + " / " + codecs);
    EXPECT_EQ(seeksExactly(tc.F), tc.Exact);
  }
}

TEST(Seeking, SeekPointIsThePreRollBeforeTheInPoint) {
  struct Case {
    double InPt;
    std::optional<MediaFormat> F;
    double Seek;
  };
  const std::vector<Case> cases = {
      {580, mp4, 580 - seekPreRoll},
      {10, mp4, 10 - seekPreRoll},
      {seekPreRoll + 0.5, mp4, 0.5},
      // The pre-roll reaches the start: nothing to skip.
      {seekPreRoll, mp4, 0},
      {0.5, mp4, 0},
      {0, mp4, 0},
      {-20, mp4, 0},
      {maxSeekIn, mp4, maxSeekIn - seekPreRoll},
      {maxSeekIn * 2, mp4, 0},
      {1e300, mp4, 0},
      {580, std::nullopt, 0},
      {580, MediaFormat{"mpegts", {"aac"}}, 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.InPt);
    EXPECT_EQ(seekPoint(tc.InPt, tc.F), tc.Seek);
  }
}

// A probe that answers from a table and counts its calls per path; every file has
// sound, formats missing from the table are unknown.
struct TableProbe {
  std::map<std::string, std::optional<MediaFormat>> Formats;
  std::map<std::string, int> Asked;
  ProbeFiles fn() {
    return [this](const std::vector<std::string>& paths) {
      std::map<std::string, MediaProbe> out;
      for (const auto& path : paths) {
        ++Asked[path];
        auto it = Formats.find(path);
        out[path] = {true, it == Formats.end() ? std::nullopt : it->second};
      }
      return out;
    };
  }
};

Clip clipAt(double in, double out) {
  Clip c;
  c.InPt = in;
  c.OutPt = out;
  return c;
}

AudioClip trackAt(double in, double out) {
  AudioClip a;
  a.InPt = in;
  a.OutPt = out;
  return a;
}

TEST(Seeking, PlanSeeksClipsAndTracksByTheirOwnInPoints) {
  Timeline t;
  t.Clips = {clipAt(10, 15), clipAt(580, 585), clipAt(0.5, 3), clipAt(200, 201)};
  t.Audio = {trackAt(61, 70), trackAt(0, 9), trackAt(30, 31)};
  TableProbe probe;
  probe.Formats = {{"/j/long.mp4", mp4},
                   {"/j/cam.ts", MediaFormat{"mpegts", {"aac"}}},
                   {"/j/song.wav", MediaFormat{"wav", {"pcm_s16le"}}}};
  auto stored = storeAt(t, {"/j/long.mp4", "/j/long.mp4", "/j/long.mp4", "/j/cam.ts", "/j/song.wav",
                            "/j/song.wav", "/j/gone.mkv"});
  auto plan = planRender(t, stored, probe.fn()).inputs();
  const std::vector<RenderInput> want = {
      {"/j/long.mp4", 9},  {"/j/long.mp4", 579}, {"/j/long.mp4", 0}, {"/j/cam.ts", 0},
      {"/j/song.wav", 60}, {"/j/song.wav", 0},   {"/j/gone.mkv", 0},
  };
  ASSERT_EQ(plan.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(plan[i].Path, want[i].Path);
    EXPECT_EQ(plan[i].Seek, want[i].Seek);
  }
  // Once per distinct file: every clip's, for its sound, but a track's only where its
  // in-point would seek.
  EXPECT_EQ(probe.Asked, (std::map<std::string, int>{
                             {"/j/long.mp4", 1}, {"/j/cam.ts", 1}, {"/j/song.wav", 1}, {"/j/gone.mkv", 1}}));
}

// A TS clip or track is seeked a guard before the keyframe found for it, down to a
// tenth, without -itsoffset, and its trims move back by as much; where no keyframe
// is found, or its sound does not seek exactly, it is decoded from the start.
TEST(Seeking, TransportStreamsSeekBeforeTheirKeyframe) {
  Timeline t;
  t.Clips = {clipAt(37.7, 40.5), clipAt(37.7, 40.5), clipAt(5, 8), clipAt(0.5, 2), clipAt(30, 31)};
  t.Audio = {trackAt(61, 70)};
  TableProbe probe;
  probe.Formats = {{"/j/cam.ts", MediaFormat{"mpegts", {"aac"}}},
                   {"/j/nokey.ts", MediaFormat{"mpegts", {"aac"}}},
                   {"/j/ac3.mts", MediaFormat{"mpegts", {"ac3"}}}};
  std::vector<std::pair<std::string, double>> asked;
  KeyframeBefore keyframe = [&](const std::string& path, const MediaFormat&,
                                double at) -> std::optional<double> {
    asked.emplace_back(path, at);
    if (path == "/j/nokey.ts") return std::nullopt;
    return at - 6.25;  // the keyframe 6.25 s before the time asked
  };
  auto stored = storeAt(t, {"/j/cam.ts", "/j/nokey.ts", "/j/cam.ts", "/j/cam.ts", "/j/ac3.mts", "/j/cam.ts"});
  const RenderPlan p = planRender(t, stored, probe.fn(), keyframe);
  struct Want {
    double Seek;
    bool Rebased;
    double In, Out;
  };
  // 37.7 - 1 - 6.25 - 1 = 29.45, down to 29.4; 5 - 1 - 6.25 - 1 is before the start.
  const std::vector<Want> want = {{29.4, true, 8.3, 11.1},
                                  {0, false, 37.7, 40.5},
                                  {0, false, 5, 8},
                                  {0, false, 0.5, 2},
                                  {0, false, 30, 31}};
  ASSERT_EQ(p.Clips.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(p.Clips[i].Seek, want[i].Seek, 1e-9);
    EXPECT_EQ(p.Clips[i].Rebased, want[i].Rebased);
    EXPECT_NEAR(p.Edit.Clips[i].InPt, want[i].In, 1e-9);
    EXPECT_NEAR(p.Edit.Clips[i].OutPt, want[i].Out, 1e-9);
  }
  // 61 - 1 - 6.25 - 1 = 52.75, down to 52.7.
  EXPECT_NEAR(p.Tracks[0].Seek, 52.7, 1e-9);
  EXPECT_TRUE(p.Tracks[0].Rebased);
  EXPECT_NEAR(p.Edit.Audio[0].InPt, 61 - 52.7, 1e-9);
  EXPECT_NEAR(p.Edit.Audio[0].OutPt, 70 - 52.7, 1e-9);
  EXPECT_EQ(inputArgs(p.Clips[0]),
            (std::vector<std::string>{"-format_whitelist", allowedDemuxers, "-ss", "29.400",
                                      "-noaccurate_seek", "-i", "/j/cam.ts"}));
  // Asked only for inputs that may seek and whose sound seeks exactly.
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, double>>{
                       {"/j/cam.ts", 36.7}, {"/j/nokey.ts", 36.7}, {"/j/cam.ts", 4}, {"/j/cam.ts", 60}}));
}

// An HDR clip is marked for tone mapping, and the whole plan, every segment of it
// too, for BT.709 tags; SDR plans are not.
TEST(Seeking, PlanMarksHdrClips) {
  Timeline t;
  t.Clips = {clipAt(0, 2), clipAt(0, 2), clipAt(0, 2)};
  MediaFormat hlg{"mov,mp4,m4a,3gp,3g2,mj2", {"aac"}};
  hlg.VideoTransfer = "arib-std-b67";
  MediaFormat pq = hlg;
  pq.VideoTransfer = "smpte2084";
  MediaFormat sdr = hlg;
  sdr.VideoTransfer = "bt709";
  TableProbe probe;
  probe.Formats = {{"/j/hlg.mp4", hlg}, {"/j/pq.mp4", pq}, {"/j/sdr.mp4", sdr}};
  // Named first: planRender copies t, and storeAt names its files.
  const auto stored = storeAt(t, {"/j/sdr.mp4", "/j/hlg.mp4", "/j/pq.mp4"});
  const RenderPlan p = planRender(t, stored, probe.fn());
  EXPECT_EQ(p.Clips[0].Colour.Filters, "");
  EXPECT_EQ(p.Clips[1].Colour.Filters, toneMapToSdr);
  EXPECT_EQ(p.Clips[2].Colour.Filters, toneMapToSdr);
}

TEST(Seeking, EarlyInPointsAskNothing) {
  Timeline t;
  t.Clips = {clipAt(0, 5), clipAt(seekPreRoll, 9)};
  t.Audio = {trackAt(-4, 2)};
  TableProbe probe;
  auto stored = storeAt(t, {"/j/a.mp4", "/j/b.mp4", "/j/c.wav"});
  auto plan = planRender(t, stored, probe.fn()).inputs();
  ASSERT_EQ(plan.size(), 3u);
  for (const auto& in : plan) EXPECT_EQ(in.Seek, 0) << in.Path;
  // Each file once: the clips' for their sound, the track's for its channels.
  EXPECT_EQ(probe.Asked, (std::map<std::string, int>{{"/j/a.mp4", 1}, {"/j/b.mp4", 1}, {"/j/c.wav", 1}}));
}

}  // namespace

}  // namespace quarn
