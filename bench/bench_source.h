// Sources for the render benchmarks: 720p H.264 + AAC at 25 frames per second, made
// once with ffmpeg and kept in a cache folder outside the tree (QUARN_BENCH_CACHE, else
// ~/.cache/quarn-bench), since making them takes longer than a benchmark run.
#pragma once

#include <string>

#include "render/tools.h"

namespace quarn {

// cachedSource is the path of a source of the given length with a keyframe every gop
// frames (0: x264's default, up to 10 s apart), made first if the cache lacks it. A
// failure to make it ends the program, naming the benchmark.
std::string cachedSource(const Tools& tools, int seconds, int gop, const char* bench);

}  // namespace quarn
