// JobClient: the agent's job routes used as the editor uses them, for tests: a render
// or a transcode submitted as multipart/form-data, its status polled at /job/{id}
// until it ends, its result fetched from /job/{id}/result. Every request goes on a
// fresh connection through request(), so the contract log records each reply.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/http_client.h"
#include "support/multipart_body.h"

namespace quarn {

// JobPace: how long a job may take to end, and how often its status is asked.
struct JobPace {
  std::chrono::milliseconds Patience = std::chrono::minutes(5);
  std::chrono::milliseconds Period = std::chrono::milliseconds(5);
};

// One status reply seen while following a job.
struct JobPoll {
  std::string State;
  double Progress = -1;  // -1 when the reply had none
};

// FollowedJob: what following a job saw.
struct FollowedJob {
  nlohmann::json Last;         // the last status reply; null when none was JSON
  std::string LastBody;        // that reply as it came
  std::vector<JobPoll> Polls;  // every status reply, oldest first
  bool Ended = false;          // "done" or "error" came within the patience

  std::string state() const { return Last.is_object() ? Last.value("state", "") : ""; }
  double progress() const { return Last.is_object() ? Last.value("progress", -1.0) : -1; }
  std::string error() const { return Last.is_object() ? Last.value("error", "") : ""; }
};

class JobClient {
 public:
  // token goes into every request as X-QUARN-Token.
  JobClient(std::uint16_t port, const std::string& token, JobPace pace = {});

  // auth is the token's header line, "X-QUARN-Token: ...\r\n".
  const std::string& auth() const { return auth_; }

  // post sends parts as a form to target, with the token, or with headers (header
  // lines, "Name: value\r\n" each) in its place.
  HttpResponse post(const std::string& target, const std::vector<FormPart>& parts) const;
  HttpResponse post(const std::string& target, const std::vector<FormPart>& parts,
                    const std::string& headers) const;
  // submit posts and yields the new job's id; "" with a test failure unless the reply
  // is 200 with {"id":"<24 hex digits>","ok":true}.
  std::string submit(const std::string& target, const std::vector<FormPart>& parts) const;
  // idOf is the id in a reply to a submission; "" with a test failure when it is not
  // one that accepted the job.
  static std::string idOf(const HttpResponse& r);

  HttpResponse status(const std::string& id) const;
  // follow polls the job's status until it is "done" or "error"; a test failure when
  // that does not come within the patience or a reply is not JSON.
  FollowedJob follow(const std::string& id) const;

  HttpResponse result(const std::string& id) const;
  // cancel sends DELETE /job/{id}.
  HttpResponse cancel(const std::string& id) const;
  // saveResult fetches the result of a job that is done into file, and expects it to
  // come as an MP4.
  void saveResult(const std::string& id, const std::filesystem::path& file) const;

 private:
  std::uint16_t port_;
  std::string auth_;
  JobPace pace_;
};

// The jobs a stop must end, one of each state: a finished transcode, a render of one
// 2 s clip (running, where the fake holds renders), and a transcode queued behind it.
// The render has only been submitted: whether it runs yet is the caller's to wait for.
struct JobsOfEveryState {
  std::string Finished, Running, Queued;
};
JobsOfEveryState submitJobsOfEveryState(const JobClient& jobs);

}  // namespace quarn
