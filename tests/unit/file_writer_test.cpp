/*
 * Checks how files and folders are created, written, renamed and removed on the real file system,
 * each test inside its own ScratchDir. Content goes out through FileWriter or writePrivateFile and
 * is read back after closing, mostly with bytes that a text-mode stream would alter. The failure
 * tests look at two things: the error kind that callers branch on, and the start of the text,
 * which names the operation and the path.
 */
#include "platform/file_writer.h"

#ifdef __linux__
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "support/scratch_dir.h"
#include "platform/readonly_file.h"
#include "platform/own_files.h"
#include "platform/paths.h"

namespace quarn {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view prefix = "quarn-upload-";

// Bytes that a text-mode stream would change.
const std::string binary = std::string("a\r\nb\nc\x00\x1a\xff", 9) + std::string(70000, 'z');

TEST(FileWriterTest, CreateUniqueMakesNewFilesOnly) {
  ScratchDir dir;
  std::set<fs::path> made;
  // The files are left in place between rounds, so each new name has to avoid all the earlier
  // ones.
  for (int i = 0; i < 20; ++i) {
    auto f = FileWriter::createUnique(dir.path(), prefix);
    ASSERT_TRUE(f.ok()) << f.error();
    EXPECT_TRUE(f->isOpen());
    EXPECT_EQ(f->path().parent_path(), dir.path());
    std::string name = pathToUtf8(f->path().filename());
    ASSERT_EQ(name.rfind(prefix, 0), 0u) << name;
    // After the prefix only digits may follow; npos means that no other character was found.
    EXPECT_EQ(name.find_first_not_of("0123456789", prefix.size()), std::string::npos) << name;
    EXPECT_TRUE(made.insert(f->path()).second) << "a name was given twice";
    ASSERT_TRUE(f->write(binary).ok());
    ASSERT_TRUE(f->close().ok());
    EXPECT_FALSE(f->isOpen());
    EXPECT_EQ(readAll(f->path()), binary);
  }
  // One directory entry per name: creating and closing leaves no helper files behind.
  EXPECT_EQ(dir.names().size(), made.size());
#ifndef _WIN32
  // Windows keeps owner-only access in the file's access list, which the permission
  // bits of std::filesystem do not show.
  EXPECT_EQ(fs::status(*made.begin()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
#endif
}

TEST(FileWriterTest, ErrorsNameTheStepAndThePath) {
  ScratchDir dir;
  fs::path missing = dir.path() / "missing";
  auto unique = FileWriter::createUnique(missing, prefix);
  ASSERT_FALSE(unique.ok());
  // The generated file name is not known here, so the comparison ends at the folder. The replacing
  // case below knows its full path and checks the ": " after it too. A search with rfind from
  // position 0 can match only at the start.
  EXPECT_EQ(unique.error().rfind("open " + pathToUtf8(missing), 0), 0u) << unique.error();
  auto replacing = FileWriter::createReplacing(missing / "out.mp4");
  ASSERT_FALSE(replacing.ok());
  EXPECT_EQ(replacing.error().rfind("open " + pathToUtf8(missing / "out.mp4") + ": ", 0), 0u)
      << replacing.error();

  // A default-constructed writer holds no file: writing fails, while closing succeeds because
  // there is nothing to do.
  FileWriter closed;
  EXPECT_FALSE(closed.isOpen());
  EXPECT_FALSE(closed.write("x").ok());
  EXPECT_TRUE(closed.close().ok()) << "closing twice is harmless";
}

TEST(FileWriterTest, CreateReplacingTruncates) {
  ScratchDir dir;
  fs::path p = dir.path() / "src.mp4";
  // The contents get shorter each time, 100000 bytes, then 70009, then none, so a file that was
  // not truncated would show the tail of the one before.
  for (const std::string& content : {std::string(100000, 'x'), binary, std::string()}) {
    auto f = FileWriter::createReplacing(p);
    ASSERT_TRUE(f.ok()) << f.error();
    ASSERT_TRUE(f->write(content).ok());
    ASSERT_TRUE(f->close().ok());
    EXPECT_EQ(readAll(p), content);
  }
}

TEST(FileWriterTest, RenameReplacesTheTarget) {
  ScratchDir dir;
  fs::path from = dir.path() / "spill", to = dir.path() / "src.mov";
  ASSERT_TRUE(writePrivateFile(to, "old").ok());
  ASSERT_TRUE(writePrivateFile(from, binary).ok());
  auto r = renameReplacing(from, to);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(readAll(to), binary);
  EXPECT_FALSE(fs::exists(from));

  // The first rename used up the source, so the same call now fails. The kind must differ from
  // crossDevice, which the last test expects for a move between file systems.
  auto gone = renameReplacing(from, to);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.kind(), ErrorKind::notFound) << "a missing source is not a move across file systems";
  EXPECT_EQ(gone.error().rfind("rename " + pathToUtf8(from) + " " + pathToUtf8(to) + ": ", 0), 0u)
      << gone.error();
}

// Regression: owner-only access that named the owner indirectly left the files
// without any access for their owner under Wine, so spill files and job folders
// could not be removed.
TEST(FileWriterTest, PrivateFilesAndFoldersStayUsableByTheirOwner) {
  ScratchDir dir;
  fs::path folder = dir.path() / "quarn-job-1";
  auto made = makePrivateDir(folder);
  ASSERT_TRUE(made.ok()) << made.error();
  // A folder that is already there is an error and not a success, so a caller can tell that it did
  // not create it.
  auto again = makePrivateDir(folder);
  EXPECT_FALSE(again.ok());
  EXPECT_EQ(again.kind(), ErrorKind::exists) << again.error();

  fs::path token = folder / "agent-token.txt";
  ASSERT_TRUE(writePrivateFile(token, "first").ok());
  ASSERT_TRUE(writePrivateFile(token, "second").ok()) << "rewritten by its owner";
  auto read = readWholeFile(token);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(*read, "second");

  auto spill = FileWriter::createUnique(folder, prefix);
  ASSERT_TRUE(spill.ok()) << spill.error();
  ASSERT_TRUE(spill->write(binary).ok());
  ASSERT_TRUE(spill->close().ok());
  ASSERT_TRUE(renameReplacing(spill->path(), folder / "src.bin").ok());

  std::error_code ec;
  EXPECT_TRUE(fs::remove(token, ec)) << ec.message();
  // The count includes the folder itself: the token is already removed, which leaves src.bin and
  // the folder, so 2.
  EXPECT_EQ(fs::remove_all(folder, ec), 2u) << ec.message();
  EXPECT_FALSE(fs::exists(folder));
}

// Each failure the callers act on comes with its kind, and the text still names the
// operation and the path.
TEST(FileWriterTest, FailuresCarryTheirKind) {
  ScratchDir dir;
  // The parent folder is missing too, so the calls that create something also fail with notFound;
  // makePrivateDir does not make parents.
  fs::path missing = dir.path() / "no-such-folder" / "file";
  auto opened = ReadOnlyFile::open(missing);
  EXPECT_EQ(opened.kind(), ErrorKind::notFound) << opened.error();
  EXPECT_EQ(opened.error().rfind("open " + pathToUtf8(missing) + ": ", 0), 0u) << opened.error();
  auto created = FileWriter::createReplacing(missing);
  EXPECT_EQ(created.kind(), ErrorKind::notFound) << created.error();
  auto folder = makePrivateDir(missing);
  EXPECT_EQ(folder.kind(), ErrorKind::notFound) << folder.error();
  EXPECT_FALSE(ReadOnlyFile::open(dir.path()).ok()) << "a folder is no file to read";
#ifdef __linux__
  // A full disk, as the kernel's always-full device shows it.
  auto full = FileWriter::createReplacing("/dev/full");
  // Opening the device works; only the write runs out of space, so the kind has to come from
  // write.
  ASSERT_TRUE(full.ok()) << full.error();
  auto wrote = full->write(binary);
  EXPECT_EQ(wrote.kind(), ErrorKind::noSpace) << wrote.error();
  // Memory-backed folders are a file system of their own.
  if (fs::is_directory("/dev/shm")) {
    fs::path from = dir.path() / "spill";
    ASSERT_TRUE(writePrivateFile(from, binary).ok());
    // The process id keeps test runs at the same time from sharing a name in this common folder.
    // The scratch folder has to be on another file system for the move to fail as expected.
    fs::path away = fs::path("/dev/shm") / ("quarn-writefile-test-" + std::to_string(::getpid()));
    auto moved = renameReplacing(from, away);
    std::error_code ec;
    // Removed before the check, in case the move went through after all; the error code is ignored
    // because normally there is nothing to remove.
    fs::remove(away, ec);
    EXPECT_EQ(moved.kind(), ErrorKind::crossDevice) << moved.error();
  }
#endif
}

}  // namespace

}  // namespace quarn
