#include "render/planning/frame_plan.h"

#include <algorithm>
#include <cmath>

#include "base/numread.h"
#include "base/numwrite.h"

namespace quarn {

namespace {

// A product of frames and the sample rate lands this close above a whole sample only
// through rounding of the frame rate's binary value.
constexpr double sampleSlack = 1e-6;

}  // namespace

double writtenFps(const Timeline& t) {
  const double fps = frameRate(t);
  return parseFloat(fixed(fps, timeDecimals)).value_or(fps);
}

std::int64_t FramePlan::sampleAt(std::int64_t frame) const {
  if (!(Fps > 0)) return 0;
  return static_cast<std::int64_t>(std::ceil(static_cast<double>(frame) * soundRate / Fps - sampleSlack));
}

FramePlan planFrames(const Timeline& t) {
  FramePlan f;
  f.Fps = writtenFps(t);
  f.Clips.resize(t.Clips.size());
  // The layout in seconds, as the editor puts the clips.
  std::vector<double> starts(t.Clips.size()), ends(t.Clips.size());
  double total = 0;
  for (std::size_t i = 0; i < t.Clips.size(); ++i) {
    const Clip& c = t.Clips[i];
    // A reversed trim shows nothing rather than taking time back from the clips before.
    const double dur = std::max(0.0, (c.OutPt - c.InPt) / effectiveSpeed(c.Speed));
    double start = total;
    if (i > 0 && joinsByCrossfade(c)) {
      start = total - std::min({c.Transition->Dur, dur, total, maxCrossfadeSeconds});
    }
    starts[i] = start;
    ends[i] = start + dur;
    total = ends[i];
    if (!std::isfinite(total) || total > maxRenderSeconds) {
      f.TooLong = true;
      f.Clips.assign(t.Clips.size(), ClipFrames{});
      return f;
    }
  }

  // Every boundary rounded once; what is joined so far ends at frame joined.
  std::int64_t joined = 0;
  for (std::size_t i = 0; i < t.Clips.size(); ++i) {
    std::int64_t first = std::llround(starts[i] * f.Fps);
    const std::int64_t end = std::llround(ends[i] * f.Fps);
    if (end <= first) continue;
    ClipFrames& k = f.Clips[i];
    if (i > 0 && joinsByCrossfade(t.Clips[i]) && joined > 0) {
      // A crossfade shorter than half a frame still blends one.
      first = std::min(first, joined - 1);
      k.Overlap = joined - first;
    } else {
      first = joined;
    }
    k.First = first;
    k.Count = end - first;
    joined = end;
  }
  f.Frames = joined;
  return f;
}

FramePlan sliceFrames(const FramePlan& f, std::size_t first, std::size_t count) {
  FramePlan s;
  s.Fps = f.Fps;
  s.TooLong = f.TooLong;
  const auto from = f.Clips.begin() + static_cast<std::ptrdiff_t>(first);
  s.Clips.assign(from, from + static_cast<std::ptrdiff_t>(count));
  std::int64_t base = 0;
  for (const ClipFrames& k : s.Clips) {
    if (k.Count > 0) {
      base = k.First;
      break;
    }
  }
  for (ClipFrames& k : s.Clips) {
    if (k.Count == 0) {
      k = ClipFrames{};
      continue;
    }
    k.First -= base;
    s.Frames = std::max(s.Frames, k.First + k.Count);
  }
  return s;
}

std::optional<std::string> planFault(const FramePlan& f) {
  std::int64_t joined = 0;
  bool any = false;
  for (std::size_t i = 0; i < f.Clips.size(); ++i) {
    const ClipFrames& k = f.Clips[i];
    if (k.Count <= 0) continue;
    auto fault = [&](const std::string& what) {
      return "the plan's clip " + std::to_string(i + 1) + " " + what;
    };
    if (k.First < 0) return fault("starts before its segment, at frame " + std::to_string(k.First));
    if (k.Overlap < 0 || k.Overlap > k.Count) return fault("blends more frames than it shows");
    if (!any && k.Overlap > 0) return fault("crossfades from nothing");
    if (k.First + k.Overlap != joined) {
      return fault("starts at frame " + std::to_string(k.First) + " with " + std::to_string(k.Overlap) +
                   " frames blended, where what is joined before it ends at frame " + std::to_string(joined));
    }
    joined = k.First + k.Count;
    any = true;
  }
  if (joined != f.Frames)
    return "the plan ends at frame " + std::to_string(f.Frames) + ", its clips at " + std::to_string(joined);
  return std::nullopt;
}

}  // namespace quarn
