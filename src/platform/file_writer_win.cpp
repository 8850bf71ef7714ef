#include <windows.h>

#include <array>
#include <string>
#include <utility>

#include "platform/file_writer.h"
#include "platform/errors.h"
#include "platform/own_files.h"
#include "platform/paths.h"
#include "platform/security_win.h"

namespace quarn {

namespace fs = std::filesystem;

namespace {

// One WriteFile call takes at most this much, well inside a DWORD.
constexpr std::size_t maxWriteChunk = 1 << 30;
constexpr std::intptr_t noHandle = -1;

HANDLE handleOf(std::intptr_t h) {
  return reinterpret_cast<HANDLE>(h);
}

Error errorOf(const char* step, const fs::path& p, DWORD code) {
  return systemError(std::string(step) + " " + pathToUtf8(p), static_cast<int>(code));
}

}  // namespace

FileWriter::FileWriter(FileWriter&& o) noexcept
    : h_(std::exchange(o.h_, noHandle)), path_(std::move(o.path_)) {}

FileWriter& FileWriter::operator=(FileWriter&& o) noexcept {
  if (this != &o) {
    if (h_ != noHandle) CloseHandle(handleOf(h_));
    h_ = std::exchange(o.h_, noHandle);
    path_ = std::move(o.path_);
  }
  return *this;
}

FileWriter::~FileWriter() {
  if (h_ != noHandle) CloseHandle(handleOf(h_));
}

Result<FileWriter> FileWriter::createUnique(const fs::path& dir, std::string_view prefix) {
  PrivateSecurity sec;
  if (!sec.attributes()) return errorOf("create file in", dir, GetLastError());
  return withUniqueName("create file in", dir, prefix, [&](const fs::path& p) -> Result<FileWriter> {
    // Shared for deletion, so the file can be removed or renamed by name while open,
    // as on POSIX; the handle is not inheritable (bInheritHandle FALSE).
    HANDLE h = CreateFileW(p.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           sec.attributes(), CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return errorOf("open", p, GetLastError());
    FileWriter f;
    f.h_ = reinterpret_cast<std::intptr_t>(h);
    f.path_ = p;
    return f;
  });
}

Result<FileWriter> FileWriter::createReplacing(const fs::path& path) {
  // The folder's inherited access applies, as the process's mask does on POSIX.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return errorOf("open", path, GetLastError());
  FileWriter f;
  f.h_ = reinterpret_cast<std::intptr_t>(h);
  f.path_ = path;
  return f;
}

Result<void> FileWriter::write(std::string_view bytes) {
  if (h_ == noHandle) return fail("write " + pathToUtf8(path_) + ": file is closed");
  const char* d = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    DWORD want = static_cast<DWORD>(left > maxWriteChunk ? maxWriteChunk : left);
    DWORD done = 0;
    if (!::WriteFile(handleOf(h_), d, want, &done, nullptr)) {
      return errorOf("write", path_, GetLastError());
    }
    if (done == 0) return fail("write " + pathToUtf8(path_) + ": nothing written");
    d += done;
    left -= done;
  }
  return {};
}

Result<void> FileWriter::close() {
  if (h_ == noHandle) return {};
  HANDLE h = handleOf(std::exchange(h_, noHandle));
  if (!CloseHandle(h)) return errorOf("close", path_, GetLastError());
  return {};
}

Result<void> FileWriter::sync() {
  if (h_ == noHandle) return fail("sync " + pathToUtf8(path_) + ": file is closed");
  if (!FlushFileBuffers(handleOf(h_))) return errorOf("sync", path_, GetLastError());
  return {};
}

FolderLock::FolderLock(FolderLock&& o) noexcept : h_(std::exchange(o.h_, noHandle)) {}

FolderLock& FolderLock::operator=(FolderLock&& o) noexcept {
  if (this != &o) {
    if (h_ != noHandle) CloseHandle(handleOf(h_));
    h_ = std::exchange(o.h_, noHandle);
  }
  return *this;
}

FolderLock::~FolderLock() {
  if (h_ != noHandle) CloseHandle(handleOf(h_));
}

Result<FolderLock> FolderLock::take(const fs::path& dir) {
  const fs::path p = dir / folderLockName;
  PrivateSecurity sec;
  if (!sec.attributes()) return errorOf("open", p, GetLastError());
  // Open to anyone, so that whatever copies or reads the folder can; the lock is a
  // byte range of it, which a second taker, from any process, is refused while this
  // one lasts. FILE_FLAG_OPEN_REPARSE_POINT: a link planted in the folder locks nothing
  // else.
  HANDLE h = CreateFileW(p.c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, sec.attributes(),
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return errorOf("open", p, GetLastError());
  OVERLAPPED at{};
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    const DWORD e = GetLastError();
    CloseHandle(h);
    if (e == ERROR_LOCK_VIOLATION || e == ERROR_SHARING_VIOLATION) {
      return fail("lock " + pathToUtf8(dir) + ": held by another run", ErrorKind::busy);
    }
    return errorOf("lock", p, e);
  }
  FolderLock l;
  l.h_ = reinterpret_cast<std::intptr_t>(h);
  return l;
}

Result<void> renameReplacing(const fs::path& from, const fs::path& to) {
  // Without MOVEFILE_COPY_ALLOWED a move across volumes fails with
  // ERROR_NOT_SAME_DEVICE (kind crossDevice), and the caller copies instead.
  if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return {};
  DWORD e = GetLastError();
  return systemError("rename " + pathToUtf8(from) + " " + pathToUtf8(to), static_cast<int>(e));
}

Result<void> linkFile(const fs::path& existing, const fs::path& link) {
  if (CreateHardLinkW(link.c_str(), existing.c_str(), nullptr)) return {};
  DWORD e = GetLastError();
  return systemError("link " + pathToUtf8(existing) + " " + pathToUtf8(link), static_cast<int>(e));
}

}  // namespace quarn
