// SpillFile: a temporary file that holds one upload's content, and storing that
// content elsewhere.
//
// Made by the multipart reader on its request's thread; a SpillFile belongs to one
// thread at a time.
#pragma once

#include <filesystem>

#include "base/result.h"
#include "platform/readonly_file.h"

namespace quarn {

// SpillFile: the file that holds one upload's content. While owned, the file is
// deleted when the SpillFile goes away; moveTo hands it over to the caller.
class SpillFile {
 public:
  SpillFile() = default;
  explicit SpillFile(std::filesystem::path owned);
  SpillFile(SpillFile&& o) noexcept;
  SpillFile& operator=(SpillFile&& o) noexcept;
  SpillFile(const SpillFile&) = delete;
  SpillFile& operator=(const SpillFile&) = delete;
  ~SpillFile();

  // path is where the content lies now: the spill file, or where it was moved to.
  const std::filesystem::path& path() const { return path_; }
  bool owned() const { return owned_; }
  // open opens the content for reading back.
  Result<ReadOnlyFile> open() const;
  // moveTo renames the owned file to dest, replacing a file there. Afterwards dest
  // belongs to the caller and path() names it. A move across file systems fails with
  // the kind crossDevice (the caller copies instead).
  Result<void> moveTo(const std::filesystem::path& dest);
  // discard removes the owned file now, for content that is kept elsewhere.
  void discard() { removeOwned(); }

 private:
  void removeOwned();
  std::filesystem::path path_;
  bool owned_ = false;
};

// storeContent puts content at dest, replacing a file there: the owned file is renamed
// into place; where a rename cannot work (another file system, or content already
// moved by an earlier call) it is copied through a fixed buffer. Errors name the
// operation, the paths and the reason; a failed copy may leave a partial file.
Result<void> storeContent(SpillFile& content, const std::filesystem::path& dest);

}  // namespace quarn
