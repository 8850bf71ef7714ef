// The Windows agent under Wine with a real ffmpeg.exe and ffprobe.exe beside it,
// built from Debian's source packages by scripts/build-ffmpeg-windows: renders (one
// with its graph in a file, one in segments), a transcode and failing inputs, each
// result examined with the Linux ffprobe; and whether that ffmpeg.exe opens every kind
// of media the agent allows, and which hardware encoders it holds. The folder of the
// tools comes in QUARN_WINDOWS_FFMPEG
// (scripts/test sets it); without it, the Windows build, wine or the Linux ffmpeg the
// tests skip, saying why.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/agent.h"
#include "core/job.h"
#include "platform/own_files.h"
#include "platform/paths.h"
#include "render/planning/commands.h"
#include "render/planning/graph.h"
#include "render/planning/segments.h"
#include "render/document/timeline.h"
#include "support/agent_process.h"
#include "support/example_timelines.h"
#include "support/hard_timelines.h"
#include "support/job_client.h"
#include "support/media.h"
#include "support/multipart_body.h"
#include "support/plans.h"
#include "support/run_tool.h"
#include "support/scratch_dir.h"
#include "support/wine_agent.h"

namespace quarn {

namespace fs = std::filesystem;

namespace {

// One frame at the timelines' 25 frames per second.
constexpr double frame = 0.04;

class WindowsFfmpegE2E : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* tools = std::getenv("QUARN_WINDOWS_FFMPEG");
    if (tools == nullptr || *tools == '\0') {
      skipReason =
          "QUARN_WINDOWS_FFMPEG does not name the folder of a Windows ffmpeg.exe "
          "(scripts/build-ffmpeg-windows builds one and prints it)";
      return;
    }
    toolsDir = tools;
    for (const char* exe : {"ffmpeg.exe", "ffprobe.exe"}) {
      if (!fs::exists(toolsDir / exe)) {
        skipReason = "no " + std::string(exe) + " in " + toolsDir.string();
        return;
      }
    }
    wine = findWine();
    if (!wine.SkipReason.empty()) {
      skipReason = wine.SkipReason;
      return;
    }
    ffmpeg = pathToUtf8(lookPath("ffmpeg"));
    ffprobe = pathToUtf8(lookPath("ffprobe"));
    if (ffmpeg.empty() || ffprobe.empty()) {
      skipReason = "the Linux ffmpeg or ffprobe is not on the search path";
      return;
    }

    media = new ScratchDir;
    std::vector<std::vector<std::string>> makes = exampleSourceArgs(file);
    makes.insert(
        makes.end(),
        {
            {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=3", "-f", "lavfi", "-i",
             "sine=frequency=550:sample_rate=48000:duration=3", "-c:v", "libvpx", "-c:a", "libopus",
             file("clip.webm")},
            {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=20", "-f", "lavfi", "-i",
             "sine=duration=20", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a",
             "aac", file("long.mp4")},
            // Turned by its display matrix, as phones film upright: ffmpeg turns it back
            // with filters of its own. Only a stream copy keeps the turn that is asked for.
            {"-i", file("sound.mp4"), "-c", "copy", "-metadata:s:v:0", "rotate=90", file("turned.mp4")},
            // A camera's MPEG-TS, whose AAC a copy into MP4 takes out of its ADTS frames.
            {"-i", file("long.mp4"), "-c", "copy", "-t", "3", "-f", "mpegts", file("camera.ts")},
            // A phone held upright, and a photo.
            {"-f", "lavfi", "-i", "testsrc2=s=90x160:r=30:d=3", "-f", "lavfi", "-i",
             "sine=frequency=300:sample_rate=48000:duration=3", "-c:v", "libx264", "-preset", "ultrafast",
             "-pix_fmt", "yuv420p", "-c:a", "aac", file("portrait.mp4")},
            {"-f", "lavfi", "-i", "testsrc2=s=800x600:r=1:d=1", "-frames:v", "1", file("photo.jpg")},
            // Colour bars, and the same bars as a phone's 10-bit HLG video.
            {"-f", "lavfi", "-i", "smptehdbars=s=640x360:r=25:d=1", "-pix_fmt", "yuv420p", "-c:v", "libx264",
             "-qp", "0", file("bars.mp4")},
            {"-i", file("bars.mp4"), "-vf",
             "zscale=tin=bt709:min=bt709:pin=bt709:rin=tv:t=arib-std-b67:m=bt2020nc:p=bt2020:r=tv:"
             "npl=203,format=yuv420p10le",
             "-c:v", "libx265", "-x265-params", "log-level=error:lossless=1", "-color_trc", "arib-std-b67",
             "-color_primaries", "bt2020", "-colorspace", "bt2020nc", file("hlg.mp4")},
        });
    const std::vector<std::vector<std::string>> hard = hardTimelineSources(pathToUtf8(media->path()));
    makes.insert(makes.end(), hard.begin(), hard.end());
    setupError = makeMedia(ffmpeg, makes);
    for (const MediaKind& k : mediaKinds()) {
      if (setupError.empty()) setupError = makeMedia(ffmpeg, {mediaKindArgs(k, file(k.File))});
    }
    std::ofstream(media->path() / "broken.mp4", std::ios::binary)
        << std::string(4096, '\x5a') << "not a movie at all";
    if (!setupError.empty()) return;

    // One agent serves every test, from a folder with a blank and a letter outside
    // ASCII in its name, the real tools beside it.
    home = new ScratchDir;
    const fs::path dir = home->path() / "Quarn Agent \xc3\xa9";
    fs::create_directories(dir);
    fs::copy_file(windowsAgentExe, dir / "quarn-agent.exe");
    for (const char* exe : {"ffmpeg.exe", "ffprobe.exe"}) fs::copy_file(toolsDir / exe, dir / exe);
    jobsBefore = wineJobDirs();
    agent = new AgentProcess(dir, {wine.Wine, (dir / "quarn-agent.exe").string()}, wineEnv());
    if (!agent->waitReady(wineStartPatience)) {
      setupError = "the agent did not start: " + agent->log();
      return;
    }
    if (agent->log().find("(ffmpeg: true)") == std::string::npos) {
      setupError = "the agent did not find its ffmpeg: " + agent->log();
      return;
    }
    auto tok = readWholeFile(dir / "agent-token.txt");
    if (!tok) {
      setupError = tok.error();
      return;
    }
    jobs = new JobClient(listenPort, *tok, wineJobPace);
  }

  static void TearDownTestSuite() {
    delete jobs;
    if (agent != nullptr) {
      delete agent;
      // Ends every process of the prefix: the agent, its tools, Wine's services.
      inWinePrefix(shellQuoted(wine.Wineserver) + " -k");
      std::error_code ec;
      for (const fs::path& d : wineJobDirs()) {
        if (!jobsBefore.count(d)) fs::remove_all(d, ec);
      }
    }
    delete home;
    delete media;
  }

  void SetUp() override {
    if (!skipReason.empty()) GTEST_SKIP() << skipReason;
    ASSERT_TRUE(setupError.empty()) << setupError;
  }

  static std::string file(const std::string& name) { return pathToUtf8(media->path() / name); }
  static std::string bytesOf(const std::string& name) { return readAll(media->path() / name); }

  // finish follows a job that should succeed, checks that its progress never went
  // back and ended at 1, and examines the result with the Linux ffprobe.
  static MediaInfo finish(const std::string& id) {
    FollowedJob f = jobs->follow(id);
    EXPECT_EQ(f.state(), "done") << f.LastBody;
    EXPECT_EQ(f.progress(), 1);
    std::vector<double> progress = runningProgress(f);
    for (std::size_t i = 0; i < progress.size(); ++i) {
      EXPECT_GE(progress[i], i ? progress[i - 1] : 0.0) << "progress went back";
      EXPECT_LE(progress[i], 1);
    }
    const fs::path out = media->path() / (id + ".mp4");
    jobs->saveResult(id, out);
    return probeMedia(ffprobe, pathToUtf8(out));
  }

  // frameHashes is the hash of each decoded frame of f's picture, one a line, as the
  // Linux ffmpeg decodes it.
  static std::string frameHashes(const std::string& f) {
    ToolRun r = runTool(ffmpeg, {"-v", "error", "-i", f, "-map", "0:v:0", "-f", "framemd5", "-"});
    EXPECT_EQ(r.Status, 0) << r.Err;
    std::string hashes;
    std::istringstream lines(r.Out);
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line[0] != '#') hashes += line.substr(line.rfind(',') + 1) + "\n";
    }
    return hashes;
  }

  // runningProgress is the progress of every status reply that said "running".
  static std::vector<double> runningProgress(const FollowedJob& f) {
    std::vector<double> out;
    for (const JobPoll& p : f.Polls) {
      if (p.State == "running") out.push_back(p.Progress);
    }
    return out;
  }

  static inline std::string skipReason, setupError, ffmpeg, ffprobe;
  static inline fs::path toolsDir;
  static inline WineTools wine;
  static inline ScratchDir* media = nullptr;
  static inline ScratchDir* home = nullptr;
  static inline AgentProcess* agent = nullptr;
  static inline JobClient* jobs = nullptr;
  static inline std::set<fs::path> jobsBefore;
};

// clipsJson writes n clips of one file, each length seconds long from a start that
// moves through the first seven seconds of it, joined by dissolves of dissolve seconds
// (0: cuts).
std::string clipsJson(const std::string& fileName, int n, double length, double dissolve) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    const double in = (i % 12) * 0.5;
    out += (i ? "," : "") + std::string(R"({"file": ")") + fileName + R"(", "volume": 1, "inPt": )" +
           std::to_string(in) + R"(, "outPt": )" + std::to_string(in + length);
    if (i > 0 && dissolve > 0) {
      out += R"(, "transition": {"type": "dissolve", "dur": )" + std::to_string(dissolve) + "}";
    }
    out += "}";
  }
  return out;
}

// The worked example: a crossfade from a clip with sound to a silent one at double
// speed, and a music track. File values, upload names and so the stored files' names
// hold blanks and a letter outside ASCII, which must reach ffmpeg.exe intact.
TEST_F(WindowsFfmpegE2E, CrossfadeWithATrackRendersAt720p) {
  const ExampleFiles names{"clip A \xc3\xa9", "mute clip", "music \xc3\xa9"};
  std::string id =
      jobs->submit("/job", {{"timeline", std::nullopt, encodeTimeline(crossfadeWithTrack(names))},
                            {names.Sound, names.Sound + ".mp4", bytesOf("sound.mp4")},
                            {names.Mute, names.Mute + ".mp4", bytesOf("mute.mp4")},
                            {names.Music, names.Music + ".wav", bytesOf("music.wav")}});
  ASSERT_FALSE(id.empty());
  MediaInfo p = finish(id);
  EXPECT_TRUE(playsInBrowsers(p));
  EXPECT_EQ(p.Width, 1280);
  EXPECT_EQ(p.Height, 720);
  // The crossfade starts on a whole frame: 3.5 s lies between two, so the picture may
  // run up to two frames past 7.5 s.
  EXPECT_NEAR(p.FormatDuration, 7.5, 2 * frame + 1e-3);
}

TEST_F(WindowsFfmpegE2E, CutsOnlyRender) {
  std::string id = jobs->submit("/job", {{"timeline", std::nullopt, encodeTimeline(twoClipCut())},
                                         {"sound", "sound.mp4", bytesOf("sound.mp4")},
                                         {"mute", "mute.mp4", bytesOf("mute.mp4")}});
  ASSERT_FALSE(id.empty());
  MediaInfo p = finish(id);
  EXPECT_TRUE(playsInBrowsers(p));
  EXPECT_EQ(p.Width, 320);
  EXPECT_EQ(p.Height, 240);
  EXPECT_NEAR(p.FormatDuration, 5, frame + 1e-3);
}

// Crossfades that follow a cut, which the builder joins with more than the plain
// pieces: each needs filters of its own in ffmpeg.exe, and the last one a crossfade
// over a whole slowed clip that must keep its sound.
TEST_F(WindowsFfmpegE2E, CrossfadesAfterCutsRender) {
  const struct {
    const char* Name;
    const char* Clips;
    double Total;
  } cases[] = {
      {"cut, then a crossfade",
       R"([{"file": "s", "inPt": 0, "outPt": 1, "volume": 1},
           {"file": "s", "inPt": 1, "outPt": 2, "volume": 1},
           {"file": "s", "inPt": 2, "outPt": 3, "volume": 1, "transition": {"dur": 0.4}}])",
       2.6},
      {"cut, cut, crossfade, cut",
       R"([{"file": "s", "inPt": 0, "outPt": 0.5, "volume": 1},
           {"file": "m", "inPt": 1, "outPt": 1.5},
           {"file": "s", "inPt": 2, "outPt": 2.5, "volume": 1, "transition": {"dur": 0.2}},
           {"file": "s", "inPt": 3, "outPt": 3.5, "volume": 1}])",
       1.8},
      {"a cut, then a crossfade over a whole slowed clip",
       R"([{"file": "s", "inPt": 0, "outPt": 2, "volume": 1},
           {"file": "m", "inPt": 0, "outPt": 1},
           {"file": "s", "inPt": 3, "outPt": 3.48, "speed": 0.5, "volume": 1,
            "transition": {"dur": 5}}])",
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string tl =
        std::string(R"({"width": 320, "height": 240, "fps": 25, "clips": )") + c.Clips + "}";
    std::string id = jobs->submit("/job", {{"timeline", std::nullopt, tl},
                                           {"s", "s.mp4", bytesOf("sound.mp4")},
                                           {"m", "m.mp4", bytesOf("mute.mp4")}});
    ASSERT_FALSE(id.empty());
    MediaInfo p = finish(id);
    EXPECT_TRUE(playsInBrowsers(p));
    EXPECT_NEAR(p.VideoDuration, c.Total, frame + 1e-3);
    EXPECT_NEAR(p.AudioDuration, c.Total, 2 * frame) << "the sound is kept";
  }
}

// Crossfades blend only their own frames and join the rest as it is: through the
// Windows agent and its ffmpeg.exe every frame is the one the Linux agent renders of
// the same timeline (the same x264 of the same Debian sources), blends and cuts alike:
// a wipe, a cut, a crossfade longer than its slowed incoming clip, and a dissolve.
TEST_F(WindowsFfmpegE2E, CrossfadesRenderTheLinuxAgentsFrames) {
  const std::string tl = R"({"width": 320, "height": 240, "fps": 25, "clips": [
      {"file": "s", "inPt": 0, "outPt": 2, "volume": 1},
      {"file": "s", "inPt": 4, "outPt": 6, "volume": 1, "transition": {"type": "wipeleft", "dur": 0.6}},
      {"file": "m", "inPt": 1, "outPt": 2.5},
      {"file": "s", "inPt": 8, "outPt": 8.48, "speed": 0.5, "volume": 1, "transition": {"dur": 3}},
      {"file": "s", "inPt": 10, "outPt": 12, "volume": 1, "transition": {"type": "dissolve", "dur": 0.5}}]})";
  std::string id = jobs->submit("/job", {{"timeline", std::nullopt, tl},
                                         {"s", "s.mp4", bytesOf("long.mp4")},
                                         {"m", "m.mp4", bytesOf("mute.mp4")}});
  ASSERT_FALSE(id.empty());
  MediaInfo windows = finish(id);
  EXPECT_TRUE(playsInBrowsers(windows));

  auto t = decodeTimeline(tl);
  ASSERT_TRUE(t) << t.error();
  ScratchDir linuxJob;
  auto j = std::make_shared<Job>("ffffffffffffffffffffffff", linuxJob.path().string());
  runJobAt(Toolkit{ffmpeg, ffprobe}, j, *t,
           {file("long.mp4"), file("long.mp4"), file("mute.mp4"), file("long.mp4"), file("long.mp4")});
  ASSERT_EQ(j->status().State, JobState::done) << j->status().Error;
  const std::string linuxOut = pathToUtf8(linuxJob.path() / "output.mp4");
  const MediaInfo linux = probeMedia(ffprobe, linuxOut);
  EXPECT_EQ(windows.Frames, linux.Frames);
  const std::string hashes = frameHashes(pathToUtf8(media->path() / (id + ".mp4")));
  EXPECT_FALSE(hashes.empty());
  EXPECT_EQ(hashes, frameHashes(linuxOut));
  // The sound is encoded by each build's own AAC, whose floating point differs.
  EXPECT_NEAR(windows.AudioDuration, linux.AudioDuration, 1e-3);
}

// Everyday edits through ffmpeg.exe, each exactly as many frames as the timeline lasts
// on its frame grid, with sound as long as the picture and square pixels: a cut to a
// portrait clip, a photo, forty short clips whose lengths fall between frames, and a
// crossfade that covers its whole incoming clip.
TEST_F(WindowsFfmpegE2E, EverydayEditsRenderFrameExact) {
  std::string forty;
  for (int i = 0; i < 40; ++i) {
    const double in = 1 + (i % 10) * 0.7 + 0.013;
    forty += (i ? "," : "") + std::string(R"({"file": "s", "volume": 1, "inPt": )") + std::to_string(in) +
             R"(, "outPt": )" + std::to_string(in + 0.513) + "}";
  }
  const struct {
    const char* Name;
    std::string Clips;
    std::int64_t Frames;
  } cases[] = {
      {"a cut to a portrait clip",
       R"([{"file": "s", "inPt": 1, "outPt": 3, "volume": 1}, {"file": "p", "inPt": 0.5, "outPt": 2.5, "volume": 1}])",
       100},
      {"a photo between two clips, crossfaded in",
       R"([{"file": "s", "inPt": 1, "outPt": 3, "volume": 1}, {"file": "f", "inPt": 4, "outPt": 7, "transition": {"dur": 1}},
           {"file": "s", "inPt": 4, "outPt": 6, "volume": 1}])",
       150},
      {"forty clips of 0.513 s", "[" + forty + "]", 513},
      {"a crossfade covering its whole incoming clip",
       R"([{"file": "s", "inPt": 4.746, "outPt": 5.922, "speed": 2, "volume": 1},
           {"file": "s", "inPt": 6.293, "outPt": 6.730, "speed": 1.5, "volume": 1, "transition": {"dur": 0.535}}])",
       15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string tl =
        std::string(R"({"width": 320, "height": 180, "fps": 25, "clips": )") + c.Clips + "}";
    std::string id = jobs->submit("/job", {{"timeline", std::nullopt, tl},
                                           {"s", "s.mp4", bytesOf("long.mp4")},
                                           {"p", "p.mp4", bytesOf("portrait.mp4")},
                                           {"f", "f.jpg", bytesOf("photo.jpg")}});
    ASSERT_FALSE(id.empty());
    MediaInfo p = finish(id);
    EXPECT_TRUE(playsInBrowsers(p));
    EXPECT_EQ(p.Colours, bt709Colours);
    EXPECT_EQ(p.Frames, c.Frames);
    EXPECT_NEAR(p.AudioDuration, static_cast<double>(c.Frames) * frame, frame) << "sound";
    EXPECT_EQ(p.Sar, "1:1");
  }
}

// The timelines that once went wrong, through the Windows agent and its ffmpeg.exe:
// a crossfade reaching back over a cut in segments, photos at low rates, a transparent
// picture, a negative in-point and a late sound, each read back as on Linux.
TEST_F(WindowsFfmpegE2E, HardTimelinesRenderAsEdited) {
  for (const HardTimeline& c : hardTimelines()) {
    SCOPED_TRACE(c.Name);
    std::vector<FormPart> parts = {{"timeline", std::nullopt, c.Document}};
    std::set<std::string> sent;
    for (const std::string& f : c.Files) {
      // The document names each file by its source's name without the extension.
      const std::string key = f.substr(0, f.rfind('.'));
      if (sent.insert(key).second) parts.push_back({key, f, bytesOf(f)});
    }
    std::string id = jobs->submit("/job", parts);
    ASSERT_FALSE(id.empty());
    MediaInfo p = finish(id);
    EXPECT_TRUE(playsInBrowsers(p));
    EXPECT_EQ(p.Frames, c.Frames);
    EXPECT_NEAR(p.AudioDuration, static_cast<double>(c.Frames) / c.Fps, 1 / c.Fps) << "sound";
    c.Check(ffmpeg, pathToUtf8(media->path() / (id + ".mp4")));
  }
}

// The bars come back from HLG through the Windows ffmpeg's tone mapping as they were,
// tagged BT.709, in a render and in a transcode.
TEST_F(WindowsFfmpegE2E, HdrRendersAndTranscodesToBt709) {
  const char* tl = R"({"width": 640, "height": 360, "fps": 25, "clips": [
      {"file": "bars", "inPt": 0, "outPt": 1, "volume": 1}]})";
  auto render = [&](const std::string& source) {
    std::string id =
        jobs->submit("/job", {{"timeline", std::nullopt, tl}, {"bars", source, bytesOf(source)}});
    EXPECT_FALSE(id.empty());
    EXPECT_TRUE(playsInBrowsers(finish(id)));
    return pathToUtf8(media->path() / (id + ".mp4"));
  };
  auto transcode = [&](const std::string& source) {
    std::string id = jobs->submit("/transcode", {{"file", source, bytesOf(source)}});
    EXPECT_FALSE(id.empty());
    EXPECT_EQ(finish(id).Codec, "h264");  // silent sources: no sound to check
    return pathToUtf8(media->path() / (id + ".mp4"));
  };
  auto tags = [&](const std::string& file) {
    std::string out;
    for (const char* tag : {"color_transfer", "color_primaries", "color_space", "color_range"}) {
      out += runTool(ffprobe, {"-v", "error", "-select_streams", "v:0", "-show_entries",
                               std::string("stream=") + tag, "-of", "csv=p=0", file})
                 .Out;
    }
    return out;
  };
  auto ssim = [&](const std::string& a, const std::string& b) {
    ToolRun r = runTool(ffmpeg, {"-hide_banner", "-i", a, "-i", b, "-lavfi", "ssim", "-f", "null", "-"});
    auto at = r.Err.rfind("All:");
    return at == std::string::npos ? 0.0 : std::stod(r.Err.substr(at + 4));
  };
  for (auto make : {std::function<std::string(const std::string&)>(render),
                    std::function<std::string(const std::string&)>(transcode)}) {
    const std::string sdr = make("bars.mp4");
    const std::string hdr = make("hlg.mp4");
    EXPECT_EQ(tags(hdr), "bt709\nbt709\nbt709\ntv\n");
    EXPECT_GT(ssim(hdr, sdr), 0.955);
  }
}

TEST_F(WindowsFfmpegE2E, TranscodeOfAWebmBecomesBrowserFriendly) {
  std::string id = jobs->submit("/transcode", {{"file", "holiday clip \xc3\xa9.webm", bytesOf("clip.webm")}});
  ASSERT_FALSE(id.empty());
  MediaInfo p = finish(id);
  EXPECT_TRUE(playsInBrowsers(p));
  EXPECT_EQ(p.Width, 320);
  EXPECT_EQ(p.Height, 240);
  EXPECT_NEAR(p.FormatDuration, 3, 0.1);
}

// What plays in browsers as it is, a turned phone clip and a camera's MPEG-TS, comes
// back copied by the Windows ffmpeg: the same frames, the turn kept.
TEST_F(WindowsFfmpegE2E, TranscodeCopiesWhatPlaysAsItIs) {
  auto rotation = [&](const std::string& f) {
    ToolRun r = runTool(ffprobe, {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                  "stream_side_data=rotation", "-of", "csv=p=0", f});
    return r.Out.substr(0, r.Out.find_first_of("\r\n,"));
  };
  for (const char* source : {"turned.mp4", "camera.ts"}) {
    SCOPED_TRACE(source);
    std::string id = jobs->submit("/transcode", {{"file", source, bytesOf(source)}});
    ASSERT_FALSE(id.empty());
    MediaInfo p = finish(id);
    EXPECT_TRUE(playsInBrowsers(p));
    const std::string out = pathToUtf8(media->path() / (id + ".mp4"));
    EXPECT_EQ(frameHashes(out), frameHashes(file(source)));
    EXPECT_EQ(rotation(out), rotation(file(source)));
  }
}

// Twenty seconds at 720p take the Windows ffmpeg long enough to report progress on
// the way (twice a second), not only at the end.
TEST_F(WindowsFfmpegE2E, ProgressRisesWhileItRendersAndEndsAtOne) {
  const char* tl = R"({"width": 1280, "height": 720, "fps": 25, "clips": [
      {"file": "long", "inPt": 0, "outPt": 20, "volume": 1}]})";
  std::string id =
      jobs->submit("/job", {{"timeline", std::nullopt, tl}, {"long", "long.mp4", bytesOf("long.mp4")}});
  ASSERT_FALSE(id.empty());
  FollowedJob f = jobs->follow(id);
  ASSERT_EQ(f.state(), "done") << f.LastBody;
  EXPECT_EQ(f.progress(), 1);
  std::vector<double> progress = runningProgress(f);
  std::set<double> between;
  for (std::size_t i = 0; i < progress.size(); ++i) {
    EXPECT_GE(progress[i], i ? progress[i - 1] : 0.0) << "progress went back";
    if (progress[i] > 0 && progress[i] < 1) between.insert(progress[i]);
  }
  EXPECT_FALSE(between.empty()) << "no progress between 0 and 1 was seen";
}

// A file that no demuxer takes fails the job, and the error says what ffmpeg said.
TEST_F(WindowsFfmpegE2E, FailingInputEndsWithFfmpegsReason) {
  const char* tl = R"({"width": 320, "height": 240, "fps": 25, "clips": [
      {"file": "broken clip", "inPt": 0, "outPt": 2, "volume": 1}]})";
  struct Case {
    std::string Target;
    std::vector<FormPart> Parts;
    std::string Prefix, Stored;  // the error's start, the stored upload's name
  };
  const std::vector<Case> cases = {
      {"/job",
       {{"timeline", std::nullopt, tl}, {"broken clip", "broken clip.mp4", bytesOf("broken.mp4")}},
       "render failed: ",
       "src-broken clip.mp4"},
      {"/transcode", {{"file", "broken clip.mp4", bytesOf("broken.mp4")}}, "transcode failed: ", "src.mp4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Target);
    std::string id = jobs->submit(c.Target, c.Parts);
    ASSERT_FALSE(id.empty());
    FollowedJob f = jobs->follow(id);
    ASSERT_EQ(f.state(), "error") << f.LastBody;
    const std::string error = f.error();
    EXPECT_EQ(error.rfind(c.Prefix, 0), 0u) << error;
    EXPECT_NE(error.find("\\" + c.Stored + ": Invalid data found when processing input"), std::string::npos)
        << error;
    EXPECT_EQ(jobs->result(id).Status, 409);
  }
}

// A chain of dissolves is one ffmpeg run whatever its length: one long enough that its
// graph alone is longer than a whole Windows command line makes the agent hand
// ffmpeg.exe the graph in a file.
TEST_F(WindowsFfmpegE2E, GraphTooLongForTheCommandLineIsReadFromAFile) {
  std::string tl;
  Graph g;
  for (int clips = 8; g.Text.size() <= maxWindowsCommandLine; clips += 8) {
    tl =
        R"({"width": 320, "height": 240, "fps": 25, "clips": [)" + clipsJson("chain", clips, 0.4, 0.2) + "]}";
    auto t = decodeTimeline(tl);
    ASSERT_TRUE(t) << t.error();
    applyFrameDefaults(*t);
    ASSERT_EQ(splitAtCuts(planFrames(*t)).size(), 1u);
    g = buildGraph(withSound(*t, std::vector<bool>(clips, true)));
  }

  std::string id =
      jobs->submit("/job", {{"timeline", std::nullopt, tl}, {"chain", "chain.mp4", bytesOf("sound.mp4")}});
  ASSERT_FALSE(id.empty());
  MediaInfo p = finish(id);
  EXPECT_TRUE(playsInBrowsers(p));
  EXPECT_EQ(p.Width, 320);
  EXPECT_EQ(p.Height, 240);
  EXPECT_NEAR(p.FormatDuration, g.Total, 2 * frame + 1e-3);
}

// More clips than one run takes: segments, their sound as raw PCM, and the join
// through the concat demuxer, all with the Windows ffmpeg.
TEST_F(WindowsFfmpegE2E, LongTimelineRendersInSegments) {
  constexpr int clips = 2 * maxSegmentClips + 1;
  const std::string tl =
      R"({"width": 320, "height": 240, "fps": 25, "clips": [)" + clipsJson("cut", clips, 0.4, 0) + "]}";
  auto t = decodeTimeline(tl);
  ASSERT_TRUE(t) << t.error();
  ASSERT_GT(splitAtCuts(planFrames(*t)).size(), 1u);

  std::string id =
      jobs->submit("/job", {{"timeline", std::nullopt, tl}, {"cut", "cut.mp4", bytesOf("sound.mp4")}});
  ASSERT_FALSE(id.empty());
  MediaInfo p = finish(id);
  EXPECT_TRUE(playsInBrowsers(p));
  EXPECT_EQ(p.Width, 320);
  EXPECT_EQ(p.Height, 240);
  EXPECT_NEAR(p.VideoDuration, clips * 0.4, frame + 1e-3);
  EXPECT_NEAR(p.FormatDuration, p.VideoDuration, frame) << "sound as long as the picture";
}

// The build's demuxers keep in step with the agent's allowed list: a name missing from
// the build would turn users' files of that kind away on Windows alone.
TEST_F(WindowsFfmpegE2E, EveryAllowedDemuxerIsBuiltIn) {
  ToolRun r = runUnderWine(wine, toolsDir / "ffmpeg.exe", {"-hide_banner", "-demuxers"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  // Lines such as " D  mov,mp4,m4a,3gp,3g2,mj2 QuickTime / MOV".
  std::set<std::string> built;
  std::istringstream lines(r.Out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string flags, names;
    if (!(words >> flags >> names) || flags.find('D') == std::string::npos) continue;
    std::istringstream each(names);
    for (std::string name; std::getline(each, name, ',');) built.insert(name);
  }
  std::istringstream allowed(allowedDemuxers);
  for (std::string name; std::getline(allowed, name, ',');) {
    EXPECT_TRUE(built.count(name)) << name << " is allowed but not built";
  }
}

// The build's filters keep in step with the graph: a graph that uses every feature (an
// HDR clip, a photo, a cut, a crossfade, fades, a slowed clip, tracks that start early
// and late) names no filter the build lacks, which would fail every such render on
// Windows alone.
TEST_F(WindowsFfmpegE2E, EveryFilterTheGraphUsesIsBuiltIn) {
  Timeline t = crossfadeWithTrack();
  t.Clips.push_back(t.Clips[0]);
  t.Clips[0].Speed = 0.3;
  t.Audio.push_back(t.Audio[0]);
  t.Audio[1].Start = -1;
  RenderPlan p = withSound(t, {true, false, true});
  p.Clips[0].Colour = {toneMapToSdr, false};
  p.Clips[1].Still = true;
  p.Clips[1].Alpha = true;
  p.Clips[2].SoundLead = 0.5;
  const Graph g = buildGraph(p);
  ToolRun r = runUnderWine(wine, toolsDir / "ffmpeg.exe", {"-hide_banner", "-filters"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  // Lines such as " ... xfade             VV->V      Cross fade ...".
  std::set<std::string> built;
  std::istringstream lines(r.Out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string flags, name;
    if (words >> flags >> name) built.insert(name);
  }
  // The graph's filters: each piece's chain, labels aside, split at its commas.
  std::string text = g.Text;
  for (char& c : text) {
    if (c == ';') c = ',';
  }
  std::set<std::string> used;
  std::istringstream chain(text);
  for (std::string f; std::getline(chain, f, ',');) {
    while (!f.empty() && f.front() == '[') f.erase(0, f.find(']') + 1);
    const std::string name = f.substr(0, f.find_first_of("=["));
    // Quoted option values hold commas of their own (the scale expressions).
    if (!name.empty() && name.find_first_of("'()") == std::string::npos && std::isalpha(name[0])) {
      used.insert(name);
    }
  }
  EXPECT_GE(used.size(), 20u) << g.Text;
  for (const std::string& name : used) EXPECT_TRUE(built.count(name)) << name << " is used but not built";
}

// Every kind of media people edit, and a turned phone video, opens with the allowed
// list and decodes to its end in the Windows ffmpeg: one run over them all, thrown
// away.
TEST_F(WindowsFfmpegE2E, EveryKindOfMediaDecodes) {
  std::vector<std::string> files = {"turned.mp4"};
  for (const MediaKind& k : mediaKinds()) files.push_back(k.File);
  std::vector<std::string> args = {"-hide_banner", "-loglevel", "error", "-xerror"};
  for (const std::string& f : files) {
    for (const std::string& a : {std::string("-format_whitelist"), std::string(allowedDemuxers),
                                 std::string("-i"), "Z:" + file(f)}) {
      args.push_back(a);
    }
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    args.push_back("-map");
    args.push_back(std::to_string(i));
  }
  for (const char* a : {"-f", "null", "-"}) args.push_back(a);
  ToolRun r = runUnderWine(wine, toolsDir / "ffmpeg.exe", args);
  EXPECT_EQ(r.Status, 0);
  EXPECT_EQ(r.Err, "");
}

// The build's own encoders, asked without an agent: only the Windows ffmpeg and wine.
class WindowsFfmpegEncoders : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* tools = std::getenv("QUARN_WINDOWS_FFMPEG");
    if (tools == nullptr || *tools == '\0' || !fs::exists(fs::path(tools) / "ffmpeg.exe")) {
      skipReason =
          "QUARN_WINDOWS_FFMPEG does not name the folder of a Windows ffmpeg.exe "
          "(scripts/build-ffmpeg-windows builds one and prints it)";
      return;
    }
    ffmpegExe = fs::path(tools) / "ffmpeg.exe";
    wine = findWine();
    skipReason = wine.SkipReason;
  }

  void SetUp() override {
    if (!skipReason.empty()) GTEST_SKIP() << skipReason;
  }

  static ToolRun ffmpeg(const std::vector<std::string>& args) { return runUnderWine(wine, ffmpegExe, args); }

  static inline std::string skipReason;
  static inline fs::path ffmpegExe;
  static inline WineTools wine;
};

// encoderOptions reads "ffmpeg -h encoder=..." into each private option's named values:
// "  -preset   <int>  E..V....... ..." starts an option, the deeper indented lines
// under it ("     p4   12  E..V....... ...") are its values.
std::map<std::string, std::set<std::string>> encoderOptions(const std::string& help) {
  std::map<std::string, std::set<std::string>> out;
  std::string option;
  std::istringstream lines(help);
  for (std::string line; std::getline(lines, line);) {
    std::size_t at = line.find_first_not_of(' ');
    if (at == std::string::npos || at < 2) {
      option.clear();
      continue;
    }
    std::istringstream words(line.substr(at));
    std::string word;
    words >> word;
    if (at == 2 && word.size() > 1 && word[0] == '-') {
      option = word.substr(1);
      out[option];
    } else if (at > 2 && !option.empty()) {
      out[option].insert(word);
    }
  }
  return out;
}

// The hardware H.264 encoders that need no vendor library to build are in, beside x264.
TEST_F(WindowsFfmpegEncoders, ListsTheHardwareEncodersBesideX264) {
  ToolRun r = ffmpeg({"-hide_banner", "-encoders"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  // Lines such as " V....D h264_nvenc           NVIDIA NVENC H.264 encoder (codec h264)".
  std::set<std::string> video;
  std::istringstream lines(r.Out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string flags, name;
    if (words >> flags >> name && flags.size() == 6 && flags[0] == 'V') video.insert(name);
  }
  for (const char* name : {"h264_nvenc", "h264_mf", "libx264"}) {
    EXPECT_TRUE(video.count(name)) << name << " is not a video encoder of the build:\n" << r.Out;
  }
}

// The check encode of each hardware encoder, with the options its renders use, fails
// here for the device's own reason (no graphics card; Wine has no nvcuda.dll and no
// H.264 encoder in its Media Foundation), never because an option is unknown to the
// encoder or a value out of its range: on a machine with the device, the same line
// would encode.
TEST_F(WindowsFfmpegEncoders, CheckEncodesFailForTheDeviceNotTheirOptions) {
  const std::vector<std::string> head = {
      "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "color=c=black:s=256x256:r=25:d=0.2"};
  const std::vector<std::string> tail = {"-f", "null", "-"};
  struct Case {
    std::string Encoder;
    std::vector<std::string> Options;  // after -c:v encoder
    // The encoder's own options among them, each with its named value ("" for a number).
    std::map<std::string, std::string> Own;
    std::string Reason;  // what the device's absence makes ffmpeg say
  };
  const std::vector<Case> cases = {
      {"h264_nvenc",
       {"-preset", "p4", "-rc", "vbr", "-cq", "23", "-b:v", "0", "-pix_fmt", "yuv420p"},
       {{"preset", "p4"}, {"rc", "vbr"}, {"cq", ""}},
       "Cannot load nvcuda.dll"},
      {"h264_mf",
       {"-hw_encoding", "1", "-rate_control", "quality", "-quality", "70", "-pix_fmt", "nv12"},
       {{"hw_encoding", ""}, {"rate_control", "quality"}, {"quality", ""}},
       "could not find any MFT for the given media type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Encoder);
    std::vector<std::string> args = head;
    args.insert(args.end(), {"-c:v", c.Encoder});
    args.insert(args.end(), c.Options.begin(), c.Options.end());
    args.insert(args.end(), tail.begin(), tail.end());
    ToolRun r = ffmpeg(args);
    EXPECT_NE(r.Status, 0) << r.Err;
    EXPECT_NE(r.Err.find(c.Reason), std::string::npos) << r.Err;
    for (const char* parsing : {"Unrecognized option", "Option not found", "out of range",
                                "Error setting option", "Invalid argument"}) {
      EXPECT_EQ(r.Err.find(parsing), std::string::npos) << r.Err;
    }

    // A failed open hides options that the encoder does not know (ffmpeg names them
    // only after an encoder opened): its help must list each, with its named value.
    ToolRun help = ffmpeg({"-hide_banner", "-h", "encoder=" + c.Encoder});
    ASSERT_EQ(help.Status, 0) << help.Err;
    const auto known = encoderOptions(help.Out);
    for (const auto& [option, value] : c.Own) {
      ASSERT_TRUE(known.count(option)) << "-" << option << " is not an option of " << c.Encoder;
      if (!value.empty()) {
        EXPECT_TRUE(known.at(option).count(value)) << value << " is no value of -" << option;
      }
    }
  }
}

}  // namespace

}  // namespace quarn
