#include "http/ranges.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace quarn {

namespace {

constexpr std::uint64_t maxU64 = std::numeric_limits<std::uint64_t>::max();

struct RangeCase {
  std::string Header;
  std::uint64_t Size;
  RangeOutcome Outcome;
  std::vector<ByteRange> Ranges;
};

const char* outcomeName(RangeOutcome o) {
  switch (o) {
    case RangeOutcome::ranges:
      return "ranges";
    case RangeOutcome::malformed:
      return "malformed";
    case RangeOutcome::unsatisfiable:
      return "unsatisfiable";
    case RangeOutcome::ignore:
      return "ignore";
  }
  return "?";
}

void checkCases(const std::vector<RangeCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE("Range: \"" + c.Header + "\", size " + std::to_string(c.Size));
    RangeSelection got = parseRanges(c.Header, c.Size);
    EXPECT_STREQ(outcomeName(got.Outcome), outcomeName(c.Outcome));
    ASSERT_EQ(got.Ranges.size(), c.Ranges.size());
    for (std::size_t i = 0; i < c.Ranges.size(); ++i) {
      EXPECT_EQ(got.Ranges[i].First, c.Ranges[i].First) << "range " << i;
      EXPECT_EQ(got.Ranges[i].Length, c.Ranges[i].Length) << "range " << i;
    }
  }
}

using O = RangeOutcome;

TEST(ParseRanges, SelectsAndClampsRanges) {
  checkCases({
      {"bytes=0-99", 1000, O::ranges, {{0, 100}}},
      {"bytes=0-0", 1000, O::ranges, {{0, 1}}},
      {"bytes=999-999", 1000, O::ranges, {{999, 1}}},
      {"bytes=500-", 1000, O::ranges, {{500, 500}}},
      {"bytes=-100", 1000, O::ranges, {{900, 100}}},
      {"bytes=-1", 1, O::ranges, {{0, 1}}},
      {"Bytes=0-9", 1000, O::ranges, {{0, 10}}},  // the unit ignores case
      // A last position past the end, or a suffix longer than the file, is cut.
      {"bytes=900-5000", 1000, O::ranges, {{900, 100}}},
      {"bytes=-2000", 1000, O::ranges, {{0, 1000}}},
      // Numbers beyond 64 bits must not wrap into small positions.
      {"bytes=0-99999999999999999999", 1000, O::ranges, {{0, 1000}}},
      {"bytes=-99999999999999999999", 1000, O::ranges, {{0, 1000}}},
      {"bytes=18446744073709551616-", 1000, O::unsatisfiable, {}},
      {"bytes=0-", maxU64, O::ranges, {{0, maxU64}}},
      {"bytes=00010-00019", 1000, O::ranges, {{10, 10}}},
  });
}

TEST(ParseRanges, ReadsListsOfRanges) {
  checkCases({
      {"bytes=0-1,3-4", 1000, O::ranges, {{0, 2}, {3, 2}}},
      {"bytes=0-1 , \t3-4", 1000, O::ranges, {{0, 2}, {3, 2}}},
      // Empty list elements are skipped, wherever they are.
      {"bytes=0-1,,3-4", 1000, O::ranges, {{0, 2}, {3, 2}}},
      {"bytes=,0-1", 1000, O::ranges, {{0, 2}}},
      {"bytes=0-1,", 1000, O::ranges, {{0, 2}}},
      // Order is kept and repeats are allowed while the total fits in the file.
      {"bytes=-1,0-0,-1", 1000, O::ranges, {{999, 1}, {0, 1}, {999, 1}}},
      {"bytes=0-499,500-999", 1000, O::ranges, {{0, 500}, {500, 500}}},
      // Unsatisfiable ranges among satisfiable ones are dropped.
      {"bytes=0-1,1000-,-0", 1000, O::ranges, {{0, 2}}},
  });
}

TEST(ParseRanges, IgnoresOtherUnitsAndOversizedSelections) {
  checkCases({
      {"items=0-1", 1000, O::ignore, {}},
      {"none=", 1000, O::ignore, {}},
      {"bytes=0-599,500-999", 1000, O::ignore, {}},
      {"bytes=0-,0-", 1000, O::ignore, {}},
      {"bytes=-1000,0-0", 1000, O::ignore, {}},
      // The sum is checked without overflowing at the top of the 64-bit range.
      {"bytes=0-,-1", maxU64, O::ignore, {}},
  });
}

TEST(ParseRanges, RejectsMalformedHeaders) {
  checkCases({
      {"bytes=5-2", 1000, O::malformed, {}},
      // Both numbers saturate, yet the last still lies before the first.
      {"bytes=18446744073709551617-18446744073709551616", 1000, O::malformed, {}},
      {"bytes=", 1000, O::malformed, {}},
      {"bytes=,", 1000, O::malformed, {}},
      {"bytes= , ", 1000, O::malformed, {}},
      {"bytes=-", 1000, O::malformed, {}},
      {"bytes=abc", 1000, O::malformed, {}},
      {"bytes=1-2-3", 1000, O::malformed, {}},
      {"bytes=+1-2", 1000, O::malformed, {}},
      {"bytes=0x1-2", 1000, O::malformed, {}},
      {"bytes=--5", 1000, O::malformed, {}},
      {"bytes=0 -1", 1000, O::malformed, {}},
      {"bytes = 0-1", 1000, O::malformed, {}},
      {"0-1", 1000, O::malformed, {}},
      {"=0-1", 1000, O::malformed, {}},
      // One bad element spoils the whole header, even after good ones.
      {"bytes=0-1,5-2", 1000, O::malformed, {}},
      {"bytes=1000-,x", 1000, O::malformed, {}},
      {"bytes=5-2", 0, O::malformed, {}},
  });
}

TEST(ParseRanges, ReportsUnsatisfiableRanges) {
  checkCases({
      {"bytes=1000-", 1000, O::unsatisfiable, {}},
      {"bytes=1000-2000,5000-", 1000, O::unsatisfiable, {}},
      {"bytes=-0", 1000, O::unsatisfiable, {}},
      // A zero-length file has no byte to select, whatever the form.
      {"bytes=0-", 0, O::unsatisfiable, {}},
      {"bytes=0-0", 0, O::unsatisfiable, {}},
      {"bytes=-5", 0, O::unsatisfiable, {}},
  });
}

TEST(ContentRange, WritesInclusiveLastPosition) {
  EXPECT_EQ(contentRange({0, 100}, 1000), "bytes 0-99/1000");
  EXPECT_EQ(contentRange({999, 1}, 1000), "bytes 999-999/1000");
  EXPECT_EQ(unsatisfiedRange(0), "bytes */0");
  EXPECT_EQ(unsatisfiedRange(4096), "bytes */4096");
}

}  // namespace

}  // namespace quarn
