/*
 * Covers the path handling around a request: splitTarget separates and decodes the target,
 * cleanPath brings a path to one canonical form, and escapePath encodes it again for a Location
 * header. The tables check each function by itself.
 */
#include "http/url.h"

#include <gtest/gtest.h>

namespace quarn {

TEST(CleanPath, CanonicalFormTable) {
  struct Case {
    const char* In;
    const char* Want;
  };
  // A closing slash survives, but a closing dot segment leaves none: "/a/b/../" gives "/a/" and
  // "/a/b/.." gives "/a". Going up from the root stays at the root.
  const Case cases[] = {
      {"", "/"},
      {"/", "/"},
      {"/health", "/health"},
      {"/job/", "/job/"},
      {"/job/abc/../def", "/job/def"},
      {"/job/./abc", "/job/abc"},
      {"//job", "/job"},
      {"///", "/"},
      {"/job//abc//", "/job/abc/"},
      {"/..", "/"},
      {"/../../etc", "/etc"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/a/.", "/a"},
      {"//evil.example/x", "/evil.example/x"},
      {"/.//.//evil", "/evil"},
      {"relative", "/relative"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.In);
    std::string got = cleanPath(c.In);
    EXPECT_EQ(got, c.Want);
    EXPECT_EQ(cleanPath(got), got) << "a cleaned path cleans to itself";
    EXPECT_NE(got.substr(0, 2), "//");
  }
}

TEST(SplitTarget, DecodesPathKeepsQuery) {
  struct Case {
    const char* Target;
    bool Ok;
    const char* Path;
    const char* Query;
  };
  const Case cases[] = {
      {"/job/abc?x=1&y=%20", true, "/job/abc", "x=1&y=%20"},
      {"/a%2Fb", true, "/a/b", ""},
      {"/a%2", false, "", ""},
      {"/a%zz", false, "", ""},
      {"*", false, "", ""},
      {"http://127.0.0.1:47701/health?q", true, "/health", "q"},
      {"http://127.0.0.1:47701", true, "/", ""},
      {"/?", true, "/", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Target);
    auto got = splitTarget(c.Target);
    // Stops the test on a mismatch, so the lines below read a result only when there is one.
    ASSERT_EQ(got.has_value(), c.Ok);
    if (!c.Ok) continue;
    EXPECT_EQ(got->Path, c.Path);
    EXPECT_EQ(got->RawQuery, c.Query);
  }
}

TEST(EscapePath, LocationNeverLeavesTheHost) {
  EXPECT_EQ(escapePath("/job/def"), "/job/def");
  // An unescaped "?" or "#" would end the path early, and a bare "%" would read as the start of an
  // escape.
  EXPECT_EQ(escapePath("/a b?c#d%"), "/a%20b%3Fc%23d%25");
  // Browsers treat "/\" like "//", a reference to another host.
  EXPECT_EQ(escapePath("/\\evil.example"), "/%5Cevil.example");
  EXPECT_EQ(escapePath("/\xc3\xa9"), "/%C3%A9");
}

}  // namespace quarn
