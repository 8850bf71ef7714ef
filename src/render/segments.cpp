#include "render/segments.h"

#include <cmath>

#include "render/graph.h"

namespace quarn {

std::vector<Segment> splitAtCuts(const Timeline& t, std::size_t maxClips) {
  std::vector<Segment> out;
  if (t.Clips.empty()) return out;
  Segment cur;
  for (std::size_t i = 0; i < t.Clips.size(); ++i) {
    if (cur.count >= maxClips && !joinsByCrossfade(t.Clips[i])) {
      out.push_back(cur);
      cur = {i, 0};
    }
    ++cur.count;
  }
  out.push_back(cur);
  return out;
}

Timeline segmentTimeline(const Timeline& t, Segment s) {
  Timeline out;
  out.Width = t.Width;
  out.Height = t.Height;
  out.FPS = t.FPS;
  out.Clips.assign(t.Clips.begin() + static_cast<std::ptrdiff_t>(s.first),
                   t.Clips.begin() + static_cast<std::ptrdiff_t>(s.first + s.count));
  return out;
}

std::int64_t soundSampleAt(double seconds) { return std::llround(seconds * soundRate); }

}  // namespace quarn
