#include "base/numread.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace quarn {

namespace {

TEST(NumTextTest, TrimSpace) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""}, {" \t\r\n\v\f", ""}, {"  a b  ", "a b"}, {"12.5\r\n", "12.5"}, {"x", "x"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(trimSpace(in), out);
  }
}

TEST(NumTextTest, ParseFloat) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string Text;
    std::optional<double> Value;
  };
  const std::vector<Case> cases = {
      {"0", 0},
      {"12.48", 12.48},
      {"-2.5", -2.5},
      {"+5", 5},
      {".5", 0.5},
      {"5.", 5},
      {"1e3", 1000},
      {"2.5E-1", 0.25},
      {"inf", inf},
      {"-Infinity", -inf},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"++5", std::nullopt},
      {"+-5", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"5\n", std::nullopt},
      {"N/A", std::nullopt},
      {"5abc", std::nullopt},
      {"0x10", std::nullopt},
      {"1,5", std::nullopt},
      {"1e400", std::nullopt},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.Text);
    EXPECT_EQ(parseFloat(tc.Text), tc.Value);
  }
  EXPECT_TRUE(std::isnan(parseFloat("nan").value_or(0)));
}

}  // namespace

}  // namespace quarn
