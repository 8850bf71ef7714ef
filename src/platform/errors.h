// The operating system's error codes (errno, GetLastError) as Errors.
//
// Thread-safe; text crosses as UTF-8 (platform/paths.h).
#pragma once

#include <string>
#include <string_view>
#include "base/result.h"

namespace quarn {

// systemErrorText turns an errno (POSIX) or GetLastError (Windows) value into text.
std::string systemErrorText(int code);

// systemErrorKind sorts an errno (POSIX) or GetLastError (Windows) value into the
// kinds callers act on; the one place that knows the platform's codes.
ErrorKind systemErrorKind(int code);

// systemError is the error of a failed system call: "what: reason", with its kind.
Error systemError(std::string_view what, int code);

}  // namespace quarn
