// Transcodes against the real ffmpeg: an upload that plays in every browser as it is
// comes back copied (the same frames and sound, its rotation and colour tags kept, an
// untagged picture tagged by its size); every other kind is encoded.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/job.h"
#include "render/running/runner.h"
#include "support/media.h"
#include "support/run_tool.h"

namespace quarn {

namespace {

namespace fs = std::filesystem;

using Args = std::vector<std::string>;

// Fixture whose sources are generated once for the whole suite; a test passes a source name to
// transcode, then compares what hashes and rotationOf read from the source and from the result.
class TranscodeFfmpeg : public MediaSuite {
 protected:
  static void SetUpTestSuite() {
    // Each entry is one ffmpeg argument list ending in its output path. The phone.mp4 entry reads
    // unturned.mp4, so it has to stay after the entry that writes that file.
    setUpMedia("transcode-e2e", [] {
      const Args picture = {"-f", "lavfi", "-i", "testsrc2=s=640x360:r=25:d=3"};
      const Args hd = {"-f", "lavfi", "-i", "testsrc2=s=1280x720:r=25:d=3"};
      const Args sound = {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=3"};
      const Args x264 = {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"};
      auto with = [](std::initializer_list<Args> parts, const std::string& out) {
        Args a;
        for (const Args& p : parts) a.insert(a.end(), p.begin(), p.end());
        a.push_back(out);
        return a;
      };
      return std::vector<Args>{
          with({picture, sound, x264, {"-profile:v", "high", "-c:a", "aac"}}, path("unturned.mp4")),
          // A phone's: turned by its tag, its colours untold.
          {"-i", path("unturned.mp4"), "-c", "copy", "-metadata:s:v:0", "rotate=90", path("phone.mp4")},
          with({hd,
                sound,
                x264,
                {"-c:a", "aac", "-color_primaries", "bt709", "-color_trc", "bt709", "-colorspace", "bt709"}},
               path("screen.mkv")),
          with({picture, sound, x264, {"-c:a", "aac", "-f", "mpegts"}}, path("camera.ts")),
          with({picture, x264}, path("silent.mov")),
          with({picture,
                sound,
                {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p10le", "-c:a", "aac"}},
               path("high10.mkv")),
          with({picture,
                sound,
                {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv422p", "-c:a", "aac"}},
               path("422.mov")),
          with({picture, sound, x264, {"-flags", "+ildct+ilme", "-top", "1", "-c:a", "aac"}},
               path("interlaced.mkv")),
          with(
              {picture,
               sound,
               {"-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=error", "-c:a", "aac"}},
              path("hevc.mp4")),
          with({picture, sound, x264, {"-c:a", "libmp3lame"}}, path("mp3.mkv")),
          with({picture, sound, x264, {"-c:a", "libopus"}}, path("opus.mkv")),
      };
    });
  }

  // Gives the job a directory of its own, so phone.mp4 ends up in out-phone.mp4/output.mp4 and
  // cases can't overwrite each other. A failed job is only recorded here: the path is still
  // returned, and the caller's checks run on it regardless.
  std::string transcode(const std::string& name) {
    fs::create_directories(dir / ("out-" + name));
    auto j = std::make_shared<Job>("ffffffffffffffffffffffff", path("out-" + name));
    runTranscode(tools(), j, path(name));
    EXPECT_EQ(j->status().State, JobState::done) << j->status().Error;
    return path("out-" + name + "/output.mp4");
  }

  // hashes: the MD5 of every decoded frame of file's picture, or of its first sound
  // decoded whole (a copy from MPEG-TS drops the ADTS headers of its packets).
  static std::string hashes(const std::string& file, bool picture) {
    // The map picks exactly one stream, so asking for the sound of a file that has none makes
    // ffmpeg fail.
    ToolRun r =
        runTool(ffmpeg, picture ? Args{"-v", "error", "-i", file, "-map", "0:v:0", "-f", "framemd5", "-"}
                                : Args{"-v", "error", "-i", file, "-map", "0:a:0", "-f", "md5", "-"});
    EXPECT_EQ(r.Status, 0) << r.Err;
    // Only the hashes: timestamps and time bases may be written differently.
    std::string out;
    // Takes only lines ended by a newline. A frame's line holds comma-separated fields with the
    // hash last: for a 640x360 yuv420p frame the size field before it is 345600, and only what
    // follows the last comma is kept.
    for (std::size_t at = 0, end; (end = r.Out.find('\n', at)) != std::string::npos; at = end + 1) {
      const std::string line = r.Out.substr(at, end - at);
      // Lines starting with # are framemd5's header, which describes the stream and not its
      // frames.
      if (line.empty() || line[0] == '#') continue;
      // The md5 output is a single line for the whole sound, so it is the complete answer.
      if (line.rfind("MD5=", 0) == 0) return line;
      out += line.substr(line.rfind(',') + 1) + "\n";
    }
    return out;
  }

  static std::string rotationOf(const std::string& file) {
    ToolRun r = runTool(ffprobe, {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                  "stream_side_data=rotation", "-of", "csv=p=0", file});
    EXPECT_EQ(r.Status, 0) << r.Err;
    // A file without rotation data gives an empty string, so two unturned files compare equal.
    return r.Out.substr(0, r.Out.find_first_of("\r\n,"));
  }
};

TEST_F(TranscodeFfmpeg, WhatPlaysAsItIsIsCopied) {
  // Each encoded row departs from the copied ones in one trait: bit depth, chroma, interlacing,
  // video codec or sound codec. Its container is not the cause, since screen.mkv and silent.mov
  // are copied. The untagged 640x360 sources that are copied expect smpte170m, while screen.mkv
  // keeps the bt709 tags it was made with.
  const struct {
    const char* File;
    bool Copied;
    const char* Colours;  // of the result
  } cases[] = {
      {"phone.mp4", true, "smpte170m/smpte170m/smpte170m/tv"},
      {"screen.mkv", true, "bt709/bt709/bt709/tv"},
      {"camera.ts", true, "smpte170m/smpte170m/smpte170m/tv"},
      {"silent.mov", true, "smpte170m/smpte170m/smpte170m/tv"},
      {"high10.mkv", false, bt709Colours},
      {"422.mov", false, bt709Colours},
      {"interlaced.mkv", false, bt709Colours},
      {"hevc.mp4", false, bt709Colours},
      {"mp3.mkv", false, bt709Colours},
      {"opus.mkv", false, bt709Colours},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.File);
    const std::string source = path(c.File);
    const std::string out = transcode(c.File);
    const MediaInfo m = probeMedia(ffprobe, out);
    EXPECT_EQ(m.Codec, "h264");
    EXPECT_EQ(m.PixFmt, "yuv420p");
    EXPECT_EQ(m.Colours, c.Colours);
    // Checked in both directions: a copy must decode to identical frames, and an encoded result
    // must not, which shows that it really was encoded again.
    const bool samePicture = hashes(out, true) == hashes(source, true);
    EXPECT_EQ(samePicture, c.Copied) << "the same frames";
    // silent.mov has no sound stream to hash, and encoded rows make no promise about their sound.
    if (c.Copied && std::string(c.File) != "silent.mov") {
      EXPECT_EQ(hashes(out, false), hashes(source, false)) << "the same sound, bit for bit";
    }
    if (c.Copied) {
      EXPECT_EQ(rotationOf(out), rotationOf(source));
    }
  }
  // Without this, the rotation comparison above could pass on two empty strings if phone.mp4 had
  // been generated without its turn.
  EXPECT_EQ(rotationOf(path("phone.mp4")), "90") << "the source is turned";
}

}  // namespace

}  // namespace quarn
