// Request-target handling: splitting, percent-decoding, the canonical form of a path
// and the escaping of a path for a Location header. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quarn {

struct TargetParts {
  std::string Path;      // percent-decoded
  std::string RawQuery;  // after the first "?", still encoded
};

// splitTarget accepts origin-form ("/p?q") and absolute-form ("http://h/p?q")
// targets; anything else, or a bad percent escape, yields nothing.
std::optional<TargetParts> splitTarget(std::string_view target);

// cleanPath is the canonical form of a request path: rooted, no "." or ".."
// elements, no repeated slashes, a trailing slash kept. It never begins with "//".
std::string cleanPath(std::string_view p);

// escapePath percent-encodes a decoded path for use in a URL. Backslashes are
// escaped too: browsers read "/\" at the start of a Location like "//".
std::string escapePath(std::string_view p);

// percentDecode decodes %XX escapes (and "+" as a blank when plusIsSpace).
std::optional<std::string> percentDecode(std::string_view s, bool plusIsSpace);

}  // namespace quarn
