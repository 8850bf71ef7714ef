// The operating-system seam: everything that differs between Windows and POSIX
// apart from child processes (see platform/process.h).
//
// Paths are std::filesystem::path; text that crosses into this module is UTF-8 and is
// turned into the platform's wide form only here. All functions are thread-safe.
// <windows.h> never leaks out of platform/*.cpp.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quarn {

#ifdef _WIN32
inline constexpr std::string_view exeSuffix = ".exe";
#else
inline constexpr std::string_view exeSuffix = "";
#endif

// randomBytes fills out from the cryptographically strong source, or fails; a partial
// fill is a failure.
Result<void> randomBytes(std::span<unsigned char> out);

// randomDecimal is a random 64-bit number in decimal, for unique file names.
Result<std::string> randomDecimal();

// A clash of random names is all but impossible; the bound only stops a loop on a
// folder that reports every name as taken.
inline constexpr int maxNameTries = 100;

// localTime converts t to the local calendar time.
std::tm localTime(std::time_t t);

// executablePath is the full path of the running executable; empty when unknown.
std::filesystem::path executablePath();

// lookPath finds an executable along the search path (PATH, with the system's
// executable extensions on Windows). A match reached only through the current
// directory is refused. Empty when nothing is found.
std::filesystem::path lookPath(std::string_view name);

// tempDir is the system's temporary folder.
std::filesystem::path tempDir();

// pathFromUtf8 / pathToUtf8 convert between UTF-8 text and paths.
std::filesystem::path pathFromUtf8(std::string_view s);
std::string pathToUtf8(const std::filesystem::path& p);

// systemErrorText turns an errno (POSIX) or GetLastError (Windows) value into text.
std::string systemErrorText(int code);

// systemErrorKind sorts an errno (POSIX) or GetLastError (Windows) value into the
// kinds callers act on; the one place that knows the platform's codes.
ErrorKind systemErrorKind(int code);

// systemError is the error of a failed system call: "what: reason", with its kind.
Error systemError(std::string_view what, int code);

// readWholeFile reads a file into memory; for small files such as the token.
Result<std::string> readWholeFile(const std::filesystem::path& p);

// writePrivateFile writes data as the file's whole content, creating it with owner
// read/write permission only (0600) when absent.
Result<void> writePrivateFile(const std::filesystem::path& p, std::string_view data);

// makePrivateDir creates one directory with owner-only permission (0700). A name that
// exists already fails with the kind `exists`, so callers can try another.
Result<void> makePrivateDir(const std::filesystem::path& p);

// isOwnDirectory: whether p is a directory itself (not a link to one) owned by the
// user the agent runs as.
bool isOwnDirectory(const std::filesystem::path& p);

// touch sets the modification time of p, a file or a directory, to now.
Result<void> touch(const std::filesystem::path& p);

// raiseOpenFileLimit lifts the soft limit on open files to the hard limit, so that
// many idle connections cannot starve the agent of descriptors; nothing to do where
// the platform has no such limit.
void raiseOpenFileLimit();

// setNoInherit keeps a socket or descriptor out of every child process.
void setNoInherit(std::intptr_t handle);

// exclusiveListen prepares a socket that is about to be bound for listening: no
// other socket may then listen on the same port (SO_EXCLUSIVEADDRUSE on Windows). On
// POSIX, where a port is never shared without asking, it allows a quick restart over
// connections left in TIME_WAIT (SO_REUSEADDR), which Windows would take as leave to
// share the port.
Result<void> exclusiveListen(std::intptr_t socket);

// sendFileToSocket copies length bytes of the file at offset to a blocking socket,
// in the kernel where the platform can (sendfile): true when it did, false when it
// cannot, so the caller copies through a buffer instead; an error when a write failed
// or the file ended early.
Result<bool> sendFileToSocket(std::intptr_t socket, std::intptr_t file, std::uint64_t offset,
                              std::uint64_t length);

// ignoreBrokenPipe keeps a write to a socket whose peer has gone from ending the
// process (POSIX SIGPIPE); nothing to do elsewhere.
void ignoreBrokenPipe();

// withUniqueName calls make with dir / (prefix + a random decimal number), with
// another number while it fails with the kind `exists`, and returns its result. The
// random source's failure is reported as op (such as "mkdir") on dir.
template <class Make>
auto withUniqueName(std::string_view op, const std::filesystem::path& dir, std::string_view prefix,
                    const Make& make) -> decltype(make(dir)) {
  for (int attempt = 0;; ++attempt) {
    auto number = randomDecimal();
    if (!number) return fail(std::string(op) + " " + pathToUtf8(dir) + ": " + number.error());
    auto made = make(dir / pathFromUtf8(std::string(prefix) + *number));
    if (made || made.kind() != ErrorKind::exists || attempt + 1 >= maxNameTries) return made;
  }
}

}  // namespace quarn
