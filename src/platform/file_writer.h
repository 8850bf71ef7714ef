// FileWriter: a file open for writing, and the file operations that std::filesystem
// cannot do the same way on every platform (exclusive private creation, a rename that
// replaces its target).
//
// Used by the upload reader (spill files, on the request's thread) and the render in
// segments (the joined sound, on the runner's thread); a FileWriter belongs to one
// thread at a time. The handle
// is close-on-exec / not inheritable, so no child process ever holds it, and it is
// closed when the owner goes away. Removing the file is the caller's business.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quarn {

class FileWriter {
 public:
  FileWriter() = default;
  FileWriter(FileWriter&& o) noexcept;
  FileWriter& operator=(FileWriter&& o) noexcept;
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;
  ~FileWriter();

  // createUnique creates a new file in dir named prefix followed by a random decimal
  // number, readable and writable by the owner only (0600; on Windows an access list
  // of the owner and the system alone). It never opens a file that exists already:
  // on a clash of names it tries another number.
  static Result<FileWriter> createUnique(const std::filesystem::path& dir, std::string_view prefix);
  // createReplacing opens path for writing: created when absent (0666 reduced by the
  // process's file-creation mask; on Windows the folder's inherited access),
  // truncated to length zero when present.
  static Result<FileWriter> createReplacing(const std::filesystem::path& path);

  const std::filesystem::path& path() const { return path_; }
  bool isOpen() const { return h_ >= 0; }
  // write writes all of bytes, or fails naming the path and the reason.
  Result<void> write(std::string_view bytes);
  // sync waits until what was written is on the disk itself, so that a rename after
  // it never leaves an empty file behind a power cut.
  Result<void> sync();
  // close closes the handle; its error is reported (a full disk can show only here).
  Result<void> close();

 private:
  std::intptr_t h_ = -1;
  std::filesystem::path path_;
};

// renameReplacing moves the file from to the path to within one file system,
// replacing a file that is there. When the two lie on different file systems it
// fails with the kind crossDevice, so the caller can copy instead.
Result<void> renameReplacing(const std::filesystem::path& from, const std::filesystem::path& to);

// writeFileAtomically makes data the whole content of path, or leaves what was there:
// it is written to a private file beside it (owner only, as createUnique makes it),
// put on the disk and renamed over path, so that a reader, a crash or a power cut
// meets the old content or the new, never a part. A failure removes the new file.
Result<void> writeFileAtomically(const std::filesystem::path& path, std::string_view data);

// atomicWritePrefix is how the names of writeFileAtomically's new files for a file
// called name begin: whoever clears the folder must spare them while a write may run.
std::string atomicWritePrefix(const std::filesystem::path& name);

// FolderLock is an exclusive lock on a folder that lasts while the object does, taken
// through a file "lock" in it (created owner-only when absent): no other process,
// and no other FolderLock of this one, holds the same folder meanwhile, while anyone
// may still read the file. The lock goes with the process, however it ends; no child
// process inherits it. On Windows the folder cannot be removed while it is held: drop
// the lock first.
class FolderLock {
 public:
  FolderLock() = default;
  FolderLock(FolderLock&& o) noexcept;
  FolderLock& operator=(FolderLock&& o) noexcept;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock();

  // take locks dir; the kind busy when another holds it.
  static Result<FolderLock> take(const std::filesystem::path& dir);
  bool held() const { return h_ != -1; }

 private:
  std::intptr_t h_ = -1;
};

// The name of the file FolderLock locks a folder through.
inline constexpr const char* folderLockName = "lock";

// linkFile makes link a second name (a hard link) of the file existing. A link that
// exists already fails with the kind exists; another file system (crossDevice), a
// file system without links or a full link count fail with their own reasons.
Result<void> linkFile(const std::filesystem::path& existing, const std::filesystem::path& link);

}  // namespace quarn
