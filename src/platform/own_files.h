// Files and folders the agent reads and makes for itself: small whole files, private
// files and folders (owner only), unique names and modification times.
//
// Thread-safe; text crosses as UTF-8 (platform/paths.h).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include "base/result.h"
#include "platform/paths.h"
#include "platform/random.h"

namespace quarn {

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

// A clash of random names is all but impossible; the bound only stops a loop on a
// folder that reports every name as taken.
inline constexpr int maxNameTries = 100;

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
