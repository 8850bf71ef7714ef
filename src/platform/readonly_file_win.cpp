/*
 * Opens a path with CreateFileW, takes size and last write time from the open handle, then serves
 * reads at given offsets. The handle has one owner at a time: a move leaves noHandle behind, and
 * only a handle other than that is closed.
 */
#include "platform/readonly_file.h"

#include <windows.h>

#include <utility>

#include "platform/errors.h"
#include "platform/paths.h"

namespace quarn {

namespace {

HANDLE handleOf(std::intptr_t h) {
  return reinterpret_cast<HANDLE>(h);
}
constexpr std::intptr_t noHandle = -1;

// FILETIME counts 100 ns steps since 1601-01-01.
std::int64_t unixSeconds(const FILETIME& ft) {
  ULARGE_INTEGER u;
  u.LowPart = ft.dwLowDateTime;
  u.HighPart = ft.dwHighDateTime;
  // 11644473600 is the seconds from 1601 to 1970: 116444736015000000 steps divide to 11644473601,
  // the half second dropped, and give 1.
  return static_cast<std::int64_t>(u.QuadPart / 10000000ULL) - 11644473600LL;
}

}  // namespace

ReadOnlyFile::ReadOnlyFile(ReadOnlyFile&& o) noexcept
    : h_(std::exchange(o.h_, noHandle)), size_(o.size_), mtime_(o.mtime_) {}

ReadOnlyFile& ReadOnlyFile::operator=(ReadOnlyFile&& o) noexcept {
  if (this != &o) {
    if (h_ != noHandle) CloseHandle(handleOf(h_));
    h_ = std::exchange(o.h_, noHandle);
    size_ = o.size_;
    mtime_ = o.mtime_;
  }
  return *this;
}

ReadOnlyFile::~ReadOnlyFile() {
  if (h_ != noHandle) CloseHandle(handleOf(h_));
}

Result<ReadOnlyFile> ReadOnlyFile::open(const std::filesystem::path& path) {
  // Shared for deletion too, so the sweeper can remove a job while it downloads.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return systemError("open " + pathToUtf8(path), static_cast<int>(GetLastError()));
  }
  ReadOnlyFile f;
  f.h_ = reinterpret_cast<std::intptr_t>(h);
  LARGE_INTEGER size;
  FILETIME written;
  if (!GetFileSizeEx(h, &size) || !GetFileTime(h, nullptr, nullptr, &written)) {
    // Opened but not readable as a file: nothing the caller could act on.
    return fail("stat " + pathToUtf8(path) + ": " + systemErrorText(static_cast<int>(GetLastError())));
  }
  f.size_ = static_cast<std::uint64_t>(size.QuadPart);
  f.mtime_ = unixSeconds(written);
  return f;
}

Result<std::size_t> ReadOnlyFile::readAt(std::uint64_t offset, char* buf, std::size_t n) {
  // The offset goes in as two 32-bit halves: 0x100000005 becomes Offset 5 and OffsetHigh 1. The
  // handle was opened without FILE_FLAG_OVERLAPPED, so ReadFile still waits for the data.
  OVERLAPPED ov{};
  ov.Offset = static_cast<DWORD>(offset);
  ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  // ReadFile counts in 32 bits, so a larger request is cut to 1 GiB and the caller sees a short
  // read.
  DWORD want = n > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n);
  if (!::ReadFile(handleOf(h_), buf, want, &got, &ov)) {
    DWORD e = GetLastError();
    // With an explicit offset, a read starting at the end fails with this code; it becomes the 0
    // that means end of file.
    if (e == ERROR_HANDLE_EOF) return std::size_t{0};
    return systemError("read", static_cast<int>(e));
  }
  return static_cast<std::size_t>(got);
}

}  // namespace quarn
