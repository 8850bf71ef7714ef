// Sources for the render benchmarks: 720p H.264 + AAC at 25 frames per second, made
// once with ffmpeg and kept in a cache folder outside the tree (QUARN_BENCH_CACHE, else
// ~/.cache/quarn-bench), since making them takes longer than a benchmark run.
#pragma once

#include <string>
#include <vector>

#include "render/running/toolkit.h"

namespace quarn {

// cachedSource is the path of a source of the given length with a keyframe every gop
// frames (0: x264's default, up to 10 s apart), made first if the cache lacks it. A
// failure to make it ends the program, naming the benchmark.
std::string cachedSource(const Toolkit& tools, int seconds, int gop, const char* bench);

// cachedFile is the path of the cache's file name, made first if the cache lacks it
// by ffmpeg with args (its inputs and output options; the container follows the
// name's extension).
std::string cachedFile(const Toolkit& tools, const std::string& name, const std::vector<std::string>& args,
                       const char* bench);

// cachedMedia is the path of a 640x360, 25 frames per second source of the given
// length, its picture and sound encoded with codecs (ffmpeg's output options, the
// container named by ext), named name, made first if the cache lacks it.
std::string cachedMedia(const Toolkit& tools, int seconds, const std::string& name, const std::string& ext,
                        const std::vector<std::string>& codecs, const char* bench);

}  // namespace quarn
