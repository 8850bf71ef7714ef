#include "render/running/runner.h"

#include <gtest/gtest.h>

#ifdef __linux__
#include <sys/wait.h>
#endif

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <set>
#include <thread>

#include "core/jobstore.h"
#include "core/log.h"
#include "render/planning/commands.h"
#include "render/planning/graph.h"
#include "render/running/encoders.h"
#include "render/running/probe_cache.h"
#include "render/running/probes.h"
#include "render/running/segmented_run.h"
#include "render/planning/segments.h"
#include "support/fake_script.h"
#include "support/scratch_dir.h"
#include "support/wait_for.h"
#include "platform/own_files.h"
#include "platform/paths.h"
#include "support/fake_tools.h"
#include "support/plans.h"

namespace quarn {

namespace fs = std::filesystem;

namespace {

// The fake placed as "ffmpeg" and "ffprobe" in the script's folder, so one script
// drives both roles through its [ffmpeg] and [ffprobe] sections.
struct FakeTools {
  FakeScript Script;
  explicit FakeTools(const std::string& text) : Script(text), Paths(installFakeTools(Script.dir())) {}
  Toolkit Paths;
  void go(const std::string& name) { std::ofstream(Script.dir() / name) << "go"; }
  // releaseAll lets every fake that waits go on, so that no run outlives its test.
  void releaseAll() {
    for (int i = 1; i <= 9; ++i) go("go" + std::to_string(i));
  }
  std::vector<std::vector<std::string>> ffmpegCalls() const {
    std::vector<std::vector<std::string>> out;
    for (auto& c : Script.calls()) {
      if (!c.empty() && c[0] == "-y") out.push_back(c);
    }
    return out;
  }
};

struct RunnerTest : ::testing::Test {
  ScratchDir Dir;
  std::optional<FakeTools> Fake;
  Toolkit Paths;  // what the runners get: the fake's, once a test has made it
  // Goes before the fake: it waits for the runners it started, which TearDown lets
  // finish.
  JobStore Store{Dir.path()};
  JobPtr Subject = std::make_shared<Job>("aaaaaaaaaaaaaaaaaaaaaaaa", Dir.path().string());

  FakeTools& fakeTools(const std::string& script) {
    Fake.emplace(script);
    Paths = Fake->Paths;
    return *Fake;
  }
  void TearDown() override {
    if (Fake) Fake->releaseAll();
  }
  std::string input() const { return (Dir.path() / "src-a.mp4").string(); }
  Job::Status st() const { return Subject->status(); }
  void runRender(const Timeline& t, std::vector<std::string> inputs) {
    ASSERT_TRUE(
        Store.run(Subject, [tools = Paths, t, inputs](const JobPtr& j) { runJobAt(tools, j, t, inputs); })
            .ok());
  }
  void runTranscodeJob() {
    ASSERT_TRUE(
        Store.run(Subject, [tools = Paths, in = input()](const JobPtr& j) { runTranscode(tools, j, in); })
            .ok());
  }
  bool finished() const {
    auto s = st();
    return s.State == JobState::done || s.State == JobState::error;
  }
};

}  // namespace

TEST_F(RunnerTest, HardwareEncoderSucceeds) {
  FakeTools& tools = fakeTools(
      "[ffprobe]\nstdout audio\n"
      "[ffmpeg]\nprogress 2500000\nwait-for go1\nprogress 12000000\ntouch-last-arg\nexit 0\n");
  runRender(oneClipOf(10), {input()});
  ASSERT_TRUE(waitFor([&] { return st().Progress == 0.25; }));
  EXPECT_EQ(st().State, JobState::running);
  tools.go("go1");
  ASSERT_TRUE(waitFor([&] { return finished(); }));
  auto s = st();
  EXPECT_EQ(s.State, JobState::done);
  EXPECT_EQ(s.Progress, 1);
  EXPECT_EQ(s.Error, "");
  EXPECT_EQ(Subject->outcome().Result, (Dir.path() / "output.mp4").string());
  auto calls = tools.ffmpegCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(hasArg(calls[0], "h264_nvenc"));
  EXPECT_EQ(calls[0].back(), (Dir.path() / "output.mp4").string());
  EXPECT_DOUBLE_EQ(Subject->total(), 10);
}

// The hardware encoder fails after some frames: x264 renders the whole result again,
// and the progress a page shows stays where the failed run left it until x264 passes
// it.
TEST_F(RunnerTest, FallbackToX264KeepsTheProgress) {
  FakeTools& tools = fakeTools(
      "[ffprobe]\nstdout audio\n"
      "[ffmpeg]\n"
      "if-arg h264_nvenc progress 5000000\n"
      "if-arg h264_nvenc wait-for go1\n"
      "if-arg h264_nvenc stderr 100\n"
      "fail-if-arg h264_nvenc 1\n"
      "progress 2500000\n"
      "wait-for go2\n"
      "progress 7500000\n"
      "wait-for go3\n"
      "touch-last-arg\n");
  runRender(oneClipOf(10), {input()});
  ASSERT_TRUE(waitFor([&] { return st().Progress == 0.5; }));
  tools.go("go1");
  ASSERT_TRUE(waitFor([&] { return tools.ffmpegCalls().size() == 2; }));
  // x264 has reported 2.5 s of 10 by the time it waits for go2.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(st().Progress, 0.5) << "the progress fell";
  EXPECT_EQ(st().State, JobState::running);
  tools.go("go2");
  ASSERT_TRUE(waitFor([&] { return st().Progress == 0.75; }));
  tools.go("go3");
  ASSERT_TRUE(waitFor([&] { return finished(); }));
  EXPECT_EQ(st().State, JobState::done);
  EXPECT_EQ(st().Error, "") << "the failed hardware attempt leaves no error behind";
  auto calls = tools.ffmpegCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(hasArg(calls[1], "libx264"));
}

TEST_F(RunnerTest, BothEncodersFailKeepsTheLast800BytesOfStderr) {
  fakeTools("[ffprobe]\nstdout audio\n[ffmpeg]\nstderr 2000\nexit 1\n");
  runRender(oneClipOf(10), {input()});
  ASSERT_TRUE(waitFor([&] { return finished(); }));
  auto s = st();
  EXPECT_EQ(s.State, JobState::error);
  EXPECT_EQ(s.Progress, 0);
  EXPECT_EQ(s.Error.size(), 815u);
  EXPECT_EQ(s.Error, "render failed: " + fakeFillText(2000).substr(1200));
  EXPECT_EQ(Subject->outcome().Result, "");
}

TEST_F(RunnerTest, SilentFailureGivesThePrefixAlone) {
  fakeTools("[ffprobe]\nstdout audio\n[ffmpeg]\nexit 3\n");
  runRender(oneClipOf(10), {input()});
  ASSERT_TRUE(waitFor([&] { return finished(); }));
  EXPECT_EQ(st().Error, "render failed: ");
}

// ffmpeg 5.1 exits with status 0 on some errors inside a graph, its result cut short:
// a run that reports fewer frames than planned fails, with what it wrote, and no
// other encoder is tried for it; one that reports them all, or more, is done.
TEST_F(RunnerTest, ARunThatEndsShortOfItsFramesFails) {
  const struct {
    const char* Reported;
    bool Done;
  } cases[] = {{"frame=299", false}, {"frame=300", true}, {"frame=301", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Reported);
    ScratchDir jobDir;
    fakeTools(std::string("[ffprobe]\nstdout audio\n[ffmpeg]\nstdout ") + c.Reported +
              "\nstderr-text Error while filtering\ntouch-last-arg\nexit 0\n");
    auto j = std::make_shared<Job>("ffffffffffffffffffffffff", jobDir.path().string());
    runJobAt(Paths, j, oneClipOf(10), {input()});  // 300 frames at 30 fps
    EXPECT_EQ(j->status().State, c.Done ? JobState::done : JobState::error);
    if (!c.Done) {
      EXPECT_EQ(j->status().Error,
                "render failed: ffmpeg ended after 299 of the 300 frames planned: "
                "Error while filtering\n");
      EXPECT_FALSE(fs::exists(jobDir.path() / "output.mp4")) << "a result cut short is not kept";
    }
  }
}

TEST_F(RunnerTest, NeitherEncoderStarts) {
  Toolkit none{(Dir.path() / "no-such-ffmpeg").string(), ""};
  runJobAt(none, Subject, oneClipOf(10), {input()});
  auto s = st();
  EXPECT_EQ(s.State, JobState::error);
  EXPECT_EQ(s.Progress, 0);
  EXPECT_EQ(s.Error.rfind("render failed: ", 0), 0u) << s.Error;
  EXPECT_GT(s.Error.size(), std::string("render failed: ").size()) << "the start failure's text";
}

// Each distinct file is probed once, a track's too (for its channels, and for seeking
// where it may be seeked), and the answers reach the graph: a file with sound gives
// its clips their sound.
TEST_F(RunnerTest, InputsProbedOncePerFileAndPassedInOrder) {
  FakeTools& tools = fakeTools(
      "[ffprobe]\n"
      "if-arg /x/a.mp4 print {\"streams\":[{\"codec_name\":\"aac\",\"codec_type\":\"audio\"}],"
      "\"format\":{\"format_name\":\"mpegts\"}}\n"
      "[ffmpeg]\ntouch-last-arg\n");
  Timeline t = oneClipOf(10);
  t.Clips.push_back(t.Clips[0]);
  AudioClip early;
  early.File = "m";
  early.OutPt = 1;
  AudioClip late = early;
  late.File = "n";
  late.InPt = 30;
  late.OutPt = 31;
  t.Audio = {early, late};
  runJobAt(tools.Paths, Subject, t, {"/x/a.mp4", "/x/a.mp4", "/x/m.wav", "/x/n.wav"});
  EXPECT_EQ(st().State, JobState::done);
  auto calls = tools.Script.calls();
  ASSERT_EQ(calls.size(), 4u) << "the shared file once, each track once, one ffmpeg";
  std::set<std::string> probed = {calls[0].back(), calls[1].back(), calls[2].back()};
  EXPECT_EQ(probed, (std::set<std::string>{"/x/a.mp4", "/x/m.wav", "/x/n.wav"}));
  const auto& args = calls[3];
  std::vector<std::string> inputs;
  std::string graph;
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-i") inputs.push_back(args[i + 1]);
    if (args[i] == "-filter_complex") graph = args[i + 1];
  }
  EXPECT_EQ(inputs, (std::vector<std::string>{"/x/a.mp4", "/x/a.mp4", "/x/m.wav", "/x/n.wav"}));
  EXPECT_NE(graph.find("[0:a]atrim"), std::string::npos) << graph;
  EXPECT_NE(graph.find("[1:a]atrim"), std::string::npos) << graph;
  EXPECT_TRUE(hasArg(args, "yuv420p"));
}

// A clip cut late in a long source is decoded from shortly before its in-point, in
// both encoder attempts alike; a clip from the start of the same file is not seeked.
// A crossfade draws its type as this ffmpeg offers it: ffmpeg is asked once which
// transitions it has, and a kind it lacks is drawn as the nearest it has, which the
// log says; a timeline of fades alone asks nothing.
TEST_F(RunnerTest, TransitionsAreDrawnAsTheirTypeAsksWhereFfmpegHasThem) {
  FakeTools& tools = fakeTools(
      "[ffprobe]\nexit 1\n[ffmpeg]\n"
      "if-arg filter=xfade print xfade AVOptions:\\n"
      "   transition        <int>        ..FV....... set cross fade transition\\n"
      "     fade            0            ..FV....... fade transition\\n"
      "     wipeleft        1            ..FV....... wipe left transition\\n"
      "     slideleft       5            ..FV....... slide left transition\\n\n"
      "if-arg filter=xfade exit 0\n"
      "touch-last-arg\n");
  Timeline t = oneClipOf(10);
  t.Clips.resize(4, t.Clips[0]);
  t.Clips[1].Transition = Transition{"Wipe-Left", 0.5};
  t.Clips[2].Transition = Transition{"revealleft", 0.5};
  t.Clips[3].Transition = Transition{"Push", 0.5};
  runJobAt(tools.Paths, Subject, t, std::vector<std::string>(4, input()));
  ASSERT_EQ(st().State, JobState::done) << st().Error;
  auto calls = tools.Script.calls();
  std::size_t asked = 0;
  for (const auto& c : calls) asked += hasArg(c, "filter=xfade");
  EXPECT_EQ(asked, 1u);
  const auto runs = tools.ffmpegCalls();
  ASSERT_EQ(runs.size(), 1u);
  std::string graph;
  for (std::size_t i = 0; i + 1 < runs[0].size(); ++i) {
    if (runs[0][i] == "-filter_complex") graph = runs[0][i + 1];
  }
  std::vector<std::string> drawn;
  for (std::size_t at = 0; (at = graph.find("xfade=transition=", at)) != std::string::npos; ++at) {
    drawn.push_back(graph.substr(at + 17, graph.find(':', at) - at - 17));
  }
  EXPECT_EQ(drawn, (std::vector<std::string>{"wipeleft", "wipeleft", "slideleft"})) << graph;
  const auto log = recentLogLines();
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& l) {
    return l.find("transitions this ffmpeg lacks are drawn as the nearest it has: revealleft as wipeleft") !=
           std::string::npos;
  }));

  Timeline fades = oneClipOf(10);
  fades.Clips.resize(2, fades.Clips[0]);
  fades.Clips[1].Transition = Transition{"crossfade", 0.5};
  const std::size_t before = tools.Script.calls().size();
  runJobAt(tools.Paths, Subject, fades, std::vector<std::string>(2, input()));
  for (std::size_t i = before; i < tools.Script.calls().size(); ++i) {
    EXPECT_FALSE(hasArg(tools.Script.calls()[i], "filter=xfade")) << "asked for fades alone";
  }
}

TEST_F(RunnerTest, LateClipsAreSeekedInBothAttempts) {
  FakeTools& tools = fakeTools(
      "[ffprobe]\n"
      "if-arg json=c=1 print {\"streams\":[{\"codec_name\":\"aac\",\"codec_type\":\"audio\"}],"
      "\"format\":{\"format_name\":\"mov,mp4,m4a,3gp,3g2,mj2\"}}\n"
      "[ffmpeg]\nfail-if-arg h264_nvenc 1\ntouch-last-arg\n");
  Timeline t = oneClipOf(10);
  t.Clips[0].InPt = 580;
  t.Clips[0].OutPt = 585;
  Clip early = t.Clips[0];
  early.InPt = 0;
  early.OutPt = 5;
  t.Clips.push_back(early);
  runJobAt(tools.Paths, Subject, t, {"/x/long.mp4", "/x/long.mp4"});
  EXPECT_EQ(st().State, JobState::done);
  auto calls = tools.ffmpegCalls();
  ASSERT_EQ(calls.size(), 2u);
  const std::vector<std::string> inputs = {"-format_whitelist",
                                           allowedDemuxers,
                                           "-ss",
                                           "579.000",
                                           "-itsoffset",
                                           "579.000",
                                           "-noaccurate_seek",
                                           "-i",
                                           "/x/long.mp4",
                                           "-format_whitelist",
                                           allowedDemuxers,
                                           "-i",
                                           "/x/long.mp4",
                                           "-filter_complex"};
  for (const auto& call : calls) {
    auto first = std::find(call.begin(), call.end(), "-format_whitelist");
    ASSERT_GE(call.end() - first, static_cast<std::ptrdiff_t>(inputs.size()));
    EXPECT_EQ(std::vector<std::string>(first, first + static_cast<std::ptrdiff_t>(inputs.size())), inputs);
  }
  std::size_t formatProbes = 0;
  for (const auto& c : tools.Script.calls()) formatProbes += hasArg(c, "json=c=1");
  EXPECT_EQ(formatProbes, 1u) << "one format probe for the one file";
}

// A machine without the hardware encoder: one tiny check, then renders go straight to
// x264, and the answer is kept for a while before it is asked again, beside the render
// that finds it old.
TEST_F(RunnerTest, HardwareEncoderCheckedOnceAndKept) {
  struct Case {
    std::string Name;
    bool Hardware;  // whether the check's encode succeeds
  };
  for (const Case& c : {Case{"without the hardware encoder", false}, Case{"with it", true}}) {
    SCOPED_TRACE(c.Name);
    FakeTools tools(std::string("[ffprobe]\nexit 1\n[ffmpeg]\n") +
                    (c.Hardware ? "" : "fail-if-arg h264_nvenc 1\n") + "touch-last-arg\n");
    auto now = std::chrono::steady_clock::time_point{};
    Toolkit withCheck = tools.Paths;
    withCheck.Encoders = std::make_shared<EncoderChoice>(std::set<std::string>{"h264_nvenc", "libx264"},
                                                         CommandPlatform::posix, [&] { return now; });
    auto render = [&] {
      auto j = std::make_shared<Job>("dddddddddddddddddddddddd", Dir.path().string());
      runJobAt(withCheck, j, oneClipOf(10), {input()});
      EXPECT_EQ(j->status().State, JobState::done) << j->status().Error;
    };
    auto checks = [&] {
      std::size_t n = 0;
      for (const auto& call : tools.Script.calls()) n += hasArg(call, "-f") && hasArg(call, "null");
      return n;
    };
    render();
    render();
    EXPECT_EQ(checks(), 1u) << "one check for two renders";
    auto attempts = tools.ffmpegCalls();
    ASSERT_EQ(attempts.size(), 2u) << "one attempt per render";
    for (const auto& a : attempts) EXPECT_EQ(hasArg(a, "h264_nvenc"), c.Hardware);
    now += encoderCheckKeep;
    render();
    EXPECT_TRUE(waitFor([&] { return checks() == 2u; })) << "asked again once the answer is old";
    attempts = tools.ffmpegCalls();
    ASSERT_EQ(attempts.size(), 3u);
    EXPECT_EQ(hasArg(attempts[2], "h264_nvenc"), c.Hardware) << "the old answer renders meanwhile";
  }
}

// Whatever a runner's work throws ends its job with the runner's prefix and the
// reason, and nothing else: the thread, and so the agent, goes on. The encoder
// choice's clock is the seam, called in the middle of a render.
TEST_F(RunnerTest, AThrowEndsTheJobNotTheAgent) {
  FakeTools& tools = fakeTools("[ffprobe]\nexit 1\n[ffmpeg]\ntouch-last-arg\n");
  Toolkit throwing = tools.Paths;
  throwing.Encoders = std::make_shared<EncoderChoice>(
      std::set<std::string>{"h264_nvenc", "libx264"}, CommandPlatform::posix,
      []() -> std::chrono::steady_clock::time_point { throw std::runtime_error("the clock broke"); });
  ASSERT_TRUE(
      Store.run(Subject, [&](const JobPtr& j) { runJobAt(throwing, j, oneClipOf(10), {input()}); }).ok());
  ASSERT_TRUE(waitFor([&] { return finished(); }));
  auto s = st();
  EXPECT_EQ(s.State, JobState::error);
  EXPECT_EQ(s.Error, "render failed: the clock broke");
  EXPECT_TRUE(tools.ffmpegCalls().empty());
}

// A timeline whose command line would not fit, in one run since crossfades join all
// its clips: the graph goes through a file in the job directory, in the option the
// ffmpeg version reads, holding exactly the graph, and the file goes when the render
// ends.
TEST_F(RunnerTest, LongGraphsGoThroughAFile) {
  for (int major : {5, 7}) {
    SCOPED_TRACE(major);
    FakeTools tools("[ffprobe]\nexit 1\n[ffmpeg]\nwait-for go1\ntouch-last-arg\n");
    Toolkit t7 = tools.Paths;
    t7.FfmpegMajor = major;
    Timeline t = oneClipOf(10);
    std::vector<std::string> inputs;
    // Past the platform's limit with the graph written out, well within it without.
    const int clips = thisPlatform == CommandPlatform::windows ? 80 : 500;
    for (int i = 0; i < clips; ++i) {
      Clip c = t.Clips[0];
      c.OutPt = 1;
      c.FadeIn = 0.25;
      c.Transition = Transition{"fade", 0.25};
      if (i) t.Clips.push_back(c);
      inputs.push_back(input());
    }
    t.Clips[0].OutPt = 1;
    auto j = std::make_shared<Job>("eeeeeeeeeeeeeeeeeeeeeeee", Dir.path().string());
    std::thread run([&] { runJobAt(t7, j, t, inputs); });
    ASSERT_TRUE(waitFor([&] { return tools.ffmpegCalls().size() == 1; }));
    auto args = tools.ffmpegCalls()[0];
    std::string option = major >= 7 ? "-/filter_complex" : "-filter_complex_script";
    auto at = std::find(args.begin(), args.end(), option);
    ASSERT_NE(at, args.end());
    EXPECT_FALSE(hasArg(args, "-filter_complex"));
    fs::path file = *(at + 1);
    EXPECT_EQ(file, Dir.path() / "graph.txt");
    EXPECT_EQ(readAll(file), buildGraph(withSound(t, std::vector<bool>(t.Clips.size(), false))).Text);
    tools.go("go1");
    run.join();
    EXPECT_EQ(j->status().State, JobState::done);
    EXPECT_FALSE(fs::exists(file)) << "the graph file goes with the render";
  }
}

// n one-second cut clips at 25 frames per second, all from the same file.
Timeline manyClips(std::size_t n) {
  Timeline t = oneClipOf(10);
  t.FPS = 25;
  t.Clips[0].OutPt = 1;
  t.Clips.resize(n, t.Clips[0]);
  return t;
}

std::vector<std::string> inputsOf(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-i") out.push_back(args[i + 1]);
  }
  return out;
}

// What the render leaves in the job directory besides its result.
std::vector<std::string> leftovers(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename() != "output.mp4") out.push_back(e.path().filename().string());
  }
  return out;
}

// Forty clips make three segments and a join: the sound of each segment is made as
// long as the frames the plan gives it, whatever more its run reported, the pictures are listed for the join
// in order, the tracks are mixed in the join, progress rises through the segments and stops short of 1 until
// "done", and nothing but the result stays.
TEST_F(RunnerTest, LongTimelineRendersInSegmentsAndJoins) {
  const std::string seg = (Dir.path() / "segment-000").string();
  FakeTools& tools = fakeTools(
      "[ffprobe]\nexit 1\n"
      "[ffmpeg]\n"
      "if-arg " +
      seg +
      "1.pcm stdout frame=401\n"
      "if-arg " +
      seg +
      "2.pcm stdout frame=400\n"
      "if-arg " +
      seg +
      "3.pcm stdout frame=200\n"
      "if-arg " +
      seg +
      "2.pcm wait-for go1\n"
      "if-arg pcm_s16le progress 99000000\n"
      "if-arg copy progress 20000000\n"
      "if-arg copy wait-for go2\n"
      "touch-last-arg\n");
  Timeline t = manyClips(40);
  AudioClip music;
  music.File = "m";
  music.OutPt = 5;
  music.Volume = 1;
  t.Audio = {music};
  std::vector<std::string> inputs(40, input());
  inputs.push_back("/x/m.wav");
  runRender(t, inputs);

  ASSERT_TRUE(waitFor([&] { return tools.ffmpegCalls().size() == 2; }));
  EXPECT_DOUBLE_EQ(st().Progress, 16.0 / 40 * segmentsProgressShare) << "the first segment's share";
  EXPECT_TRUE(fs::exists(seg + "1.pcm"))
      << "a segment's sound stays until the join, for a later run to go on from";
  tools.go("go1");
  ASSERT_TRUE(waitFor([&] { return tools.ffmpegCalls().size() == 4; }));
  ASSERT_TRUE(waitFor([&] { return st().Progress == (segmentsProgressShare + joinProgressEnd) / 2; }));
  EXPECT_EQ(st().State, JobState::running);
  EXPECT_EQ(readAll(Dir.path() / "segments.txt"),
            "ffconcat version 1.0\nfile segment-0001.mp4\nfile segment-0002.mp4\n"
            "file segment-0003.mp4\n");
  // 400, 800 and 1000 frames end the pictures at 16 s, 32 s and 40 s; the fake writes
  // a short line as each segment's sound, so the rest is silence.
  const std::string sound = readAll(Dir.path() / "sound.pcm");
  auto bytesAt = [](int seconds) {
    return static_cast<std::size_t>(seconds) * soundRate * segmentSoundBytesPerSample;
  };
  EXPECT_EQ(sound.size(), bytesAt(40));
  for (int at : {0, 16, 32}) {
    SCOPED_TRACE(at);
    auto from = bytesAt(at);
    ASSERT_LT(from, sound.size());
    EXPECT_EQ(sound.substr(from, 12), "fake output\n");
    EXPECT_EQ(sound.substr(from + 12, 8), std::string(8, '\0'));
  }
  tools.go("go2");
  ASSERT_TRUE(waitFor([&] { return finished(); }));
  EXPECT_EQ(st().State, JobState::done) << st().Error;
  EXPECT_EQ(st().Progress, 1);
  EXPECT_DOUBLE_EQ(Subject->total(), 40);

  auto calls = tools.ffmpegCalls();
  ASSERT_EQ(calls.size(), 4u);
  for (std::size_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(inputsOf(calls[k]), std::vector<std::string>(k < 2 ? 16 : 8, input()));
    EXPECT_TRUE(hasArg(calls[k], "h264_nvenc"));
  }
  const auto& join = calls[3];
  EXPECT_EQ(inputsOf(join), (std::vector<std::string>{pathToUtf8(Dir.path() / "segments.txt"),
                                                      pathToUtf8(Dir.path() / "sound.pcm"), "/x/m.wav"}));
  EXPECT_TRUE(hasArg(join, "[amaster]")) << "the tracks mixed and the peaks limited at the join";
  EXPECT_FALSE(hasArg(join, "h264_nvenc"));
  EXPECT_EQ(join.back(), (Dir.path() / "output.mp4").string());
  EXPECT_EQ(leftovers(Dir.path()), std::vector<std::string>{});
}

// A render taken up after a stop goes on from the segments the earlier run made with
// the encoder it uses now, and makes again only the rest; segments of another encoder,
// or of a render cut another way (by an earlier build), would not join with the new
// ones, so with them every segment is made again.
TEST_F(RunnerTest, ARenderGoesOnFromTheSegmentsAnEarlierRunMade) {
  const std::string layout = segmentLayout(splitAtCuts(planFrames(manyClips(40))));
  const struct {
    const char* Name;
    std::string Encoder;
    std::size_t Runs;  // segments made now, and the join
  } cases[] = {
      {"made with the same encoder", "h264_nvenc " + layout, 1 + 1},
      {"made with another encoder", "libx264 " + layout, 3 + 1},
      {"made of a render cut another way", "h264_nvenc 0123456789abcdef", 3 + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ScratchDir dir;
    Subject = std::make_shared<Job>("aaaaaaaaaaaaaaaaaaaaaaaa", dir.path().string());
    JobPast past;
    past.State = JobState::running;
    past.Progress = 0.3;
    past.Segments = {{0, 1}, c.Encoder};
    Subject->restore(past);
    for (const char* made : {"segment-0001", "segment-0002"}) {
      std::ofstream(dir.path() / (std::string(made) + ".mp4")) << "made before";
      std::ofstream(dir.path() / (std::string(made) + ".pcm")) << "sound before";
    }
    FakeTools& tools = fakeTools("[ffprobe]\nexit 1\n[ffmpeg]\nprogress 16000000\ntouch-last-arg\n");
    runRender(manyClips(40), std::vector<std::string>(40, input()));
    ASSERT_TRUE(waitFor([&] { return finished(); }));
    EXPECT_EQ(st().State, JobState::done) << st().Error;
    EXPECT_EQ(tools.ffmpegCalls().size(), c.Runs);
    EXPECT_EQ(Subject->madeSegments().Segments.size(), 3u);
    EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
  }
}

// The hardware encoder fails in the second segment: the whole render starts over with
// x264, so no result mixes encoders, and progress never falls back.
TEST_F(RunnerTest, HardwareFailureInASegmentRestartsTheRenderWithX264) {
  const std::string seg2 = (Dir.path() / "segment-0002.pcm").string();
  FakeTools& tools = fakeTools(
      "[ffprobe]\nexit 1\n"
      "[ffmpeg]\n"
      "if-arg h264_nvenc if-arg " +
      seg2 +
      " stderr-text no capable device\n"
      "if-arg h264_nvenc fail-if-arg " +
      seg2 +
      " 1\n"
      "if-arg libx264 wait-for go1\n"
      "progress 16000000\n"
      "touch-last-arg\n");
  runRender(manyClips(40), std::vector<std::string>(40, input()));
  ASSERT_TRUE(waitFor([&] { return tools.ffmpegCalls().size() == 3; }));
  const double afterFirst = 16.0 / 40 * segmentsProgressShare;
  ASSERT_TRUE(waitFor([&] { return st().Progress == afterFirst; }));
  EXPECT_EQ(st().State, JobState::running);
  EXPECT_EQ(st().Progress, afterFirst) << "the restart keeps the progress made";
  tools.go("go1");
  ASSERT_TRUE(waitFor([&] { return finished(); }));
  EXPECT_EQ(st().State, JobState::done) << st().Error;
  auto calls = tools.ffmpegCalls();
  ASSERT_EQ(calls.size(), 6u) << "two hardware segments, three x264 segments, the join";
  for (std::size_t k = 2; k < calls.size(); ++k) EXPECT_FALSE(hasArg(calls[k], "h264_nvenc")) << k;
  for (std::size_t k = 2; k < 5; ++k) EXPECT_TRUE(hasArg(calls[k], "libx264")) << k;
  EXPECT_EQ(leftovers(Dir.path()), std::vector<std::string>{});
}

// However a render in segments fails, the error keeps its form and no intermediate
// file stays behind.
TEST_F(RunnerTest, FailedSegmentedRendersLeaveNothing) {
  struct Case {
    std::string Name;
    std::string Script;
    std::string Error;
  };
  const std::vector<Case> cases = {
      {"a segment fails with both encoders",
       "if-arg pcm_s16le touch-last-arg\nif-arg libx264 stderr-text bad input\n"
       "fail-if-arg " +
           (Dir.path() / "segment-0002.pcm").string() + " 1\n",
       "render failed: bad input\n"},
      {"the join fails", "touch-last-arg\nif-arg copy stderr-text cannot join\nfail-if-arg copy 1\n",
       "render failed: cannot join\n"},
      {"a segment leaves no sound", "if-arg pcm_s16le exit 0\n", "render failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    FakeTools tools("[ffprobe]\nexit 1\n[ffmpeg]\n" + c.Script);
    auto j = std::make_shared<Job>("cccccccccccccccccccccccc", Dir.path().string());
    runJobAt(tools.Paths, j, manyClips(40), std::vector<std::string>(40, input()));
    auto s = j->status();
    EXPECT_EQ(s.State, JobState::error);
    if (c.Error == "render failed: ") {
      EXPECT_EQ(s.Error.rfind(c.Error, 0), 0u) << s.Error;
      EXPECT_NE(s.Error.find("segment-0001.pcm"), std::string::npos) << "names the missing file";
    } else {
      EXPECT_EQ(s.Error, c.Error);
    }
    EXPECT_EQ(leftovers(Dir.path()), std::vector<std::string>{});
  }
}

TEST_F(RunnerTest, TranscodeProgressAgainstTheProbedDuration) {
  FakeTools& tools = fakeTools(
      "[ffprobe]\nstdout {\"format\":{\"format_name\":\"mov\",\"duration\":\"10.000000\"}}\n"
      "[ffmpeg]\nprogress 2500000\nwait-for go1\nprogress 1000000\nprogress 12000000\n"
      "wait-for go2\ncopy-input\n");
  std::ofstream(input()) << "source bytes";
  runTranscodeJob();
  ASSERT_TRUE(waitFor([&] { return st().Progress == 0.25; }));
  tools.go("go1");
  ASSERT_TRUE(waitFor([&] { return st().Progress == 1; })) << "capped at 1, never lowered";
  EXPECT_EQ(st().State, JobState::running);
  tools.go("go2");
  ASSERT_TRUE(waitFor([&] { return finished(); }));
  EXPECT_EQ(st().State, JobState::done);
  EXPECT_DOUBLE_EQ(Subject->total(), 10);
  auto calls = tools.ffmpegCalls();
  ASSERT_EQ(calls.size(), 1u);
  // The encoder renders try first: these tools have made no choice, so NVENC.
  EXPECT_EQ(calls[0], transcodeArgs(input(), (Dir.path() / "output.mp4").string(), {},
                                    hardwareEncoders().front().Group));
}

// A transcode's answer kept from before (the same content sent again) picks its command
// line, HDR mapping included, without a probe; unknown content is probed first.
TEST_F(RunnerTest, TranscodeOfKnownContentRunsNoProbe) {
  const std::string sdr =
      "{\"format\":{\"format_name\":\"mov\",\"duration\":\"10.000000\"},"
      "\"streams\":[{\"codec_type\":\"video\",\"codec_name\":\"h264\"}]}";
  const std::string hdr =
      "{\"format\":{\"format_name\":\"mov\",\"duration\":\"10.000000\"},"
      "\"streams\":[{\"codec_type\":\"video\",\"codec_name\":\"hevc\",\"color_transfer\":\"arib-std-b67\"}]}";
  struct Case {
    const char* What;
    std::string Answer;
    bool Kept;  // the answer is in the cache already
  };
  const Case cases[] = {
      {"SDR", sdr, false}, {"HDR", hdr, false}, {"SDR, known", sdr, true}, {"HDR, known", hdr, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    // ffprobe answers SDR whatever it is asked: a kept HDR answer must win.
    FakeTools& tools = fakeTools("[ffprobe]\nstdout " + (c.Kept ? sdr : c.Answer) +
                                 "\n[ffmpeg]\nprogress 2500000\ncopy-input\n");
    std::ofstream(input()) << "source bytes";
    fs::remove(Dir.path() / "output.mp4");  // the last case's
    Paths.Probes = std::make_shared<ProbeCache>();
    if (c.Kept) Paths.Probes->keep(ProbeCache::key("d1", input()), {false, parseFormat(c.Answer)});
    Subject = std::make_shared<Job>("dddddddddddddddddddddddd", Dir.path().string());
    ASSERT_TRUE(Store
                    .run(Subject,
                         [tools = Paths, in = input()](const JobPtr& j) { runTranscode(tools, j, in, "d1"); })
                    .ok());
    ASSERT_TRUE(waitFor([&] { return finished(); }));
    EXPECT_EQ(st().State, JobState::done) << st().Error;
    EXPECT_DOUBLE_EQ(Subject->total(), 10);
    const std::vector<std::vector<std::string>> want = {
        transcodeArgs(input(), (Dir.path() / "output.mp4").string(), colourPath(parseFormat(c.Answer)),
                      hardwareEncoders().front().Group)};
    EXPECT_EQ(tools.ffmpegCalls(), want);
    EXPECT_EQ(tools.Script.calls().size() - want.size(), c.Kept ? 0u : 1u) << "ffprobe runs";
  }
}

TEST_F(RunnerTest, TranscodeWithoutFfprobeJumpsFromZeroToOne) {
  FakeTools& tools = fakeTools("[ffmpeg]\nprogress 2500000\nwait-for go1\ntouch-last-arg\n");
  Paths.Ffprobe.clear();
  runTranscodeJob();
  ASSERT_TRUE(waitFor([&] { return st().State == JobState::running; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(st().Progress, 0);
  tools.go("go1");
  ASSERT_TRUE(waitFor([&] { return finished(); }));
  EXPECT_EQ(st().State, JobState::done);
  EXPECT_EQ(st().Progress, 1);
}

// An upload that plays in browsers as it is is copied, not encoded; a copy ffmpeg
// refuses is encoded in the same job, its progress never falling.
TEST_F(RunnerTest, TranscodeCopiesWhatPlaysAsItIs) {
  const std::string ready =
      "{\"format\":{\"format_name\":\"matroska,webm\",\"duration\":\"10.000000\"},\"streams\":["
      "{\"codec_type\":\"video\",\"codec_name\":\"h264\",\"profile\":\"High\",\"level\":40,"
      "\"pix_fmt\":\"yuv420p\",\"height\":1080,\"color_space\":\"bt709\"},"
      "{\"codec_type\":\"audio\",\"codec_name\":\"aac\",\"profile\":\"LC\"}]}";
  const std::string out = (Dir.path() / "output.mp4").string();
  for (bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "the copy refused" : "copied");
    FakeTools& tools = fakeTools("[ffprobe]\nstdout " + ready + "\n[ffmpeg]\nprogress 4000000\n" +
                                 (refused ? "fail-if-arg copy 1\n" : "") + "progress 10000000\ncopy-input\n");
    std::ofstream(input()) << "source bytes";
    fs::remove(out);
    Subject = std::make_shared<Job>("dddddddddddddddddddddddd", Dir.path().string());
    ASSERT_TRUE(
        Store.run(Subject, [tools = Paths, in = input()](const JobPtr& j) { runTranscode(tools, j, in); })
            .ok());
    ASSERT_TRUE(waitFor([&] { return finished(); }));
    EXPECT_EQ(st().State, JobState::done) << st().Error;
    std::vector<std::vector<std::string>> want = {transcodeCopyArgs(input(), out, *parseFormat(ready))};
    if (refused) want.push_back(transcodeArgs(input(), out, {}, hardwareEncoders().front().Group));
    EXPECT_EQ(tools.ffmpegCalls(), want);
  }
}

TEST_F(RunnerTest, TranscodeFailures) {
  {
    FakeTools& tools = fakeTools("[ffprobe]\nstdout 1\n[ffmpeg]\nstderr 900\nexit 1\n");
    runTranscode(tools.Paths, Subject, input());
    EXPECT_EQ(st().State, JobState::error);
    EXPECT_EQ(st().Error, "transcode failed: " + fakeFillText(900).substr(100));
  }
  auto second = std::make_shared<Job>("bbbbbbbbbbbbbbbbbbbbbbbb", Dir.path().string());
  runTranscode(Toolkit{(Dir.path() / "no-such-ffmpeg").string(), ""}, second, input());
  auto s = second->status();
  EXPECT_EQ(s.State, JobState::error);
  EXPECT_EQ(s.Error.rfind("transcode failed: ", 0), 0u);
  EXPECT_GT(s.Error.size(), std::string("transcode failed: ").size());
}

#ifdef __linux__
static std::size_t openDescriptors() {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), {}));
}

TEST_F(RunnerTest, HundredsOfJobsLeakNoDescriptorsOrChildren) {
  FakeTools& tools = fakeTools("[ffprobe]\nstdout 1\n[ffmpeg]\nprogress 1\nstderr 50\ntouch-last-arg\n");
  runTranscode(tools.Paths, Subject, input());  // warm-up: threads and libraries settle
  std::size_t before = openDescriptors();
  for (int i = 0; i < 300; ++i) {
    auto j = std::make_shared<Job>("cccccccccccccccccccccccc", Dir.path().string());
    if (i % 2) {
      runTranscode(tools.Paths, j, input());
    } else {
      runJobAt(tools.Paths, j, oneClipOf(10), {input()});
    }
    ASSERT_EQ(j->status().State, JobState::done);
  }
  EXPECT_EQ(openDescriptors(), before);
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD) << "every child was reaped";
}
#endif

}  // namespace quarn
