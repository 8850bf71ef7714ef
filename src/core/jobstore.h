// The job store: everything the agent keeps about its jobs. The registry of jobs by
// identifier, the job directories (making one, storing an upload in it, the output
// path, the sweep that forgets old jobs and removes their directories) and the
// runners, a fixed pool that drains the run queue in acceptance order
// (core/run_queue.h).
//
// main makes one store and hands it to the routes; tests make their own, each over a
// folder of its own. Every member function is safe on any thread. The registry map is
// guarded by jobsMu, each job's fields by the job's own mu (core/job.h); no code
// holds both. The destructor stops the sweeper and lets the runners finish every job
// queued, so no job outlives its store.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/held_sources.h"
#include "core/job.h"
#include "core/job_journal.h"
#include "core/job_record.h"
#include "core/run_queue.h"
#include "base/result.h"
#include "base/mutex.h"
#include "platform/file_writer.h"
#include "platform/spillfile.h"

namespace quarn {

inline constexpr std::string_view jobDirPrefix = "quarn-job-";
inline constexpr std::string_view spillDirPrefix = "quarn-spill-";
inline constexpr std::chrono::seconds sweepPeriod{3600};
inline constexpr std::chrono::seconds maxJobAge{7200};

using SweepClock = std::function<std::filesystem::file_time_type()>;

// JobDir owns a fresh job directory until a job takes it: a request that fails after
// making it leaves nothing behind. The sources it stores are held (core/held_sources.h)
// from then on, until the job ends.
class JobStore;
class JobDir {
 public:
  explicit JobDir(std::filesystem::path p, JobStore* store = nullptr) : path_(std::move(p)), store_(store) {}
  ~JobDir();
  JobDir(JobDir&& o) noexcept : path_(std::exchange(o.path_, {})), store_(o.store_) {}
  JobDir& operator=(JobDir&&) = delete;
  JobDir(const JobDir&) = delete;
  JobDir& operator=(const JobDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // release hands the directory over; the JobDir no longer removes it.
  std::filesystem::path release() { return std::exchange(path_, {}); }

  // store puts content in the directory under name (one plain file-name element),
  // replacing a file there, and yields its path. Content equal to a source another
  // job holds (what says what it is) becomes a hard link to that source, and the
  // spill file goes at once. Otherwise the spill file is renamed into place, so every
  // uploaded byte is written to disk once; only where a rename cannot work (another
  // file system, or content already stored by an earlier call) it is copied through a
  // fixed buffer. Errors name the operation, the path and the reason; a failed copy
  // may leave a partial file behind, which goes with the directory.
  Result<std::filesystem::path> store(SpillFile& content, const std::string& name,
                                      const SourceContent& what = {}) const;

 private:
  std::filesystem::path path_;
  JobStore* store_;
};

// jobOutputPath is where a job's runner writes its result: "output.mp4" in its
// directory.
std::string jobOutputPath(const Job& j);

// How many jobs render at once by default. Measured on a 2-core machine with 1 to 4
// renders of a 10 s 720p clip submitted together (bench/concurrent_renders_bench.cpp):
// one at a time gives the first result in 2.2 s however many wait (side by side: 4.0,
// 5.8 and 7.8 s for 2, 3 and 4), ffmpeg's memory stays at 190 MiB (side by side: 190
// MiB each), and the last result comes 10 % later (8.8 s against 8.0 s for 4).
inline constexpr std::size_t runSlots = 1;

class JobStore {
 public:
  // parent is the folder the job directories are made in; slots is how many runners
  // run at once.
  explicit JobStore(std::filesystem::path parent, std::size_t slots = runSlots);
  ~JobStore();
  JobStore(const JobStore&) = delete;
  JobStore& operator=(const JobStore&) = delete;

  // makeDir creates a fresh directory "quarn-job-" + random decimal number in the
  // parent folder, owner-only (0700), trying another number when the name is taken,
  // and locks it (FolderLock) for as long as the store keeps it. The error names the
  // operation, the path and the reason.
  Result<JobDir> makeDir();

  // keep makes the store keep j's record (core/job_record.h) in its directory from now
  // on: what says what the job is; the record is written at once and at every change
  // (core/job_journal.h). Called before j is run, for the jobs that must outlive the
  // agent. A record that cannot be written now is written at the next change. Without
  // writeNow the record on disk stands until the next change: a finished job taken up
  // again keeps its folder's age, which counts from its end.
  void keep(const JobPtr& j, JobRecord what, bool writeNow = true);

  // RunnerFor is the runner of a job taken up again, from its record and directory;
  // nullopt, with why said, when the record cannot be run.
  using RunnerFor = std::function<std::optional<std::function<void(const JobPtr&)>>(
      const JobRecord& record, const std::filesystem::path& dir, std::string& why)>;

  // adopt takes up what earlier runs of the agent left in the parent folder, as of
  // now: each job directory that is the user's own, not locked by another run, with a
  // record that reads, naming sources that are plain files in it (and, done, its
  // output), and younger than maxJobAge, comes back under its identifier as it was;
  // queued jobs and interrupted or crashed running ones are run again (runnerFor), in
  // their acceptance order. Any other job directory of the user's is removed, except
  // one that another run holds; each is said in one log line. Called once, when the
  // agent holds its port and before it takes requests. Returns how many came back.
  std::size_t adopt(const RunnerFor& runnerFor, std::filesystem::file_time_type now);

  // add registers j under its ID, replacing any entry with the same ID.
  void add(const JobPtr& j);
  // remove takes j out of the registry (when it is the job registered under its ID)
  // and removes its directory; for a job whose runner has ended.
  void remove(const JobPtr& j);
  // inRun: whether a runner holds j now (a cancelled job's may still be stopping).
  bool inRun(const Job& j) const QUARN_EXCLUDES(jobsMu);
  // find looks an identifier up; null when absent.
  JobPtr find(const std::string& id) const;
  std::size_t size() const;

  // run queues runner(j): a runner of the pool runs it once every job queued before
  // it has been taken (acceptance order, slots at a time); meanwhile the job stays
  // "queued". A job cancelled while it waits leaves the queue at once, and its
  // directory goes. A full queue (maxWaitingJobs) fails with the kind busy, and
  // nothing is queued. A runner that throws leaves its job, if still queued or
  // running, in "error" with "job failed: " and the exception's text. When the
  // runner ends, everything in the job's directory but its output goes (the sources
  // are read by nothing after the job's last tool has ended) and the directory is
  // touched, so that it ages from the job's end; a cancelled job's directory is
  // removed instead.
  Result<void> run(const JobPtr& j, std::function<void(const JobPtr&)> runner);
  // queueFull is the error run would give now for a full queue; none while there is
  // room.
  std::optional<Error> queueFull() const;

  // sweep makes one sweep as of now: jobs that are neither queued nor running and
  // whose directory has not changed for maxJobAge leave the registry, and their
  // directories are removed. Directories named jobDirPrefix + anything directly in
  // the parent folder that belong to no registered job (left by an earlier run of the
  // agent) go too once they are as old, when they are the user's own. Nothing else in
  // the parent folder is touched. Returns how many directories were removed.
  std::size_t sweep(std::filesystem::file_time_type now);

  // list is every job the store holds, the newest first.
  std::vector<JobPtr> list() const QUARN_EXCLUDES(jobsMu);
  // folder is where the job directories are made.
  const std::filesystem::path& folder() const { return parent_; }

  // makeSpillDir makes the folder uploads spill to while they arrive: private, in the
  // store's folder, one per store. The spill folders earlier runs left (a crash, or on
  // Windows a spill file still open at the stop) go first, so it is called once the
  // agent holds its port, when no other agent can be using one of them.
  Result<std::filesystem::path> makeSpillDir();

  // stopAll is the agent's stop: no job is queued any more, every job not ended is
  // interrupted (its tools stopped as a cancel stops them, its record saying where it
  // stood), and the runners are given up to patience to end. The directories of jobs
  // kept (keep) stay, for the next run to take up; every other one the store made
  // goes, those of requests still being read included, with the spill folder and the
  // uploads still arriving.
  // False when a runner had not ended within patience.
  bool stopAll(std::chrono::milliseconds patience);

  // startSweeper starts the sweeper thread: the first sweep one period after the
  // start, then one each period, until the store goes. Called once. A thread that
  // cannot start is an error, and nothing sweeps.
  Result<void> startSweeper(
      std::chrono::milliseconds period = sweepPeriod,
      SweepClock now = [] { return std::filesystem::file_time_type::clock::now(); });

 private:
  // sweepLeftBehind removes the unregistered job directories older than cutoff.
  std::size_t sweepLeftBehind(std::filesystem::file_time_type cutoff);
  // endSources removes what the ended job j keeps in its directory but its output.
  void endSources(const Job& j);
  // runQueued is a queued job's turn: its runner, then what stays of its directory.
  void runQueued(const JobPtr& j, const std::function<void(const JobPtr&)>& runner);
  // removeDir removes a cancelled job's directory: all of it, or for a job kept
  // everything but its record, so that it comes back cancelled until swept.
  void removeDir(const Job& j);
  // flushJournals writes the progress each journal left to flush.
  void flushJournals() QUARN_EXCLUDES(jobsMu);
  // kept: whether j's record is kept.
  bool kept(const Job& j) const QUARN_EXCLUDES(jobsMu);
  // dropLeftBehind removes dir, which no job of this store uses, with one log line saying
  // why, unless another run holds it.
  void dropLeftBehind(const std::filesystem::path& dir, const std::string& why);
  // forget removes dir, made by makeDir, with what it holds.
  void forget(const std::filesystem::path& dir);
  friend class JobDir;

  const std::filesystem::path parent_;
  HeldSources held_;

  mutable Mutex jobsMu;
  std::map<std::string, JobPtr> jobs QUARN_GUARDED_BY(jobsMu);
  // Every directory makeDir made that has not gone yet, registered or not: the stop
  // removes them, and only them (another agent's folders are not this one's to take).
  std::set<std::filesystem::path> made_ QUARN_GUARDED_BY(jobsMu);
  std::filesystem::path spillDir_ QUARN_GUARDED_BY(jobsMu);
  // The lock of each directory in made_.
  std::map<std::filesystem::path, FolderLock> locks_ QUARN_GUARDED_BY(jobsMu);
  // The journal of each job kept, and the job, by directory.
  struct Kept {
    std::shared_ptr<JobJournal> Journal;
    std::weak_ptr<Job> Of;
  };
  std::map<std::filesystem::path, Kept> journals_ QUARN_GUARDED_BY(jobsMu);
  // The jobs whose runner runs now.
  std::set<const Job*> inRun_ QUARN_GUARDED_BY(jobsMu);
  // Writes the progress the journals left to flush, each progressWriteInterval; started
  // by the first keep.
  std::jthread flusher_ QUARN_GUARDED_BY(jobsMu);

  std::jthread sweeper_;
  // Last, so that it goes first: the runners finish before what they use goes.
  RunQueue queue_;
};

}  // namespace quarn
