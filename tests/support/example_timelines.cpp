#include "support/example_timelines.h"

#include <nlohmann/json.hpp>

namespace quarn {

Timeline crossfadeWithTrack(const ExampleFiles& files) {
  Timeline t;
  t.Width = 1280;
  t.Height = 720;
  t.FPS = 25;
  Clip a;
  a.File = files.Sound;
  a.InPt = 1;
  a.OutPt = 6;
  a.Speed = 1;
  a.Volume = 1;
  a.FadeIn = 0.5;
  Clip b;
  b.File = files.Mute;
  b.InPt = 0;
  b.OutPt = 8;
  b.Speed = 2;
  b.Volume = 0.8;
  b.FadeOut = 1;
  b.Transition = Transition{"dissolve", 1.5};
  AudioClip m;
  m.File = files.Music;
  m.Start = 2.5;
  m.InPt = 10;
  m.OutPt = 16;
  m.Speed = 1;
  m.Volume = 0.5;
  m.FadeIn = 1;
  m.FadeOut = 2;
  t.Clips = {a, b};
  t.Audio = {m};
  return t;
}

Timeline twoClipCut(const ExampleFiles& files) {
  Timeline t;
  t.Width = 320;
  t.Height = 240;
  t.FPS = 25;
  Clip a;
  a.File = files.Sound;
  a.InPt = 0;
  a.OutPt = 3;
  a.Volume = 1;
  Clip b;
  b.File = files.Mute;
  b.InPt = 1;
  b.OutPt = 3;
  t.Clips = {a, b};
  return t;
}

std::vector<std::vector<std::string>> exampleSourceArgs(
    const std::function<std::string(const std::string&)>& path) {
  return {
      {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=7", "-f", "lavfi", "-i",
       "sine=frequency=440:duration=7", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac",
       path("sound.mp4")},
      {"-f", "lavfi", "-i", "testsrc2=size=240x320:rate=15:duration=8", "-c:v", "libx264", "-pix_fmt",
       "yuv420p", path("mute.mp4")},
      {"-f", "lavfi", "-i", "sine=frequency=660:duration=16", path("music.wav")},
  };
}

}  // namespace quarn
