#include "platform/process.h"

#include <atomic>
#include <stop_token>
#include <system_error>
#include <thread>

#include "base/mutex.h"
#include "platform/child_spawn.h"

namespace quarn {

namespace {
constexpr std::size_t readChunk = 4096;
}

OutStream::~OutStream() {
  if (h_ != noHandle) closeNative(h_);
}

// Exit: whether a child has exited, for stop, which may run on another thread than
// the one that waits; shared with the timer that forces a stop.
struct Exit {
  explicit Exit(std::intptr_t p) : Process(p) {}
  const std::intptr_t Process;
  Mutex Mu;
  bool Exited QUARN_GUARDED_BY(Mu) = false;
};

struct Child::Impl {
  std::intptr_t Process = noHandle;
  std::shared_ptr<Exit> ExitState;
  std::shared_ptr<OutStream> Out;
  std::thread Drain;
  std::string Tail;  // written by drain until it is joined
  bool Waited = false;
  int Status = -1;
};

Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Child::~Child() {
  if (impl_) wait();
}

Result<std::unique_ptr<Child>> Child::start(const std::string& program,
                                            const std::vector<std::string>& args) {
  auto outPipe = makePipe();
  if (!outPipe) return outPipe.failure();
  auto errPipe = makePipe();
  if (!errPipe) return errPipe.failure();

  auto impl = std::make_unique<Impl>();
  // The drain thread starts before the child, so a thread that cannot be made leaves
  // no child behind. It owns the reading end from here on.
  try {
    impl->Drain = std::thread(drainTail, std::make_unique<OutStream>(errPipe->Read.release()), &impl->Tail);
  } catch (const std::system_error& e) {
    return fail(std::string("thread: ") + e.what());
  }

  auto process = spawnProcess(program, args, outPipe->Write.get(), errPipe->Write.get());
  // Our copies of the writing ends go now: the readers see end of stream exactly when
  // the child (the only other holder) has gone.
  outPipe->Write.close();
  errPipe->Write.close();
  if (!process) {
    impl->Drain.join();
    return process.failure();
  }
  impl->Process = *process;
  impl->ExitState = std::make_shared<Exit>(*process);
  impl->Out = std::make_shared<OutStream>(outPipe->Read.release());
  return std::unique_ptr<Child>(new Child(std::move(impl)));
}

std::shared_ptr<OutStream> Child::takeOut() {
  return std::move(impl_->Out);
}

int Child::wait() {
  Impl& c = *impl_;
  if (c.Waited) return c.Status;
  // Output nobody took is read and dropped, so a child that fills the pipe neither
  // blocks forever nor dies of a broken pipe.
  if (c.Out) {
    discardRest(*c.Out);
    c.Out.reset();
  }
  // The child is marked ended before it is released: stop never signals an id that
  // the system may give to another process.
  awaitExit(c.Process);
  {
    MutexLock lock(c.ExitState->Mu);
    c.ExitState->Exited = true;
  }
  c.Status = reapProcess(c.Process);
  c.Process = noHandle;
  c.Drain.join();
  c.Waited = true;
  return c.Status;
}

namespace {

void stopExit(const std::shared_ptr<Exit>& exit, std::chrono::milliseconds grace) {
  const std::intptr_t process = exit->Process;
  {
    MutexLock lock(exit->Mu);
    if (exit->Exited) return;
    signalProcess(process, false);
  }
  try {
    std::thread([exit, process, grace] {
      std::this_thread::sleep_for(grace);
      MutexLock lock(exit->Mu);
      if (!exit->Exited) signalProcess(process, true);
    }).detach();
  } catch (const std::system_error&) {
    // No thread for the timer: forced at once.
    MutexLock lock(exit->Mu);
    if (!exit->Exited) signalProcess(process, true);
  }
}

}  // namespace

std::function<void()> Child::stopper(std::chrono::milliseconds grace) const {
  return [exit = impl_->ExitState, grace] { stopExit(exit, grace); };
}

std::optional<std::chrono::nanoseconds> Child::cpuTime() const {
  // Read under the exit lock, as stop signals: wait marks the child ended before it
  // releases it, so the id read here is never one the system gave to another process.
  MutexLock lock(impl_->ExitState->Mu);
  if (impl_->ExitState->Exited) return std::nullopt;
  return processCpuTime(impl_->ExitState->Process);
}

std::string Child::stderrTail() const {
  return impl_->Waited ? impl_->Tail : std::string();
}

void drainTail(std::unique_ptr<OutStream> err, std::string* tail) {
  char buf[readChunk];
  while (true) {
    auto n = err->read(buf, sizeof buf);
    if (!n || *n == 0) break;
    tail->append(buf, *n);
    // Trim only once a chunk's worth has built up, not on every read.
    if (tail->size() > stderrKeep + readChunk) tail->erase(0, tail->size() - stderrKeep);
  }
  if (tail->size() > stderrKeep) tail->erase(0, tail->size() - stderrKeep);
}

void discardRest(OutStream& out) {
  char buf[readChunk];
  while (true) {
    auto n = out.read(buf, sizeof buf);
    if (!n || *n == 0) break;
  }
}

Result<Captured> runCapture(const std::string& program, const std::vector<std::string>& args,
                            Cancellable* work, std::optional<std::chrono::milliseconds> limit) {
  if (work && work->cancelled()) return fail("cancelled");
  auto child = Child::start(program, args);
  if (!child) return child.failure();
  const std::uint64_t stopKey = work ? work->onCancel((*child)->stopper()) : 0;
  Captured c;
  // The timer lives exactly as long as the run: it sleeps until the limit, or until
  // the run ends and the jthread below asks it to stop.
  std::atomic<bool> late{false};
  std::jthread timer;
  if (limit) {
    try {
      timer = std::jthread([stop = (*child)->stopper(), limit = *limit, &late](std::stop_token exited) {
        if (sleepUnlessStopped(exited, limit)) return;
        late = true;
        stop();
      });
    } catch (const std::system_error&) {
      // No thread for the timer: the run has no limit.
    }
  }
  std::shared_ptr<OutStream> out = (*child)->takeOut();
  char buf[readChunk];
  while (true) {
    auto n = out->read(buf, sizeof buf);
    if (!n || *n == 0) break;
    c.Out.append(buf, *n);
  }
  // Release our end before waiting, so a child still writing after a read error
  // cannot block on a pipe nobody reads.
  out.reset();
  c.Status = (*child)->wait();
  c.ErrTail = (*child)->stderrTail();
  if (timer.joinable()) {
    timer.request_stop();
    timer.join();
  }
  c.Late = late;
  if (work) work->dropCancel(stopKey);
  return c;
}

}  // namespace quarn
