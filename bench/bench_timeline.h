// The pieces the render benchmarks build their timelines of: a clip at its own level,
// and a track with short fades, as an editor's export would write them.
#pragma once

#include <string>

#include "render/document/timeline.h"

namespace quarn {

inline Clip benchClip(const std::string& file, double in, double out, double speed = 1) {
  Clip c;
  c.File = file;
  c.InPt = in;
  c.OutPt = out;
  c.Speed = speed;
  c.Volume = 1;
  return c;
}

inline AudioClip benchTrack(const std::string& file, double start, double in, double out, double volume,
                            double fadeIn, double fadeOut) {
  AudioClip m;
  m.File = file;
  m.Start = start;
  m.InPt = in;
  m.OutPt = out;
  m.Speed = 1;
  m.Volume = volume;
  m.FadeIn = fadeIn;
  m.FadeOut = fadeOut;
  return m;
}

}  // namespace quarn
