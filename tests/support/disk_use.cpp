/*
 * Walks a folder and adds up the space of its regular files, recognising a file met under a second
 * name by the identity the system gives it. Both public functions rest on factsOf, which hides the
 * platform, and both count a file it cannot examine as 0.
 */
#include "support/disk_use.h"

#include <set>
#include <system_error>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

namespace quarn {

namespace fs = std::filesystem;

namespace {

// Identity and bytes of one file; false when it cannot be examined (gone meanwhile).
struct FileFacts {
  std::pair<std::uint64_t, std::uint64_t> Identity;
  std::uint64_t Bytes = 0;
  std::uint64_t Links = 0;
};

bool factsOf(const fs::path& p, FileFacts& out) {
#ifdef _WIN32
  // Full sharing lets other processes go on writing, renaming or deleting the file meanwhile.
  HANDLE h =
      CreateFileW(p.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  const bool ok = GetFileInformationByHandle(h, &info);
  CloseHandle(h);
  if (!ok) return false;
  out.Identity = {info.dwVolumeSerialNumber,
                  (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
  out.Bytes = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  out.Links = info.nNumberOfLinks;
  return true;
#else
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return false;
  out.Identity = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  // st_blocks counts units of 512 bytes on Linux, whatever the file system's block size, so holes
  // in a sparse file cost nothing.
  out.Bytes = static_cast<std::uint64_t>(st.st_blocks) * 512;
  out.Links = static_cast<std::uint64_t>(st.st_nlink);
  return true;
#endif
}

}  // namespace

std::uint64_t diskUse(const fs::path& folder) {
  std::set<std::pair<std::uint64_t, std::uint64_t>> seen;
  std::uint64_t total = 0;
  std::error_code ec;
  // An error ends the walk and the sum so far is returned; a missing folder gives 0.
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code tec;
    if (!it->is_regular_file(tec)) continue;
    FileFacts f;
    if (factsOf(it->path(), f) && seen.insert(f.Identity).second) total += f.Bytes;
  }
  return total;
}

std::uint64_t linkCount(const fs::path& file) {
  FileFacts f;
  return factsOf(file, f) ? f.Links : 0;
}

}  // namespace quarn
