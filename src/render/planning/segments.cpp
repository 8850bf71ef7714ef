#include "render/planning/segments.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quarn {

std::int64_t segmentFrames(const FramePlan& f) {
  if (!(f.seconds() > longRenderSeconds)) return 0;
  return std::llround(longRenderSegmentSeconds * f.Fps);
}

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
  std::int64_t from = 0;  // the frame the current segment starts at
  for (std::size_t i = 0; i < f.Clips.size(); ++i) {
    const ClipFrames& k = f.Clips[i];
    const bool full = cur.Count >= maxClips || (maxFrames > 0 && k.Count > 0 && k.First - from >= maxFrames);
    if (full && k.Count > 0 && k.Overlap == 0 && reach[i] >= k.First) {
      out.push_back(cur);
      cur = {i, 0};
      from = k.First;
    }
    ++cur.Count;
  }
  out.push_back(cur);
  return out;
}

}  // namespace quarn
