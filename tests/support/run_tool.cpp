/*
 * Runs a program with its output and error streams captured through two pipes, and reports how it
 * ended. The order is fixed: make the pipes, spawn, drop the parent's write ends, drain both
 * streams, then reap the child.
 */
#include "support/run_tool.h"

#ifndef _WIN32

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace quarn {

namespace {

void closeFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace

ToolRun runTool(const std::string& program, const std::vector<std::string>& args) {
  ToolRun run;
  int outPipe[2] = {-1, -1};
  int errPipe[2] = {-1, -1};
  // Close-on-exec keeps the original pipe ends out of the child; the copies dup2 makes on 1 and 2
  // don't inherit the flag and stay open.
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
    run.Err = std::string("pipe: ") + std::strerror(errno);
    for (int* fd : {&outPipe[0], &outPipe[1], &errPipe[0], &errPipe[1]}) closeFd(*fd);
    return run;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);

  std::vector<std::string> argvText;
  argvText.push_back(program);
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers reach into argvText's strings, so it must be complete before this loop and
  // outlive the spawn.
  for (std::string& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawn returns its error number instead of setting errno, and takes program as a path
  // without searching PATH.
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // While the parent held a write end, read would never report end of file and the loop below
  // would hang.
  closeFd(outPipe[1]);
  closeFd(errPipe[1]);
  if (rc != 0) {
    run.Err = "spawn " + program + ": " + std::strerror(rc);
    closeFd(outPipe[0]);
    closeFd(errPipe[0]);
    return run;
  }

  // Read both streams until both end, so neither pipe can fill and stall the child.
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.Out, &run.Err};
  char buf[4096];
  int open = 2;
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        // poll skips negative descriptors and zeroes their revents, so a finished stream is left
        // alone while the other drains.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (pollfd& p : fds) closeFd(p.fd);

  int status = 0;
  pid_t waited;
  do {
    waited = waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited < 0) {
    run.Err += "waitpid: " + std::string(std::strerror(errno));
  } else if (WIFEXITED(status)) {
    run.Status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    // Follows the shell's convention: a child killed by signal 9 gives 137.
    run.Status = 128 + WTERMSIG(status);
  }
  return run;
}

}  // namespace quarn

#else

namespace quarn {

ToolRun runTool(const std::string& program, const std::vector<std::string>&) {
  ToolRun run;
  run.Err = "runTool is not available on Windows: " + program;
  return run;
}

}  // namespace quarn

#endif
