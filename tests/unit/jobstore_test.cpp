/*
 * Exercises the job store on real scratch folders: it makes job and spill folders, moves uploads
 * into them, sweeps old folders and runs queued jobs one after another. Uploads are built by
 * parsing a real multipart body, so an entry starts out owning a file in the spill folder and
 * gives it up when that file is renamed into a job folder. Direct sweeps are given the time to
 * measure from, which makes age limits exact. Runners work on another thread, so their effects are
 * awaited by polling or by letting the store go out of scope, which waits for them.
 */
#include "core/jobstore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>
#include <mutex>
#include <chrono>
#include <fstream>
#include <thread>

#ifdef __linux__
#include <unistd.h>
#endif

#include "api/intake.h"
#include "support/file_time.h"
#include "support/scratch_dir.h"
#include "support/wait_for.h"

namespace quarn {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Opens a part as "--bOUND" and closes the body as "--bOUND--". Contents given to formWithFiles
// must not hold a line break followed by "--bOUND", or their part would end there.
constexpr std::string_view boundary = "bOUND";

// formWithFiles parses a body of one file part per content, all under the field "f".
Form formWithFiles(const fs::path& spillDir, const std::vector<std::string>& contents) {
  std::string body;
  for (const auto& c : contents) {
    body += "--" + std::string(boundary) +
            "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"up.bin\"\r\n\r\n" + c + "\r\n";
  }
  body += "--" + std::string(boundary) + "--\r\n";
  // The file parts are spilled into spillDir and belong to the returned form until they are
  // stored, so callers declare the folder before the form and it goes last.
  MultipartReader r(std::string(boundary), uploadMemoryLimit, spillDir);
  // A fatal assertion needs a function returning void, so these only record a failure and the
  // helper still returns whatever was parsed.
  EXPECT_TRUE(r.feed(body).ok());
  EXPECT_TRUE(r.finish().ok());
  return r.take();
}

// saveUpload stores fh in dir as a job directory would, leaving dir in place.
Result<fs::path> saveUpload(const fs::path& dir, FileEntry& fh, const std::string& name) {
  // A JobDir removes its folder when it goes. The release below comes before the return whether or
  // not the store succeeded, so a refused name does not cost the caller the folder.
  JobDir d(dir);
  auto r = d.store(fh.Content, name);
  d.release();
  return r;
}

// Whole seconds: the MinGW runtime reads file times to the second only, and a
// boundary case must land on the same side on every platform.
const fs::file_time_type now = std::chrono::floor<std::chrono::seconds>(fs::file_time_type::clock::now());

// Root is declared before Store, so the store is made after the folder exists and is gone before
// the folder is removed.
struct Fixture {
  ScratchDir Root;
  JobStore Store{Root.path()};
  // Makes a folder named after the id and registers its job without giving it a runner, so the job
  // stays in the state asked for until the test moves it. An id starting like a job folder's name
  // also makes the folder a candidate for the clearing of leftovers.
  JobPtr add(const std::string& id, fs::file_time_type mtime, JobState state) {
    fs::path dir = Root.path() / id;
    fs::create_directory(dir);
    std::ofstream(dir / "output.mp4") << "data";
    // Set after the output is written, because creating a file in a folder renews the folder's own
    // modification time.
    setModified(dir, mtime);
    auto j = std::make_shared<Job>(id, dir.string());
    j->setState(state, 0, "");
    Store.add(j);
    return j;
  }
};

}  // namespace

TEST(JobStoreDirs, MakesAFreshPrivateDirectory) {
  ScratchDir parent;
  JobStore store(parent.path());
  auto a = store.makeDir();
  auto b = store.makeDir();
  ASSERT_TRUE(a.ok()) << a.error();
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_NE(a->path(), b->path());
  for (const fs::path& d : {a->path(), b->path()}) {
    SCOPED_TRACE(d.string());
    EXPECT_EQ(d.parent_path(), parent.path());
    std::string name = d.filename().string();
    // Searching backwards from position 0 can match only at the start, so a result of 0 means the
    // name begins with the prefix; the rest must then be digits alone.
    ASSERT_EQ(name.rfind(jobDirPrefix, 0), 0u);
    std::string digits = name.substr(jobDirPrefix.size());
    EXPECT_FALSE(digits.empty());
    EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos);
    EXPECT_TRUE(fs::is_directory(d));
#ifndef _WIN32
    // Windows keeps owner-only access in the folder's access list, which the
    // permission bits of std::filesystem do not show.
    EXPECT_EQ(fs::status(d).permissions() & fs::perms::all, fs::perms::owner_all);
#endif
  }

  fs::path made;
  {
    auto c = store.makeDir();
    ASSERT_TRUE(c.ok()) << c.error();
    // The path is copied out because c, and the folder with it, goes at the end of this block.
    made = c->path();
  }
  EXPECT_FALSE(fs::exists(made)) << "a JobDir that goes removes its directory";
  // Releasing hands the path over and ends the JobDir's duty to remove it; the folder of b is
  // still owned and goes with b.
  fs::path kept = a->release();
  EXPECT_TRUE(fs::is_directory(kept)) << "a released directory stays";
}

// The spill folder: a fresh private one, made after the leftovers of ended runs go
// (their half-spilt uploads with them), and gone with the stop.
TEST(JobStoreDirs, TheSpillFolderReplacesLeftoversAndGoesWithTheStop) {
  ScratchDir parent;
  const fs::path leftover = parent.path() / (std::string(spillDirPrefix) + "1234");
  fs::create_directory(leftover);
  std::ofstream(leftover / "quarn-upload-99") << "half an upload";
  // A plain file whose name merely resembles a spill folder's has to survive both the clearing by
  // makeSpillDir and the removal by stopAll.
  const fs::path unrelated = parent.path() / "quarn-spillage";
  std::ofstream(unrelated) << "not a folder of the agent's";

  JobStore store(parent.path());
  auto spill = store.makeSpillDir();
  ASSERT_TRUE(spill.ok()) << spill.error();
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_TRUE(fs::exists(unrelated));
  EXPECT_EQ(spill->parent_path(), parent.path());
  EXPECT_EQ(spill->filename().string().rfind(spillDirPrefix, 0), 0u);
  ASSERT_TRUE(fs::is_directory(*spill));
#ifndef _WIN32
  // The mask drops the special bits, such as a set-group-ID bit inherited from the parent, and
  // compares only the read, write and execute bits: 0700 passes, 0750 does not.
  EXPECT_EQ(fs::status(*spill).permissions() & fs::perms::all, fs::perms::owner_all);
#endif
  // A file still inside makes the stop remove a folder that is not empty, which a plain directory
  // removal would refuse.
  std::ofstream(*spill / "quarn-upload-1") << "arriving";
  EXPECT_TRUE(store.stopAll(std::chrono::seconds(1)));
  EXPECT_FALSE(fs::exists(*spill));
  EXPECT_TRUE(fs::exists(unrelated));
}

TEST(JobStoreDirs, ErrorNamesOperationAndPath) {
  ScratchDir parent;
  fs::path missing = parent.path() / "missing";
  // Constructing a store on a folder that does not exist is accepted; the failure shows only when
  // makeDir tries to create something there.
  JobStore store(missing);
  auto r = store.makeDir();
  ASSERT_FALSE(r.ok());
  // Only the start of the message is compared, since what follows the prefix in the folder name is
  // not known in advance.
  EXPECT_EQ(r.error().rfind("mkdir " + (missing / jobDirPrefix).string(), 0), 0u) << r.error();
}

TEST(JobDirStore, RenamesTheSpillFileIntoPlace) {
  ScratchDir spill, jobs;
  JobStore store(jobs.path());
  auto made = store.makeDir();
  ASSERT_TRUE(made.ok());
  auto dir = made->path();
  Form form = formWithFiles(spill.path(), {"first upload"});
  FileEntry& fh = form.Files.at("f").at(0);
  // Noted before the save, because a successful rename makes the entry report its new place.
  fs::path spilled = fh.Content.path();

  auto stored = saveUpload(dir, fh, "src.MP4");
  ASSERT_TRUE(stored.ok()) << stored.error();
  EXPECT_EQ(*stored, dir / "src.MP4");
  EXPECT_EQ(readAll(*stored), "first upload");
  EXPECT_FALSE(fs::exists(spilled)) << "moved, not copied";
  // After the rename the entry points at the stored file without owning it, which is why dropping
  // the form below leaves the file in the job folder.
  EXPECT_EQ(fh.Content.path(), *stored);
  EXPECT_FALSE(fh.Content.owned());

  // Saving the same entry again copies from where it lies now.
  auto again = saveUpload(dir, fh, "copy.bin");
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(readAll(*again), "first upload");
  // Source and destination are one file here. Opening the destination for writing first would
  // empty the content before it could be read.
  auto same = saveUpload(dir, fh, "src.MP4");
  ASSERT_TRUE(same.ok()) << same.error();
  EXPECT_EQ(readAll(*same), "first upload");

  // Replaces the form and destroys its entries, so fh must not be used from here on.
  form = {};
  EXPECT_TRUE(fs::exists(*stored)) << "a stored file outlives its form";
  EXPECT_TRUE(spill.names().empty());
}

TEST(JobDirStore, ReplacesAnExistingFile) {
  ScratchDir spill, dir;
  Form form = formWithFiles(spill.path(), {"old", "new"});
  auto& entries = form.Files.at("f");
  ASSERT_TRUE(saveUpload(dir.path(), entries[0], "src.mp4").ok());
  auto stored = saveUpload(dir.path(), entries[1], "src.mp4");
  ASSERT_TRUE(stored.ok()) << stored.error();
  EXPECT_EQ(readAll(*stored), "new");
  // A single name shows that the second save took the first one's place and left no temporary file
  // beside it.
  EXPECT_EQ(dir.names(), std::vector<std::string>{"src.mp4"});
}

// Names that would leave the directory, or that Windows reads as another file's
// stream, a device, or a name without its trailing dot or blank.
TEST(JobDirStore, RefusesNamesThatWouldLeaveTheDirectory) {
  ScratchDir spill, dir;
  Form form = formWithFiles(spill.path(), {"x"});
  FileEntry& fh = form.Files.at("f").at(0);
  // Device names count in either case and with an extension, as in "con.mp4", and even with a
  // blank before the dot, as in "aux .txt". The last name is 256 characters long, one more than
  // the 255 that common file systems allow. The same names are refused on each platform.
  for (std::string name : std::vector<std::string>{
           "",        ".",   "..",      "a/b",  "a\\b",     "/tmp/evil", "../evil", "C:evil",
           "a:b.mp4", "CON", "con.mp4", "Nul",  "aux .txt", "COM1",      "lpt9.x",  "a.",
           "a ",      "a<b", "a|b",     "a\"b", "a?b",      "a*b",       "a\tb",    std::string(256, 'n')}) {
    SCOPED_TRACE(name);
    auto r = saveUpload(dir.path(), fh, name);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "save upload: bad file name \"" + name + "\"");
    // A refusal leaves the upload with its entry, so one entry can serve for the whole list.
    EXPECT_TRUE(fh.Content.owned());
  }
  EXPECT_TRUE(dir.names().empty());
  // Near misses that must pass: "console" only begins like CON, "COM10" is no device because the
  // numbered ones have a single digit, and "src-CON.mp4" has the word in the wrong place.
  for (std::string name : {"src-CON.mp4", "console", "COM10", "src-a.b", "src"}) {
    SCOPED_TRACE(name);
    // A successful save moves the content away, so each accepted name needs a new upload.
    Form fresh = formWithFiles(spill.path(), {"x"});
    EXPECT_TRUE(saveUpload(dir.path(), fresh.Files.at("f").at(0), name).ok()) << "a plain name";
  }
}

TEST(JobDirStore, ErrorNamesOperationPathAndReason) {
  ScratchDir spill, dir;
  Form form = formWithFiles(spill.path(), {"x"});
  fs::path dest = dir.path() / "missing" / "src.mp4";
  auto r = saveUpload(dir.path() / "missing", form.Files.at("f").at(0), "src.mp4");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("rename "), std::string::npos) << r.error();
  EXPECT_NE(r.error().find(dest.string() + ": "), std::string::npos) << r.error();
  // The reason starts after the path and the two characters ": ". With a 30-character path found
  // at position 10 that is position 42, so the message must be longer than 42. A path not found at
  // all has already failed the check above.
  EXPECT_GT(r.error().size(), r.error().find(dest.string() + ": ") + dest.string().size() + 2)
      << "a reason follows the path";
  EXPECT_TRUE(form.Files.at("f").at(0).Content.owned()) << "the upload is kept for a retry";
}

// A rename cannot cross file systems; the content is then copied. Needs a second file
// system beside the temporary folder (a RAM disk at /dev/shm on Linux).
TEST(JobDirStore, CopiesAcrossFileSystems) {
  const fs::path ramDisk = "/dev/shm";
  std::error_code ec;
  // With an error code passed in, a missing or unreadable folder gives false instead of an
  // exception, and the test is skipped.
  if (!fs::is_directory(ramDisk, ec)) GTEST_SKIP() << "no " << ramDisk << " here";
  ScratchDir dir;
  // Borrows the scratch folder's own name, which keeps runs with different scratch folders apart
  // on the RAM disk.
  fs::path spillDir = ramDisk / dir.path().filename();
  // Gives false both when the folder cannot be made and when it already exists, so a folder left
  // under this name also leads to a skip.
  if (!fs::create_directory(spillDir, ec)) GTEST_SKIP() << "cannot write to " << ramDisk;
  {
    // 3 << 20 is 3,145,728 bytes, and "tail" makes it 3,145,732. A copy that stopped at its last
    // full block would lose the ending and fail the comparison.
    Form form = formWithFiles(spillDir, {std::string(3 << 20, 'c') + "tail"});
    FileEntry& fh = form.Files.at("f").at(0);
    auto stored = saveUpload(dir.path(), fh, "src.bin");
    ASSERT_TRUE(stored.ok()) << stored.error();
    EXPECT_EQ(readAll(*stored), std::string(3 << 20, 'c') + "tail");
    // Ownership tells which way the content went: a rename takes it from the entry, a copy leaves
    // it. If it was taken, both folders share a file system and the copy was not exercised. This
    // folder is no ScratchDir, so it is removed by hand before the skip returns.
    if (!fh.Content.owned()) {
      fs::remove_all(spillDir, ec);
      GTEST_SKIP() << ramDisk << " shares the temporary folder's file system";
    }
    EXPECT_TRUE(fs::exists(fh.Content.path())) << "the spill file stays with its form";
  }
  // The form went with the block above and took its spill file along, so nothing may be left here.
  EXPECT_TRUE(fs::is_empty(spillDir));
  fs::remove_all(spillDir, ec);
}

TEST(JobStoreSweep, AgeBoundariesAndStates) {
  struct Case {
    const char* Id;
    fs::file_time_type::duration Age;
    JobState State;
    bool Removed;
  };
  // A finished job goes only when it is older than two hours: exactly 2h stays, 2h and one second
  // goes. Queued and running jobs stay even at 5h.
  const Case cases[] = {
      {"older-2h01", 2h + 1min, JobState::done, true},   {"younger-1h59", 1h + 59min, JobState::done, false},
      {"exactly-at-cutoff", 2h, JobState::done, false},  {"just-past-cutoff", 2h + 1s, JobState::error, true},
      {"old-but-running", 5h, JobState::running, false}, {"old-but-queued", 5h, JobState::queued, false},
  };
  Fixture f;
  for (const auto& c : cases) f.add(c.Id, now - c.Age, c.State);
  EXPECT_EQ(f.Store.sweep(now), 2u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Id);
    // The registry and the disk must agree: a job that can no longer be found has lost its folder
    // too, and one that is kept still has both.
    EXPECT_EQ(f.Store.find(c.Id) == nullptr, c.Removed);
    EXPECT_EQ(fs::exists(f.Root.path() / c.Id), !c.Removed);
  }
}

TEST(JobStoreSweep, VanishedDirectoryIsForgotten) {
  Fixture f;
  // The job is of age zero, so only its missing folder can be the reason it is dropped; the sweep
  // still counts it.
  auto j = f.add("gone", now, JobState::done);
  fs::remove_all(j->Dir);
  EXPECT_EQ(f.Store.sweep(now), 1u);
  EXPECT_EQ(f.Store.find("gone"), nullptr);
}

TEST(JobStoreSweep, RemovedJobStaysUsableByItsHolders) {
  Fixture f;
  auto j = f.add("held", now - 3h, JobState::done);
  f.Store.sweep(now);
  EXPECT_EQ(f.Store.find("held"), nullptr);
  // The sweep drops the store's pointer and the folder, while j keeps the job object alive. Its
  // state stays done, and being swept does not mark it cancelled.
  EXPECT_EQ(j->status().State, JobState::done);
  EXPECT_TRUE(j->cancelled() == false);
}

// Job directories that an earlier run of the agent left go once they are as old as a
// swept job's; nothing else in the folder is touched.
TEST(JobStoreSweep, DirectoriesLeftBehindGoWhenOld) {
  Fixture f;
  ScratchDir elsewhere;
  struct Entry {
    std::string Name;
    // The enumerators belong to Entry, so they are written Entry::dir and so on, while Kind is the
    // member that holds one.
    enum { dir, file, link } Kind;
    fs::file_time_type Mtime;
    bool Stays;
  };
  std::vector<Entry> entries = {
      {"quarn-job-1234", Entry::dir, now - 10h, false}, {"quarn-job-5678", Entry::dir, now - 1h, true},
      {"other-job-1234", Entry::dir, now - 10h, true},  {"quarn-job-file", Entry::file, now - 10h, true},
#ifndef _WIN32
      {"quarn-job-link", Entry::link, now - 10h, true},
#endif
  };
  for (const Entry& e : entries) {
    fs::path p = f.Root.path() / e.Name;
    if (e.Kind == Entry::dir) {
      fs::create_directory(p);
      std::ofstream(p / "src-a.mp4") << "upload";
    } else if (e.Kind == Entry::file) {
      std::ofstream(p) << "x";
    } else {
      fs::create_directory(elsewhere.path() / "target");
      // The target is aged before the link to it is made, and the ageing at the end of the loop is
      // skipped for links. A sweep that followed the link would find an old folder to remove.
      setModified(elsewhere.path() / "target", e.Mtime);
      fs::create_directory_symlink(elsewhere.path() / "target", p);
      continue;
    }
    setModified(p, e.Mtime);
  }
  // This folder matches in name and is ten hours old, so only its registered, running job protects
  // it. Of the others just quarn-job-1234 may go, hence a count of 1.
  auto registered = f.add("quarn-job-9999", now - 10h, JobState::running);
  EXPECT_EQ(f.Store.sweep(now), 1u);
  for (const Entry& e : entries) {
    // symlink_status looks at the link itself. Plain exists would follow it, and a removed target
    // would be mistaken for a removed link.
    EXPECT_EQ(fs::exists(fs::symlink_status(f.Root.path() / e.Name)), e.Stays) << e.Name;
  }
#ifndef _WIN32
  EXPECT_TRUE(fs::exists(elsewhere.path() / "target")) << "a link is never followed";
#endif
  EXPECT_TRUE(fs::exists(registered->Dir)) << "a running job's directory stays";
}

#ifdef __linux__
// Another user's directory in a shared temporary folder is never the agent's to remove.
TEST(JobStoreSweep, AnotherUsersDirectoryStays) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a directory to another user";
  Fixture f;
  fs::path theirs = f.Root.path() / "quarn-job-4321";
  fs::create_directory(theirs);
  // Root of a user namespace cannot give files to users outside it.
  if (chown(theirs.c_str(), 65534, 65534) != 0) GTEST_SKIP() << "no other user to give it to";
  // By name and by its ten hours this folder would qualify for removal, so its owner is the only
  // thing that can keep it.
  setModified(theirs, now - 10h);
  EXPECT_EQ(f.Store.sweep(now), 0u);
  EXPECT_TRUE(fs::exists(theirs));
}
#endif

// A job's directory ages from the job's end, not from the last file its runner made.
TEST(JobStoreRun, TouchesTheDirectoryWhenTheRunnerEnds) {
  Fixture f;
  auto j = f.add("long", fs::file_time_type::clock::now(), JobState::running);
  std::atomic<bool> ran{false};
  ASSERT_TRUE(f.Store
                  .run(j,
                       [&](const JobPtr& job) {
                         // Makes the folder five hours old while the job still runs. Without a
                         // touch after the runner's return, the sweep at the end would take it as
                         // past the two-hour limit.
                         setModified(job->Dir, fs::file_time_type::clock::now() - 5h);
                         job->succeed(jobOutputPath(*job));
                         ran = true;
                       })
                  .ok());
  // Both conditions are needed. The folder is new before the runner starts, so its time alone
  // would pass too early, and the store touches it only after the runner has returned, so the flag
  // alone would too.
  ASSERT_TRUE(
      waitFor([&] { return ran && fs::last_write_time(j->Dir) > fs::file_time_type::clock::now() - 1h; }));
  EXPECT_EQ(f.Store.sweep(fs::file_time_type::clock::now()), 0u);
}

TEST(StartSweeper, FirstSweepAfterOnePeriod) {
  Fixture f;
  f.add("periodic", now - 3h, JobState::done);
  std::atomic<int> ticks{0};
  // The callback supplies the sweeper's time. It stays fixed at now, so the job is three hours old
  // at each sweep and only the 300 ms period decides when it goes.
  ASSERT_TRUE(f.Store
                  .startSweeper(std::chrono::milliseconds(300),
                                [&] {
                                  ++ticks;
                                  return now;
                                })
                  .ok());
  EXPECT_NE(f.Store.find("periodic"), nullptr) << "no sweep at start";
  // Polls up to 500 times, 10 ms apart, which allows about five seconds for a sweep due after 0.3.
  for (int i = 0; i < 500 && f.Store.find("periodic"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(f.Store.find("periodic"), nullptr);
}

// The store stops its sweeper when it goes, at once rather than a period later.
TEST(StartSweeper, StopsWithItsStore) {
  auto t0 = std::chrono::steady_clock::now();
  {
    Fixture f;
    ASSERT_TRUE(f.Store.startSweeper(std::chrono::hours(1)).ok());
  }
  // The limit lies far below the one-hour period, so a store that waited out the period would
  // fail, yet it leaves ample room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
}

TEST(JobStoreRegistry, AddFindReplace) {
  ScratchDir root;
  JobStore store(root.path());
  EXPECT_EQ(store.find("a"), nullptr);
  auto first = std::make_shared<Job>("a", root.path().string());
  auto second = std::make_shared<Job>("a", root.path().string());
  store.add(first);
  EXPECT_EQ(store.find("a"), first);
  store.add(second);
  // Pointers are compared, so this tells the two jobs apart although they share an id. Adding the
  // second replaces the first, and the size stays at 1.
  EXPECT_EQ(store.find("a"), second);
  EXPECT_EQ(store.size(), 1u);
}

// A store waits for its runners when it goes, so no job outlives the store (or the
// test) that started it.
TEST(JobStoreRun, TheStoreWaitsForItsRunners) {
  ScratchDir root;
  // Declared outside the block so that it outlives the store, whose runners write to it.
  std::atomic<int> finished{0};
  {
    JobStore store(root.path());
    for (int i = 0; i < 3; ++i) {
      auto j = std::make_shared<Job>("r" + std::to_string(i), root.path().string());
      ASSERT_TRUE(store
                      .run(j,
                           [&](const JobPtr& job) {
                             std::this_thread::sleep_for(100ms);
                             job->succeed("out");
                             ++finished;
                           })
                      .ok());
    }
  }
  // Read without polling: the store's destructor has returned by now, and it must have waited for
  // the three runs of 100 ms each.
  EXPECT_EQ(finished, 3);
}

// A runner that throws past its own guard leaves its job in "error" and the store
// (and the agent) running: the next runner runs, and the store still waits for it.
TEST(JobStoreRun, AThrowingRunnerEndsItsJobAlone) {
  ScratchDir root;
  JobStore store(root.path());
  struct Case {
    std::string Name;
    std::function<void()> Body;
    std::string Error;
  };
  // A standard exception adds its what() text after "job failed: ", while a thrown int has no text
  // to give and leaves the bare message.
  const std::vector<Case> cases = {
      {"a standard exception", [] { throw std::runtime_error("out of luck"); }, "job failed: out of luck"},
      {"anything else", [] { throw 42; }, "job failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto j = std::make_shared<Job>("t", root.path().string());
    std::atomic<bool> thrown{false};
    ASSERT_TRUE(store
                    .run(j,
                         [&](const JobPtr& job) {
                           job->setState(JobState::running, 0.5, "");
                           // Set before the body is called, because nothing after the throw in
                           // this runner would be reached.
                           thrown = true;
                           c.Body();
                         })
                    .ok());
    ASSERT_TRUE(waitFor([&] { return thrown && !j->active(); }));
    EXPECT_EQ(j->status().State, JobState::error);
    EXPECT_EQ(j->status().Error, c.Error);
  }
  // A further job on the same store shows that the thread running the jobs survived both
  // exceptions.
  auto after = std::make_shared<Job>("u", root.path().string());
  ASSERT_TRUE(store.run(after, [](const JobPtr& job) { job->succeed("out"); }).ok());
  ASSERT_TRUE(waitFor([&] { return !after->active(); }));
  EXPECT_EQ(after->status().State, JobState::done);
}

// Jobs run in the order they were queued, each after the one before has ended, however
// the runner thread is scheduled; one cancelled while it waits leaves the queue and
// loses its directory at once, and never runs.
TEST(JobStoreRun, JobsRunInAcceptanceOrderAndACancelledOneLeavesAtOnce) {
  ScratchDir root;
  JobStore store(root.path());
  std::mutex mu;
  std::vector<int> order;
  std::atomic<bool> release{false};
  std::vector<JobPtr> jobs;
  for (int i = 0; i < 200; ++i) {
    const fs::path dir = root.path() / ("quarn-job-" + std::to_string(i));
    fs::create_directory(dir);
    std::ofstream(dir / "src-a.mp4") << "source";
    auto j = std::make_shared<Job>(std::to_string(i), dir.string());
    // Job 0 spins until release is set and so holds up the queue, which keeps the other 199
    // waiting while the test cancels one. It waits before taking the mutex, so the lock is not
    // held meanwhile.
    ASSERT_TRUE(store
                    .run(j,
                         [&, i](const JobPtr& job) {
                           while (i == 0 && !release) std::this_thread::sleep_for(1ms);
                           std::lock_guard lock(mu);
                           order.push_back(i);
                           job->succeed(jobOutputPath(*job));
                         })
                    .ok());
    jobs.push_back(j);
  }
  ASSERT_TRUE(jobs[7]->cancel());
  // Checked while job 0 still blocks the queue, so the folder can only have gone through the
  // cancel and not because job 7 had its turn.
  EXPECT_FALSE(fs::exists(jobs[7]->Dir)) << "the cancelled job's folder waited for its turn";
  release = true;
  // Jobs run one at a time in order, so once the last has ended those before it have as well.
  ASSERT_TRUE(waitFor([&] { return !jobs.back()->active(); }));
  std::vector<int> expected;
  for (int i = 0; i < 200; ++i) {
    if (i != 7) expected.push_back(i);
  }
  // The last runner ends its job while still holding the mutex, so the wait above can finish
  // before that runner lets go. Taking the lock waits for it.
  std::lock_guard lock(mu);
  EXPECT_EQ(order, expected);
}

// A job's sources go when it ends; its output stays.
TEST(JobStoreRun, AnEndedJobKeepsItsOutputAlone) {
  ScratchDir root;
  JobStore store(root.path());
  struct Case {
    const char* Name;
    bool Succeeds;
  };
  for (const Case& c : {Case{"done", true}, Case{"error", false}}) {
    SCOPED_TRACE(c.Name);
    const fs::path dir = root.path() / ("quarn-job-" + std::string(c.Name));
    fs::create_directory(dir);
    std::ofstream(dir / "src-a.mp4") << "source";
    std::ofstream(dir / "seg-0.mp4") << "a segment";
    auto j = std::make_shared<Job>(c.Name, dir.string());
    std::atomic<bool> ended{false};
    ASSERT_TRUE(store
                    .run(j,
                         [&](const JobPtr& job) {
                           // Written in both cases, so the failing job shows that an output is
                           // kept whatever the outcome.
                           std::ofstream(dir / outputName) << "output";
                           if (c.Succeeds) {
                             job->succeed(jobOutputPath(*job));
                           } else {
                             job->setState(JobState::error, 0, "render failed: x");
                           }
                           ended = true;
                         })
                    .ok());
    // The clearing starts only after the runner returns, so ended alone would be too early. The
    // segment gets its own wait because the two files need not vanish together.
    ASSERT_TRUE(waitFor([&] { return ended && !fs::exists(dir / "src-a.mp4"); }));
    EXPECT_TRUE(waitFor([&] { return !fs::exists(dir / "seg-0.mp4"); }));
    // Read only after the sources are gone. Any earlier, the output would be there whether or not
    // the clearing spares it.
    EXPECT_EQ(readAll(dir / outputName), "output");
  }
}

}  // namespace quarn
