// The example timelines the tests share, as records and as the JSON document the
// editor sends, and the sources the end-to-end tests render them from. A test that
// needs a variant edits a copy.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "render/document/timeline.h"

namespace quarn {

// ExampleFiles: the "file" values of the examples' sources, which are also the names
// of the form parts that carry them.
struct ExampleFiles {
  std::string Sound = "sound";  // a clip with sound (sound.mp4)
  std::string Mute = "mute";    // a clip without sound (mute.mp4)
  std::string Music = "music";  // a music track (music.wav)
};

// crossfadeWithTrack: at 1280x720 and 25 frames per second, seconds 1 to 6 of the clip
// with sound, fading in over 0.5 s, then a 1.5 s dissolve into seconds 0 to 8 of the
// silent clip at double speed and 0.8 volume, fading out over its last second; over
// them, seconds 10 to 16 of the music from 2.5 s on at half volume, fading in over 1 s
// and out over 2 s. 7.5 s long.
Timeline crossfadeWithTrack(const ExampleFiles& files = {});

// twoClipCut: at 320x240 and 25 frames per second, seconds 0 to 3 of the clip with
// sound, cut to seconds 1 to 3 of the silent clip. 5 s long.
Timeline twoClipCut(const ExampleFiles& files = {});

// exampleSourceArgs: one ffmpeg argument list per source of the examples, each ending
// in path(its name): "sound.mp4", 7 s of 320x240 at 25 frames per second with a
// 440 Hz tone; "mute.mp4", 8 s of 240x320 at 15 frames per second without sound;
// "music.wav", 16 s of a 660 Hz tone.
std::vector<std::vector<std::string>> exampleSourceArgs(
    const std::function<std::string(const std::string&)>& path);

}  // namespace quarn
