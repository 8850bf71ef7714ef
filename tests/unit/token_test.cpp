#include "core/token.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "core/agent.h"
#include "support/fake_script.h"
#include "support/scratch_dir.h"

namespace quarn {

namespace fs = std::filesystem;

TEST(TrimToken, UnicodeWhiteSpace) {
  struct Case {
    std::string In;
    std::string Want;
  };
  const Case cases[] = {
      {"  abc \n", "abc"},
      {"\t\v\f\rabc\r\n", "abc"},
      {"\xc2\xa0"
       "abc"
       "\xc2\x85",
       "abc"},  // NBSP, NEL
      {"\xe3\x80\x80"
       "abc"
       "\xe2\x80\xa9",
       "abc"},  // ideographic space, PS
      {"\xe2\x80\x8a"
       "a b"
       "\xe2\x81\x9f",
       "a b"},  // inner blanks kept
      {"\xe2\x80\x8b"
       "abc",
       "\xe2\x80\x8b"
       "abc"},  // zero-width space is not white space
      {"", ""},
      {" \n ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.In);
    EXPECT_EQ(trimToken(c.In), c.Want);
  }
}

// Found by fuzz/token_fuzz: "\xe2\x80" followed by any byte up to 0x8a was taken for
// one of U+2000-200A, so the ASCII letter after a broken sequence was cut off.
TEST(TrimToken, KeepsTheLetterAfterABrokenSequence) {
  struct Case {
    std::string In;
    std::string Want;
  };
  const Case cases[] = {
      {"\xe2\x80v-token", "\xe2\x80v-token"},
      {"token\xe2\x80v", "token\xe2\x80v"},
      {" \xe2\x80\x09x", "\xe2\x80\x09x"},         // the tab is no part of a sequence
      {"\xe2\x80\x80token\xe2\x80\x8a", "token"},  // U+2000 and U+200A still are
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.In);
    EXPECT_EQ(trimToken(c.In), c.Want);
  }
}

static bool isNewToken(const std::string& t) {
  if (t.size() != 48) return false;
  for (char c : t) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

TEST(LoadToken, KeptOrReplaced) {
  struct Case {
    const char* Name;
    const char* Content;  // nullptr: no file
    const char* Want;     // nullptr: a new token replaces the file
  };
  const Case cases[] = {
      {"sixteen letters with blanks", "  abcdefghijklmnop \n", "abcdefghijklmnop"},
      {"inner line breaks kept", "abcdefgh\r\nijklmnop\n", "abcdefgh\r\nijklmnop"},
      {"fifteen bytes", "abcdefghijklmno", nullptr},
      {"fifteen after trimming", "\n abcdefghijklmno \n", nullptr},
      {"empty", "", nullptr},
      {"absent", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ScratchDir dir;
    fs::path file = dir.path() / "agent-token.txt";
    if (c.Content) std::ofstream(file, std::ios::binary) << c.Content;
    auto got = loadToken(dir.path());
    ASSERT_TRUE(got) << got.error();
    if (c.Want) {
      EXPECT_EQ(*got, c.Want);
      EXPECT_EQ(readAll(file), c.Content) << "a good token file is left untouched";
    } else {
      EXPECT_TRUE(isNewToken(*got)) << *got;
      EXPECT_EQ(readAll(file), *got) << "written whole, with no line end";
#ifndef _WIN32
      if (!c.Content) {
        EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
      }
#endif
    }
  }
}

TEST(LoadToken, UnwritableFolderStillYieldsAToken) {
  ScratchDir dir;
  fs::path missing = dir.path() / "no" / "such" / "folder";
  auto a = loadToken(missing);
  auto b = loadToken(missing);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(isNewToken(*a));
  EXPECT_NE(*a, *b) << "nothing was stored, so the next start makes another token";
}

}  // namespace quarn
