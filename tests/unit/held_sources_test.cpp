/*
 * Puts uploads on disk and checks when a later upload of equal content may become a hard link to a
 * held one. A source is registered with hold under its job's folder, then linkHeld is asked to
 * link it for some folder, and the held file's link count shows what happened on disk. Refusals
 * cover differing bytes or fingerprints, and sources released, deleted or held by the asking
 * folder itself. The whole-file comparison, sameBytes, is tested on its own.
 */
#include "core/held_sources.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/disk_use.h"
#include "support/scratch_dir.h"

namespace quarn {

namespace fs = std::filesystem;

namespace {

fs::path write(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  // The temporary stream closes at the end of this statement, so the content is on disk before the
  // path is returned.
  std::ofstream(p, std::ios::binary) << content;
  return p;
}

}  // namespace

// The fingerprint is given here, as the upload's reader would: two contents of one
// size under one forced fingerprint stand for a crafted collision.
TEST(HeldSources, LinksOnlyWhatComparesEqual) {
  const std::string held = "the bytes of the first upload, 48 bytes in all.";
  struct Case {
    const char* What;
    std::string Incoming;
    SourceContent Content;
    bool Linked;
  };
  const SourceContent same{held.size(), "fingerprint"};
  const Case cases[] = {
      {"the same bytes", held, same, true},
      {"a collision: one byte apart under the same fingerprint", "The" + held.substr(3), same, false},
      {"the same bytes under another fingerprint", held, {held.size(), "another"}, false},
      {"no fingerprint", held, {held.size(), ""}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    ScratchDir scratch;
    HeldSources sources;
    const fs::path first = write(scratch.path() / "a" / "src-v.mp4", held);
    sources.hold(scratch.path() / "a", first, same);
    const fs::path incoming = write(scratch.path() / "spill", c.Incoming);
    const fs::path dest = scratch.path() / "b" / "src-v.mp4";
    fs::create_directories(dest.parent_path());

    EXPECT_EQ(sources.linkHeld(incoming, c.Content, dest, scratch.path() / "b"), c.Linked);
    EXPECT_EQ(fs::exists(dest), c.Linked);
    // After a link the held path and dest are two names of one file; a plain copy would leave the
    // count at 1.
    EXPECT_EQ(linkCount(first), c.Linked ? 2u : 1u);
    EXPECT_EQ(readAll(first), held);
  }
}

TEST(HeldSources, NothingIsLinkedToASourceReleasedOrGoneOrOfItsOwnFolder) {
  ScratchDir scratch;
  const std::string bytes = "content";
  const SourceContent content{bytes.size(), "f"};
  const fs::path incoming = write(scratch.path() / "spill", bytes);
  HeldSources sources;
  auto linked = [&](const fs::path& owner) {
    const fs::path dest = scratch.path() / "new";
    std::error_code ec;
    // Clears what an earlier attempt may have left, so a name already taken can't decide the
    // result.
    fs::remove(dest, ec);
    return sources.linkHeld(incoming, content, dest, owner);
  };

  const fs::path released = write(scratch.path() / "a" / "src", bytes);
  sources.hold(scratch.path() / "a", released, content);
  sources.release(scratch.path() / "a");
  EXPECT_FALSE(linked(scratch.path() / "b")) << "linked to a released source";

  const fs::path vanished = write(scratch.path() / "c" / "src", bytes);
  sources.hold(scratch.path() / "c", vanished, content);
  // The file goes without a release, so the registration is still in place when the link is tried.
  fs::remove(vanished);
  EXPECT_FALSE(linked(scratch.path() / "b")) << "linked to a source that is gone";

  const fs::path own = write(scratch.path() / "d" / "src", bytes);
  sources.hold(scratch.path() / "d", own, content);
  EXPECT_FALSE(linked(scratch.path() / "d")) << "linked within one job's folder";
  // The same bytes and fingerprint link for another folder, so the refusal just above comes from
  // the owner alone.
  EXPECT_TRUE(linked(scratch.path() / "b"));
}

TEST(HeldSources, SameBytesComparesWholeFiles) {
  ScratchDir scratch;
  const std::string big(3 << 20, 'x');
  std::string lastApart = big;
  // Both files are 3145728 bytes long, so only a comparison that reaches the last byte tells them
  // apart.
  lastApart.back() = 'y';
  struct Case {
    const char* What;
    std::string A, B;
    bool Same;
  };
  const Case cases[] = {
      {"equal, past one read", big, big, true},
      {"the last byte apart", big, lastApart, false},
      {"one a prefix of the other", big, big + "x", false},
      {"both empty", "", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    EXPECT_EQ(sameBytes(write(scratch.path() / "a", c.A), write(scratch.path() / "b", c.B)), c.Same);
  }
  EXPECT_FALSE(sameBytes(scratch.path() / "a", scratch.path() / "missing"));
}

}  // namespace quarn
