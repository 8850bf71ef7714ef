#ifndef _WIN32

#include "support/agent_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "core/agent.h"
#include "support/http_client.h"

namespace quarn {

namespace fs = std::filesystem;

namespace {

// statFields is /proc/pid/stat after the command name: the state first, the parent's
// id second; empty when the process is gone.
std::vector<std::string> statFields(pid_t p) {
  std::ifstream in("/proc/" + std::to_string(p) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return {};
  std::size_t close = line.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(line.substr(close + 1));
  std::vector<std::string> fields;
  for (std::string f; rest >> f && fields.size() < 2;) fields.push_back(f);
  return fields;
}

pid_t parentOf(pid_t p) {
  auto f = statFields(p);
  return f.size() < 2 ? -1 : static_cast<pid_t>(std::stol(f[1]));
}

}  // namespace

bool isRunning(pid_t p) {
  auto f = statFields(p);
  return !f.empty() && f[0] != "Z" && f[0] != "X";
}

AgentProcess::AgentProcess(const fs::path& dir, const std::string& searchPath) : dir_(dir) {
  fs::copy_file(QUARN_AGENT_BIN, dir / "quarn-agent", fs::copy_options::overwrite_existing);
  // A temporary folder of its own: the jobs an agent keeps past its stop must not be
  // taken up by another test's agent, nor stay in the machine's /tmp.
  fs::create_directories(dir / "tmp");
  spawn({(dir / "quarn-agent").string()}, {"PATH=" + searchPath, "TMPDIR=" + (dir / "tmp").string()});
}

AgentProcess::AgentProcess(const fs::path& dir, const std::vector<std::string>& argv,
                           const std::vector<std::string>& env)
    : dir_(dir) {
  spawn(argv, env);
}

void AgentProcess::spawn(const std::vector<std::string>& argvText, const std::vector<std::string>& envText) {
  try {
    HttpConn probe(listenPort);  // connects, or throws when nobody listens
    portBusy_ = true;
  } catch (...) {
    portBusy_ = false;
  }
  std::string logPath = (dir_ / "agent.log").string();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // The agent writes nothing there; under Wine, the server and services it starts would
  // inherit the test's output and hold CTest's pipe open for as long as they run.
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> argvCopy = argvText, envCopy = envText;
  std::vector<char*> argv, envp;
  for (std::string& a : argvCopy) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : envCopy) envp.push_back(e.data());
  envp.push_back(nullptr);
  if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
}

AgentProcess::~AgentProcess() {
  if (pid_ > 0 && !exited_) {
    ::kill(pid_, SIGKILL);
    waitExit();
  }
}

bool AgentProcess::waitReady(std::chrono::seconds patience) {
  // Another agent on the port would answer in our place.
  if (portBusy_) {
    std::ofstream(dir_ / "agent.log", std::ios::app)
        << "port " << listenPort << " was busy before the start\n";
    return false;
  }
  auto giveUp = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < giveUp) {
    if (pid_ <= 0) return false;
    int st;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      exited_ = true;
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return false;
    }
    try {
      if (request(listenPort, getRequest("/health")).Status == 200) return true;
    } catch (...) {
      // not listening yet
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

int AgentProcess::waitExit() {
  if (exited_ || pid_ <= 0) return status_;
  int st = 0;
  while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  exited_ = true;
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return status_;
}

void AgentProcess::kill(int sig) {
  if (pid_ <= 0 || exited_) return;
  ::kill(pid_, sig);
  waitExit();
}

std::vector<pid_t> AgentProcess::children() const {
  std::vector<pid_t> out;
  if (pid_ <= 0 || exited_) return out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t p = static_cast<pid_t>(std::stol(name));
    if (parentOf(p) == pid_ && isRunning(p)) out.push_back(p);
  }
  return out;
}

std::string AgentProcess::log() const {
  std::ifstream in(dir_ / "agent.log", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace quarn

#endif
