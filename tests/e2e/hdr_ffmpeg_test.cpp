// HDR inputs against the real ffmpeg: a phone's HLG or PQ clip, made here from SDR
// colour bars, renders and transcodes back to those bars in BT.709 SDR, tagged so,
// alone and beside an SDR clip.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/job.h"
#include "render/planning/commands.h"
#include "render/planning/graph.h"
#include "render/running/runner.h"
#include "support/media.h"
#include "support/plans.h"
#include "support/run_tool.h"

namespace quarn {

namespace {

namespace fs = std::filesystem;

// The mapped bars measured 0.968 (HLG) and 0.971 (PQ) against the bars themselves
// before any encoding, the unmapped ones 0.946 and 0.913; the render's x264 costs both
// a little.
constexpr double sameBars = 0.955;

struct Tags {
  std::string Transfer, Primaries, Space, Range;
  bool operator==(const Tags&) const = default;
};

const Tags bt709{"bt709", "bt709", "bt709", "tv"};

class HdrFfmpeg : public MediaSuite {
 protected:
  static void SetUpTestSuite() {
    setUpMedia("hdr-e2e", [] {
      // Lossless, so that the only difference is the mapping.
      std::vector<std::vector<std::string>> makes = {
          {"-f", "lavfi", "-i", "smptehdbars=s=640x360:r=25:d=2", "-f", "lavfi", "-i",
           "sine=frequency=440:sample_rate=48000:duration=2", "-pix_fmt", "yuv420p", "-c:v", "libx264", "-qp",
           "0", "-c:a", "aac", path("sdr.mp4")}};
      for (std::string transfer : {"arib-std-b67", "smpte2084"}) {
        makes.push_back({"-i", path("sdr.mp4"), "-vf",
                         "zscale=tin=bt709:min=bt709:pin=bt709:rin=tv:t=" + transfer +
                             ":m=bt2020nc:p=bt2020:r=tv:npl=203,format=yuv420p10le",
                         "-c:v", "libx265", "-x265-params", "log-level=error:lossless=1", "-color_trc",
                         transfer, "-color_primaries", "bt2020", "-colorspace", "bt2020nc", "-c:a", "copy",
                         path(transfer + ".mp4")});
      }
      return makes;
    });
  }

  static Tags tagsOf(const std::string& file) {
    ToolRun r = runTool(
        ffprobe, {"-v", "error", "-select_streams", "v:0", "-show_entries",
                  "stream=color_transfer,color_primaries,color_space,color_range", "-of", "json", file});
    EXPECT_EQ(r.Status, 0) << r.Err;
    auto doc = nlohmann::json::parse(r.Out, nullptr, false);
    Tags t;
    if (!doc.contains("streams") || doc["streams"].empty()) return t;
    const auto& s = doc["streams"][0];
    t.Transfer = s.value("color_transfer", "");
    t.Primaries = s.value("color_primaries", "");
    t.Space = s.value("color_space", "");
    t.Range = s.value("color_range", "");
    return t;
  }

  // ssim compares two files' pictures frame by frame, scaled to a's size.
  static double ssim(const std::string& a, const std::string& b) {
    ToolRun r = runTool(ffmpeg, {"-hide_banner", "-i", a, "-i", b, "-lavfi",
                                 "[1:v][0:v]scale2ref[b][a];[a][b]ssim", "-f", "null", "-"});
    EXPECT_EQ(r.Status, 0) << r.Err;
    auto at = r.Err.rfind("All:");
    return at == std::string::npos ? 0 : std::stod(r.Err.substr(at + 4));
  }

  std::string transcodeJob(const std::string& name, const std::string& input) {
    fs::create_directories(dir / name);
    auto j = std::make_shared<Job>("ffffffffffffffffffffffff", path(name));
    runTranscode(tools(), j, input);
    EXPECT_EQ(j->status().State, JobState::done) << j->status().Error;
    return path(name + "/output.mp4");
  }
};

Timeline clipsOf(int count) {
  Timeline t;
  t.Width = 640;
  t.Height = 360;
  t.FPS = 25;
  for (int i = 0; i < count; ++i) {
    Clip c;
    c.InPt = 0;
    c.OutPt = 2;
    c.Volume = 1;
    t.Clips.push_back(c);
  }
  return t;
}

TEST_F(HdrFfmpeg, HdrComesBackAsTheSdrItWasMadeFrom) {
  const std::string sdrAlone = renderJob("sdr-alone", clipsOf(1), {path("sdr.mp4")});
  const std::string sdrTwice = renderJob("sdr-twice", clipsOf(2), {path("sdr.mp4"), path("sdr.mp4")});
  // Every render says what its colours are, SDR ones too.
  EXPECT_EQ(tagsOf(sdrAlone), bt709);
  const std::string sdrTranscoded = transcodeJob("sdr-transcode", path("sdr.mp4"));

  for (std::string transfer : {"arib-std-b67", "smpte2084"}) {
    SCOPED_TRACE(transfer);
    const std::string hdr = path(transfer + ".mp4");

    const std::string alone = renderJob(transfer + "-alone", clipsOf(1), {hdr});
    EXPECT_EQ(tagsOf(alone), bt709);
    EXPECT_GT(ssim(alone, sdrAlone), sameBars);

    // Beside an SDR clip, in one picture with one set of tags.
    const std::string mixed = renderJob(transfer + "-mixed", clipsOf(2), {path("sdr.mp4"), hdr});
    EXPECT_EQ(tagsOf(mixed), bt709);
    EXPECT_GT(ssim(mixed, sdrTwice), sameBars);

    const std::string transcoded = transcodeJob(transfer + "-transcode", hdr);
    EXPECT_EQ(tagsOf(transcoded), bt709);
    EXPECT_GT(ssim(transcoded, sdrTranscoded), sameBars);

    // Without the mapping the same check fails: the render as it was made before.
    Timeline t = clipsOf(1);
    const auto stored = storeAt(t, {hdr});  // before the plan copies t
    RenderPlan plan = planRender(t, stored, probes());
    ASSERT_EQ(plan.Clips[0].Colour.Filters, toneMapToSdr);
    plan.Clips[0].Colour = {};
    const std::string unmapped = path(transfer + "-unmapped.mp4");
    ToolRun r = runTool(ffmpeg, renderArgs(plan, buildGraph(plan), softwareEncoder(), unmapped));
    ASSERT_EQ(r.Status, 0) << r.Err;
    EXPECT_LT(ssim(unmapped, sdrAlone), sameBars);
  }
}

}  // namespace

}  // namespace quarn
