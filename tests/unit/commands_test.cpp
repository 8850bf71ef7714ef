#include "render/planning/commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "render/planning/graph.h"
#include "support/plans.h"

namespace quarn {

namespace {

using Args = std::vector<std::string>;

const Args nvenc = {"-c:v", "h264_nvenc", "-preset", "p4", "-rc",      "vbr",
                    "-cq",  "23",         "-b:v",    "0",  "-pix_fmt", "yuv420p"};
const Args x264 = {"-c:v", "libx264", "-preset", "veryfast", "-crf", "20", "-pix_fmt", "yuv420p"};

TEST(Commands, EncoderLadderTriesHardwareFirst) {
  EXPECT_EQ(encoderLadder(), (std::vector<Args>{nvenc, x264}));
}

// The candidates in their order, each set for constant quality where it has a mode
// for it, in the 4:2:0 layout it takes; Media Foundation on Windows only.
TEST(Commands, HardwareCandidatesInOrder) {
  const std::vector<Args> windows = {
      nvenc,
      {"-c:v", "h264_qsv", "-preset", "medium", "-global_quality", "23", "-pix_fmt", "nv12"},
      {"-c:v", "h264_amf", "-quality", "balanced", "-rc", "cqp", "-qp_i", "21", "-qp_p", "23", "-qp_b", "25",
       "-pix_fmt", "nv12"},
      {"-c:v", "h264_mf", "-hw_encoding", "1", "-rate_control", "quality", "-quality", "70", "-b:v", "8M",
       "-pix_fmt", "nv12"},
  };
  for (CommandPlatform platform : {CommandPlatform::windows, CommandPlatform::posix}) {
    std::vector<Args> groups;
    for (const HardwareEncoder& h : hardwareEncoders(platform)) {
      EXPECT_EQ(h.Group[1], h.Name);
      groups.push_back(h.Group);
    }
    auto want = windows;
    if (platform == CommandPlatform::posix) want.pop_back();
    EXPECT_EQ(groups, want);
  }
}

TEST(Commands, RenderArgsForEachEncoder) {
  Graph g{"[0:v]null[v0];[0:a]anull[a0]", "[vc1]", "[aout]", 7.5};
  RenderPlan plan;
  plan.Clips = {{"/tmp/quarn-job-1/a.mp4", 0}, {"/tmp/quarn-job-1/a.mp4", 579}};
  plan.Tracks = {{"/tmp/quarn-job-1/m v.wav", 9}};
  const Args head = {"-y",
                     "-hide_banner",
                     "-loglevel",
                     "error",
                     "-nostats",
                     "-progress",
                     "pipe:1",
                     "-format_whitelist",
                     allowedDemuxers,
                     "-i",
                     "/tmp/quarn-job-1/a.mp4",
                     "-format_whitelist",
                     allowedDemuxers,
                     "-ss",
                     "579.000",
                     "-itsoffset",
                     "579.000",
                     "-noaccurate_seek",
                     "-i",
                     "/tmp/quarn-job-1/a.mp4",
                     "-format_whitelist",
                     allowedDemuxers,
                     "-ss",
                     "9.000",
                     "-itsoffset",
                     "9.000",
                     "-noaccurate_seek",
                     "-i",
                     "/tmp/quarn-job-1/m v.wav",
                     "-filter_complex",
                     "[0:v]null[v0];[0:a]anull[a0]",
                     "-map",
                     "[vc1]",
                     "-map",
                     "[aout]"};
  // Every encoder takes a keyframe every two seconds (60 frames at the default 30 fps)
  // and the output's colour tags.
  const Args tail = {"-g",
                     "60",
                     "-color_primaries",
                     "bt709",
                     "-color_trc",
                     "bt709",
                     "-colorspace",
                     "bt709",
                     "-color_range",
                     "tv",
                     "-c:a",
                     "aac",
                     "-b:a",
                     "192k",
                     "-movflags",
                     "+faststart",
                     "/tmp/quarn-job-1/output.mp4"};
  std::vector<Args> groups = {nvenc, x264};
  for (const HardwareEncoder& h : hardwareEncoders(CommandPlatform::windows)) groups.push_back(h.Group);
  for (const Args& enc : groups) {
    SCOPED_TRACE(enc[1]);
    Args want = head;
    want.insert(want.end(), enc.begin(), enc.end());
    want.insert(want.end(), tail.begin(), tail.end());
    EXPECT_EQ(renderArgs(plan, g, enc, "/tmp/quarn-job-1/output.mp4"), want);
  }
}

TEST(Commands, RenderArgsWithOneInput) {
  Graph g{"G", "[v0]", "[a0]", 1};
  RenderPlan plan;
  plan.Clips = {{"in.mov", 0}};
  plan.Edit.FPS = 23.976;
  EXPECT_EQ(renderArgs(plan, g, x264, "out.mp4"), (Args{"-y",
                                                        "-hide_banner",
                                                        "-loglevel",
                                                        "error",
                                                        "-nostats",
                                                        "-progress",
                                                        "pipe:1",
                                                        "-format_whitelist",
                                                        allowedDemuxers,
                                                        "-i",
                                                        "in.mov",
                                                        "-filter_complex",
                                                        "G",
                                                        "-map",
                                                        "[v0]",
                                                        "-map",
                                                        "[a0]",
                                                        "-c:v",
                                                        "libx264",
                                                        "-preset",
                                                        "veryfast",
                                                        "-crf",
                                                        "20",
                                                        "-pix_fmt",
                                                        "yuv420p",
                                                        "-g",
                                                        "48",
                                                        "-color_primaries",
                                                        "bt709",
                                                        "-color_trc",
                                                        "bt709",
                                                        "-colorspace",
                                                        "bt709",
                                                        "-color_range",
                                                        "tv",
                                                        "-c:a",
                                                        "aac",
                                                        "-b:a",
                                                        "192k",
                                                        "-movflags",
                                                        "+faststart",
                                                        "out.mp4"}));
}

// A segment writes its picture and its sound apart; the join copies the pictures and
// encodes the sound, mixed with the tracks when there are any.
TEST(Commands, SegmentAndJoinArgs) {
  Graph g{"G", "[vc1]", "[ac1]", 2};
  RenderPlan segment;
  segment.Clips = {{"a.mp4", 0}, {"b.mp4", 9}};
  EXPECT_EQ(segmentArgs(segment, g, x264, "segment-0001.mp4", "segment-0001.pcm"),
            (Args{"-y",
                  "-hide_banner",
                  "-loglevel",
                  "error",
                  "-nostats",
                  "-progress",
                  "pipe:1",
                  "-format_whitelist",
                  allowedDemuxers,
                  "-i",
                  "a.mp4",
                  "-format_whitelist",
                  allowedDemuxers,
                  "-ss",
                  "9.000",
                  "-itsoffset",
                  "9.000",
                  "-noaccurate_seek",
                  "-i",
                  "b.mp4",
                  "-filter_complex",
                  "G",
                  "-map",
                  "[vc1]",
                  "-c:v",
                  "libx264",
                  "-preset",
                  "veryfast",
                  "-crf",
                  "20",
                  "-pix_fmt",
                  "yuv420p",
                  "-g",
                  "60",
                  "-color_primaries",
                  "bt709",
                  "-color_trc",
                  "bt709",
                  "-colorspace",
                  "bt709",
                  "-color_range",
                  "tv",
                  "segment-0001.mp4",
                  "-map",
                  "[ac1]",
                  "-c:a",
                  "pcm_s16le",
                  "-f",
                  "s16le",
                  "segment-0001.pcm"}));

  const Args head = {"-y",    "-hide_banner", "-loglevel", "error",        "-nostats", "-progress", "pipe:1",
                     "-f",    "concat",       "-i",        "segments.txt", "-f",       "s16le",     "-ar",
                     "44100", "-ac",          "2",         "-i",           "sound.pcm"};
  const Args tail = {"-c:v", "copy", "-c:a", "aac", "-b:a", "192k", "-movflags", "+faststart", "out.mp4"};
  Args alone = head;
  for (const std::string& a :
       {std::string("-filter_complex"), std::string("[1:a]") + peakLimiter + ",asetpts=N/SR/TB[amaster]",
        std::string("-map"), std::string("0:v"), std::string("-map"), std::string("[amaster]")}) {
    alone.push_back(a);
  }
  alone.insert(alone.end(), tail.begin(), tail.end());
  EXPECT_EQ(joinArgs("segments.txt", "sound.pcm", {}, mixGraph({}, {}, 2, "[1:a]", 44100), "out.mp4"), alone);

  AudioClip music;
  music.InPt = 12;
  music.OutPt = 20;
  music.Volume = 1;
  Graph mix = mixGraph({music}, {false}, 2, "[1:a]", 44100);
  Args mixed = head;
  for (const std::string& a :
       {std::string("-format_whitelist"), std::string(allowedDemuxers), std::string("-ss"),
        std::string("11.000"), std::string("-itsoffset"), std::string("11.000"),
        std::string("-noaccurate_seek"), std::string("-i"), std::string("m.wav"),
        std::string("-filter_complex"), mix.Text, std::string("-map"), std::string("0:v"),
        std::string("-map"), std::string("[amaster]")}) {
    mixed.push_back(a);
  }
  mixed.insert(mixed.end(), tail.begin(), tail.end());
  EXPECT_EQ(joinArgs("segments.txt", "sound.pcm", {{"m.wav", 11}}, mix, "out.mp4"), mixed);
}

// The seek time goes out in milliseconds, the same text twice, so that -itsoffset
// undoes exactly the shift of -ss; no positive seek means no seek options at all.
// Every input names the demuxers it may be opened with first.
TEST(Commands, InputArgs) {
  struct Case {
    double Seek;
    Args Want;
  };
  const std::string in = "C:\\j\\a b.mp4";
  const std::vector<Case> cases = {
      {0, {"-i", in}},
      {-3, {"-i", in}},
      {-0.0, {"-i", in}},
      {0.0004, {"-ss", "0.000", "-itsoffset", "0.000", "-noaccurate_seek", "-i", in}},
      {12.3456, {"-ss", "12.346", "-itsoffset", "12.346", "-noaccurate_seek", "-i", in}},
      {3599.9996, {"-ss", "3600.000", "-itsoffset", "3600.000", "-noaccurate_seek", "-i", in}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.Seek);
    Args want = {"-format_whitelist", allowedDemuxers};
    want.insert(want.end(), tc.Want.begin(), tc.Want.end());
    EXPECT_EQ(inputArgs({in, tc.Seek}), want);
  }
}

TEST(Commands, TranscodeArgs) {
  // The written arguments, with the peak limiter of every mix before the encoder, a
  // keyframe every two seconds and the output's colour tags after it.
  Args args = transcodeArgs("C:\\jobs\\in put.mkv", "C:\\jobs\\output.mp4");
  EXPECT_EQ(args, (Args{"-y",
                        "-hide_banner",
                        "-loglevel",
                        "error",
                        "-nostats",
                        "-progress",
                        "pipe:1",
                        "-format_whitelist",
                        allowedDemuxers,
                        "-i",
                        "C:\\jobs\\in put.mkv",
                        "-af",
                        std::string(peakLimiter) + ",asetpts=N/SR/TB+STARTPTS",
                        "-c:v",
                        "libx264",
                        "-preset",
                        "veryfast",
                        "-crf",
                        "20",
                        "-pix_fmt",
                        "yuv420p",
                        "-force_key_frames",
                        "expr:gte(t,n_forced*2)",
                        "-color_primaries",
                        "bt709",
                        "-color_trc",
                        "bt709",
                        "-colorspace",
                        "bt709",
                        "-color_range",
                        "tv",
                        "-c:a",
                        "aac",
                        "-b:a",
                        "192k",
                        "-movflags",
                        "+faststart",
                        "C:\\jobs\\output.mp4"}));
}

// An upload whose colours are not the output's gets their conversion as its one
// filter; an RGB picture is made YUV in them. Nothing else of the line changes.
TEST(Commands, TranscodeConvertsColours) {
  const Args plain = transcodeArgs("in.mov", "out.mp4");
  const std::string sd = "colorspace=space=bt709:primaries=bt709:trc=bt709:range=tv:ispace=smpte170m";
  const std::string rgb = "scale=out_color_matrix=bt709:out_range=tv,format=yuv420p";
  struct Case {
    ColourPath Colour;
    std::string Filter;
  };
  const Case cases[] = {
      {{toneMapToSdr, false}, toneMapToSdr},
      {{sd, false}, sd},
      {{"", true}, rgb},
      {{"scale=in_color_matrix=bt709:in_range=tv,format=gbrap", true},
       "scale=in_color_matrix=bt709:in_range=tv,format=gbrap," + rgb},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Filter);
    Args want = plain;
    auto input = std::find(want.begin(), want.end(), "in.mov");
    ASSERT_NE(input, want.end());
    want.insert(input + 1, {"-vf", c.Filter});
    EXPECT_EQ(transcodeArgs("in.mov", "out.mp4", c.Colour), want);
  }
}

// Which uploads a transcode copies as they are: H.264 that every browser decodes, with
// AAC-LC sound or none; everything else is encoded.
TEST(Commands, WhatATranscodeCopies) {
  auto source = [](const char* codec, const char* profile, const char* pixels, int level, const char* fields,
                   std::vector<std::string> sound, std::vector<std::string> soundProfiles) {
    MediaFormat f{"mov,mp4,m4a,3gp,3g2,mj2", std::move(sound)};
    f.HasVideo = true;
    f.VideoCodec = codec;
    f.VideoProfile = profile;
    f.VideoPixels = pixels;
    f.VideoLevel = level;
    f.VideoFieldOrder = fields;
    f.AudioProfiles = std::move(soundProfiles);
    return f;
  };
  MediaFormat hlg = source("h264", "High", "yuv420p", 51, "progressive", {"aac"}, {"LC"});
  hlg.VideoTransfer = "arib-std-b67";
  MediaFormat noPicture = source("", "", "", 0, "", {"aac"}, {"LC"});
  noPicture.HasVideo = false;
  const struct {
    const char* What;
    MediaFormat Source;
    bool Copies;
  } cases[] = {
      {"H.264 High, AAC-LC", source("h264", "High", "yuv420p", 40, "progressive", {"aac"}, {"LC"}), true},
      {"H.264 Main, full range, no sound", source("h264", "Main", "yuvj420p", 31, "", {}, {}), true},
      {"H.264 Constrained Baseline at 5.2",
       source("h264", "Constrained Baseline", "yuv420p", 52, "unknown", {"aac", "mp3"}, {"LC", ""}), true},
      {"H.264 at level 6", source("h264", "High", "yuv420p", 60, "progressive", {"aac"}, {"LC"}), false},
      {"H.264 High 10", source("h264", "High 10", "yuv420p10le", 51, "progressive", {"aac"}, {"LC"}), false},
      {"H.264 4:2:2", source("h264", "High 4:2:2", "yuv422p", 41, "progressive", {"aac"}, {"LC"}), false},
      {"H.264 interlaced", source("h264", "High", "yuv420p", 40, "tt", {"aac"}, {"LC"}), false},
      {"H.264 HLG", hlg, false},
      {"HEVC", source("hevc", "Main", "yuv420p", 120, "progressive", {"aac"}, {"LC"}), false},
      {"VP9", source("vp9", "Profile 0", "yuv420p", 0, "", {"opus"}, {""}), false},
      {"AV1", source("av1", "Main", "yuv420p", 8, "", {"aac"}, {"LC"}), false},
      {"ProRes", source("prores", "HQ", "yuv422p10le", 0, "progressive", {"pcm_s16le"}, {""}), false},
      {"MPEG-2 interlaced", source("mpeg2video", "Main", "yuv420p", 8, "tt", {"mp2"}, {""}), false},
      {"HE-AAC", source("h264", "High", "yuv420p", 40, "progressive", {"aac"}, {"HE-AAC"}), false},
      {"MP3", source("h264", "High", "yuv420p", 40, "progressive", {"mp3"}, {""}), false},
      {"Opus", source("h264", "High", "yuv420p", 40, "progressive", {"opus"}, {""}), false},
      {"sound alone", noPicture, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    EXPECT_EQ(browserReady(c.Source), c.Copies);
  }
}

// A copy maps the first picture and sound and copies them; a picture that does not
// say its colours gets those its size implies, in the stream and the container.
TEST(Commands, TranscodeCopyArgs) {
  MediaFormat f{"mov,mp4,m4a,3gp,3g2,mj2", {"aac"}};
  f.HasVideo = true;
  const Args head = {"-y",
                     "-hide_banner",
                     "-loglevel",
                     "error",
                     "-nostats",
                     "-progress",
                     "pipe:1",
                     "-format_whitelist",
                     allowedDemuxers,
                     "-i",
                     "in.mkv",
                     "-map",
                     "0:V:0",
                     "-map",
                     "0:a:0?",
                     "-c",
                     "copy"};
  const Args tail = {"-movflags", "+faststart", "out.mp4"};
  const struct {
    const char* Matrix;
    int Height;
    Args Tags;
  } cases[] = {
      {"bt709", 480, {}},
      {"smpte170m", 1080, {}},
      {"",
       1080,
       {"-bsf:v", "h264_metadata=colour_primaries=1:transfer_characteristics=1:matrix_coefficients=1",
        "-color_primaries", "bt709", "-color_trc", "bt709", "-colorspace", "bt709"}},
      {"unknown",
       576,
       {"-bsf:v", "h264_metadata=colour_primaries=5:transfer_characteristics=6:matrix_coefficients=6",
        "-color_primaries", "bt470bg", "-color_trc", "smpte170m", "-colorspace", "smpte170m"}},
      {"",
       480,
       {"-bsf:v", "h264_metadata=colour_primaries=6:transfer_characteristics=6:matrix_coefficients=6",
        "-color_primaries", "smpte170m", "-color_trc", "smpte170m", "-colorspace", "smpte170m"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Matrix) + " " + std::to_string(c.Height));
    f.VideoMatrix = c.Matrix;
    f.VideoHeight = c.Height;
    Args want = head;
    want.insert(want.end(), c.Tags.begin(), c.Tags.end());
    want.insert(want.end(), tail.begin(), tail.end());
    EXPECT_EQ(transcodeCopyArgs("in.mkv", "out.mp4", f), want);
  }
}

TEST(Commands, ProbeArgs) {
  EXPECT_EQ(
      formatProbeArgs("/j/clip one.mp4"),
      (Args{
          "-v", "error", "-show_entries",
          "format=format_name,start_time,duration:stream=codec_type,codec_name,profile,level,height,pix_fmt,"
          "field_order,color_space,color_primaries,color_transfer,color_range,start_time,duration,channels",
          "-of", "json=c=1", "-format_whitelist", allowedDemuxers, "/j/clip one.mp4"}));
  EXPECT_EQ(keyframeProbeArgs("/j/cam.mts", true, 21.4587, 36.4587),
            (Args{"-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pts_time,flags",
                  "-read_intervals", "21.459%36.459", "-of", "csv=p=0", "-format_whitelist", allowedDemuxers,
                  "/j/cam.mts"}));
}

}  // namespace

namespace {

// A render's command line for n one-second clips of as many files with long Windows
// temporary-folder paths, as the x264 attempt writes it.
Args clipsCommandLine(std::size_t n) {
  Timeline t;
  t.Width = 1280;
  t.Height = 720;
  std::map<std::string, std::string> stored;
  for (std::size_t i = 0; i < n; ++i) {
    Clip c;
    c.InPt = 0;
    c.OutPt = 1;
    c.Speed = 1;
    c.Volume = 1;
    if (i % 3 == 1) c.Transition = Transition{"fade", 0.5};
    c.File = "clip" + std::to_string(i);
    t.Clips.push_back(c);
    stored[c.File] =
        "C:\\Users\\editor\\AppData\\Local\\Temp\\quarn-job-1234567890123456789\\src-" + c.File + ".mp4";
  }
  const RenderPlan plan = planRender(t, stored, everyFileWithSound);
  return renderArgs(plan, buildGraph(plan), x264, "C:\\Users\\editor\\AppData\\Local\\Temp\\output.mp4");
}

const std::string ffmpegExe = "C:\\Program Files\\Quarn Render Agent\\ffmpeg.exe";

// One run's command line, as a timeline that cannot be split (crossfades throughout)
// makes it: past the platform's limit the graph file takes the graph out of the line,
// until the inputs alone are too long. Timelines with cuts are made in segments whose
// lines always fit (segments_test).
TEST(Commands, CommandLinesFitOrGoThroughTheGraphFile) {
  struct Case {
    CommandPlatform Platform;
    std::size_t Clips;
    bool FitsAsWritten;
    bool FitsWithGraphFile;
  };
  using enum CommandPlatform;
  const std::vector<Case> cases = {
      {windows, 1, true, true},     {windows, 30, true, true},    {windows, 60, false, true},
      {windows, 100, false, true},  {windows, 300, false, false}, {posix, 1, true, true},
      {posix, 150, true, true},     {posix, 300, false, true},    {posix, 1000, false, true},
      {posix, 10000, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.Clips) + (c.Platform == windows ? " on Windows" : " on POSIX"));
    Args args = clipsCommandLine(c.Clips);
    EXPECT_EQ(fitsCommandLine(ffmpegExe, args, c.Platform), c.FitsAsWritten);
    EXPECT_EQ(fitsCommandLine(ffmpegExe, withGraphFile(args, "C:\\j\\graph.txt", 5), c.Platform),
              c.FitsWithGraphFile);
  }
}

TEST(Commands, OneArgumentPastLinuxLimitDoesNotFit) {
  using enum CommandPlatform;
  EXPECT_TRUE(fitsCommandLine("/usr/bin/ffmpeg", {std::string(maxLinuxArgument - 1, 'a')}, posix));
  EXPECT_FALSE(fitsCommandLine("/usr/bin/ffmpeg", {std::string(maxLinuxArgument, 'a')}, posix));
  EXPECT_FALSE(fitsCommandLine("/usr/bin/ffmpeg",
                               Args(maxLinuxArguments / (64 * 1024), std::string(64 * 1024, 'a')), posix))
      << "each argument fits, all of them do not";
  // Windows counts UTF-16 units: a character beyond U+FFFF takes two.
  const std::string wide = "\xF0\x9F\x8E\xAC";  // U+1F3AC, four UTF-8 bytes, two units
  std::size_t room = maxWindowsCommandLine - std::string("\"f\" ").size() - 1;
  EXPECT_TRUE(fitsCommandLine("f", {std::string(room, 'a')}, windows));
  EXPECT_FALSE(fitsCommandLine("f", {std::string(room, 'a') + "b"}, windows));
  std::string pairs;
  for (std::size_t i = 0; i < room / 2; ++i) pairs += wide;
  EXPECT_TRUE(fitsCommandLine("f", {pairs}, windows));
  EXPECT_FALSE(fitsCommandLine("f", {pairs + wide}, windows));
}

TEST(Commands, GraphFileOptionFollowsTheVersion) {
  const Args args = {"-y", "-i", "a.mp4", "-filter_complex", "G", "-map", "[v0]", "out.mp4"};
  for (int major : {0, 4, 5, 6}) {
    SCOPED_TRACE(major);
    EXPECT_EQ(withGraphFile(args, "/j/graph.txt", major), (Args{"-y", "-i", "a.mp4", "-filter_complex_script",
                                                                "/j/graph.txt", "-map", "[v0]", "out.mp4"}));
  }
  for (int major : {7, 8, 1000}) {
    SCOPED_TRACE(major);
    EXPECT_EQ(withGraphFile(args, "/j/graph.txt", major),
              (Args{"-y", "-i", "a.mp4", "-/filter_complex", "/j/graph.txt", "-map", "[v0]", "out.mp4"}));
  }
}

TEST(Commands, FfmpegMajorFromItsVersionLine) {
  struct Case {
    std::string Out;
    int Major;
  };
  const std::vector<Case> cases = {
      {"ffmpeg version 5.1.6-0+deb12u1 Copyright (c) 2000-2024 the FFmpeg developers\n", 5},
      {"ffmpeg version 4.4.2-0ubuntu0.22.04.1 Copyright", 4},
      {"ffmpeg version n7.0.2 Copyright", 7},
      {"ffmpeg version 7.1-full_build-www.gyan.dev Copyright", 7},
      {"ffmpeg version N-113456-g1234abcd Copyright", 1000},
      {"ffmpeg version git-2024-01-01", 0},
      {"ffprobe version 5.1.6", 0},
      {"", 0},
      {"ffmpeg version 99999999999999999999", 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Out);
    EXPECT_EQ(ffmpegMajor(c.Out), c.Major);
  }
}

}  // namespace

}  // namespace quarn
