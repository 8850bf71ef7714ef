#include "base/numwrite.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace quarn {

namespace {

struct FixedCase {
  double V;
  int Decimals;
  const char* Want;
};

TEST(NumFmt, FixedRoundsTheStoredBinaryValue) {
  const FixedCase cases[] = {
      {0, 3, "0.000"},
      {1, 3, "1.000"},
      {7.5, 3, "7.500"},
      {1, 6, "1.000000"},
      {0.8, 4, "0.8000"},
      {12345.678, 3, "12345.678"},
      // 0.0005 is stored a little above the tie, 0.0015 too; 1.0005 below it.
      {0.0005, 3, "0.001"},
      {0.0015, 3, "0.002"},
      {1.0005, 3, "1.000"},
      // 2.5e-7 and 5e-7 are stored below the tie, 2.5e-6 above it.
      {2.5e-7, 6, "0.000000"},
      {5e-7, 6, "0.000000"},
      {2.5e-6, 6, "0.000003"},
      // Exact binary ties go to the even digit.
      {0.125, 2, "0.12"},
      {0.375, 2, "0.38"},
      {0.0625, 3, "0.062"},
      {0.1875, 3, "0.188"},
      {1.0625, 3, "1.062"},
      {0.03125, 4, "0.0312"},
      {0.09375, 4, "0.0938"},
      {0.0078125, 6, "0.007812"},
      {2.5, 0, "2"},
      {3.5, 0, "4"},
      // Rounding carries into the integer part.
      {9.9996, 3, "10.000"},
      {-9.9996, 3, "-10.000"},
      // Negative values keep their sign, also when they round to zero.
      {-1.5, 3, "-1.500"},
      {-0.0001, 3, "-0.000"},
      {-0.0004, 3, "-0.000"},
      {-0.0, 3, "-0.000"},
      {-0.0000004, 6, "-0.000000"},
      {1e21, 3, "1000000000000000000000.000"},
      {std::numeric_limits<double>::denorm_min(), 3, "0.000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Want << " from " << c.Decimals << " decimals");
    EXPECT_EQ(fixed(c.V, c.Decimals), c.Want);
  }
}

TEST(NumFmt, LargestDoubleIsWrittenInFull) {
  std::string s = fixed(std::numeric_limits<double>::max(), 6);
  EXPECT_EQ(s.size(), 309u + 7u);
  EXPECT_EQ(s.substr(0, 6), "179769");
  EXPECT_EQ(s.substr(s.size() - 7), ".000000");
  EXPECT_EQ(fixed(-std::numeric_limits<double>::max(), 3).front(), '-');
}

TEST(NumFmt, NonFiniteValues) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(fixed(inf, 3), "inf");
  EXPECT_EQ(fixed(-inf, 6), "-inf");
  EXPECT_EQ(fixed(nan, 3), "nan");
  EXPECT_EQ(fixed(std::copysign(nan, -1.0), 4), "nan");
}

TEST(NumFmt, SpokenLimits) {
  struct Case {
    std::chrono::milliseconds Limit;
    std::string Text;
  };
  const std::vector<Case> cases = {
      {std::chrono::seconds(60), "60 s"},           {std::chrono::seconds(10), "10 s"},
      {std::chrono::milliseconds(1500), "1500 ms"}, {std::chrono::milliseconds(200), "200 ms"},
      {std::chrono::milliseconds(0), "0 s"},
  };
  for (const Case& c : cases) EXPECT_EQ(durationInWords(c.Limit), c.Text);
}

TEST(NumFmt, AppendsToWhatIsThere) {
  std::string s = "d=";
  appendFixed(s, 1.5, timeDecimals);
  s += ",n=";
  appendInt(s, -42);
  s += ",m=";
  appendInt(s, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(s, "d=1.500,n=-42,m=-9223372036854775808");
}

}  // namespace

}  // namespace quarn
