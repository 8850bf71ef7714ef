// ProbeCache: what ffprobe answered for content the agent has seen before. The editor
// sends every file of a project again with each render, and each ffprobe run costs its
// start-up (on Debian's build, loading over 200 libraries: 0.15 s of a core) before it
// reads a byte, so a render of media sent before starts without them.
//
// Entries are found by the content's digest (base/digest.h) and the extension of the
// name it is stored under, since ffprobe's guess of a format reads the extension too.
// Only answers that name a format are kept, so a failed or cancelled run is asked
// again. Shared by every copy of the tools; safe on any thread.
#pragma once

#include <cstddef>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "base/mutex.h"
#include "render/planning/media.h"

namespace quarn {

// How many answers are kept; the one used longest ago goes first. An entry is a few
// hundred bytes.
inline constexpr std::size_t probeCacheSize = 1000;

class ProbeCache {
 public:
  // key is what find and keep take for a stored file: "" when its digest is unknown.
  static std::string key(const std::string& digest, const std::string& path);

  std::optional<MediaProbe> find(const std::string& key) QUARN_EXCLUDES(mu_);
  void keep(const std::string& key, const MediaProbe& probe) QUARN_EXCLUDES(mu_);

 private:
  using Entries = std::list<std::pair<std::string, MediaProbe>>;
  Mutex mu_;
  Entries used_ QUARN_GUARDED_BY(mu_);  // most recently used first
  std::map<std::string, Entries::iterator> index_ QUARN_GUARDED_BY(mu_);
};

}  // namespace quarn
