#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string_view>
#include <utility>

#include "platform/child_spawn.h"
#include "platform/errors.h"

extern char** environ;

namespace quarn {

// Children are made with fork rather than posix_spawn: the child has to set its own
// parent-death signal and priority before exec, which posix_spawn cannot ask for.

namespace {

std::string errnoText(const std::string& step) {
  return step + ": " + systemErrorText(errno);
}

// A pipe end numbered 0, 1 or 2 (the agent started with a standard stream closed)
// would be clobbered by the child's own redirections, so it is moved above them.
int fdOf(const NativeHandle& h) {
  return static_cast<int>(h.get());
}

bool aboveStdio(NativeHandle& fd) {
  if (fd.get() > 2) return true;
  int moved = ::fcntl(fdOf(fd), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return false;
  fd = NativeHandle(moved);
  return true;
}

std::string startFailure(const std::string& program, int code) {
  return "fork/exec " + program + ": " + systemErrorText(code);
}

std::vector<char*> makeArgv(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// closeAbove closes every descriptor from 3 up except keep; called in the forked
// child, so only async-signal-safe calls.
void closeAbove(int keep, long maxFd) {
#ifdef SYS_close_range
  bool below = keep == 3 || ::syscall(SYS_close_range, 3u, unsigned(keep - 1), 0u) == 0;
  if (below && ::syscall(SYS_close_range, unsigned(keep + 1), ~0u, 0u) == 0) return;
#endif
  for (long fd = 3; fd < maxFd; ++fd)
    if (fd != keep) ::close(static_cast<int>(fd));
}

// spawnChild starts program with stdin from /dev/null, stdout on outW, stderr on errW,
// no other descriptor, below normal priority and (Linux) bound to die with the thread
// that started it; the result is 0 with the child's id in pid, or the error number.
int spawnChild(const std::string& program, char* const* argv, int outW, int errW, pid_t& pid) {
  // Everything the child needs is made before fork: after it only async-signal-safe
  // calls are allowed.
  NativeHandle devNull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (devNull.get() < 0 || !aboveStdio(devNull)) return errno;
  auto report = makePipe();  // carries exec's errno back; closed by a successful exec
  if (!report) return errno;
  const int repR = fdOf(report->Read);
  const int repW = fdOf(report->Write);
  long maxFd = ::sysconf(_SC_OPEN_MAX);
  if (maxFd < 0) maxFd = 65536;
  const char* path = program.c_str();
  const pid_t parent = ::getpid();

  pid = ::fork();
  if (pid < 0) return errno;
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
#ifdef __linux__
    // A child must not outlive the agent, however it ends (a crash, SIGKILL): the
    // kernel kills it when the thread that started it goes. The agent may already
    // have gone before the signal was asked for.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
#else
    (void)parent;
#endif
    // Renders give way to what the user works with. Failing to lower it (a
    // niceness already above) leaves it as it is.
    (void)::setpriority(PRIO_PROCESS, 0, childNiceness);
    if (::dup2(fdOf(devNull), 0) >= 0 && ::dup2(outW, 1) >= 0 && ::dup2(errW, 2) >= 0) {
      closeAbove(repW, maxFd);
      ::execve(path, argv, environ);
    }
    int e = errno;
    ssize_t ignored = ::write(repW, &e, sizeof e);
    (void)ignored;
    ::_exit(127);
  }
  report->Write.close();
  int childErr = 0;
  ssize_t n;
  do {
    n = ::read(repR, &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof childErr)) return 0;  // exec closed the pipe
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return childErr != 0 ? childErr : ENOEXEC;
}

}  // namespace

void closeNative(std::intptr_t h) {
  ::close(static_cast<int>(h));
}

Result<Pipe> makePipe() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return fail(errnoText("pipe"));
  Pipe ends{NativeHandle(p[0]), NativeHandle(p[1])};
  if (!aboveStdio(ends.Read) || !aboveStdio(ends.Write)) return fail(errnoText("pipe"));
  return ends;
}

Result<std::intptr_t> spawnProcess(const std::string& program, const std::vector<std::string>& args,
                                   std::intptr_t out, std::intptr_t err) {
  std::vector<char*> argv = makeArgv(program, args);
  pid_t pid = -1;
  int rc = spawnChild(program, argv.data(), static_cast<int>(out), static_cast<int>(err), pid);
  if (rc != 0) return fail(startFailure(program, rc));
  return static_cast<std::intptr_t>(pid);
}

void awaitExit(std::intptr_t process) {
  siginfo_t info;
  while (::waitid(P_PID, static_cast<id_t>(process), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
}

void signalProcess(std::intptr_t process, bool force) {
  ::kill(static_cast<pid_t>(process), force ? SIGKILL : SIGTERM);
}

int reapProcess(std::intptr_t process) {
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(static_cast<pid_t>(process), &st, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return -1;
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

std::optional<std::chrono::nanoseconds> processCpuTime(std::intptr_t process) {
  // /proc/PID/stat: "PID (NAME) STATE ..." with utime and stime, in clock ticks, as
  // fields 14 and 15. The name may hold spaces and parentheses, so the fields are
  // counted from the last ')'.
  const std::string file = "/proc/" + std::to_string(process) + "/stat";
  NativeHandle fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  char buf[1024];
  ssize_t n;
  do {
    n = ::read(fdOf(fd), buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return std::nullopt;
  std::string_view stat(buf, static_cast<std::size_t>(n));
  std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  stat.remove_prefix(close + 1);
  constexpr int firstField = 3;  // the state, right after the name
  constexpr int utimeField = 14;
  constexpr int stimeField = 15;
  unsigned long long ticks = 0;
  for (int field = firstField; field <= stimeField; ++field) {
    std::size_t start = stat.find_first_not_of(' ');
    if (start == std::string_view::npos) return std::nullopt;
    stat.remove_prefix(start);
    const std::size_t end = std::min(stat.find(' '), stat.size());
    if (field >= utimeField) {
      unsigned long long v = 0;
      auto [ptr, ec] = std::from_chars(stat.data(), stat.data() + end, v);
      if (ec != std::errc() || ptr != stat.data() + end) return std::nullopt;
      ticks += v;
    }
    stat.remove_prefix(end);
  }
  const long perSecond = ::sysconf(_SC_CLK_TCK);
  if (perSecond <= 0) return std::nullopt;
  return std::chrono::nanoseconds(
      static_cast<std::int64_t>(ticks * 1'000'000'000ULL / static_cast<unsigned long long>(perSecond)));
}

Result<std::size_t> OutStream::read(char* buf, std::size_t n) {
  while (true) {
    ssize_t r = ::read(static_cast<int>(h_), buf, n);
    if (r >= 0) return static_cast<std::size_t>(r);
    if (errno != EINTR) return fail(errnoText("read"));
  }
}

}  // namespace quarn
