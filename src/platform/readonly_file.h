// ReadOnlyFile: an open, read-only file with its size and modification time, closed when
// the owner goes away. Opened close-on-exec / not inheritable, so no child process
// ever holds it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/result.h"

namespace quarn {

class ReadOnlyFile {
 public:
  ReadOnlyFile() = default;
  ReadOnlyFile(ReadOnlyFile&& o) noexcept;
  ReadOnlyFile& operator=(ReadOnlyFile&& o) noexcept;
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
  ~ReadOnlyFile();

  // open opens path for reading; a missing or forbidden file fails with the kind
  // notFound or denied.
  static Result<ReadOnlyFile> open(const std::filesystem::path& path);

  std::uint64_t size() const { return size_; }
  std::int64_t mtimeSeconds() const { return mtime_; }  // Unix time, whole seconds
  // readAt reads up to n bytes at offset; 0 at end of file.
  Result<std::size_t> readAt(std::uint64_t offset, char* buf, std::size_t n);
  std::intptr_t native() const { return h_; }

 private:
  std::intptr_t h_ = -1;
  std::uint64_t size_ = 0;
  std::int64_t mtime_ = 0;
};

}  // namespace quarn
