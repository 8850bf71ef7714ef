#include "platform/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_script.h"
#include "support/wait_for.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace quarn {

namespace fs = std::filesystem;

namespace {

const std::string fakeTool = FAKE_TOOL_BIN;

Captured runFake(const std::vector<std::string>& args = {}) {
  auto r = runCapture(fakeTool, args);
  EXPECT_TRUE(r.ok()) << r.error();
  return r ? *r : Captured{};
}

std::unique_ptr<Child> startFake(const std::vector<std::string>& args = {}) {
  auto c = Child::start(fakeTool, args);
  EXPECT_TRUE(c.ok()) << c.error();
  return c ? std::move(*c) : nullptr;
}

std::string readStream(OutStream& out) {
  std::string text;
  char buf[1000];
  while (true) {
    auto n = out.read(buf, sizeof buf);
    if (!n || *n == 0) return text;
    text.append(buf, *n);
  }
}

// readLine reads up to and without the first line break.
std::string readLine(OutStream& out) {
  std::string text;
  char c;
  while (true) {
    auto n = out.read(&c, 1);
    if (!n || *n == 0 || c == '\n') return text;
    text += c;
  }
}

// Renders give way to the user's own work: every child runs below normal priority,
// or lower where the agent itself already runs lower.
TEST(ProcessTest, ChildrenRunBelowNormalPriority) {
  FakeScript script("priority\n");
#ifdef _WIN32
  EXPECT_EQ(runFake().Out, "priority below-normal\n");
#else
  const int own = getpriority(PRIO_PROCESS, 0);
  EXPECT_EQ(runFake().Out, "nice " + std::to_string(std::max(own, childNiceness)) + "\n");
#endif
}

#ifdef _WIN32
// Every child is in the agent's job object, which ends it with the agent.
TEST(ProcessTest, ChildrenAreInTheAgentsJob) {
  FakeScript script("job\n");
  EXPECT_EQ(runFake().Out, "job yes\n");
}
#endif

TEST(ProcessTest, ArgumentsArriveExactlyWithoutAShell) {
  FakeScript script("echo-args\n");
  const std::vector<std::string> args = {"plain",
                                         "with space",
                                         "\"quoted\"",
                                         "it's",
                                         ";|[]=,",
                                         "",
                                         "  ",
                                         "trailing\\",
                                         "back\\\\slash\\\"",
                                         "a\tb",
                                         "line\nbreak",
                                         "$HOME",
                                         "*",
                                         "`id`",
                                         "héllo wörld ✓",
                                         "-filter_complex",
                                         "[0:v]scale=1280:720[v0];[v0][1:v]concat=n=2[vout]"};
  Captured c = runFake(args);
  EXPECT_EQ(c.Status, 0);
  EXPECT_EQ(parseFakeArgs(c.Out), args);
  ASSERT_EQ(script.calls().size(), 1u);
  EXPECT_EQ(script.calls()[0], args);
}

TEST(ProcessTest, StandardInputIsEmpty) {
  FakeScript script("read-stdin\n");
#ifndef _WIN32
  // Give this process a standard input that holds bytes: a child inheriting it would
  // read them.
  int saved = ::dup(0);
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ASSERT_EQ(::write(p[1], "not for the child", 17), 17);
  ::close(p[1]);
  ::dup2(p[0], 0);
  ::close(p[0]);
#endif
  Captured c = runFake();
#ifndef _WIN32
  ::dup2(saved, 0);
  ::close(saved);
#endif
  EXPECT_EQ(c.Status, 0);
  EXPECT_EQ(c.Out, "stdin 0\n");
}

TEST(ProcessTest, ExitStatusPropagates) {
  struct Case {
    std::string Script;
    int Status;
  };
  const std::vector<Case> cases = {
      {"", 0},
      {"exit 3\n", 3},
      {"stdout some output\nstderr 100\nexit 7\n", 7},
      {"exit 255\n", 255},
      {"fail-if-arg h264_nvenc 1\n", 1},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.Script);
    FakeScript script(tc.Script);
    EXPECT_EQ(runFake({"-c:v", "h264_nvenc"}).Status, tc.Status);
    auto child = startFake({"-c:v", "h264_nvenc"});
    ASSERT_TRUE(child);
    EXPECT_EQ(child->wait(), tc.Status);
    EXPECT_EQ(child->wait(), tc.Status) << "a second wait gives the same status";
  }
}

TEST(ProcessTest, SignalDeathIsAFailure) {
  FakeScript script("abort\n");
  int status = runFake().Status;
  EXPECT_NE(status, 0);
#ifndef _WIN32
  EXPECT_EQ(status, 128 + SIGABRT);
#endif
}

TEST(ProcessTest, StartFailureIsAnErrorNotAStatus) {
  fs::path dir = fs::temp_directory_path() / "quarn-process-test-start";
  fs::create_directories(dir);
  std::ofstream(dir / "not-executable") << "#!/bin/sh\nexit 0\n";
  struct Case {
    std::string Program;
    std::string Reason;
  };
  const std::vector<Case> cases = {
      {(dir / "missing" / "ffmpeg").string(), "No such file or directory"},
      {(dir / "not-executable").string(), "Permission denied"},
      {dir.string(), "Permission denied"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.Program);
    auto child = Child::start(tc.Program, {"-version"});
    ASSERT_FALSE(child.ok());
    auto cap = runCapture(tc.Program, {"-version"});
    ASSERT_FALSE(cap.ok());
    EXPECT_EQ(cap.error(), child.error());
#ifndef _WIN32
    EXPECT_EQ(child.error(), "fork/exec " + tc.Program + ": " + tc.Reason);
#endif
  }
  fs::remove_all(dir);
}

TEST(ProcessTest, StandardErrorKeepsOnlyItsTail) {
  struct Case {
    std::size_t Written;
    std::size_t Kept;
  };
  const std::vector<Case> cases = {
      {0, 0},
      {100, 100},
      {stderrKeep, stderrKeep},
      {stderrKeep + 1, stderrKeep},
      {5'000'000, stderrKeep},  // far beyond any pipe buffer: must not block the child
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.Written);
    FakeScript script("stdout before\nstderr " + std::to_string(tc.Written) + "\nexit 1\n");
    auto child = startFake();
    ASSERT_TRUE(child);
    EXPECT_EQ(child->stderrTail(), "") << "nothing before wait";
    std::shared_ptr<OutStream> out = child->takeOut();
    ASSERT_TRUE(out);
    EXPECT_FALSE(child->takeOut()) << "the stream is handed over once";
    EXPECT_EQ(readStream(*out), "before\n");
    EXPECT_EQ(child->wait(), 1);
    std::string all = fakeFillText(tc.Written);
    EXPECT_EQ(child->stderrTail(), all.substr(all.size() - tc.Kept));
  }
}

TEST(ProcessTest, StandardOutputIsLiveWhileTheChildRuns) {
  FakeScript script("progress 1000\nwait-for go\nprogress 2000\n");
  auto child = startFake();
  ASSERT_TRUE(child);
  std::shared_ptr<OutStream> out = child->takeOut();
  std::string seen;
  char buf[100];
  while (seen.find("progress=continue\n") == std::string::npos) {
    auto n = out->read(buf, sizeof buf);
    ASSERT_TRUE(n && *n > 0) << "stream ended before the first record";
    seen.append(buf, *n);
  }
  EXPECT_EQ(seen, "out_time_us=1000\nprogress=continue\n");
  std::ofstream(script.dir() / "go") << "";
  EXPECT_EQ(readStream(*out), "out_time_us=2000\nprogress=continue\n");
  EXPECT_EQ(child->wait(), 0);
}

// The processor time of a child grows while it works and stands while it sleeps;
// once the child has ended there is none to read.
TEST(ProcessTest, CpuTimeGrowsOnlyWithWork) {
  using std::chrono::milliseconds;
  struct Case {
    std::string Name;
    std::string Script;
    bool Works;
  };
  const std::vector<Case> cases = {
      {"spinning", "pid\nspin 60000\n", true},
      {"sleeping", "pid\nsleep 60000\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    FakeScript script(c.Script);
    auto child = startFake();
    ASSERT_TRUE(child);
    std::shared_ptr<OutStream> out = child->takeOut();
    ASSERT_EQ(readLine(*out).rfind("pid ", 0), 0u);  // now spinning or asleep
    auto first = child->cpuTime();
    ASSERT_TRUE(first);
    if (c.Works) {
      EXPECT_TRUE(waitFor([&] {
        auto now = child->cpuTime();
        return now && *now >= *first + milliseconds(300);
      }));
    } else {
      // Busy here meanwhile: the time read is the child's, not its caller's.
      const auto until = std::chrono::steady_clock::now() + milliseconds(1000);
      while (std::chrono::steady_clock::now() < until) {
      }
      auto later = child->cpuTime();
      ASSERT_TRUE(later);
      EXPECT_LT(*later - *first, milliseconds(50));
      EXPECT_LT(*later, milliseconds(1000)) << "a start that costs no more than a moment";
    }
    child->stopper()();
    out.reset();
    EXPECT_NE(child->wait(), 0);
    EXPECT_FALSE(child->cpuTime()) << "read after the child ended";
  }
}

// A run with a time limit that it overstays is stopped at it and marked late; one
// that ends in time is neither.
TEST(ProcessTest, RunCaptureStopsALateRun) {
  using std::chrono::milliseconds;
  struct Case {
    std::string Name;
    std::string Script;
    bool Late;
    std::string Out;
  };
  const std::vector<Case> cases = {
      {"in time", "stdout answer\n", false, "answer\n"},
      {"hangs after its first line", "stdout first\nsleep 120000\nstdout never\n", true, "first\n"},
      {"hangs busy", "spin 120000\nstdout never\n", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    FakeScript script(c.Script);
    const auto start = std::chrono::steady_clock::now();
    auto r = runCapture(fakeTool, {}, nullptr, milliseconds(c.Late ? 500 : 60000));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->Late, c.Late);
    EXPECT_EQ(r->Out, c.Out);
    EXPECT_EQ(r->Status != 0, c.Late);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60)) << "waited out the hang";
  }
}

TEST(ProcessTest, OutputNobodyTookIsDrainedByWait) {
  // The child writes far more than a pipe holds and nobody reads it: wait must neither
  // hang nor let the child die of a broken pipe.
  FakeScript script("stdout-fill 5000000\nexit 4\n");
  auto child = startFake();
  ASSERT_TRUE(child);
  EXPECT_EQ(child->wait(), 4);
}

TEST(ProcessTest, ReaderKeepsTheStreamAfterTheChildIsGone) {
  // Less than a pipe holds, so the child can finish with nobody reading yet.
  FakeScript script("stdout-fill 20000\n");
  std::shared_ptr<OutStream> out;
  {
    auto child = startFake();
    ASSERT_TRUE(child);
    out = child->takeOut();
  }
  // The child and its object are gone, but not our end of the pipe.
  EXPECT_EQ(readStream(*out), fakeFillText(20000));
}

#ifdef _WIN32

TEST(ProcessTest, ChildInheritsOnlyItsOwnHandles) {
  // A pipe whose ends are inheritable, as a library might make one: a child that took
  // the writing end along would keep the pipe open after we close ours.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE r = nullptr, w = nullptr;
  ASSERT_TRUE(CreatePipe(&r, &w, &sa, 0));
  FakeScript script("wait-for go\n");
  auto child = startFake();
  ASSERT_TRUE(child);
  CloseHandle(w);
  DWORD avail = 0;
  BOOL open = PeekNamedPipe(r, nullptr, 0, nullptr, &avail, nullptr);
  DWORD err = GetLastError();
  std::ofstream(script.dir() / "go") << "";
  EXPECT_EQ(child->wait(), 0);
  CloseHandle(r);
  EXPECT_FALSE(open) << "the child holds the writing end of a pipe it was not given";
  EXPECT_EQ(err, static_cast<DWORD>(ERROR_BROKEN_PIPE));
}

#endif

#ifdef __linux__

std::set<int> openFds() {
  std::set<int> fds;
  for (const auto& e : fs::directory_iterator("/proc/self/fd"))
    fds.insert(std::stoi(e.path().filename().string()));
  return fds;
}

TEST(ProcessTest, ChildInheritsOnlyTheStandardStreams) {
  // Descriptors opened without close-on-exec, as a library or another thread might:
  // the child must still not see them.
  int file = ::open("/proc/self/exe", O_RDONLY);
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(file, 0);
  ASSERT_GE(sock, 0);
  std::vector<int> ours = {file, p[0], p[1], sock};
  for (int fd : std::vector<int>(ours)) ours.push_back(::fcntl(fd, F_DUPFD, 100));

  FakeScript script("list-fds\n");
  Captured c = runFake();
  for (int fd : ours) ::close(fd);

  std::istringstream in(c.Out);
  std::string word;
  in >> word;
  ASSERT_EQ(word, "fds") << c.Out;
  std::vector<int> extra;
  for (int fd; in >> fd;)
    if (fd > 2) extra.push_back(fd);
  EXPECT_EQ(c.Out.substr(0, 10), "fds 0 1 2 ");
  // The one descriptor beyond the standard streams is the listing's own directory.
  EXPECT_LE(extra.size(), 1u) << c.Out;
}

// A child ends with the thread that started it when that thread goes without waiting
// (as when the agent itself is killed): the kernel kills it. It is waited for here,
// on another thread.
TEST(ProcessTest, ChildDiesWithTheThreadThatStartedIt) {
  FakeScript script("pid\nsleep 30000\n");
  std::unique_ptr<Child> child;
  std::thread starter([&] {
    child = startFake();
    ASSERT_TRUE(child);
    EXPECT_EQ(readLine(*child->takeOut()).rfind("pid ", 0), 0u);
  });
  starter.join();
  ASSERT_TRUE(child);
  EXPECT_EQ(child->wait(), 128 + SIGKILL) << "the child finished its sleep";
}

TEST(ProcessTest, RepeatedRunsLeaveNoDescriptorOrZombie) {
  FakeScript script("stdout out\nstderr 2000\n");
  const std::set<int> before = openFds();
  constexpr int rounds = 80;
  for (int i = 0; i < rounds; ++i) {
    EXPECT_EQ(runFake().Out, "out\n");
    EXPECT_FALSE(Child::start("/nonexistent/ffmpeg", {}).ok());
    {
      auto unwaited = startFake();  // its destructor waits
      auto streamed = startFake();
      ASSERT_TRUE(unwaited && streamed);
      std::shared_ptr<OutStream> out = streamed->takeOut();
      EXPECT_EQ(readStream(*out), "out\n");
      out.reset();
      EXPECT_EQ(streamed->wait(), 0);
    }
  }
  EXPECT_EQ(openFds(), before);
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a child was left unreaped";
  EXPECT_EQ(errno, ECHILD);
}

#endif

}  // namespace

}  // namespace quarn
