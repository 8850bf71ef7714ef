#include "core/held_sources.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "platform/readonly_file.h"
#include "platform/file_writer.h"

namespace quarn {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t compareBytes = 1 << 20;

}  // namespace

bool sameBytes(const fs::path& a, const fs::path& b) {
  auto fa = ReadOnlyFile::open(a);
  auto fb = ReadOnlyFile::open(b);
  if (!fa || !fb || fa->size() != fb->size()) return false;
  auto bufA = std::make_unique<char[]>(compareBytes);
  auto bufB = std::make_unique<char[]>(compareBytes);
  for (std::uint64_t offset = 0;;) {
    auto na = fa->readAt(offset, bufA.get(), compareBytes);
    if (!na) return false;
    if (*na == 0) {
      char extra;
      auto nb = fb->readAt(offset, &extra, 1);
      return nb && *nb == 0;
    }
    // Reads may come short of what was asked: take as much of b as a gave.
    for (std::size_t got = 0; got < *na;) {
      auto nb = fb->readAt(offset + got, bufB.get() + got, *na - got);
      if (!nb || *nb == 0) return false;
      got += *nb;
    }
    if (std::memcmp(bufA.get(), bufB.get(), *na) != 0) return false;
    offset += *na;
  }
}

bool HeldSources::linkHeld(const fs::path& incoming, const SourceContent& content, const fs::path& dest,
                           const fs::path& owner) const {
  if (content.Digest.empty()) return false;
  std::vector<fs::path> candidates;
  {
    MutexLock lock(mu_);
    auto it = held_.find(Key{content.Size, content.Digest});
    if (it == held_.end()) return false;
    for (const Held& h : it->second) {
      if (h.Owner != owner) candidates.push_back(h.File);
    }
  }
  // Compared and linked outside the lock: a large comparison must not stall other
  // uploads. A candidate whose job ends meanwhile fails to open or to link, and the
  // next one is tried; one linked in time keeps its bytes through the link.
  for (const fs::path& candidate : candidates) {
    if (sameBytes(incoming, candidate) && linkFile(candidate, dest)) return true;
  }
  return false;
}

void HeldSources::hold(const fs::path& owner, const fs::path& file, const SourceContent& content) {
  if (content.Digest.empty()) return;
  MutexLock lock(mu_);
  held_[Key{content.Size, content.Digest}].push_back(Held{owner, file});
}

void HeldSources::release(const fs::path& owner) {
  MutexLock lock(mu_);
  for (auto it = held_.begin(); it != held_.end();) {
    auto& list = it->second;
    list.erase(std::remove_if(list.begin(), list.end(), [&](const Held& h) { return h.Owner == owner; }),
               list.end());
    it = list.empty() ? held_.erase(it) : std::next(it);
  }
}

}  // namespace quarn
