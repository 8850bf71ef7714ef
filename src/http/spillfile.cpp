#include <system_error>
#include <utility>

#include "http/multipart.h"

namespace fs = std::filesystem;

SpillFile::SpillFile(fs::path owned) : path_(std::move(owned)), owned_(!path_.empty()) {}

SpillFile::SpillFile(SpillFile&& o) noexcept
    : path_(std::move(o.path_)), owned_(std::exchange(o.owned_, false)) {
  o.path_.clear();
}

SpillFile& SpillFile::operator=(SpillFile&& o) noexcept {
  if (this != &o) {
    removeOwned();
    path_ = std::move(o.path_);
    owned_ = std::exchange(o.owned_, false);
    o.path_.clear();
  }
  return *this;
}

SpillFile::~SpillFile() { removeOwned(); }

void SpillFile::removeOwned() {
  if (!owned_) return;
  owned_ = false;
  std::error_code ec;
  fs::remove(path_, ec);  // nothing more to do when it fails: the file is not ours to keep
}

Result<ReadOnlyFile> SpillFile::open() const { return ReadOnlyFile::open(path_); }

Result<void> SpillFile::moveTo(const fs::path& dest) {
  if (!owned_) return fail("rename " + pathToUtf8(path_) + ": the file was moved away already");
  if (auto r = renameReplacing(path_, dest); !r) return r;
  path_ = dest;
  owned_ = false;
  return {};
}
