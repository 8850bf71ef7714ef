/*
 * Opens a path once, takes size and modification time from the open descriptor, then serves reads
 * at given offsets. The descriptor has one owner at a time: a move leaves -1 behind, which the
 * destructor skips.
 */
#include "platform/readonly_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/errors.h"

namespace quarn {

ReadOnlyFile::ReadOnlyFile(ReadOnlyFile&& o) noexcept
    : h_(std::exchange(o.h_, -1)), size_(o.size_), mtime_(o.mtime_) {}

ReadOnlyFile& ReadOnlyFile::operator=(ReadOnlyFile&& o) noexcept {
  if (this != &o) {
    if (h_ >= 0) ::close(static_cast<int>(h_));
    h_ = std::exchange(o.h_, -1);
    size_ = o.size_;
    mtime_ = o.mtime_;
  }
  return *this;
}

ReadOnlyFile::~ReadOnlyFile() {
  if (h_ >= 0) ::close(static_cast<int>(h_));
}

Result<ReadOnlyFile> ReadOnlyFile::open(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return systemError("open " + path.string(), errno);
  ReadOnlyFile f;
  // From here f owns the descriptor, so the failure returns below close it through the destructor.
  f.h_ = fd;
  struct stat st {};
  // Opened but not readable as a file: nothing the caller could act on.
  if (::fstat(fd, &st) != 0) return fail("stat " + path.string() + ": " + systemErrorText(errno));
  // Opening a directory with O_RDONLY succeeds, so it has to be refused here.
  if (S_ISDIR(st.st_mode)) return fail(path.string() + " is a directory");
  f.size_ = static_cast<std::uint64_t>(st.st_size);
  f.mtime_ = static_cast<std::int64_t>(st.st_mtime);
  return f;
}

Result<std::size_t> ReadOnlyFile::readAt(std::uint64_t offset, char* buf, std::size_t n) {
  while (true) {
    // pread neither uses nor moves the file position, so reads may come in any order.
    ssize_t r = ::pread(static_cast<int>(h_), buf, n, static_cast<off_t>(offset));
    if (r >= 0) return static_cast<std::size_t>(r);
    if (errno != EINTR) return systemError("read", errno);
  }
}

}  // namespace quarn
