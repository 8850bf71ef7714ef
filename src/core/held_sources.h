// HeldSources: the uploaded sources that jobs not yet ended hold, by content, so that
// a file sent again while an earlier copy waits or renders costs no second copy.
//
// The editor sends every file of a project with every render. A source stored in a
// job directory is held here from the moment it is stored until its job ends (or its
// request fails); a new upload whose size and fingerprint equal a held source's, and
// whose bytes compare equal to it, is stored as a hard link to that source instead of
// as a copy. The fingerprint alone never decides: a crafted collision must not make
// one job render another job's file. Where no link can be made (another file system,
// a FAT drive, a link limit) the copy is stored as it is.
//
// Sources are only ever read once stored (the runners only read), so a link shared by
// two jobs is never written through. Safe on any thread: the map is behind its own
// lock, and the byte comparison and the link are made outside it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"

namespace quarn {

// SourceContent says what a stored file holds: its size and the fingerprint of its
// bytes (base/digest.h), as the upload's reader took them.
struct SourceContent {
  std::uint64_t Size = 0;
  std::string Digest;
};

class HeldSources {
 public:
  // linkHeld makes dest a hard link to a source held by a directory other than owner
  // whose size and fingerprint are those of content and whose bytes equal the file
  // at incoming. False, with nothing made, when there is none, the bytes differ or no
  // link can be made: the caller stores incoming then.
  bool linkHeld(const std::filesystem::path& incoming, const SourceContent& content,
                const std::filesystem::path& dest, const std::filesystem::path& owner) const
      QUARN_EXCLUDES(mu_);
  // hold records file, stored in the job directory owner, as holding content.
  void hold(const std::filesystem::path& owner, const std::filesystem::path& file,
            const SourceContent& content) QUARN_EXCLUDES(mu_);
  // release forgets every source of owner; called before they are removed.
  void release(const std::filesystem::path& owner) QUARN_EXCLUDES(mu_);

 private:
  using Key = std::pair<std::uint64_t, std::string>;
  struct Held {
    std::filesystem::path Owner;
    std::filesystem::path File;
  };
  mutable Mutex mu_;
  std::map<Key, std::vector<Held>> held_ QUARN_GUARDED_BY(mu_);
};

// sameBytes: whether the files at a and b hold the same bytes; false when either
// cannot be read.
bool sameBytes(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace quarn
