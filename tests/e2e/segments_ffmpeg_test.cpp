// Long timelines against the real ffmpeg: a render of a few hundred short clips is
// made in segments and joined, and picture and sound stay together across every
// join. Each clip starts on a white frame with a beep, so the test finds every clip's
// start twice in the result, once in the picture and once in the sound.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/job.h"
#include "render/planning/graph.h"
#include "render/running/runner.h"
#include "render/planning/segments.h"
#include "render/document/timeline.h"
#include "render/planning/commands.h"
#include "render/planning/plan.h"
#include "support/marks.h"
#include "support/run_tool.h"
#include "support/media.h"
#include "support/scratch_dir.h"
#include "support/plans.h"

namespace quarn {

namespace fs = std::filesystem;

namespace {

constexpr int sourceSeconds = 30;

class SegmentsFfmpeg : public MediaSuite {
 protected:
  static void SetUpTestSuite() {
    setUpMedia("segments-e2e", [] {
      const std::vector<std::vector<std::string>> makes = {
          marksSourceArgs(path("marks.mkv"), sourceSeconds, 1, true),
          {"-f", "lavfi", "-i",
           "sine=frequency=200:sample_rate=44100:duration=" + std::to_string(sourceSeconds), path("hum.wav")},
          // As phones and cameras record: 60 fps and 29.97 fps H.264 with AAC at 48 kHz,
          // a frame count drawn on each picture; a photo; a camcorder's MPEG-TS.
          {"-f", "lavfi", "-i", "testsrc2=s=192x108:r=60:d=12,drawtext=text='%{n}':fontsize=30:x=8:y=8", "-f",
           "lavfi", "-i", "sine=frequency=300:sample_rate=48000:d=12,volume='0.3+0.5*mod(t,1)':eval=frame",
           "-c:v", "libx264", "-preset", "ultrafast", "-g", "60", "-pix_fmt", "yuv420p", "-c:a", "aac",
           path("phone.mp4")},
          {"-f", "lavfi", "-i",
           "testsrc2=s=192x108:r=30000/1001:d=12,drawtext=text='%{n}':fontsize=30:x=8:y=8", "-f", "lavfi",
           "-i", "sine=frequency=500:sample_rate=48000:d=12", "-c:v", "libx264", "-preset", "ultrafast", "-g",
           "30", "-pix_fmt", "yuv420p", "-c:a", "aac", path("camera.mp4")},
          {"-f", "lavfi", "-i", "testsrc2=s=300x200:d=1", "-frames:v", "1", path("photo.png")},
          {"-f",
           "lavfi",
           "-i",
           "testsrc2=s=192x108:r=25:d=12,drawtext=text='%{n}':fontsize=30:x=8:y=8",
           "-f",
           "lavfi",
           "-i",
           "sine=frequency=700:sample_rate=48000:d=12",
           "-c:v",
           "libx264",
           "-preset",
           "ultrafast",
           "-g",
           "25",
           "-pix_fmt",
           "yuv420p",
           "-c:a",
           "mp2",
           "-f",
           "mpegts",
           path("camcorder.ts")},
      };
      return makes;
    });
  }
};

struct Case {
  std::string Name;
  double Fps;
  std::vector<double> Lengths;  // clip lengths, used in turn
  bool WholeFrames;             // every length a whole number of frames
  bool Track;                   // a quiet hum mixed over the whole render
};

TEST_F(SegmentsFfmpeg, HundredsOfClipsStayInSyncAcrossTheJoins) {
  const std::vector<Case> cases = {
      {"whole frames at the source's rate", 25, {0.4, 0.52, 0.6, 0.8, 1.0}, true, false},
      {"lengths between frames, another rate, a track", 30, {0.43, 0.55, 0.71, 0.9}, false, true},
  };
  constexpr std::size_t clips = 200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ScratchDir jobDir;
    Timeline t;
    t.Width = 160;
    t.Height = 90;
    t.FPS = c.Fps;
    std::vector<std::string> inputs;
    std::vector<double> starts;
    double total = 0;
    for (std::size_t i = 0; i < clips; ++i) {
      Clip k;
      k.InPt = static_cast<double>(1 + (i * 7) % (sourceSeconds - 2));
      k.OutPt = k.InPt + c.Lengths[i % c.Lengths.size()];
      k.Volume = 1;
      t.Clips.push_back(k);
      inputs.push_back(path("marks.mkv"));
      starts.push_back(total);
      total += k.OutPt - k.InPt;
    }
    if (c.Track) {
      AudioClip hum;
      hum.InPt = 2;
      hum.OutPt = sourceSeconds;
      hum.Volume = 0.1;
      t.Audio.push_back(hum);
      inputs.push_back(path("hum.wav"));
    }
    ASSERT_GT(splitAtCuts(planFrames(t)).size(), 10u) << "the render is made in segments";

    auto j = std::make_shared<Job>("ffffffffffffffffffffffff", jobDir.path().string());
    runJobAt(tools(), j, t, inputs);
    ASSERT_EQ(j->status().State, JobState::done) << j->status().Error;
    const std::string out = (jobDir.path() / "output.mp4").string();
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(jobDir.path())) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"output.mp4"}) << "no intermediate file stays";

    MediaInfo m = probeMedia(ffprobe, out);
    EXPECT_TRUE(playsInBrowsers(m));
    const double frame = 1 / c.Fps;
    auto pictures = pictureMarks(ffmpeg, out, c.Fps);
    auto sounds = soundMarks(ffmpeg, out);
    ASSERT_EQ(pictures.size(), clips);
    ASSERT_EQ(sounds.size(), clips);
    for (std::size_t i = 0; i < clips; ++i) {
      SCOPED_TRACE("clip " + std::to_string(i));
      EXPECT_NEAR(sounds[i], pictures[i], frame) << "picture and sound apart";
      if (c.WholeFrames) {
        EXPECT_NEAR(pictures[i], starts[i], 1e-6) << "clip not where it belongs";
      }
    }
    if (c.WholeFrames) {
      EXPECT_NEAR(m.VideoDuration, total, 1e-6);
    } else {
      // Each clip's picture is a whole number of frames; the error never adds up past
      // one frame per clip, and the sound ends with the picture.
      EXPECT_NEAR(m.VideoDuration, total, clips * frame);
    }
    EXPECT_NEAR(m.FormatDuration, m.VideoDuration, frame) << "sound as long as the picture";
  }
}

// A render longer than two minutes of a few long clips is cut by length, at the cuts
// after each minute or inside a clip that runs on well past it (here a slowed one), so
// that a stop costs at most about a minute: its every flash and beep stand where the
// timeline puts them, together, across the joins.
TEST_F(SegmentsFfmpeg, ALongRenderOfLongClipsIsCutByLengthAndStaysInSync) {
  constexpr std::size_t clips = 9;
  constexpr std::size_t slowed = 3;  // 28 s of source at half speed, from 45 s to 101 s
  constexpr double length = 15;
  ScratchDir jobDir;
  Timeline t;
  t.Width = 160;
  t.Height = 90;
  t.FPS = 25;
  std::vector<std::string> inputs;
  std::vector<double> want;
  double start = 0;
  for (std::size_t i = 0; i < clips; ++i) {
    Clip k;
    k.InPt = static_cast<double>(1 + (i * 5) % 13);
    k.OutPt = k.InPt + length;
    k.Volume = 1;
    if (i == slowed) {
      k.InPt = 1;
      k.OutPt = 29;
      k.Speed = 0.5;
    }
    t.Clips.push_back(k);
    inputs.push_back(path("marks.mkv"));
    const int marks = static_cast<int>(k.OutPt - k.InPt);
    for (int n = 0; n < marks; ++n) want.push_back(start + n / effectiveSpeed(k.Speed));
    start += marks / effectiveSpeed(k.Speed);
  }
  const FramePlan f = planFrames(t);
  const auto segments = splitAtCuts(f, maxSegmentClips, segmentFrames(f));
  ASSERT_EQ(segments.size(), 3u) << "cut by length";
  EXPECT_EQ(segments[1].First, slowed) << "cut inside the slowed clip";
  EXPECT_EQ(segments[1].From, 60 * 25);

  auto j = std::make_shared<Job>("ffffffffffffffffffffffff", jobDir.path().string());
  runJobAt(tools(), j, t, inputs);
  ASSERT_EQ(j->status().State, JobState::done) << j->status().Error;
  const std::string out = (jobDir.path() / "output.mp4").string();
  MediaInfo m = probeMedia(ffprobe, out);
  EXPECT_TRUE(playsInBrowsers(m));
  EXPECT_EQ(m.Frames, f.Frames);
  const auto pictures = pictureMarks(ffmpeg, out, t.FPS);
  const auto sounds = soundMarks(ffmpeg, out);
  ASSERT_EQ(pictures.size(), want.size());
  ASSERT_EQ(sounds.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("mark " + std::to_string(i));
    EXPECT_NEAR(pictures[i], want[i], 1e-6);
    // atempo at half speed moves some of the stretched beeps' onsets up to 53 ms early,
    // as much in one run as across the joins (measured).
    const bool slow = want[i] >= 45 && want[i] < 101;
    EXPECT_NEAR(sounds[i], want[i], (slow ? 2 : 1) / t.FPS);
  }
  EXPECT_NEAR(m.FormatDuration, m.VideoDuration, 1 / t.FPS) << "sound as long as the picture";
}

// A long clip cut inside makes the frames and the sound one run makes of it: the
// segments' pictures, rendered losslessly and joined, hash as the whole render's do,
// frame for frame, and their sound, joined as a render joins it, is the whole render's
// sample for sample. Segments here last about two seconds, so that short sources
// show the cuts: through fades, beside crossfades, at other speeds and rates, past the
// source's end, on a photo, and in a file whose parts decode from the clip's start.
TEST_F(SegmentsFfmpeg, ACutInsideAClipMakesWhatOneRunMakes) {
  const Encoder lossless = {"-c:v", "libx264", "-preset", "ultrafast", "-qp", "0", "-pix_fmt", "yuv420p"};
  auto clip = [](double in, double out, double speed = 1) {
    Clip k;
    k.InPt = in;
    k.OutPt = out;
    k.Speed = speed;
    k.Volume = 1;
    return k;
  };
  struct Case {
    const char* What;
    double Fps;
    std::vector<Clip> Clips;
    std::vector<std::string> Files;
  };
  std::vector<Case> cases;
  {
    Clip a = clip(1.3, 10.2);
    a.FadeIn = 3;
    a.FadeOut = 2.5;
    cases.push_back({"60 fps into 30, fades across the cuts", 30, {a}, {"phone.mp4"}});
  }
  {
    Clip a = clip(0.5, 2.5), b = clip(2, 7, 0.75), c = clip(4, 6);
    b.Transition = Transition{"fade", 1};
    c.Transition = Transition{"wipeleft", 0.8};
    cases.push_back({"slowed between crossfades, 29.97 into 25",
                     25,
                     {a, b, c},
                     {"camera.mp4", "camera.mp4", "phone.mp4"}});
  }
  {
    Clip a = clip(6, 16, 1.5);
    a.FadeOut = 1;
    cases.push_back({"sped up past the source's end, at 29.97", 30000.0 / 1001, {a}, {"camera.mp4"}});
  }
  {
    Clip a = clip(0, 7);
    a.FadeIn = 1;
    cases.push_back({"a photo, then a cut", 24, {a, clip(3, 8)}, {"photo.png", "phone.mp4"}});
  }
  cases.push_back({"MPEG-TS decodes each part from the clip's start", 25, {clip(2.2, 10)}, {"camcorder.ts"}});
  {
    Clip a = clip(-1, 6);
    cases.push_back({"a negative in-point", 30, {a}, {"phone.mp4"}});
  }

  // Frame hashes and raw sound of one segment run.
  auto run = [&](const std::string& name, const RenderPlan& sp) {
    const std::string video = path(name + ".mkv"), sound = path(name + ".pcm");
    ToolRun r = runTool(ffmpeg, segmentArgs(sp, buildGraph(sp), lossless, video, sound));
    EXPECT_EQ(r.Status, 0) << r.Err;
    return std::pair{frameHashes(ffmpeg, video), readAll(sound)};
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    Timeline t;
    t.Width = 192;
    t.Height = 108;
    t.FPS = c.Fps;
    t.Clips = c.Clips;
    std::vector<std::string> inputs;
    for (const std::string& f : c.Files) inputs.push_back(path(f));
    // Named before the plan copies the timeline, whatever order the arguments go in.
    const auto stored = storeAt(t, inputs);
    RenderPlan plan = planRender(t, stored, probes(), keyframes());
    plan.Transitions = {"fade", "fade", "wipeleft"};
    plan.Transitions.resize(t.Clips.size(), "fade");
    const FramePlan& f = plan.Frames;
    const std::size_t n = t.Clips.size();
    const auto [whole, wholeSound] =
        run(std::string("whole-") + c.What, segmentPlan(plan, {0, n, 0, f.Frames, 0, n}));
    ASSERT_EQ(static_cast<std::int64_t>(whole.size()), f.Frames);

    const std::vector<Segment> segments = splitAtCuts(f, maxSegmentClips, std::llround(2 * f.Fps));
    ASSERT_GT(segments.size(), 2u);
    std::vector<std::string> joined;
    std::string sound;
    for (std::size_t k = 0; k < segments.size(); ++k) {
      const Segment& s = segments[k];
      const RenderPlan sp = segmentPlan(plan, s);
      const auto [frames, pcm] = run(std::string("part-") + std::to_string(k) + "-" + c.What, sp);
      EXPECT_EQ(static_cast<std::int64_t>(frames.size()), s.To - s.From) << "segment " << k;
      joined.insert(joined.end(), frames.begin(), frames.end());
      if (s.SoundCount > 0) {
        std::int64_t to = 0;
        for (std::size_t i = s.SoundFirst; i < s.SoundFirst + s.SoundCount; ++i)
          to = std::max(to, f.Clips[i].First + f.Clips[i].Count);
        const std::size_t bytes = static_cast<std::size_t>(f.sampleAt(to)) * 4 - sound.size();
        sound += pcm.substr(0, bytes);
        sound.resize(static_cast<std::size_t>(f.sampleAt(to)) * 4, '\0');
      }
    }
    ASSERT_EQ(joined.size(), whole.size());
    int differ = 0;
    for (std::size_t i = 0; i < whole.size(); ++i) {
      if (joined[i] != whole[i] && differ++ < 5) ADD_FAILURE() << "frame " << i << " differs";
    }
    EXPECT_EQ(differ, 0);
    ASSERT_EQ(sound.size(), wholeSound.size());
    std::size_t firstDiff = 0;
    while (firstDiff < sound.size() && sound[firstDiff] == wholeSound[firstDiff]) ++firstDiff;
    EXPECT_EQ(firstDiff, sound.size()) << "the sound differs from sample " << firstDiff / 4;
  }
}

}  // namespace

}  // namespace quarn
