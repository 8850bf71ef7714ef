#include "http/query.h"

#include <gtest/gtest.h>

namespace quarn {

namespace {

TEST(ParseQuery, DecodesPairsInOrder) {
  struct Case {
    std::string Raw;
    QueryParams Want;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"a=1", {{"a", "1"}}},
      {"a=1&b=2&a=3", {{"a", "1"}, {"b", "2"}, {"a", "3"}}},
      {"x+y=a+b%2Bc", {{"x y", "a b+c"}}},
      {"t=%7B%22w%22%3A1%7D", {{"t", "{\"w\":1}"}}},
      {"flag", {{"flag", ""}}},
      {"a=&&b==c&", {{"a", ""}, {"b", "=c"}}},
      {"%e2%82%AC=x", {{"\xe2\x82\xac", "x"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Raw);
    auto q = parseQuery(c.Raw);
    ASSERT_TRUE(q.ok()) << q.error();
    EXPECT_EQ(*q, c.Want);
  }
}

TEST(ParseQuery, RefusesMalformedQueries) {
  struct Case {
    std::string Raw;
    std::string Error;
  };
  const std::vector<Case> cases = {
      {"a=1;b=2", "invalid semicolon separator in query"},
      {"a=1&b=2;", "invalid semicolon separator in query"},
      {"a=%zz", "invalid URL escape \"%zz\""},
      {"a=1&%g1=2", "invalid URL escape \"%g1\""},
      {"a=%4", "invalid URL escape \"%4\""},
      {"a=%", "invalid URL escape \"%\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Raw);
    auto q = parseQuery(c.Raw);
    ASSERT_FALSE(q.ok());
    EXPECT_EQ(q.error(), c.Error);
  }
}

TEST(ParseQuery, FirstValueWins) {
  auto q = parseQuery("a=1&b=2&a=3");
  ASSERT_TRUE(q.ok());
  ASSERT_NE(firstQueryValue(*q, "a"), nullptr);
  EXPECT_EQ(*firstQueryValue(*q, "a"), "1");
  EXPECT_EQ(firstQueryValue(*q, "c"), nullptr);
}

}  // namespace

}  // namespace quarn
