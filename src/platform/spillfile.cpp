#include "platform/spillfile.h"

#include <memory>
#include <system_error>
#include <utility>

#include "platform/paths.h"
#include "platform/file_writer.h"

namespace quarn {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t copyBufferBytes = 1 << 20;

Result<void> copyContent(const SpillFile& content, const fs::path& dest) {
  auto in = content.open();
  if (!in) return in.failure();
  auto out = FileWriter::createReplacing(dest);
  if (!out) return out.failure();
  auto buf = std::make_unique<char[]>(copyBufferBytes);
  std::uint64_t offset = 0;
  while (true) {
    auto n = in->readAt(offset, buf.get(), copyBufferBytes);
    if (!n) {
      return fail("copy " + pathToUtf8(content.path()) + " to " + pathToUtf8(dest) + ": " + n.error(),
                  n.kind());
    }
    if (*n == 0) break;
    if (auto w = out->write(std::string_view(buf.get(), *n)); !w) return w;
    offset += *n;
  }
  // As for any stored file, an error from closing is not a failure of the save.
  (void)out->close();
  return {};
}

}  // namespace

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

SpillFile::~SpillFile() {
  removeOwned();
}

void SpillFile::removeOwned() {
  if (!owned_) return;
  owned_ = false;
  std::error_code ec;
  fs::remove(path_, ec);  // nothing more to do when it fails: the file is not ours to keep
}

Result<ReadOnlyFile> SpillFile::open() const {
  return ReadOnlyFile::open(path_);
}

Result<void> SpillFile::moveTo(const fs::path& dest) {
  if (!owned_) return fail("rename " + pathToUtf8(path_) + ": the file was moved away already");
  if (auto r = renameReplacing(path_, dest); !r) return r;
  path_ = dest;
  owned_ = false;
  return {};
}

Result<void> storeContent(SpillFile& content, const fs::path& dest) {
  if (content.owned()) {
    auto moved = content.moveTo(dest);
    if (moved || moved.kind() != ErrorKind::crossDevice) return moved;
  } else if (content.path() == dest) {
    return {};  // stored here already; copying onto itself would truncate it
  }
  return copyContent(content, dest);
}

}  // namespace quarn
