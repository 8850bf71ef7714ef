#include "bench_source.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "platform/paths.h"
#include "platform/process.h"

namespace quarn {

namespace fs = std::filesystem;

namespace {

fs::path cacheDir() {
  if (const char* c = std::getenv("QUARN_BENCH_CACHE"); c && *c) return c;
  const char* home = std::getenv("HOME");
  return fs::path(home && *home ? home : "/tmp") / ".cache" / "quarn-bench";
}

}  // namespace

std::string cachedSource(const Tools& tools, int seconds, int gop, const char* bench) {
  fs::path dir = cacheDir();
  fs::create_directories(dir);
  std::string length = seconds % 60 == 0 ? std::to_string(seconds / 60) + "min"
                                          : std::to_string(seconds) + "s";
  fs::path file = dir / ("source-720p-" + length + (gop ? "-g" + std::to_string(gop) : std::string()) +
                         ".mp4");
  if (fs::exists(file)) return pathToUtf8(file);
  std::fprintf(stderr, "%s: making %s (once)\n", bench, file.c_str());
  fs::path part = file;
  part += ".part";
  std::string secs = std::to_string(seconds);
  std::vector<std::string> args = {
      "-y", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
      "testsrc2=size=1280x720:rate=25:duration=" + secs, "-f", "lavfi", "-i",
      "sine=frequency=440:sample_rate=48000:duration=" + secs, "-c:v", "libx264", "-preset",
      "veryfast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-f", "mp4"};
  if (gop) args.insert(args.end(), {"-g", std::to_string(gop)});
  args.push_back(pathToUtf8(part));
  auto r = runCapture(tools.ffmpeg, args);
  if (!r || r->status != 0) {
    std::fprintf(stderr, "%s: making %s failed\n", bench, file.c_str());
    std::exit(1);
  }
  fs::rename(part, file);
  return pathToUtf8(file);
}

}  // namespace quarn
