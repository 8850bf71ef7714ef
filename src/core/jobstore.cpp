#include "core/jobstore.h"

#include <algorithm>
#include <set>
#include <system_error>
#include <vector>

#include "base/ascii.h"
#include "platform/own_files.h"
#include "platform/paths.h"

namespace quarn {

namespace fs = std::filesystem;

namespace {

// isPlainFileName: one element that joined to a directory names a plain file inside
// it on every platform: no separator, no root such as a Windows drive "C:", not "."
// or "..", and nothing Windows reads otherwise: ':' (a stream of another file), the
// characters it refuses, control characters, a trailing '.' or blank (dropped), or a
// device's name (CON, NUL, COM1, with any extension).
bool isPlainFileName(std::string_view name) {
  if (name.empty() || name.size() > 255 || name == "." || name == ".." || name.back() == '.' ||
      name.back() == ' ') {
    return false;
  }
  for (char c : name) {
    if (static_cast<unsigned char>(c) < 0x20 ||
        std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos) {
      return false;
    }
  }
  std::string base = asciiLowered(name.substr(0, name.find('.')));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  for (std::string_view device : {"con", "prn", "aux", "nul", "conin$", "conout$"}) {
    if (base == device) return false;
  }
  if (base.size() == 4 && (base.rfind("com", 0) == 0 || base.rfind("lpt", 0) == 0) && base[3] >= '0' &&
      base[3] <= '9') {
    return false;
  }
  fs::path p = pathFromUtf8(name);
  return !p.has_root_path() && p == p.filename();
}

bool expired(const Job& j, fs::file_time_type cutoff) {
  std::error_code ec;
  fs::file_time_type mtime = fs::last_write_time(pathFromUtf8(j.Dir), ec);
  // A directory that is gone or cannot be examined counts as expired.
  return ec || mtime < cutoff;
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
  // The run queue, a member, then lets the runners finish what is queued.
}

Result<JobDir> JobStore::makeDir() {
  return withUniqueName("mkdir", parent_, jobDirPrefix, [this](const fs::path& dir) -> Result<JobDir> {
    if (auto made = makePrivateDir(dir); !made) return made.failure();
    {
      MutexLock lock(jobsMu);
      made_.insert(dir);
    }
    return JobDir(dir, this);
  });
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
  std::error_code ec;
  fs::remove_all(dir, ec);
  MutexLock lock(jobsMu);
  made_.erase(dir);
}

void JobStore::endSources(const Job& j) {
  const fs::path dir = pathFromUtf8(j.Dir);
  held_.release(dir);
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename() == outputName) continue;
    // One that cannot go now (a file still open elsewhere on Windows) goes with the
    // directory when it is swept.
    std::error_code rec;
    fs::remove_all(it->path(), rec);
  }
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
    if (queue_.remove(t)) removeDir(*job);
  });
  return {};
}

std::optional<Error> JobStore::queueFull() const {
  return queue_.full();
}

void JobStore::runQueued(const JobPtr& j, const std::function<void(const JobPtr&)>& runner) {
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
  if (j->cancelled()) {
    // Nothing of a cancelled job is kept; its entry says "cancelled" until swept.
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
  for (const auto& j : all) j->cancel();
  const bool runnersEnded = queue_.waitIdle(patience);
  std::set<fs::path> made;
  fs::path spill;
  {
    MutexLock lock(jobsMu);
    made = made_;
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
  forget(pathFromUtf8(j.Dir));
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
    std::error_code rec;
    if (fs::remove_all(dir, rec) != static_cast<std::uintmax_t>(-1) && !rec) ++removed;
  }
  return removed;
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
