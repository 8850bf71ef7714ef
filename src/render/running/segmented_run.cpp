#include "render/running/segmented_run.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/readonly_file.h"
#include "platform/file_writer.h"
#include "platform/own_files.h"
#include "platform/paths.h"
#include "render/running/encoder_ladder.h"
#include "render/running/ffmpeg_run.h"
#include "render/running/graph_file.h"
#include "render/planning/graph.h"

namespace quarn {

namespace fs = std::filesystem;

namespace {

// Sound is copied between files in pieces of this size.
constexpr std::size_t soundCopyBlock = 256 * 1024;

// SegmentFiles names the intermediate files in the job directory and removes every
// one of them when the render ends; a render the agent's stop interrupted keeps its
// segments' pictures and sound, for the next run to go on from.
class SegmentFiles {
 public:
  SegmentFiles(fs::path dir, std::size_t count, const RunReport& j)
      : dir_(std::move(dir)), count_(count), j_(j) {}
  ~SegmentFiles() {
    std::error_code ec;
    if (!j_.interrupted()) {
      for (std::size_t k = 0; k < count_; ++k) {
        fs::remove(video(k), ec);
        fs::remove(sound(k), ec);
      }
    }
    fs::remove(list(), ec);
    fs::remove(joinedSound(), ec);
  }
  SegmentFiles(const SegmentFiles&) = delete;
  SegmentFiles& operator=(const SegmentFiles&) = delete;

  // Plain names: the concat list names the pictures relative to itself.
  static std::string videoName(std::size_t k) { return numbered(k) + ".mp4"; }
  fs::path video(std::size_t k) const { return dir_ / videoName(k); }
  fs::path sound(std::size_t k) const { return dir_ / (numbered(k) + ".pcm"); }
  fs::path list() const { return dir_ / segmentListName; }
  fs::path joinedSound() const { return dir_ / joinedSoundName; }
  const fs::path& dir() const { return dir_; }

 private:
  static std::string numbered(std::size_t k) {
    char name[32];
    std::snprintf(name, sizeof name, "segment-%04zu", k + 1);
    return name;
  }

  fs::path dir_;
  std::size_t count_;
  const RunReport& j_;
};

// encoderName is the video encoder an encoder group names ("libx264").
std::string encoderName(const Encoder& encoder) {
  for (std::size_t i = 0; i + 1 < encoder.size(); ++i) {
    if (encoder[i] == "-c:v") return encoder[i + 1];
  }
  return "";
}

// appendSound writes exactly bytes of sound to to: the start of the file from, then
// silence where from is shorter.
Result<void> appendSound(FileWriter& to, const fs::path& from, std::uint64_t bytes) {
  auto in = ReadOnlyFile::open(from);
  if (!in) return in.failure();
  std::string buf(soundCopyBlock, '\0');
  std::uint64_t at = 0;
  for (; at < bytes;) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), bytes - at));
    auto n = in->readAt(at, buf.data(), want);
    if (!n) return n.failure();
    if (*n == 0) break;
    if (auto w = to.write(std::string_view(buf.data(), *n)); !w) return w.failure();
    at += *n;
  }
  const std::string silence(soundCopyBlock, '\0');
  while (at < bytes) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(silence.size(), bytes - at));
    if (auto w = to.write(std::string_view(silence.data(), n)); !w) return w.failure();
    at += n;
  }
  return {};
}

Result<void> writeList(const SegmentFiles& files, std::size_t count) {
  std::string text = "ffconcat version 1.0\n";
  for (std::size_t k = 0; k < count; ++k) text += "file " + SegmentFiles::videoName(k) + "\n";
  return writePrivateFile(files.list(), text);
}

// One segment, ready to run: its plan, its graph, and the frame of the whole render
// where the sound it makes ends (0: it makes none).
struct SegmentRun {
  RenderPlan Plan;
  Graph G;
  std::int64_t SoundTo = 0;
};

// soundTo is the frame of f where the sound of s's clips ends; 0 when it has none.
std::int64_t soundTo(const FramePlan& f, const Segment& s) {
  std::int64_t to = 0;
  for (std::size_t i = s.SoundFirst; i < s.SoundFirst + s.SoundCount && i < f.Clips.size(); ++i) {
    if (f.Clips[i].Count > 0) to = std::max(to, f.Clips[i].First + f.Clips[i].Count);
  }
  return to;
}

// renderSegments runs every segment with encoder that an earlier run of the job has
// not made with it already, then joins their sound into the joined sound file, each
// up to the sample where the last clip it makes the sound of ends on the whole
// render's grid, so that picture and sound stay together across the joins.
EncoderTry renderSegments(const Toolkit& tools, const RunReportPtr& j, const std::vector<SegmentRun>& runs,
                          const std::string& layout, const Encoder& encoder, const FramePlan& frames,
                          const SegmentFiles& files, GraphFile& graphFile, ProgressStart& start) {
  const double total = frames.seconds();
  // What an earlier run made counts when the same encoder made it of the same cut.
  const std::string name = encoderName(encoder) + " " + layout;
  const RunReport::Made made = j->madeSegments();
  auto madeBefore = [&](std::size_t k) {
    std::error_code ec;
    return made.Encoder == name &&
           std::find(made.Segments.begin(), made.Segments.end(), k) != made.Segments.end() &&
           fs::is_regular_file(files.video(k), ec) && fs::is_regular_file(files.sound(k), ec);
  };
  std::size_t before = 0;
  for (std::size_t k = 0; k < runs.size(); ++k) before += madeBefore(k) ? 1 : 0;
  if (before > 0) {
    j->note("render: goes on from " + std::to_string(before) + " of " + std::to_string(runs.size()) +
            " segments made before");
  }
  double done = 0;  // expected seconds of the segments made so far
  for (std::size_t k = 0; k < runs.size(); ++k) {
    const SegmentRun& p = runs[k];
    // Nothing to measure against when the timeline is expected to last no time.
    auto at = [total](double seconds) { return total > 0 ? seconds / total * segmentsProgressShare : 0; };
    if (madeBefore(k)) {
      j->raiseProgress(at(done + p.G.Total));
      done += p.G.Total;
      continue;
    }
    auto args = fitToCommandLine(
        tools, graphFile, p.G,
        segmentArgs(p.Plan, p.G, encoder, pathToUtf8(files.video(k)), pathToUtf8(files.sound(k))),
        p.Plan.Clips.size());
    if (!args) return {TryEnd::failed, args.error()};
    ProgressSpan span{at(done), at(done + p.G.Total)};
    Attempt a = attempt(tools, j, *args, p.G.Total, span, start);
    start = ProgressStart::carryOn;
    if (!a.Succeeded) return {endOfFailedRun(*j), std::move(a.Err)};
    if (auto cut = shortOf(a, p.Plan.Frames.Frames)) return {TryEnd::failed, *cut};
    j->segmentMade(k, name);
    done += p.G.Total;
  }
  auto joined = FileWriter::createReplacing(files.joinedSound());
  if (!joined) return {TryEnd::failed, joined.error()};
  std::int64_t soundEnd = 0;  // samples written so far
  for (std::size_t k = 0; k < runs.size(); ++k) {
    // A segment's sound runs from where the last one's ended to the end of its own
    // clips on the whole render's grid, whatever its own rounding gave.
    const std::int64_t upTo =
        runs[k].SoundTo > 0 ? std::max(soundEnd, frames.sampleAt(runs[k].SoundTo)) : soundEnd;
    auto appended = appendSound(*joined, files.sound(k),
                                static_cast<std::uint64_t>(upTo - soundEnd) * segmentSoundBytesPerSample);
    if (!appended) return {TryEnd::failed, appended.error()};
    soundEnd = upTo;
  }
  if (auto c = joined->close(); !c) return {TryEnd::failed, c.error()};
  return {TryEnd::complete, ""};
}

}  // namespace

Result<void> renderInSegments(const Toolkit& tools, const RunReportPtr& j, const RenderPlan& plan,
                              const std::vector<Segment>& segments, const std::string& out) {
  std::vector<SegmentRun> runs;
  for (const Segment& s : segments) {
    RenderPlan sp = segmentPlan(plan, s);
    if (auto fault = planFault(pictureFrames(sp))) {
      return fail("internal error: segment " + std::to_string(runs.size() + 1) + ": " + *fault);
    }
    Graph g = buildGraph(sp);
    runs.push_back({std::move(sp), std::move(g), soundTo(plan.Frames, s)});
  }
  const double total = plan.Frames.seconds();
  j->setTotal(total);
  // Input 0 is the pictures, input 1 the joined sound, the tracks follow.
  constexpr std::size_t firstTrackInput = 2;
  std::vector<bool> mono;
  for (const RenderInput& in : plan.Tracks) mono.push_back(in.Mono);
  const Graph mix =
      mixGraph(plan.Edit.Audio, mono, firstTrackInput, "[1:a]", plan.Frames.sampleAt(plan.Frames.Frames));

  const std::string layout = segmentLayout(segments);
  SegmentFiles files(pathFromUtf8(j->workDir()), segments.size(), *j);
  GraphFile graphFile(files.dir() / graphFileName);
  ProgressStart start = ProgressStart::fromZero;
  return climbEncoderLadder(tools, [&](const Encoder& encoder) -> EncoderTry {
    EncoderTry pass = renderSegments(tools, j, runs, layout, encoder, plan.Frames, files, graphFile, start);
    if (pass.End != TryEnd::complete) return pass;
    if (auto l = writeList(files, runs.size()); !l) return {TryEnd::failed, l.error()};
    auto args = fitToCommandLine(
        tools, graphFile, mix,
        joinArgs(pathToUtf8(files.list()), pathToUtf8(files.joinedSound()), plan.Tracks, mix, out),
        plan.Tracks.size() + firstTrackInput);
    if (!args) return {TryEnd::failed, args.error()};
    Attempt a =
        attempt(tools, j, *args, total, {segmentsProgressShare, joinProgressEnd}, ProgressStart::carryOn);
    // The pictures are copied, not encoded: another encoder would fail the same way.
    if (!a.Succeeded) return {TryEnd::failed, std::move(a.Err)};
    return {TryEnd::complete, ""};
  });
}

}  // namespace quarn
