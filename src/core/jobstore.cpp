#include "core/jobstore.h"

#include <algorithm>
#include <functional>
#include <set>
#include <system_error>
#include <vector>

#include "base/ascii.h"
#include "core/log.h"
#include "platform/file_writer.h"
#include "platform/own_files.h"
#include "platform/paths.h"

namespace quarn {

namespace fs = std::filesystem;

namespace {

bool expired(const Job& j, fs::file_time_type cutoff) {
  std::error_code ec;
  fs::file_time_type mtime = fs::last_write_time(pathFromUtf8(j.Dir), ec);
  // A directory that is gone or cannot be examined counts as expired.
  return ec || mtime < cutoff;
}

// isRecordFile: whether name is the job's record, or a new one a write may be
// renaming over it right now (on the thread that ended the job, say).
bool isRecordFile(const fs::path& name) {
  return name == recordName || pathToUtf8(name).starts_with(atomicWritePrefix(recordName));
}

// removeAllBut removes what dir holds but the entries keep spares. One that cannot go
// now (a file still open elsewhere on Windows) goes with the directory when it is swept.
void removeAllBut(const fs::path& dir, const std::function<bool(const fs::path& name)>& keep) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (keep(it->path().filename())) continue;
    std::error_code rec;
    fs::remove_all(it->path(), rec);
  }
}

}  // namespace

JobDir::~JobDir() {
  if (path_.empty()) return;
  if (store_) {
    store_->forget(path_);
  } else {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
}

Result<fs::path> JobDir::store(SpillFile& content, const std::string& name, const SourceContent& what) const {
  // Joining a name with a separator, or an absolute one, would leave the directory.
  if (!isPlainFileName(name)) return fail("save upload: bad file name \"" + name + "\"");
  fs::path dest = path_ / pathFromUtf8(name);
  HeldSources* held = store_ ? &store_->held_ : nullptr;
  if (held && content.owned() && held->linkHeld(content.path(), what, dest, path_)) {
    content.discard();
  } else if (auto r = storeContent(content, dest); !r) {
    return r.failure();
  }
  if (held) held->hold(path_, dest, what);
  return dest;
}

std::string jobOutputPath(const Job& j) {
  return j.outputPath();
}

JobStore::JobStore(fs::path parent, std::size_t slots) : parent_(std::move(parent)), queue_(slots) {}

JobStore::~JobStore() {
  if (sweeper_.joinable()) {
    sweeper_.request_stop();
    sweeper_.join();
  }
  std::jthread flusher;
  {
    MutexLock lock(jobsMu);
    flusher = std::move(flusher_);
  }
  if (flusher.joinable()) {
    flusher.request_stop();
    flusher.join();
  }
  // The run queue, a member, then lets the runners finish what is queued.
}

Result<JobDir> JobStore::makeDir() {
  return withUniqueName("mkdir", parent_, jobDirPrefix, [this](const fs::path& dir) -> Result<JobDir> {
    if (auto made = makePrivateDir(dir); !made) return made.failure();
    auto locked = FolderLock::take(dir);
    if (!locked) {
      std::error_code ec;
      fs::remove_all(dir, ec);
      return locked.failure();
    }
    {
      MutexLock lock(jobsMu);
      made_.insert(dir);
      locks_[dir] = std::move(*locked);
    }
    return JobDir(dir, this);
  });
}

void JobStore::keep(const JobPtr& j, JobRecord what, bool writeNow) {
  const fs::path dir = pathFromUtf8(j->Dir);
  auto journal = std::make_shared<JobJournal>(dir / recordName, std::move(what));
  {
    MutexLock lock(jobsMu);
    journals_[dir] = {journal, j};
    if (!flusher_.joinable()) {
      try {
        flusher_ = std::jthread([this](std::stop_token stop) {
          while (!sleepUnlessStopped(stop, progressWriteInterval)) flushJournals();
        });
      } catch (const std::system_error&) {
        // Without it, progress is written with the next change of state or progress.
      }
    }
  }
  j->observe([journal](Job& job, JobChange c) { journal->on(job, c); });
  if (writeNow) journal->write(*j);
}

void JobStore::flushJournals() {
  std::vector<Kept> all;
  {
    MutexLock lock(jobsMu);
    for (const auto& [dir, k] : journals_) all.push_back(k);
  }
  for (const Kept& k : all) {
    if (JobPtr j = k.Of.lock()) k.Journal->flush(*j);
  }
}

bool JobStore::kept(const Job& j) const {
  MutexLock lock(jobsMu);
  return journals_.count(pathFromUtf8(j.Dir)) > 0;
}

void JobStore::add(const JobPtr& j) {
  MutexLock lock(jobsMu);
  jobs[j->ID] = j;
}

void JobStore::remove(const JobPtr& j) {
  {
    MutexLock lock(jobsMu);
    auto it = jobs.find(j->ID);
    if (it != jobs.end() && it->second == j) jobs.erase(it);
  }
  forget(pathFromUtf8(j->Dir));
}

void JobStore::forget(const fs::path& dir) {
  held_.release(dir);
  {
    // The lock first: Windows removes no folder with a file open in it.
    MutexLock lock(jobsMu);
    locks_.erase(dir);
    journals_.erase(dir);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  MutexLock lock(jobsMu);
  made_.erase(dir);
}

void JobStore::endSources(const Job& j) {
  const fs::path dir = pathFromUtf8(j.Dir);
  held_.release(dir);
  removeAllBut(dir, [](const fs::path& name) {
    return name == outputName || name == folderLockName || isRecordFile(name);
  });
}

JobPtr JobStore::find(const std::string& id) const {
  MutexLock lock(jobsMu);
  auto it = jobs.find(id);
  return it == jobs.end() ? nullptr : it->second;
}

std::size_t JobStore::size() const {
  MutexLock lock(jobsMu);
  return jobs.size();
}

Result<void> JobStore::run(const JobPtr& j, std::function<void(const JobPtr&)> runner) {
  auto ticket = queue_.push([this, j, runner = std::move(runner)] { runQueued(j, runner); });
  if (!ticket) return ticket.failure();
  // A cancel while the job waits frees its place at once; once a runner has taken
  // it, the runner sees the cancel itself.
  // The stop lives in the job itself, so it holds the job by a plain pointer.
  j->onCancel([this, job = j.get(), t = *ticket] {
    // An interrupted job keeps its directory for the next run.
    if (queue_.remove(t) && !job->interrupted()) removeDir(*job);
  });
  return {};
}

std::optional<Error> JobStore::queueFull() const {
  return queue_.full();
}

bool JobStore::inRun(const Job& j) const {
  MutexLock lock(jobsMu);
  return inRun_.count(&j) > 0;
}

void JobStore::runQueued(const JobPtr& j, const std::function<void(const JobPtr&)>& runner) {
  if (j->interrupted()) return;
  {
    MutexLock lock(jobsMu);
    inRun_.insert(j.get());
  }
  struct Leave {
    JobStore& Store;
    const Job* Of;
    ~Leave() {
      MutexLock lock(Store.jobsMu);
      Store.inRun_.erase(Of);
    }
  } leave{*this, j.get()};
  if (!j->cancelled()) {
    // The runners end their jobs themselves, failures and exceptions alike; this is
    // the last guard, so that nothing a runner throws ends the agent.
    try {
      runner(j);
    } catch (const std::exception& e) {
      j->setState(JobState::error, 0, std::string("job failed: ") + e.what());
    } catch (...) {
      j->setState(JobState::error, 0, "job failed");
    }
  }
  if (j->interrupted()) {
    // Stopped by the agent's stop: everything stays for the next run to take up.
    return;
  }
  if (j->cancelled()) {
    // Nothing of a cancelled job is kept but its record; its entry says "cancelled"
    // until swept.
    removeDir(*j);
  } else {
    endSources(*j);
    // The sweeper ages a job by its directory's time, which a long render last
    // changed at its start: its result must not go minutes after it is made.
    (void)touch(pathFromUtf8(j->Dir));
  }
}

std::vector<JobPtr> JobStore::list() const {
  std::vector<JobPtr> all;
  {
    MutexLock lock(jobsMu);
    all.reserve(jobs.size());
    for (const auto& [id, j] : jobs) all.push_back(j);
  }
  std::stable_sort(all.begin(), all.end(),
                   [](const JobPtr& a, const JobPtr& b) { return a->Accepted > b->Accepted; });
  return all;
}

Result<fs::path> JobStore::makeSpillDir() {
  std::error_code ec;
  for (fs::directory_iterator it(parent_, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& dir = it->path();
    if (!pathToUtf8(dir.filename()).starts_with(spillDirPrefix) || !isOwnDirectory(dir)) continue;
    std::error_code rec;
    fs::remove_all(dir, rec);
  }
  auto made = withUniqueName("mkdir", parent_, spillDirPrefix, [](const fs::path& dir) -> Result<fs::path> {
    if (auto r = makePrivateDir(dir); !r) return r.failure();
    return dir;
  });
  if (!made) return made;
  MutexLock lock(jobsMu);
  spillDir_ = *made;
  return made;
}

bool JobStore::stopAll(std::chrono::milliseconds patience) {
  queue_.close();
  std::vector<JobPtr> all;
  {
    MutexLock lock(jobsMu);
    for (const auto& [id, j] : jobs) all.push_back(j);
  }
  for (const auto& j : all) j->interrupt();
  const bool runnersEnded = queue_.waitIdle(patience);
  std::set<fs::path> made;
  fs::path spill;
  {
    MutexLock lock(jobsMu);
    for (const fs::path& dir : made_) {
      if (!journals_.count(dir)) made.insert(dir);
    }
    spill = spillDir_;
  }
  for (const auto& dir : made) forget(dir);
  if (!spill.empty()) {
    std::error_code ec;
    fs::remove_all(spill, ec);
  }
  return runnersEnded;
}

void JobStore::removeDir(const Job& j) {
  const fs::path dir = pathFromUtf8(j.Dir);
  if (!kept(j)) {
    forget(dir);
    return;
  }
  held_.release(dir);
  removeAllBut(dir, [](const fs::path& name) { return name == folderLockName || isRecordFile(name); });
}

std::size_t JobStore::sweep(fs::file_time_type now) {
  const fs::file_time_type cutoff = now - maxJobAge;
  std::vector<JobPtr> all;
  {
    MutexLock lock(jobsMu);
    all.reserve(jobs.size());
    for (const auto& [id, j] : jobs) all.push_back(j);
  }
  // State and directory are examined without jobsMu: the two locks are never held
  // together, and a status read must not stall requests.
  std::vector<JobPtr> doomed;
  for (const auto& j : all) {
    if (!j->active() && expired(*j, cutoff)) doomed.push_back(j);
  }
  std::vector<JobPtr> removed;
  {
    MutexLock lock(jobsMu);
    for (const auto& j : doomed) {
      auto it = jobs.find(j->ID);
      if (it != jobs.end() && it->second == j) {
        jobs.erase(it);
        removed.push_back(j);
      }
    }
  }
  // Release the registry lock before removing directories: a large removal must not
  // stall requests.
  for (const auto& j : removed) forget(pathFromUtf8(j->Dir));
  return removed.size() + sweepLeftBehind(cutoff);
}

std::size_t JobStore::sweepLeftBehind(fs::file_time_type cutoff) {
  std::set<fs::path> known;
  {
    MutexLock lock(jobsMu);
    for (const auto& [id, j] : jobs) known.insert(pathFromUtf8(j->Dir).filename());
  }
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(parent_, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& dir = it->path();
    if (!pathToUtf8(dir.filename()).starts_with(jobDirPrefix) || known.count(dir.filename())) continue;
    std::error_code tec;
    fs::file_time_type mtime = fs::last_write_time(dir, tec);
    // A job made since the registry was read is fresh, so never old enough here.
    if (tec || mtime >= cutoff || !isOwnDirectory(dir)) continue;
    {
      // Another run's, while it holds it. Let go before the removal: Windows removes
      // no folder with a file open in it.
      auto locked = FolderLock::take(dir);
      if (!locked && locked.kind() == ErrorKind::busy) continue;
    }
    std::error_code rec;
    if (fs::remove_all(dir, rec) != static_cast<std::uintmax_t>(-1) && !rec) ++removed;
  }
  return removed;
}

void JobStore::dropLeftBehind(const fs::path& dir, const std::string& why) {
  {
    auto locked = FolderLock::take(dir);
    if (!locked && locked.kind() == ErrorKind::busy) {
      logLine("job folder " + pathToUtf8(dir) + " is in use by another run of the agent; left alone");
      return;
    }
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  logLine("job folder " + pathToUtf8(dir) + " removed: " + why);
}

namespace {

// isPlainFileIn: whether name is a plain file directly in dir, not a link to one.
bool isPlainFileIn(const fs::path& dir, const std::string& name) {
  std::error_code ec;
  return fs::symlink_status(dir / pathFromUtf8(name), ec).type() == fs::file_type::regular;
}

// removeCutShortWrites removes the new records a write that the end of the last run cut
// short left in dir, which this run holds.
void removeCutShortWrites(const fs::path& dir) {
  removeAllBut(dir, [](const fs::path& name) { return name == recordName || !isRecordFile(name); });
}

}  // namespace

std::size_t JobStore::adopt(const RunnerFor& runnerFor, fs::file_time_type now) {
  const fs::file_time_type cutoff = now - maxJobAge;
  struct Adopted {
    JobPtr Job;
    JobRecord Record;
    std::function<void(const JobPtr&)> Runner;
  };
  std::vector<Adopted> again;
  std::size_t back = 0;
  std::error_code ec;
  std::vector<fs::path> dirs;
  for (fs::directory_iterator it(parent_, ec), end; !ec && it != end; it.increment(ec)) {
    if (pathToUtf8(it->path().filename()).starts_with(jobDirPrefix)) dirs.push_back(it->path());
  }
  std::sort(dirs.begin(), dirs.end());
  for (const fs::path& dir : dirs) {
    // Another user's folder is not this agent's to read or remove.
    if (!isOwnDirectory(dir)) continue;
    {
      MutexLock lock(jobsMu);
      if (made_.count(dir)) continue;
    }
    // Its age first: taking the lock may make the lock's file, which changes it.
    std::error_code tec;
    const fs::file_time_type mtime = fs::last_write_time(dir, tec);
    auto locked = FolderLock::take(dir);
    if (!locked) {
      if (locked.kind() == ErrorKind::busy) {
        logLine("job folder " + pathToUtf8(dir) + " is in use by another run of the agent; left alone");
      } else {
        logLine("job folder " + pathToUtf8(dir) + " cannot be taken up: " + locked.error());
      }
      continue;
    }
    auto drop = [&](const std::string& why) {
      *locked = FolderLock();
      dropLeftBehind(dir, why);
    };
    if (tec || mtime < cutoff) {
      drop("older than the time jobs are kept");
      continue;
    }
    removeCutShortWrites(dir);
    if (!isPlainFileIn(dir, recordName)) {
      drop("it holds no job record");
      continue;
    }
    auto text = readWholeFile(dir / recordName);
    if (!text) {
      drop("its record cannot be read: " + text.error());
      continue;
    }
    auto record = decodeJobRecord(*text);
    if (!record) {
      drop("its record does not read: " + record.error());
      continue;
    }
    if (find(record->ID)) {
      drop("another folder holds job " + record->ID + " already");
      continue;
    }
    const bool active = !isFinal(record->State) && !record->Cancelled;
    std::string missing;
    if (active) {
      for (const RecordSource& src : record->Sources) {
        if (!isPlainFileIn(dir, src.Name)) missing = src.Name;
      }
    } else if (record->State == JobState::done && !isPlainFileIn(dir, outputName)) {
      missing = outputName;
    }
    if (!missing.empty()) {
      drop("its " + missing + " is missing");
      continue;
    }
    std::function<void(const JobPtr&)> runner;
    if (active) {
      std::string why;
      auto r = runnerFor(*record, dir, why);
      if (!r) {
        drop(why);
        continue;
      }
      runner = std::move(*r);
    }
    auto j = std::make_shared<Job>(record->ID, pathToUtf8(dir), record->Kind, record->Accepted);
    JobPast past;
    past.State = record->Cancelled ? JobState::error : record->State;
    past.Progress = record->Progress;
    past.Error = record->Error;
    past.Cancelled = record->Cancelled;
    past.Started = record->Started;
    past.Ended = record->Ended;
    past.Resumed = record->Resumed;
    past.Segments = {record->Segments, record->SegmentEncoder};
    if (record->State == JobState::done) past.Result = j->outputPath();
    j->restore(past);
    {
      MutexLock lock(jobsMu);
      made_.insert(dir);
      locks_[dir] = std::move(*locked);
    }
    if (active) {
      for (const RecordSource& src : record->Sources) {
        held_.hold(dir, dir / pathFromUtf8(src.Name), SourceContent{src.Size, src.Digest});
      }
    }
    keep(j, *record, active);
    add(j);
    ++back;
    logLine("job " + j->ID + " taken up again: " +
            std::string(active ? (record->State == JobState::running ? "resumed" : "queued again")
                               : stateName(past.State)));
    if (active) again.push_back({j, std::move(*record), std::move(runner)});
  }
  std::stable_sort(again.begin(), again.end(),
                   [](const Adopted& a, const Adopted& b) { return a.Job->Accepted < b.Job->Accepted; });
  for (Adopted& a : again) {
    if (auto queued = run(a.Job, std::move(a.Runner)); !queued) {
      a.Job->setState(JobState::error, 0, "job failed: " + queued.error());
    }
  }
  return back;
}

Result<void> JobStore::startSweeper(std::chrono::milliseconds period, SweepClock now) try {
  sweeper_ = std::jthread([this, period, now = std::move(now)](std::stop_token stop) {
    // Sleeps a period at a time, and wakes at once when the store goes.
    while (true) {
      if (sleepUnlessStopped(stop, period)) return;
      sweep(now());
    }
  });
  return {};
} catch (const std::system_error& e) {
  return fail(std::string("sweeper: ") + e.what());
}

}  // namespace quarn
