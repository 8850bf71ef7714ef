// Uploads that try to make ffmpeg read other files, and disks that fill up, against
// the real ffmpeg and ffprobe. Linux only: it watches file opens with inotify and
// makes a small disk as a tmpfs in a private mount namespace (as root; else those
// tests skip, saying why).
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/job.h"
#include "core/jobstore.h"
#include "api/endpoints.h"
#include "render/planning/commands.h"
#include "render/planning/graph.h"
#include "render/running/runner.h"
#include "render/planning/seeking.h"
#include "support/media.h"
#include "support/memory_stream.h"
#include "support/multipart_body.h"
#include "support/run_tool.h"
#include "support/scratch_dir.h"
#include "support/plans.h"

namespace quarn {

namespace fs = std::filesystem;

namespace {

using Args = std::vector<std::string>;

// withoutAllowList is args with every "-format_whitelist" and its list taken out: the
// command line as it was before the list.
Args withoutAllowList(const Args& args) {
  Args out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-format_whitelist") {
      ++i;
      continue;
    }
    out.push_back(args[i]);
  }
  return out;
}

// OpenWatch tells whether a file was opened since the watch began.
class OpenWatch {
 public:
  explicit OpenWatch(const fs::path& file) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ >= 0) inotify_add_watch(fd_, file.c_str(), IN_OPEN | IN_ACCESS);
  }
  ~OpenWatch() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  bool opened() {
    char buf[4096];
    bool any = false;
    while (read(fd_, buf, sizeof buf) > 0) any = true;
    return any;
  }

 private:
  int fd_;
};

class HostileMedia : public MediaSuite {
 protected:
  static void SetUpTestSuite() {
    setUpMedia("hostile-e2e", [] {
      std::vector<Args> makes;
      for (const MediaKind& k : mediaKinds()) makes.push_back(mediaKindArgs(k, path(k.File)));
      return makes;
    });
  }
};

// Every kind renders and transcodes to exactly the bytes it gave before the allowed
// list: pictures as a clip, sound as a track under a clip.
TEST_F(HostileMedia, MediaKindsOpenAsBefore) {
  for (const MediaKind& k : mediaKinds()) {
    SCOPED_TRACE(k.File);
    const std::string in = path(k.File);
    Timeline t;
    t.Width = 160;
    t.Height = 120;
    t.FPS = 25;
    Clip c;
    c.File = "a";
    c.OutPt = 1;
    c.Volume = 1;
    t.Clips = {c};
    std::vector<std::string> inputs = {k.Video ? in : path("a.mp4")};
    if (!k.Video) {
      AudioClip track;
      track.OutPt = 1;
      track.Volume = 1;
      t.Audio = {track};
      inputs.push_back(in);
    }
    auto stored = storeAt(t, inputs);
    const RenderPlan plan = planRender(t, stored, probes());
    Graph g = buildGraph(plan);
    const std::string rendered = path("rendered.mp4");
    const std::string transcoded = path("transcoded.mp4");
    for (const auto& [out, args] :
         {std::pair{rendered, renderArgs(plan, g, encoderLadder().back(), rendered)},
          std::pair{transcoded, transcodeArgs(in, transcoded)}}) {
      ToolRun now = runTool(ffmpeg, args);
      ASSERT_EQ(now.Status, 0) << now.Err;
      std::string withList = readAll(out);
      ToolRun before = runTool(ffmpeg, withoutAllowList(args));
      ASSERT_EQ(before.Status, 0) << before.Err;
      EXPECT_TRUE(withList == readAll(out)) << out << " differs from what it was";
    }
    EXPECT_TRUE(formatOf(in).has_value()) << "the probe still answers";
  }
}

// Playlists and lists that name other files: neither the probes nor ffmpeg ever open
// the planted file, and the job ends in a clear error.
TEST_F(HostileMedia, PlaylistsNeverReachOtherFiles) {
  ScratchDir secret;
  const fs::path planted = secret.path() / "planted.mp4";
  fs::copy_file(path("a.mp4"), planted);
  const std::string p = planted.string();
  const std::string hls = "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:1,\n" + p + "\n#EXT-X-ENDLIST\n";
  const std::string hlsUrl =
      "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:1,\nfile://" + p + "\n#EXT-X-ENDLIST\n";
  const std::string dash =
      "<?xml version=\"1.0\"?>\n<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" type=\"static\" "
      "mediaPresentationDuration=\"PT1S\" minBufferTime=\"PT1S\"><BaseURL>file://" +
      secret.path().string() +
      "/</BaseURL><Period><AdaptationSet mimeType=\"video/mp4\"><Representation id=\"1\" "
      "bandwidth=\"1000\"><BaseURL>planted.mp4</BaseURL></Representation></AdaptationSet>"
      "</Period></MPD>\n";
  const std::string concat = "ffconcat version 1.0\nfile " + p + "\n";
  const std::string sdp =
      "v=0\no=- 0 0 IN IP4 127.0.0.1\ns=x\nc=IN IP4 127.0.0.1\nt=0 0\n"
      "m=video 5004 RTP/AVP 96\na=rtpmap:96 H264/90000\n";
  struct Payload {
    std::string Name, Stored, Content;
    bool SaysWhy;  // ffmpeg names the refused format
  };
  const std::vector<Payload> payloads = {
      {"HLS playlist with an absolute path", "src.m3u8", hls, true},
      {"the same renamed", "src.mp4", hls, true},
      {"HLS playlist with a file URL", "src.m3u8", hlsUrl, true},
      {"DASH manifest", "src.mpd", dash, false},
      {"DASH manifest renamed", "src.mp4", dash, false},
      {"concat list renamed", "src.mp4", concat, false},
      {"SDP renamed", "src.mov", sdp, false},
  };
  OpenWatch watch(planted);
  ASSERT_TRUE(watch.ok());
  {
    // The watch sees what an unguarded ffmpeg does with such an upload.
    ScratchDir d;
    std::ofstream(d.path() / "src.mp4") << hls;
    runTool(ffmpeg, {"-v", "error", "-i", (d.path() / "src.mp4").string(), "-f", "null", "-"});
    ASSERT_TRUE(watch.opened()) << "without the list the playlist reaches the file";
  }
  for (const Payload& pl : payloads) {
    SCOPED_TRACE(pl.Name);
    ScratchDir jobDir;
    const std::string in = (jobDir.path() / pl.Stored).string();
    std::ofstream(in) << pl.Content;
    auto transcode = std::make_shared<Job>("aaaaaaaaaaaaaaaaaaaaaaaa", jobDir.path().string());
    runTranscode(tools(), transcode, in);
    auto s = transcode->status();
    EXPECT_EQ(s.State, JobState::error);
    EXPECT_EQ(s.Error.rfind("transcode failed: ", 0), 0u) << s.Error;
    if (pl.SaysWhy) {
      EXPECT_NE(s.Error.find("not on whitelist"), std::string::npos) << s.Error;
    }

    Timeline t;
    t.Width = 160;
    t.Height = 120;
    Clip c;
    c.OutPt = 1;
    c.InPt = 0;
    t.Clips = {c};
    auto render = std::make_shared<Job>("bbbbbbbbbbbbbbbbbbbbbbbb", jobDir.path().string());
    runJobAt(tools(), render, t, {in});
    EXPECT_EQ(render->status().State, JobState::error);
    EXPECT_EQ(render->status().Error.rfind("render failed: ", 0), 0u) << render->status().Error;
    EXPECT_FALSE(fs::exists(jobDir.path() / "output.mp4"));
    EXPECT_FALSE(watch.opened()) << "the planted file was opened";
  }
}

// A disk of a quarter megabyte, private to this test process, and a source that does
// not fit on it.
class FullDisk : public MediaSuite {
 protected:
  static void SetUpTestSuite() {
    setUpMedia("full-disk-e2e", [] {
      return std::vector<Args>{{"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=10", "-f",
                                "lavfi", "-i", "sine=duration=10", "-c:v", "libx264", "-preset", "ultrafast",
                                "-pix_fmt", "yuv420p", "-c:a", "aac", path("ten.mp4")}};
    });
    if (geteuid() != 0) {
      diskSkip = "needs root to mount a small file system";
      return;
    }
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      diskSkip = std::string("no private mount namespace: ") + std::strerror(errno);
      return;
    }
    disk = new ScratchDir();
    if (mount("tmpfs", disk->path().c_str(), "tmpfs", 0, "size=256k") != 0) {
      diskSkip = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
    }
  }
  static void TearDownTestSuite() {
    if (disk) {
      umount(disk->path().c_str());
      delete disk;
      disk = nullptr;
    }
    MediaSuite::TearDownTestSuite();
  }
  void SetUp() override {
    MediaSuite::SetUp();
    if (!diskSkip.empty()) GTEST_SKIP() << diskSkip;
  }
  void TearDown() override {
    if (disk) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(disk->path())) fs::remove_all(e.path(), ec);
    }
  }
  static std::vector<std::string> onDisk() {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(disk->path())) {
      if (!e.is_directory()) out.push_back(e.path().string());
    }
    return out;
  }
  static inline ScratchDir* disk = nullptr;
  static inline std::string diskSkip;
};

// A render or transcode that fills the disk says so, and its partial result goes.
TEST_F(FullDisk, RunsSayWhyAndLeaveNoPartialResult) {
  fs::path jobDir = disk->path() / "quarn-job-1";
  fs::create_directory(jobDir);
  Timeline t;
  t.Width = 320;
  t.Height = 240;
  Clip c;
  c.OutPt = 10;
  c.Volume = 1;
  t.Clips = {c};
  auto render = std::make_shared<Job>("aaaaaaaaaaaaaaaaaaaaaaaa", jobDir.string());
  runJobAt(tools(), render, t, {path("ten.mp4")});
  EXPECT_EQ(render->status().State, JobState::error);
  EXPECT_EQ(render->status().Error.rfind("render failed: ", 0), 0u);
  EXPECT_NE(render->status().Error.find("No space left on device"), std::string::npos)
      << render->status().Error;
  EXPECT_EQ(onDisk(), std::vector<std::string>{});

  auto transcode = std::make_shared<Job>("bbbbbbbbbbbbbbbbbbbbbbbb", jobDir.string());
  runTranscode(tools(), transcode, path("ten.mp4"));
  EXPECT_EQ(transcode->status().State, JobState::error);
  EXPECT_NE(transcode->status().Error.find("No space left on device"), std::string::npos)
      << transcode->status().Error;
  EXPECT_EQ(onDisk(), std::vector<std::string>{});
}

// An upload larger than the disk is refused as such, and nothing of it stays.
TEST_F(FullDisk, UploadThatFillsTheDiskIs507) {
  JobStore store(disk->path());
  const Agent agent{tools(), "t0ken", store, disk->path()};
  const std::string body = multipartBody({{"file", "big.mp4", std::string(1 << 20, 'v')}});
  MemoryServed s = serveInMemory(postForm("/transcode", body, "X-QUARN-Token: t0ken\r\n"),
                                 [&](Exchange& ex) { handleTranscode(agent, ex); });
  HttpResponse r = parseResponse(s.Written);
  EXPECT_EQ(r.Status, 507) << r.Body;
  EXPECT_NE(r.Body.find("not enough disk space"), std::string::npos) << r.Body;
  EXPECT_EQ(onDisk(), std::vector<std::string>{});
  EXPECT_EQ(store.size(), 0u);
}

}  // namespace

}  // namespace quarn
