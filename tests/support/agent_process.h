// AgentProcess: the real agent binary, copied into a folder of its own and started
// there with a chosen search path; its standard error goes to a file. Killed and
// reaped when the object goes. POSIX only (the Windows agent is driven under Wine
// by its own test).
#pragma once

#ifndef _WIN32

#include <sys/types.h>

#include <filesystem>
#include <string>

class AgentProcess {
 public:
  // start copies the agent into dir and runs it with PATH=searchPath.
  AgentProcess(const std::filesystem::path& dir, const std::string& searchPath);
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  // waitReady polls /health on the agent's port until it answers (true) or the
  // process has exited (false); false at once when the port was busy before.
  bool waitReady();
  // waitExit waits for the process to end and returns its exit status.
  int waitExit();
  std::string log() const;  // what it wrote to standard error so far

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  bool exited_ = false;
  bool portBusy_ = false;
  int status_ = -1;
};

#endif
