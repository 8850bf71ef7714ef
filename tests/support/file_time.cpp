#include "support/file_time.h"

#include <chrono>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#endif

namespace quarn {

namespace fs = std::filesystem;

void setModified(const fs::path& p, fs::file_time_type t) {
#ifndef _WIN32
  fs::last_write_time(p, t);
#else
  // FILETIME counts 100 ns steps from 1601-01-01.
  using Ticks = std::chrono::duration<long long, std::ratio<1, 10000000> >;
  constexpr long long unixToFiletime = 11644473600LL * 10000000LL;
  auto sinceUnix = std::chrono::file_clock::to_sys(t).time_since_epoch();
  long long ticks = std::chrono::duration_cast<Ticks>(sinceUnix).count() + unixToFiletime;
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(ticks);
  ft.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  // Backup semantics lets CreateFileW open a directory.
  HANDLE h =
      CreateFileW(p.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  bool ok = h != INVALID_HANDLE_VALUE && SetFileTime(h, nullptr, nullptr, &ft);
  std::error_code ec(static_cast<int>(GetLastError()), std::system_category());
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  if (!ok) throw fs::filesystem_error("cannot set file time", p, ec);
#endif
}

}  // namespace quarn
