// Byte ranges: reading a "Range" request header (RFC 9110, section 14) against a
// representation of a known size, and writing the matching "Content-Range" value.
//
// Pure functions on their arguments; callable from any thread. The file responder
// (http/fileserve.h) is the caller and decides the status from the outcome.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quarn {

// ByteRange: Length bytes from offset First; Length is never 0 and the range lies
// wholly inside the representation it was selected from.
struct ByteRange {
  std::uint64_t First = 0;
  std::uint64_t Length = 0;
  bool operator==(const ByteRange&) const = default;
};

enum class RangeOutcome {
  ranges,         // serve Ranges (206)
  malformed,      // not a valid list of byte ranges (416)
  unsatisfiable,  // valid, but no range overlaps the representation (416)
  ignore,         // serve the whole representation (200)
};

struct RangeSelection {
  RangeOutcome Outcome = RangeOutcome::ignore;
  std::vector<ByteRange> Ranges;  // only for RangeOutcome::ranges, in request order
};

// parseRanges reads the value of a "Range" header for a representation of size bytes.
//   - A unit other than "bytes" (compared without regard to case) is ignored.
//   - Elements are first-last, first- or -suffix, separated by commas with optional
//     blanks; empty elements are skipped. Anything else, a last before its first, or
//     no element at all makes the whole header malformed.
//   - A last beyond the end, or a suffix longer than the representation, is cut to
//     the representation; numbers too large for 64 bits count as "beyond the end".
//   - Ranges starting at or after the end, and the suffix "-0", are dropped; when no
//     range is left the header is unsatisfiable. A zero-length representation has no
//     satisfiable range.
//   - Ranges whose lengths add up to more than size are ignored: serving the whole
//     representation is then cheaper than the ranges (overlapping or repeated ranges
//     are the usual cause).
RangeSelection parseRanges(std::string_view header, std::uint64_t size);

// contentRange writes "bytes FIRST-LAST/SIZE" for r.
std::string contentRange(const ByteRange& r, std::uint64_t size);
// unsatisfiedRange writes "bytes */SIZE", the Content-Range of a 416 reply.
std::string unsatisfiedRange(std::uint64_t size);

}  // namespace quarn
