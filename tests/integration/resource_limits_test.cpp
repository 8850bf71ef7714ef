// Limits of the system, made for real in a child of the test. A refused thread: the
// run of ffmpeg goes on and reads its progress on the runner's own thread instead of
// ending the agent (the child becomes an unprivileged user with a process limit that
// leaves room for exactly the tool run and its standard-error reader; as root, else it
// skips). A low open-file limit: the agent lifts it to the hard limit. Linux only.
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "core/job.h"
#include "platform/sockets.h"
#include "render/running/ffmpeg_run.h"

namespace quarn {

namespace {

constexpr uid_t nobody = 65534;
// Exit statuses of the child.
constexpr int worked = 0;
constexpr int failed = 1;
constexpr int threw = 2;  // in the agent, an exception on a runner thread ends the process
constexpr int cannotArrange = 77;

// threadsThatStart starts up to n threads that wait together, and says how many
// started.
int threadsThatStart(int n) {
  std::atomic<bool> go{false};
  std::vector<std::thread> held;
  for (int i = 0; i < n; ++i) {
    try {
      held.emplace_back([&go] {
        while (!go) std::this_thread::yield();
      });
    } catch (const std::system_error&) {
      break;
    }
  }
  go = true;
  for (auto& t : held) t.join();
  return static_cast<int>(held.size());
}

int inChild() {
  if (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0) return cannotArrange;
  // Room for two more tasks than this one: the standard-error reader and the tool.
  rlimit lim{3, 3};
  if (setrlimit(RLIMIT_NPROC, &lim) != 0 || threadsThatStart(3) != 2) return cannotArrange;
  auto j = std::make_shared<Job>("aaaaaaaaaaaaaaaaaaaaaaaa", "/nonexistent");
  Toolkit sh{"/bin/sh", ""};
  Attempt a = attempt(sh, j, {"-c", "echo out_time_us=5000000; echo frame=7"}, 10);
  if (!a.Succeeded) return a.Err.rfind("thread", 0) == 0 ? cannotArrange : failed;
  return j->status().Progress == 0.5 && a.Frames == 7 ? worked : failed;
}

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QUARN_TSAN 1
#endif
#endif

TEST(ThreadRefusal, ProgressIsReadWithoutAThreadOfItsOwn) {
#ifdef QUARN_TSAN
  GTEST_SKIP() << "the thread sanitizer cannot start threads in a forked child";
#endif
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int code = threw;
    try {
      code = inChild();
    } catch (...) {
    }
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
  if (WEXITSTATUS(status) == cannotArrange) GTEST_SKIP() << "the process limit could not be arranged";
  EXPECT_EQ(WEXITSTATUS(status), worked);
}

TEST(OpenFileLimit, RaisedToTheHardLimit) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_max < 128) _exit(cannotArrange);
    lim.rlim_cur = 64;
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0) _exit(cannotArrange);
    raiseOpenFileLimit();
    rlimit now{};
    _exit(getrlimit(RLIMIT_NOFILE, &now) == 0 && now.rlim_cur == lim.rlim_max ? worked : failed);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == cannotArrange) GTEST_SKIP() << "the hard limit is too low to test";
  EXPECT_EQ(WEXITSTATUS(status), worked);
}

}  // namespace

}  // namespace quarn
