#include "render/commands.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Args = std::vector<std::string>;

const Args nvenc = {"-c:v", "h264_nvenc", "-preset", "p4", "-rc", "vbr", "-cq", "23", "-b:v", "0"};
const Args x264 = {"-c:v", "libx264", "-preset", "veryfast", "-crf", "20"};

TEST(Commands, EncoderLadderTriesHardwareFirst) {
  EXPECT_EQ(encoderLadder(), (std::vector<Args>{nvenc, x264}));
}

TEST(Commands, RenderArgsForEachEncoder) {
  Graph g{"[0:v]null[v0];[0:a]anull[a0]", "[vc1]", "[aout]", 7.5};
  const std::vector<RenderInput> inputs = {{"/tmp/quarn-job-1/a.mp4", 0},
                                           {"/tmp/quarn-job-1/a.mp4", 579},
                                           {"/tmp/quarn-job-1/m v.wav", 9}};
  const Args head = {"-y",
                     "-hide_banner",
                     "-nostats",
                     "-progress",
                     "pipe:1",
                     "-i",
                     "/tmp/quarn-job-1/a.mp4",
                     "-ss",
                     "579.000",
                     "-itsoffset",
                     "579.000",
                     "-noaccurate_seek",
                     "-i",
                     "/tmp/quarn-job-1/a.mp4",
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
  const Args tail = {"-pix_fmt",  "yuv420p",    "-c:a",
                     "aac",       "-b:a",       "192k",
                     "-movflags", "+faststart", "/tmp/quarn-job-1/output.mp4"};
  for (const Args& enc : {nvenc, x264}) {
    SCOPED_TRACE(enc[1]);
    Args want = head;
    want.insert(want.end(), enc.begin(), enc.end());
    want.insert(want.end(), tail.begin(), tail.end());
    EXPECT_EQ(renderArgs(inputs, g, enc, "/tmp/quarn-job-1/output.mp4"), want);
  }
}

TEST(Commands, RenderArgsWithOneInput) {
  Graph g{"G", "[v0]", "[a0]", 1};
  EXPECT_EQ(renderArgs({{"in.mov", 0}}, g, x264, "out.mp4"),
            (Args{"-y",       "-hide_banner", "-nostats",   "-progress",
                  "pipe:1",   "-i",           "in.mov",     "-filter_complex",
                  "G",        "-map",         "[v0]",       "-map",
                  "[a0]",     "-c:v",         "libx264",    "-preset",
                  "veryfast", "-crf",         "20",         "-pix_fmt",
                  "yuv420p",  "-c:a",         "aac",        "-b:a",
                  "192k",     "-movflags",    "+faststart", "out.mp4"}));
}

// The seek time goes out in milliseconds, the same text twice, so that -itsoffset
// undoes exactly the shift of -ss; no positive seek means no seek options at all.
TEST(Commands, InputArgs) {
  struct Case {
    double seek;
    Args want;
  };
  const std::vector<Case> cases = {
      {0, {"-i", "C:\\j\\a b.mp4"}},
      {-3, {"-i", "C:\\j\\a b.mp4"}},
      {-0.0, {"-i", "C:\\j\\a b.mp4"}},
      {0.0004, {"-ss", "0.000", "-itsoffset", "0.000", "-noaccurate_seek", "-i", "C:\\j\\a b.mp4"}},
      {12.3456, {"-ss", "12.346", "-itsoffset", "12.346", "-noaccurate_seek", "-i", "C:\\j\\a b.mp4"}},
      {3599.9996, {"-ss", "3600.000", "-itsoffset", "3600.000", "-noaccurate_seek", "-i", "C:\\j\\a b.mp4"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.seek);
    EXPECT_EQ(inputArgs({"C:\\j\\a b.mp4", tc.seek}), tc.want);
  }
}

TEST(Commands, TranscodeArgs) {
  Args args = transcodeArgs("C:\\jobs\\in put.mkv", "C:\\jobs\\output.mp4");
  EXPECT_EQ(args, (Args{"-y",
                        "-hide_banner",
                        "-nostats",
                        "-progress",
                        "pipe:1",
                        "-i",
                        "C:\\jobs\\in put.mkv",
                        "-c:v",
                        "libx264",
                        "-preset",
                        "veryfast",
                        "-crf",
                        "20",
                        "-pix_fmt",
                        "yuv420p",
                        "-c:a",
                        "aac",
                        "-b:a",
                        "192k",
                        "-movflags",
                        "+faststart",
                        "C:\\jobs\\output.mp4"}));
  EXPECT_EQ(args.size(), 22u);
}

TEST(Commands, ProbeArgs) {
  EXPECT_EQ(formatProbeArgs("/j/clip one.mp4"),
            (Args{"-v", "error", "-show_entries", "format=format_name:stream=codec_type,codec_name",
                  "-of", "json=c=1", "/j/clip one.mp4"}));
  EXPECT_EQ(durationProbeArgs("/j/clip one.mp4"),
            (Args{"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0",
                  "/j/clip one.mp4"}));
}

}  // namespace
