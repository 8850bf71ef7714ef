#include "render/planning/segments.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/digest.h"

namespace quarn {

std::int64_t segmentFrames(const FramePlan& f) {
  if (!(f.seconds() > longRenderSeconds)) return 0;
  return std::llround(longRenderSegmentSeconds * f.Fps);
}

namespace {

// assignSound gives each segment of out the sound of the clips whose crossfades end in
// it: clips joined by crossfades sound as one, made where their last frame lies.
void assignSound(const FramePlan& f, std::vector<Segment>& out) {
  std::size_t next = 0;
  for (std::size_t s = 0; s < out.size(); ++s) {
    Segment& seg = out[s];
    seg.SoundFirst = next;
    while (next < f.Clips.size()) {
      // The clips that sound with next: those after it that crossfade, or show nothing.
      std::size_t end = next + 1;
      while (end < f.Clips.size() && (f.Clips[end].Count == 0 || f.Clips[end].Overlap > 0)) ++end;
      std::int64_t last = 0;
      for (std::size_t i = next; i < end; ++i) {
        if (f.Clips[i].Count > 0) last = std::max(last, f.Clips[i].First + f.Clips[i].Count);
      }
      if (s + 1 < out.size() && last > seg.To) break;
      next = end;
    }
    seg.SoundCount = next - seg.SoundFirst;
  }
}

}  // namespace

std::vector<Segment> splitAtCuts(const FramePlan& f, std::size_t maxClips, std::int64_t maxFrames) {
  std::vector<Segment> out;
  if (f.Clips.empty()) return out;
  // reach[i]: the earliest frame any clip from i on starts at. A crossfade longer than
  // the clips since the last cut reaches back over that cut, so a segment may start at
  // a cut only where nothing after it reaches back before it.
  std::vector<std::int64_t> reach(f.Clips.size() + 1, std::numeric_limits<std::int64_t>::max());
  for (std::size_t i = f.Clips.size(); i-- > 0;) {
    const ClipFrames& k = f.Clips[i];
    reach[i] = k.Count > 0 ? std::min(reach[i + 1], k.First) : reach[i + 1];
  }
  Segment cur;
  auto close = [&](std::int64_t at, std::size_t next) {
    cur.To = at;
    out.push_back(cur);
    cur = Segment{};
    cur.First = next;
    cur.From = at;
  };
  for (std::size_t i = 0; i < f.Clips.size(); ++i) {
    const ClipFrames& k = f.Clips[i];
    const bool full =
        cur.Count >= maxClips || (maxFrames > 0 && k.Count > 0 && k.First - cur.From >= maxFrames);
    if (full && k.Count > 0 && k.Overlap == 0 && reach[i] >= k.First) close(k.First, i);
    ++cur.Count;
    if (maxFrames <= 0 || k.Count <= 0) continue;
    // A clip that runs on well past the segment's length is cut inside: after its own
    // crossfade, before any later clip's.
    const std::int64_t end = k.First + k.Count;
    const std::int64_t latest = std::min(end, reach[i + 1]);
    while (true) {
      const std::int64_t at = std::max(cur.From + maxFrames, k.First + k.Overlap);
      if (at <= cur.From || at >= latest || end - at < maxFrames / 2) break;
      close(at, i);
      cur.Count = 1;
    }
  }
  cur.To = f.Frames;
  out.push_back(cur);
  assignSound(f, out);
  return out;
}

std::string segmentLayout(const std::vector<Segment>& segments) {
  ContentDigest d;
  for (const Segment& s : segments) {
    for (std::int64_t v :
         {static_cast<std::int64_t>(s.First), static_cast<std::int64_t>(s.Count), s.From, s.To,
          static_cast<std::int64_t>(s.SoundFirst), static_cast<std::int64_t>(s.SoundCount)}) {
      d.update(std::to_string(v) + " ");
    }
    d.update("\n");
  }
  return d.hex().substr(0, 16);
}

}  // namespace quarn
