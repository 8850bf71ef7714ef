/*
 * Keeps probe answers in a list ordered by use, with a map of iterators into it for lookup, so the
 * two must change together under the one lock.
 */
#include "render/running/probe_cache.h"

#include "platform/paths.h"

namespace quarn {

std::string ProbeCache::key(const std::string& digest, const std::string& path) {
  if (digest.empty()) return "";
  return digest + " " + pathToUtf8(pathFromUtf8(path).extension());
}

std::optional<MediaProbe> ProbeCache::find(const std::string& key) {
  if (key.empty()) return std::nullopt;
  MutexLock lock(mu_);
  auto it = index_.find(key);
  if (it == index_.end()) return std::nullopt;
  // splice relinks the node without copying it, so the iterator in index_ stays valid.
  used_.splice(used_.begin(), used_, it->second);
  return it->second->second;
}

void ProbeCache::keep(const std::string& key, const MediaProbe& probe) {
  if (key.empty() || !probe.Format) return;
  MutexLock lock(mu_);
  if (auto it = index_.find(key); it != index_.end()) {
    it->second->second = probe;
    used_.splice(used_.begin(), used_, it->second);
    return;
  }
  used_.emplace_front(key, probe);
  index_[key] = used_.begin();
  if (used_.size() > probeCacheSize) {
    // The index entry goes first: its key is read from the node pop_back destroys.
    index_.erase(used_.back().first);
    used_.pop_back();
  }
}

}  // namespace quarn
