/*
 * Builds test media with ffmpeg on first use and afterwards serves it from a cache folder. Each
 * public function settles a file name, and only when no such file exists does make run ffmpeg and
 * move the result into place. The name is the whole cache key: changed ffmpeg arguments under an
 * old name still yield the old file.
 */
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
  // A variable that is set but empty counts as unset, here and for HOME.
  if (const char* c = std::getenv("QUARN_BENCH_CACHE"); c && *c) return c;
  const char* home = std::getenv("HOME");
  return fs::path(home && *home ? home : "/tmp") / ".cache" / "quarn-bench";
}

}  // namespace

namespace {

// make writes file with ffmpeg from the inputs and output options given, through a
// ".part" name, so that a cut-short run leaves nothing the cache would take.
void make(const Toolkit& tools, const fs::path& file, std::vector<std::string> args, const char* bench) {
  std::fprintf(stderr, "%s: making %s (once)\n", bench, file.c_str());
  fs::path part = file;
  part += ".part";
  // These go before the inputs, and the format and output path after all other options. -y lets
  // ffmpeg overwrite a ".part" file left by a cut-short run.
  args.insert(args.begin(), {"-y", "-hide_banner", "-loglevel", "error"});
  // The container by the file's own extension, which ".part" hides.
  std::string ext = file.extension().string().substr(1);
  // ffmpeg's format names differ from these extensions; others, such as mp4, pass unchanged. The
  // file name must have an extension, since substr(1) throws on an empty string.
  if (ext == "ts" || ext == "m2ts") ext = "mpegts";
  if (ext == "ogv") ext = "ogg";
  if (ext == "mkv") ext = "matroska";
  args.insert(args.end(), {"-f", ext, pathToUtf8(part)});
  auto r = runCapture(tools.Ffmpeg, args);
  if (!r || r->Status != 0) {
    std::fprintf(stderr, "%s: making %s failed\n", bench, file.c_str());
    std::exit(1);
  }
  // Both names are in the same folder, so the finished file appears under its real name in one
  // step.
  fs::rename(part, file);
}

// 120 gives "2min" and 90 gives "90s", so different lengths never share a name.
std::string lengthName(int seconds) {
  return seconds % 60 == 0 ? std::to_string(seconds / 60) + "min" : std::to_string(seconds) + "s";
}

}  // namespace

std::string cachedSource(const Toolkit& tools, int seconds, int gop, const char* bench) {
  fs::path dir = cacheDir();
  fs::create_directories(dir);
  // 60 seconds with gop 50 gives "source-720p-1min-g50.mp4"; gop 0 leaves out "-g50".
  fs::path file = dir / ("source-720p-" + lengthName(seconds) +
                         (gop ? "-g" + std::to_string(gop) : std::string()) + ".mp4");
  if (fs::exists(file)) return pathToUtf8(file);
  std::string secs = std::to_string(seconds);
  std::vector<std::string> args = {
      "-f",       "lavfi",   "-i",      "testsrc2=size=1280x720:rate=25:duration=" + secs,
      "-f",       "lavfi",   "-i",      "sine=frequency=440:sample_rate=48000:duration=" + secs,
      "-c:v",     "libx264", "-preset", "veryfast",
      "-pix_fmt", "yuv420p", "-c:a",    "aac"};
  if (gop) args.insert(args.end(), {"-g", std::to_string(gop)});
  make(tools, file, args, bench);
  return pathToUtf8(file);
}

std::string cachedFile(const Toolkit& tools, const std::string& name, const std::vector<std::string>& args,
                       const char* bench) {
  fs::path dir = cacheDir();
  fs::create_directories(dir);
  fs::path file = dir / name;
  if (!fs::exists(file)) make(tools, file, args, bench);
  return pathToUtf8(file);
}

// The codecs are not part of the file name, so callers must give each set of codecs its own name
// or extension. 90 seconds, "vp9" and "webm" give "source-360p-90s-vp9.webm".
std::string cachedMedia(const Toolkit& tools, int seconds, const std::string& name, const std::string& ext,
                        const std::vector<std::string>& codecs, const char* bench) {
  std::string secs = std::to_string(seconds);
  std::vector<std::string> args = {
      "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25:duration=" + secs,
      "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=" + secs};
  args.insert(args.end(), codecs.begin(), codecs.end());
  return cachedFile(tools, "source-360p-" + lengthName(seconds) + "-" + name + "." + ext, args, bench);
}

}  // namespace quarn
