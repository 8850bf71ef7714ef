/*
 * Groups clips in one pass, closing full segments at cuts.
 */
#include "render/segments.h"

namespace quarn {

std::vector<Segment> splitAtCuts(const Timeline& t, std::size_t maxClips) {
  std::vector<Segment> out;
  if (t.Clips.empty()) return out;
  Segment cur;
  for (std::size_t i = 0; i < t.Clips.size(); ++i) {
    // Crossfades can carry count past maxClips, hence >= here.
    if (cur.count >= maxClips && !joinsByCrossfade(t.Clips[i])) {
      out.push_back(cur);
      cur = {i, 0};
    }
    ++cur.count;
  }
  // Holds at least the last clip.
  out.push_back(cur);
  return out;
}

}  // namespace quarn
