// AgentRun: the release agent started for one benchmark run, in a scratch folder of
// its own under the system's temporary folder, with the scripted fake tool beside it as
// "ffmpeg" and "ffprobe" (its "fake-script" makes ffmpeg create its output file, so a
// transcode finishes at once).
//
// The agent's TMPDIR is that same folder, so its spill files and job directories
// ("quarn-job-*") land there, on the same file system as the system's temporary
// folder, and nothing of a run can be mistaken for another user's files. The agent
// must have the fixed port 47701 to itself. Owned by the benchmark's main thread; the
// destructor kills and reaps the agent and removes the whole folder.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace quarn {

class AgentRun {
 public:
  // start makes the folder, starts the agent there and waits until it answers
  // /health and has written its token.
  static Result<std::unique_ptr<AgentRun>> start(const std::filesystem::path& agentBin,
                                                 const std::filesystem::path& fakeTool);
  // startWithTools is start with the real tools beside the agent in place of the fake:
  // links named "ffmpeg" and "ffprobe" to the given programs, which the caller may
  // replace between jobs (the agent starts whatever the path holds each time).
  static Result<std::unique_ptr<AgentRun>> startWithTools(const std::filesystem::path& agentBin,
                                                          const std::filesystem::path& ffmpeg,
                                                          const std::filesystem::path& ffprobe);
  ~AgentRun();
  AgentRun(const AgentRun&) = delete;
  AgentRun& operator=(const AgentRun&) = delete;

  // dir is the scratch folder: the agent's own and its temporary folder.
  const std::filesystem::path& dir() const { return dir_; }
  const std::string& token() const { return token_; }
  // peakResidentBytes is the agent's VmHWM so far.
  Result<std::uint64_t> peakResidentBytes() const;
  // cpuSeconds is the processor time the agent has used so far, all threads.
  Result<double> cpuSeconds() const;
  // alive: the process has not exited.
  bool alive();
  // removeJobDirs deletes the job directories the agent has made so far.
  void removeJobDirs();
  // log is what the agent wrote to standard error.
  std::string log() const;

 private:
  explicit AgentRun(std::filesystem::path dir) : dir_(std::move(dir)) {}
  // startIn makes the folder, has placeTools put the tools in it, then starts the agent.
  static Result<std::unique_ptr<AgentRun>> startIn(
      const std::filesystem::path& agentBin,
      const std::function<Result<void>(const std::filesystem::path&)>& placeTools);
  Result<void> launch(const std::filesystem::path& agentBin);
  Result<void> waitReady();

  std::filesystem::path dir_;
  std::string token_;
  pid_t pid_ = -1;
};

struct SmallReply {
  int Status = 0;
  std::string Body;
};
// agentGet sends a GET with the token to the agent on a fresh connection and yields
// the reply's status and body.
Result<SmallReply> agentGet(const std::string& target, const std::string& token);

// agentSend sends a request of any method with the token and, when contentType is not
// empty, body, on a fresh connection.
Result<SmallReply> agentSend(const std::string& method, const std::string& target, const std::string& token,
                             const std::string& contentType = "", const std::string& body = "");

// Part: one part of a multipart/form-data body; a text field when FileName is empty.
struct Part {
  std::string Name, FileName, Content;
};
// multipart is the body of parts with the given boundary.
std::string multipart(const std::vector<Part>& parts, const std::string& boundary);
// fileBytes is a whole file; a file that cannot be read ends the benchmark.
std::string fileBytes(const std::string& path);

}  // namespace quarn
