#include "render/planning/segments.h"

namespace quarn {

std::vector<Segment> splitAtCuts(const FramePlan& f, std::size_t maxClips) {
  std::vector<Segment> out;
  if (f.Clips.empty()) return out;
  Segment cur;
  for (std::size_t i = 0; i < f.Clips.size(); ++i) {
    const ClipFrames& k = f.Clips[i];
    if (cur.Count >= maxClips && k.Count > 0 && k.Overlap == 0) {
      out.push_back(cur);
      cur = {i, 0};
    }
    ++cur.Count;
  }
  out.push_back(cur);
  return out;
}

}  // namespace quarn
