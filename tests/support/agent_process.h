// AgentProcess: the real agent binary, copied into a folder of its own and started
// there with a chosen search path; its standard error goes to a file. Killed and
// reaped when the object goes. POSIX only: the Windows agent is driven from Linux
// through Wine with the second constructor.
#pragma once

#ifndef _WIN32

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace quarn {

class AgentProcess {
 public:
  // start copies the agent into dir and runs it with PATH=searchPath and the folder
  // dir/tmp as its temporary folder.
  AgentProcess(const std::filesystem::path& dir, const std::string& searchPath);
  // start runs argv (argv[0] a path, not searched for) with exactly the environment
  // env ("NAME=value" each), standard error to dir/agent.log and standard output to
  // /dev/null; for an agent that is started through another program, such as wine.
  AgentProcess(const std::filesystem::path& dir, const std::vector<std::string>& argv,
               const std::vector<std::string>& env);
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  // waitReady polls /health on the agent's port until it answers (true), the process
  // has exited or patience has run out (false); false at once when the port was busy
  // before the start.
  bool waitReady(std::chrono::seconds patience = std::chrono::seconds(30));
  // waitExit waits for the process to end and returns its exit status.
  int waitExit();
  // kill sends sig to the process and reaps it.
  void kill(int sig);
  // children are the processes the agent started that still run (Linux, from /proc).
  std::vector<pid_t> children() const;
  std::string log() const;  // what it wrote to standard error so far
  pid_t pid() const { return pid_; }

 private:
  void spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env);

  std::filesystem::path dir_;
  pid_t pid_ = -1;
  bool exited_ = false;
  bool portBusy_ = false;
  int status_ = -1;
};

// isRunning: whether process p exists and has not ended (a zombie has); Linux.
bool isRunning(pid_t p);

}  // namespace quarn

#endif
