/*
 * Implements file writing, folder locks, renames and hard links with POSIX calls. A FileWriter
 * gets its descriptor from one of the two create functions, and write and sync need it still open,
 * while a second close succeeds and does nothing. Both classes own a descriptor, with -1 meaning
 * none, and a move leaves -1 behind so that one object alone closes it. Failures carry errno
 * through systemError, which gives callers a kind to act on.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>

#include "platform/errors.h"
#include "platform/own_files.h"
#include "platform/file_writer.h"

namespace quarn {

namespace fs = std::filesystem;

FileWriter::FileWriter(FileWriter&& o) noexcept : h_(std::exchange(o.h_, -1)), path_(std::move(o.path_)) {}

FileWriter& FileWriter::operator=(FileWriter&& o) noexcept {
  if (this != &o) {
    if (h_ >= 0) ::close(static_cast<int>(h_));
    h_ = std::exchange(o.h_, -1);
    path_ = std::move(o.path_);
  }
  return *this;
}

FileWriter::~FileWriter() {
  // An error from this close is lost; call close() first where it matters.
  if (h_ >= 0) ::close(static_cast<int>(h_));
}

Result<FileWriter> FileWriter::createUnique(const fs::path& dir, std::string_view prefix) {
  return withUniqueName("create file in", dir, prefix, [](const fs::path& p) -> Result<FileWriter> {
    // O_EXCL makes open fail when the name is taken, even by a dangling link, and withUniqueName
    // picks another number if the error's kind is exists.
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return systemError("open " + p.string(), errno);
    FileWriter f;
    f.h_ = fd;
    f.path_ = p;
    return f;
  });
}

Result<FileWriter> FileWriter::createReplacing(const fs::path& path) {
  // O_TRUNC empties an existing file here, before any write.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return systemError("open " + path.string(), errno);
  FileWriter f;
  f.h_ = fd;
  f.path_ = path;
  return f;
}

Result<void> FileWriter::write(std::string_view bytes) {
  if (h_ < 0) return fail("write " + path_.string() + ": file is closed");
  const char* d = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    // The kernel may take fewer bytes than asked: if it takes 4 of 10, d moves on 4 and the loop
    // offers the remaining 6.
    ssize_t n = ::write(static_cast<int>(h_), d, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemError("write " + path_.string(), errno);
    }
    d += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

Result<void> FileWriter::close() {
  if (h_ < 0) return {};
  // h_ is cleared before the close, so the destructor can't close the same number again after
  // another open has reused it.
  int fd = static_cast<int>(std::exchange(h_, -1));
  // POSIX leaves the descriptor closed even when close reports EINTR: no retry.
  if (::close(fd) != 0 && errno != EINTR) {
    return systemError("close " + path_.string(), errno);
  }
  return {};
}

Result<void> FileWriter::sync() {
  if (h_ < 0) return fail("sync " + path_.string() + ": file is closed");
  if (::fsync(static_cast<int>(h_)) != 0) return systemError("sync " + path_.string(), errno);
  return {};
}

FolderLock::FolderLock(FolderLock&& o) noexcept : h_(std::exchange(o.h_, -1)) {}

FolderLock& FolderLock::operator=(FolderLock&& o) noexcept {
  if (this != &o) {
    if (h_ >= 0) ::close(static_cast<int>(h_));
    h_ = std::exchange(o.h_, -1);
  }
  return *this;
}

FolderLock::~FolderLock() {
  // Closing the descriptor releases the flock; the lock file itself stays in the folder.
  if (h_ >= 0) ::close(static_cast<int>(h_));
}

Result<FolderLock> FolderLock::take(const fs::path& dir) {
  const fs::path p = dir / folderLockName;
  // O_NOFOLLOW: a link planted in the folder locks nothing else.
  int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return systemError("open " + p.string(), errno);
  // flock, not fcntl's locks: those belong to the process, so a second lock of the
  // same folder in this process would be granted.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    // Saved first, because close may overwrite errno.
    const int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) return fail("lock " + dir.string() + ": held by another run", ErrorKind::busy);
    return systemError("lock " + dir.string(), e);
  }
  FolderLock l;
  l.h_ = fd;
  return l;
}

Result<void> renameReplacing(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  return systemError("rename " + from.string() + " " + to.string(), errno);
}

Result<void> linkFile(const fs::path& existing, const fs::path& link) {
  // Unlike rename, link never replaces an existing target.
  if (::link(existing.c_str(), link.c_str()) == 0) return {};
  return systemError("link " + existing.string() + " " + link.string(), errno);
}

}  // namespace quarn
