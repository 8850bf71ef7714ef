/*
 * Covers the path handling of an HTTP request: splitTarget separates and decodes the request
 * target, cleanPath reduces a path to one canonical form, and escapePath encodes a path for use in
 * a Location header. The tables concentrate on inputs that could climb above the root or be read
 * as naming another host.
 */
#include "http/url.h"

#include <gtest/gtest.h>

namespace quarn {

TEST(CleanPath, CanonicalFormTable) {
  struct Case {
    const char* in;
    const char* want;
  };
  // ".." removes the segment before it and stops at the root. A trailing slash survives, so
  // "/a/b/../" gives "/a/" but "/a/b/.." gives "/a".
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
    SCOPED_TRACE(c.in);
    std::string got = cleanPath(c.in);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(cleanPath(got), got) << "a cleaned path cleans to itself";
    EXPECT_NE(got.substr(0, 2), "//");
  }
}

TEST(SplitTarget, DecodesPathKeepsQuery) {
  struct Case {
    const char* target;
    bool ok;
    const char* path;
    const char* query;
  };
  // Only the path is decoded: "%2F" turns into a slash, while "%20" in the query stays as sent.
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
    SCOPED_TRACE(c.target);
    auto got = splitTarget(c.target);
    ASSERT_EQ(got.has_value(), c.ok);
    // A refused target holds no value to dereference.
    if (!c.ok) continue;
    EXPECT_EQ(got->path, c.path);
    EXPECT_EQ(got->rawQuery, c.query);
  }
}

TEST(EscapePath, LocationNeverLeavesTheHost) {
  EXPECT_EQ(escapePath("/job/def"), "/job/def");
  EXPECT_EQ(escapePath("/a b?c#d%"), "/a%20b%3Fc%23d%25");
  // Browsers treat "/\" like "//", a reference to another host.
  EXPECT_EQ(escapePath("/\\evil.example"), "/%5Cevil.example");
  EXPECT_EQ(escapePath("/\xc3\xa9"), "/%C3%A9");
}

}  // namespace quarn
