// restart-soak-bench: whether jobs outlive the agent when it is stopped and crashes
// again and again under steady use. The release agent runs with the scripted fake as
// ffmpeg and ffprobe, whose transcodes and renders take a few seconds each, asleep,
// with progress lines; a client keeps submitting a mix of transcodes and small renders,
// cancels some of them soon after, and polls every job it has until it ends. Every
// --every seconds (jittered) the agent is stopped, by SIGKILL or by SIGTERM in turn, and
// started again in the same folder and temporary folder.
//
// At the end the agent finishes its queue and every job it accepted is looked up: it
// must be done, failed for a reason of its own, or cancelled when this client cancelled
// it. One that is unknown (404), still queued or running after a long wait, cancelled
// without a cancel, or changed after it was seen ended is lost. Around each stop the
// job running then is polled before and after: its progress must not go back, nor any
// job's between two polls while it has not ended.
//
//   restart-soak-bench [--minutes N] [--every S] [--seed N] [--kinds alternate|drawn]
//                      [--agent PATH] [--keep]
// Defaults: 30 minutes, every 120 s, seed 1, SIGKILL and SIGTERM alternately. The run's
// folder (each run's agent log, the client's events, the job folders) is kept with
// --keep or when a job is lost; the exit status is 1 when one is. Linux only; the agent
// needs port 47701 to itself, so run it in a network namespace of its own when another
// agent may be about.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent_run.h"
#include "core/agent.h"
#include "core/job_record.h"
#include "core/jobstore.h"
#include "core/log.h"
#include "platform/errors.h"
#include "platform/own_files.h"
#include "platform/paths.h"
#include "platform/sockets.h"

using namespace quarn;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The fake answers the start-up's questions at once; every run that reports progress
// (a transcode, a render's encode) takes 2.4 s asleep, in eight steps of 2 s of media,
// and then copies its input to its output. ffprobe calls every source two seconds of
// H.264 and AAC.
const std::string fakeScript =
    "[ffprobe]\n"
    "stdout {\"format\":{\"format_name\":\"mov,mp4,m4a,3gp,3g2,mj2\",\"start_time\":\"0.000000\","
    "\"duration\":\"2.000000\"},\"streams\":[{\"codec_type\":\"video\",\"codec_name\":\"h264\"},"
    "{\"codec_type\":\"audio\",\"codec_name\":\"aac\"}]}\n"
    "[ffmpeg]\n"
    "if-arg -version stdout ffmpeg version 6.1.1 Copyright (c) 2000-2023\n"
    "if-arg -version exit 0\n"
    "if-arg -encoders exit 0\n"
    "if-no-arg pipe:1 exit 0\n"
    "sleep 300\nprogress 250000\nsleep 300\nprogress 500000\nsleep 300\nprogress 750000\n"
    "sleep 300\nprogress 1000000\nsleep 300\nprogress 1250000\nsleep 300\nprogress 1500000\n"
    "sleep 300\nprogress 1750000\nsleep 300\nprogress 2000000\n"
    "copy-input\nprogress-end\n";
const std::string renderTimeline = R"({"width":320,"height":240,"clips":[{"file":"v","outPt":2}]})";

constexpr int defaultMinutes = 30;
constexpr int defaultEverySeconds = 120;
// The interval between stops is drawn from every * [1 - jitter, 1 + jitter].
constexpr double everyJitter = 0.3;
// A few jobs every few seconds: about a quarter of a job a second, each of 2.4 s of
// work or more, so the queue is mostly short but seldom empty.
constexpr double submitGapLowSeconds = 4;
constexpr double submitGapHighSeconds = 10;
constexpr int submitBatchMost = 3;
constexpr double renderShare = 0.4;
constexpr double cancelShare = 0.2;
constexpr double cancelAfterLowSeconds = 0.2;
constexpr double cancelAfterHighSeconds = 1.5;
// A cancel that finds the agent down tries again; after this long it is given up.
constexpr auto cancelGiveUp = std::chrono::seconds(60);
constexpr auto cancelRetry = std::chrono::seconds(1);
// A handful of distinct sources: jobs with the same bytes share one stored file.
constexpr int sourceVariants = 7;
constexpr std::size_t sourceBytes = 4096;

constexpr auto clientTick = std::chrono::milliseconds(100);
constexpr auto pollEvery = std::chrono::seconds(1);
constexpr auto requestTimeout = std::chrono::seconds(15);
constexpr std::size_t maxReplyBytes = 16 << 20;
constexpr auto readyPoll = std::chrono::milliseconds(20);
constexpr auto readyGiveUp = std::chrono::seconds(60);
constexpr auto stopGiveUp = std::chrono::seconds(30);
// What a stop asked for with SIGTERM may take: the agent says it ends within this.
constexpr double termPatienceSeconds = 5;
constexpr int startTries = 3;
// Around a stop: the job running then is polled this often before and after it.
constexpr int watchPollsBefore = 3;
constexpr auto watchBeforeGap = std::chrono::milliseconds(300);
constexpr auto watchAfter = std::chrono::seconds(3);
constexpr auto watchAfterGap = std::chrono::milliseconds(200);
constexpr auto watchFindGiveUp = std::chrono::seconds(10);
// The end: the queue is given this long without any job ending before what is left
// counts as stuck, and this long in all.
constexpr auto drainPatience = std::chrono::minutes(5);
constexpr auto drainGiveUp = std::chrono::minutes(60);
constexpr std::size_t evidenceLinesMost = 60;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "restart-soak-bench: %s\n", what.c_str());
  std::exit(1);
}

enum class KindOrder { alternate, drawn };

struct Options {
  int Minutes = defaultMinutes;
  int EverySeconds = defaultEverySeconds;
  unsigned Seed = 1;
  KindOrder Kinds = KindOrder::alternate;
  std::string Agent = QUARN_AGENT_BIN;
  bool Keep = false;
};

bool parseOptions(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--keep") {
      o.Keep = true;
      continue;
    }
    if (i + 1 >= argc) return false;
    std::string v = argv[++i];
    if (a == "--agent") {
      o.Agent = v;
    } else if (a == "--kinds") {
      if (v != "alternate" && v != "drawn") return false;
      o.Kinds = v == "drawn" ? KindOrder::drawn : KindOrder::alternate;
    } else {
      long long n = std::atoll(v.c_str());
      if (n <= 0 && !(a == "--seed" && v == "0")) return false;
      if (a == "--minutes") {
        o.Minutes = static_cast<int>(n);
      } else if (a == "--every") {
        o.EverySeconds = static_cast<int>(n);
      } else if (a == "--seed") {
        o.Seed = static_cast<unsigned>(n);
      } else {
        return false;
      }
    }
  }
  return true;
}

double secondsBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

std::string fixed(double v, int decimals = 1) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

tcp::endpoint agentEndpoint() {
  return tcp::endpoint(asio::ip::make_address_v4(std::string(listenHost)), listenPort);
}

// call is one request on a fresh connection, given up after requestTimeout: an agent
// that hangs must not hang the soak. The error says how far it got: "connect: " (the
// agent never saw it), "send: " or "read reply: " (it may have).
Result<SmallReply> call(const std::string& method, const std::string& target, const std::string& token,
                        const std::string& contentType = "", const std::string& body = "") {
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: " + std::string(listenHost) +
                    "\r\nX-QUARN-Token: " + token + "\r\nConnection: close\r\n";
  if (!contentType.empty()) {
    req += "Content-Type: " + contentType + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "\r\n" + body;
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  parser.body_limit(maxReplyBytes);
  std::string failure;
  stream.expires_after(requestTimeout);
  stream.async_connect(agentEndpoint(), [&](beast::error_code ec) {
    if (ec) {
      failure = "connect: " + ec.message();
      return;
    }
    asio::async_write(stream, asio::buffer(req), [&](beast::error_code ec, std::size_t) {
      if (ec) {
        failure = "send: " + ec.message();
        return;
      }
      http::async_read(stream, buf, parser, [&](beast::error_code ec, std::size_t) {
        if (ec) failure = "read reply: " + ec.message();
      });
    });
  });
  ioc.run();
  if (!failure.empty()) return fail(failure);
  return SmallReply{static_cast<int>(parser.get().result_int()), parser.get().body()};
}

bool neverArrived(const std::string& error) {
  return error.rfind("connect: ", 0) == 0;
}
bool timedOut(const std::string& error) {
  return error.find("timeout") != std::string::npos;
}

// A job's status as GET /job/{id} gives it; Found is false for a 404.
struct Seen {
  bool Found = false;
  std::string State;
  double Progress = 0;
  std::string Error;
};

Result<Seen> jobStatus(const std::string& id, const std::string& token) {
  auto r = call("GET", "/job/" + id, token);
  if (!r) return fail(r.error());
  if (r->Status == 404) return Seen{};
  auto j = nlohmann::json::parse(r->Body, nullptr, false);
  if (r->Status != 200 || !j.is_object() || !j.value("state", nlohmann::json()).is_string()) {
    return fail("status " + std::to_string(r->Status) + ": " + r->Body);
  }
  Seen s;
  s.Found = true;
  s.State = j["state"].get<std::string>();
  if (j.value("progress", nlohmann::json()).is_number()) s.Progress = j["progress"].get<double>();
  if (j.value("error", nlohmann::json()).is_string()) s.Error = j["error"].get<std::string>();
  return s;
}

bool isEnded(const std::string& state) {
  return state == "done" || state == "error";
}

// The agent of the soak: one process at a time in the same folder, with the same
// temporary folder, each run's standard output and error in a log file of its own.
class SoakAgent {
 public:
  SoakAgent(fs::path home, fs::path temp, fs::path logs)
      : home_(std::move(home)), temp_(std::move(temp)), logs_(std::move(logs)) {}
  ~SoakAgent() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      reap(std::chrono::seconds(10));
    }
  }
  SoakAgent(const SoakAgent&) = delete;
  SoakAgent& operator=(const SoakAgent&) = delete;

  // start starts the next run and waits until it answers /health.
  Result<void> start() {
    ++run_;
    if (auto l = launch(); !l) return l;
    auto giveUp = Clock::now() + readyGiveUp;
    while (Clock::now() < giveUp) {
      if (!alive())
        return fail("run " + std::to_string(run_) + " exited during start-up (" + lastExit_ + ")");
      auto r = call("GET", "/health", "");
      if (r && r->Status == 200) {
        if (token_.empty()) {
          auto t = readWholeFile(home_ / std::string(tokenFileName));
          if (!t) return fail("no token: " + t.error());
          token_ = *t;
          while (!token_.empty() && std::isspace(static_cast<unsigned char>(token_.back())))
            token_.pop_back();
        }
        return {};
      }
      std::this_thread::sleep_for(readyPoll);
    }
    return fail("run " + std::to_string(run_) + " did not answer /health in time");
  }

  struct Stopped {
    double Seconds = 0;
    bool Exited = false;  // within stopGiveUp; else it was killed after that
    std::string How;      // "exit 0", "signal 9", ...
  };
  // stop sends sig and waits for the process to end; one that outlasts stopGiveUp is
  // killed.
  Stopped stop(int sig) {
    Stopped s;
    // No pid: kill(-1, ...) would signal every process there is.
    if (pid_ <= 0) {
      s.Exited = true;
      s.How = lastExit_;
      return s;
    }
    auto asked = Clock::now();
    ::kill(pid_, sig);
    s.Exited = reap(stopGiveUp);
    if (!s.Exited) {
      ::kill(pid_, SIGKILL);
      reap(std::chrono::seconds(10));
    }
    s.Seconds = secondsBetween(asked, Clock::now());
    s.How = lastExit_;
    return s;
  }

  // alive: the process has not exited; reaps it when it has.
  bool alive() {
    if (pid_ <= 0) return false;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      noteExit(st);
      return false;
    }
    return true;
  }

  int run() const { return run_; }
  const std::string& token() const { return token_; }
  const std::string& lastExit() const { return lastExit_; }
  fs::path logOf(int run) const {
    char name[32];
    std::snprintf(name, sizeof name, "agent-run-%03d.log", run);
    return logs_ / name;
  }

 private:
  Result<void> launch() {
    std::string exe = (home_ / "quarn-agent").string();
    std::string logPath = logOf(run_).string();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 2, 1);
    // Only the agent's folder on the search path: it finds the fakes beside it and no
    // real tool anywhere else.
    std::string pathVar = "PATH=" + home_.string();
    std::string tmpVar = "TMPDIR=" + temp_.string();
    std::vector<char*> argv{exe.data(), nullptr};
    std::vector<char*> envp{pathVar.data(), tmpVar.data(), nullptr};
    int e = posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (e != 0) {
      pid_ = -1;
      return fail("start " + exe + ": " + systemErrorText(e));
    }
    return {};
  }

  bool reap(std::chrono::milliseconds patience) {
    auto giveUp = Clock::now() + patience;
    while (Clock::now() < giveUp) {
      if (!alive()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  void noteExit(int st) {
    pid_ = -1;
    if (WIFEXITED(st)) {
      lastExit_ = "exit " + std::to_string(WEXITSTATUS(st));
    } else if (WIFSIGNALED(st)) {
      lastExit_ = "signal " + std::to_string(WTERMSIG(st));
    } else {
      lastExit_ = "status " + std::to_string(st);
    }
  }

  fs::path home_, temp_, logs_;
  pid_t pid_ = -1;
  int run_ = 0;
  std::string token_;
  std::string lastExit_;
};

enum class CancelState { none, sent, answered };

// Tracked: one job the agent accepted, and what the client did to it and saw of it.
struct Tracked {
  std::string ID;
  bool Render = false;
  Clock::time_point Accepted;
  int AcceptedRun = 0;
  bool WantCancel = false;
  Clock::time_point CancelDue;
  Clock::time_point CancelFirstDue;
  CancelState Cancel = CancelState::none;
  bool EndedBeforeCancel = false;  // the look just before the DELETE found it ended: none sent
  bool CancelGivenUp = false;
  // As polled: the state, the highest progress shown while not ended, and the first
  // ended state seen (no poll after it).
  std::string State = "queued";
  double MaxProgress = 0;
  int MaxProgressRun = 0;
  bool Ended = false;
  std::string EndedState, EndedError;
  std::optional<Clock::time_point> FirstRunning, EndSeen;
  int Missing = 0;    // polls answered 404
  bool Gone = false;  // the last poll answered 404
  std::vector<std::string> History;
};

struct Backward {
  std::string ID;
  double From = 0, To = 0;
  int FromRun = 0, ToRun = 0;
  double At = 0;
  std::string Where;
};

struct Restart {
  int N = 0;
  int Signal = 0;  // 0: the agent had exited by itself
  double At = 0;
  SoakAgent::Stopped Stop;
  double StartSeconds = 0;
  int FailedStarts = 0;
  std::string TakenUp;  // the new run's "N jobs taken up" line
  std::string LastAccepted, LastCancelled;
  std::string Watched;
  std::string BeforeState, AfterState;
  double Before = -1, AfterMin = -1, AfterFirst = -1;
  bool WentBack = false;
};

// Soak: the job table and the counters, shared by the client's thread and the main
// thread, which stops and starts the agent.
class Soak {
 public:
  Soak(const Options& o, SoakAgent& agent, fs::path eventsPath)
      : opt_(o), agent_(agent), clientRng_(o.Seed), mainRng_(o.Seed + 1), events_(eventsPath) {
    begun_ = Clock::now();
  }

  int exec();

 private:
  double elapsed() const { return secondsBetween(begun_, Clock::now()); }
  // event writes one line to the events file, timed as the agent's log lines are.
  void event(const std::string& line) {
    std::lock_guard<std::mutex> lock(eventsMu_);
    events_ << logPrefix(std::time(nullptr)) << "+" << fixed(elapsed()) << "s " << line << "\n";
    events_.flush();
  }
  void say(const std::string& line) {
    event(line);
    std::printf("[%7.1f s] %s\n", elapsed(), line.c_str());
    std::fflush(stdout);
  }
  void note(Tracked& t, const std::string& what) {
    t.History.push_back("+" + fixed(elapsed()) + "s run " + std::to_string(currentRun_.load()) + ": " + what);
  }

  void client();
  // submitOne submits one job and yields its id once accepted; with rng, the job may
  // be chosen to be cancelled soon after.
  std::optional<std::string> submitOne(bool render, std::mt19937* rng);
  // cancelNow sends one DELETE for id and notes what came of it.
  void cancelNow(const std::string& id, const std::string& why);
  void cancelDue();
  void pollOpen();
  // saw takes one poll's answer for id into the table.
  void saw(const std::string& id, const Seen& s, const std::string& where);
  Result<void> startAgent(Restart* r);
  void restart(int sig);
  int nextSignal();
  std::optional<std::string> runningJob();
  void drain();
  int report();
  void evidence(const std::string& id, const std::string& why);

  const Options& opt_;
  SoakAgent& agent_;
  std::mt19937 clientRng_, mainRng_;
  Clock::time_point begun_;
  std::atomic<bool> submitting_{true}, clientGoes_{true};
  std::atomic<int> currentRun_{0};
  std::string token_;

  std::mutex mu_;
  std::vector<Tracked> jobs_;
  std::map<std::string, std::size_t> byId_;
  std::vector<Backward> backward_;
  std::map<std::string, int> notAccepted_;
  std::atomic<int> submitted_{0};
  int timeouts_ = 0;
  Clock::time_point lastEnd_;

  std::vector<Restart> restarts_;
  int nextKill_ = 0;
  std::mutex eventsMu_;
  std::ofstream events_;
};

std::optional<std::string> Soak::submitOne(bool render, std::mt19937* rng) {
  const int n = submitted_++;
  std::string content = "soak source " + std::to_string(n % sourceVariants) + "\n";
  while (content.size() < sourceBytes) content += content;
  content.resize(sourceBytes);
  const std::string boundary = "soak-boundary-7c1e";
  std::vector<Part> parts;
  if (render) {
    parts = {{"timeline", "", renderTimeline}, {"v", "v.mp4", content}};
  } else {
    parts = {{"file", "a.mp4", content}};
  }
  auto r = call("POST", render ? "/job" : "/transcode", token_, "multipart/form-data; boundary=" + boundary,
                multipart(parts, boundary));
  std::string id;
  if (r && r->Status == 200) {
    auto j = nlohmann::json::parse(r->Body, nullptr, false);
    if (j.is_object() && j.value("id", nlohmann::json()).is_string()) id = j["id"].get<std::string>();
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (id.empty()) {
    std::string why;
    if (!r) {
      why = neverArrived(r.error()) ? "refused (agent down)" : "no answer";
      if (timedOut(r.error())) ++timeouts_;
    } else {
      why = "answered " + std::to_string(r->Status);
    }
    ++notAccepted_[why];
    event("submit " + std::string(render ? "render" : "transcode") +
          " not accepted: " + (r ? std::to_string(r->Status) + " " + r->Body : r.error()));
    return std::nullopt;
  }
  if (byId_.count(id)) {
    event("submit answered an id given before: " + id);
    ++notAccepted_["an id given before"];
    return std::nullopt;
  }
  Tracked t;
  t.ID = id;
  t.Render = render;
  t.Accepted = Clock::now();
  t.AcceptedRun = currentRun_;
  std::uniform_real_distribution<double> share(0, 1);
  if (rng && share(*rng) < cancelShare) {
    std::uniform_real_distribution<double> after(cancelAfterLowSeconds, cancelAfterHighSeconds);
    t.WantCancel = true;
    t.CancelDue =
        t.Accepted + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(after(*rng)));
    t.CancelFirstDue = t.CancelDue;
  }
  note(t, std::string("accepted (") + (render ? "render" : "transcode") + ")");
  event("accepted " + id + " " + (render ? "render" : "transcode") +
        (t.WantCancel ? ", to be cancelled" : ""));
  byId_[id] = jobs_.size();
  jobs_.push_back(std::move(t));
  return id;
}

void Soak::cancelNow(const std::string& id, const std::string& why) {
  auto del = call("DELETE", "/job/" + id, token_);
  std::lock_guard<std::mutex> lock(mu_);
  Tracked& t = jobs_[byId_[id]];
  if (!del) {
    if (!neverArrived(del.error())) t.Cancel = CancelState::sent;
    note(t, "DELETE " + why + ": " + del.error());
  } else if (del->Status == 200) {
    t.Cancel = CancelState::answered;
    note(t, "DELETE " + why + " answered 200");
  } else {
    note(t, "DELETE " + why + " answered " + std::to_string(del->Status) + ": " + del->Body);
  }
  event("cancel of " + id + " " + why + ": " + (del ? std::to_string(del->Status) : del.error()));
}

void Soak::cancelDue() {
  std::vector<std::string> due;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const auto now = Clock::now();
    for (Tracked& t : jobs_) {
      if (!t.WantCancel || now < t.CancelDue) continue;
      if (now - t.CancelFirstDue > cancelGiveUp) {
        t.WantCancel = false;
        t.CancelGivenUp = true;
        note(t, "cancel given up: the agent did not answer");
        continue;
      }
      due.push_back(t.ID);
    }
  }
  for (const std::string& id : due) {
    // A job that has ended is not cancelled: a DELETE would remove it, and it would
    // then be missing for a reason of the client's own.
    auto look = jobStatus(id, token_);
    bool ended = look && look->Found && isEnded(look->State);
    bool missing = look && !look->Found;
    std::optional<Result<SmallReply>> del;
    if (look && look->Found && !ended) del = call("DELETE", "/job/" + id, token_);
    std::lock_guard<std::mutex> lock(mu_);
    Tracked& t = jobs_[byId_[id]];
    if (look) saw(id, *look, "look before cancel");
    if (ended) {
      t.WantCancel = false;
      t.EndedBeforeCancel = true;
      note(t, "ended before the cancel: none sent");
      continue;
    }
    if (missing) {
      t.WantCancel = false;
      note(t, "404 at the look before the cancel: none sent");
      continue;
    }
    t.CancelDue = Clock::now() + cancelRetry;
    if (!del) continue;
    if (!*del) {
      if (timedOut(del->error())) ++timeouts_;
      if (!neverArrived(del->error())) {
        t.Cancel = CancelState::sent;
        note(t, "DELETE sent, no answer: " + del->error());
      }
      continue;
    }
    t.WantCancel = false;
    if ((*del)->Status == 200) {
      t.Cancel = CancelState::answered;
      note(t, "DELETE answered 200");
      event("cancelled " + id);
    } else {
      note(t, "DELETE answered " + std::to_string((*del)->Status) + ": " + (*del)->Body);
      event("cancel of " + id + " answered " + std::to_string((*del)->Status));
    }
  }
}

void Soak::saw(const std::string& id, const Seen& s, const std::string& where) {
  Tracked& t = jobs_[byId_[id]];
  const int run = currentRun_;
  if (!s.Found) {
    t.Gone = true;
    if (t.Missing++ == 0) {
      note(t, "404 (" + where + ")");
      event("job " + id + " answered 404 (" + where + ")");
    }
    return;
  }
  if (t.Gone) {
    t.Gone = false;
    note(t, "found again after a 404");
    event("job " + id + " found again after a 404 (" + where + ")");
  }
  if (t.Ended) return;
  if (s.State != t.State) {
    note(t, s.State + " " + fixed(s.Progress, 3) + (s.Error.empty() ? "" : " \"" + s.Error + "\""));
    t.State = s.State;
  }
  if (isEnded(s.State)) {
    t.Ended = true;
    t.EndedState = s.State;
    t.EndedError = s.Error;
    t.EndSeen = Clock::now();
    if (!t.FirstRunning) t.FirstRunning = t.EndSeen;
    lastEnd_ = Clock::now();
    return;
  }
  if (s.State == "running" && !t.FirstRunning) t.FirstRunning = Clock::now();
  if (s.Progress + 1e-9 < t.MaxProgress) {
    backward_.push_back({id, t.MaxProgress, s.Progress, t.MaxProgressRun, run, elapsed(), where});
    note(t, "progress went back from " + fixed(t.MaxProgress, 3) + " to " + fixed(s.Progress, 3));
    event("job " + id + " progress went back from " + fixed(t.MaxProgress, 3) + " (run " +
          std::to_string(t.MaxProgressRun) + ") to " + fixed(s.Progress, 3) + " (run " + std::to_string(run) +
          ", " + where + ")");
  }
  if (s.Progress > t.MaxProgress) {
    t.MaxProgress = s.Progress;
    t.MaxProgressRun = run;
  }
}

void Soak::pollOpen() {
  std::vector<std::string> open;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const Tracked& t : jobs_) {
      if (!t.Ended) open.push_back(t.ID);
    }
  }
  for (const std::string& id : open) {
    auto s = jobStatus(id, token_);
    std::lock_guard<std::mutex> lock(mu_);
    if (s) {
      saw(id, *s, "poll");
    } else if (timedOut(s.error())) {
      ++timeouts_;
    }
  }
}

void Soak::client() {
  std::uniform_real_distribution<double> gap(submitGapLowSeconds, submitGapHighSeconds);
  std::uniform_int_distribution<int> batch(1, submitBatchMost);
  std::uniform_real_distribution<double> share(0, 1);
  auto nextSubmit = Clock::now();
  auto nextPoll = Clock::now();
  while (clientGoes_) {
    const auto now = Clock::now();
    if (submitting_ && now >= nextSubmit) {
      for (int n = batch(clientRng_); n > 0; --n) submitOne(share(clientRng_) < renderShare, &clientRng_);
      nextSubmit =
          now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(gap(clientRng_)));
    }
    cancelDue();
    if (Clock::now() >= nextPoll) {
      pollOpen();
      nextPoll = Clock::now() + pollEvery;
    }
    std::this_thread::sleep_for(clientTick);
  }
}

// runningJob is a job the agent is running now, looked for a while; none when the
// queue is empty all that time.
std::optional<std::string> Soak::runningJob() {
  auto giveUp = Clock::now() + watchFindGiveUp;
  while (Clock::now() < giveUp) {
    std::vector<std::string> open;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (const Tracked& t : jobs_) {
        if (!t.Ended && !t.WantCancel && t.Cancel == CancelState::none) open.push_back(t.ID);
      }
    }
    for (const std::string& id : open) {
      auto s = jobStatus(id, token_);
      if (s && s->Found && s->State == "running" && s->Progress > 0) return id;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return std::nullopt;
}

int Soak::nextSignal() {
  if (opt_.Kinds == KindOrder::drawn) {
    std::bernoulli_distribution kill(0.5);
    return kill(mainRng_) ? SIGKILL : SIGTERM;
  }
  return nextKill_++ % 2 == 0 ? SIGKILL : SIGTERM;
}

// startAgent starts the next run, trying again when a start fails, and reads what it
// took up from its log.
Result<void> Soak::startAgent(Restart* r) {
  for (int attempt = 1;; ++attempt) {
    auto t0 = Clock::now();
    auto s = agent_.start();
    currentRun_ = agent_.run();
    if (s) {
      if (r) {
        r->StartSeconds = secondsBetween(t0, Clock::now());
        auto log = readWholeFile(agent_.logOf(agent_.run()));
        std::istringstream lines(log ? *log : "");
        for (std::string line; std::getline(lines, line);) {
          if (line.find("taken up from the last run") != std::string::npos) r->TakenUp = line.substr(20);
        }
      }
      event("run " + std::to_string(agent_.run()) + " answers, after " +
            fixed(secondsBetween(t0, Clock::now()), 2) + " s");
      return {};
    }
    say("start failed: " + s.error());
    if (r) ++r->FailedStarts;
    if (agent_.alive()) agent_.stop(SIGKILL);
    if (attempt == startTries) return s;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

void Soak::restart(int sig) {
  Restart r;
  r.N = static_cast<int>(restarts_.size()) + 1;
  r.Signal = sig;
  if (sig != 0) {
    if (auto id = runningJob()) {
      r.Watched = *id;
      for (int i = 0; i < watchPollsBefore; ++i) {
        if (i) std::this_thread::sleep_for(watchBeforeGap);
        auto s = jobStatus(*id, token_);
        if (!s || !s->Found) continue;
        {
          std::lock_guard<std::mutex> lock(mu_);
          saw(*id, *s, "watch before stop " + std::to_string(r.N));
        }
        r.BeforeState = s->State;
        r.Before = s->Progress;
      }
    }
  }
  // The last moment before the stop: one job accepted and another cancelled just as
  // the signal goes, which the next run must know as such.
  if (sig != 0) {
    r.LastAccepted = submitOne(r.N % 2 == 0, nullptr).value_or("");
    r.LastCancelled = submitOne(r.N % 2 == 1, nullptr).value_or("");
    if (!r.LastCancelled.empty()) cancelNow(r.LastCancelled, "just before stop " + std::to_string(r.N));
  }
  r.At = elapsed();
  const int stoppedRun = agent_.run();
  if (sig != 0) {
    event(
        "stop " + std::to_string(r.N) + ": " + (sig == SIGKILL ? "SIGKILL" : "SIGTERM") + " to run " +
        std::to_string(stoppedRun) + "; just accepted " + (r.LastAccepted.empty() ? "none" : r.LastAccepted) +
        ", just cancelled " + (r.LastCancelled.empty() ? "none" : r.LastCancelled) +
        (r.Watched.empty() ? ""
                           : ", watching " + r.Watched + " at " + fixed(r.Before, 3) + " " + r.BeforeState));
    r.Stop = agent_.stop(sig);
  } else {
    r.Stop.Exited = true;
    r.Stop.How = agent_.lastExit();
  }
  event("run " + std::to_string(stoppedRun) + " ended: " + r.Stop.How + " after " + fixed(r.Stop.Seconds, 2) +
        " s");
  if (auto s = startAgent(&r); !s) die("the agent does not start again: " + s.error());
  if (!r.Watched.empty()) {
    auto until = Clock::now() + watchAfter;
    while (Clock::now() < until) {
      auto s = jobStatus(r.Watched, token_);
      if (s && s->Found) {
        {
          std::lock_guard<std::mutex> lock(mu_);
          saw(r.Watched, *s, "watch after start " + std::to_string(r.N));
        }
        if (r.AfterFirst < 0) {
          r.AfterFirst = s->Progress;
          r.AfterState = s->State;
        }
        if (isEnded(s->State)) break;
        if (r.AfterMin < 0 || s->Progress < r.AfterMin) r.AfterMin = s->Progress;
        if (!isEnded(r.BeforeState) && s->Progress + 1e-9 < r.Before) r.WentBack = true;
      } else if (s && !s->Found && r.AfterFirst < 0) {
        r.AfterState = "404";
        break;
      }
      std::this_thread::sleep_for(watchAfterGap);
    }
  }
  std::string line = "restart " + std::to_string(r.N) + ": " +
                     (sig == SIGKILL   ? "SIGKILL"
                      : sig == SIGTERM ? "SIGTERM"
                                       : "the agent had exited") +
                     ", " + r.Stop.How + " in " + fixed(r.Stop.Seconds, 2) + " s, started in " +
                     fixed(r.StartSeconds, 2) + " s; " + (r.TakenUp.empty() ? "nothing taken up" : r.TakenUp);
  if (!r.Watched.empty()) {
    line += "; " + r.Watched + " " + r.BeforeState + " " + fixed(r.Before, 3) + " before, " + r.AfterState +
            " " + fixed(r.AfterFirst, 3) + " after" + (r.WentBack ? " WENT BACK" : "");
  }
  say(line);
  restarts_.push_back(r);
}

void Soak::drain() {
  submitting_ = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    lastEnd_ = Clock::now();
  }
  const auto giveUp = Clock::now() + drainGiveUp;
  while (Clock::now() < giveUp) {
    std::size_t open = 0;
    Clock::time_point last;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (const Tracked& t : jobs_) open += (!t.Ended && !t.Gone) ? 1 : 0;
      last = lastEnd_;
    }
    if (open == 0) return;
    if (Clock::now() - last > drainPatience) {
      say(std::to_string(open) + " jobs have not ended and none has for " +
          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(drainPatience).count()) + " s");
      return;
    }
    if (!agent_.alive()) {
      say("the agent exited by itself while the queue drains (" + agent_.lastExit() + ")");
      restart(0);
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  say("the queue did not drain in time");
}

// evidence prints what is known of job id: what the client did and saw, the agent's
// log lines that name it, run by run, and its record if it is still on disk.
void Soak::evidence(const std::string& id, const std::string& why) {
  std::printf("\n--- %s: %s\n", id.c_str(), why.c_str());
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = byId_.find(id);
    if (it != byId_.end()) {
      for (const std::string& h : jobs_[it->second].History) std::printf("  client %s\n", h.c_str());
    }
  }
  // Some lines name the job's folder and not the job: once a line has named both,
  // the folder's own lines count too.
  std::vector<std::string> names{id};
  std::size_t lines = 0;
  for (int run = 1; run <= agent_.run() && lines < evidenceLinesMost; ++run) {
    auto log = readWholeFile(agent_.logOf(run));
    if (!log) continue;
    std::istringstream in(*log);
    for (std::string line; std::getline(in, line) && lines < evidenceLinesMost;) {
      if (std::none_of(names.begin(), names.end(),
                       [&](const std::string& n) { return line.find(n) != std::string::npos; })) {
        continue;
      }
      std::printf("  run %d log: %s\n", run, line.c_str());
      ++lines;
      std::size_t at = line.find(jobDirPrefix);
      if (at == std::string::npos) continue;
      std::size_t digitsEnd = at + jobDirPrefix.size();
      while (digitsEnd < line.size() && std::isdigit(static_cast<unsigned char>(line[digitsEnd])))
        ++digitsEnd;
      std::string folder = line.substr(at, digitsEnd - at);
      if (digitsEnd > at + jobDirPrefix.size() &&
          std::find(names.begin(), names.end(), folder) == names.end()) {
        names.push_back(folder);
      }
    }
  }
  std::error_code ec;
  const fs::path temp = agent_.logOf(1).parent_path().parent_path() / "tmp";
  for (fs::directory_iterator it(temp, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().rfind(jobDirPrefix, 0) != 0) continue;
    auto text = readWholeFile(it->path() / recordName);
    if (text && text->find("\"" + id + "\"") != std::string::npos) {
      std::printf("  record %s: %s\n", (it->path() / recordName).c_str(), text->substr(0, 600).c_str());
    }
  }
}

int Soak::report() {
  // The agent's own times of acceptance, start and end, for the waits.
  struct Times {
    double Accepted = -1, Started = -1, Ended = -1;
  };
  std::map<std::string, Times> times;
  if (auto list = call("GET", "/jobs", token_); list && list->Status == 200) {
    auto j = nlohmann::json::parse(list->Body, nullptr, false);
    if (j.is_object() && j.value("jobs", nlohmann::json()).is_array()) {
      for (const auto& e : j["jobs"]) {
        if (!e.is_object() || !e.value("id", nlohmann::json()).is_string()) continue;
        Times t;
        if (e.value("accepted", nlohmann::json()).is_number())
          t.Accepted = e["accepted"].get<double>() / 1000;
        if (e.value("started", nlohmann::json()).is_number()) t.Started = e["started"].get<double>() / 1000;
        if (e.value("ended", nlohmann::json()).is_number()) t.Ended = e["ended"].get<double>() / 1000;
        times[e["id"].get<std::string>()] = t;
      }
    }
  }

  int done = 0, failed = 0, cancelled = 0, removedByDelete = 0, renders = 0;
  int missing = 0, stuck = 0, wrongCancel = 0, changed = 0, foundAgain = 0, ackedDone = 0;
  std::map<std::string, int> reasons;
  std::vector<std::pair<std::string, std::string>> faults;
  double longestWait = 0, longestTurn = 0;
  std::string longestWaitId, longestTurnId;
  std::vector<Tracked> snapshot;
  {
    std::lock_guard<std::mutex> lock(mu_);
    snapshot = jobs_;
  }
  for (const Tracked& t : snapshot) {
    renders += t.Render ? 1 : 0;
    Result<Seen> s = fail("not asked");
    for (int i = 0; i < 5; ++i) {
      s = jobStatus(t.ID, token_);
      if (s) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    const bool clientCancelled = t.Cancel != CancelState::none;
    if (!s) {
      ++missing;
      faults.push_back({t.ID, "no answer at the end: " + s.error()});
      continue;
    }
    if (!s->Found) {
      if (clientCancelled && !(t.Ended && t.EndedError == "cancelled")) {
        // Ended in the moment between the client's look and its DELETE, which then
        // removed it. One seen cancelled was not removed by it: it must stay.
        ++removedByDelete;
        faults.push_back(
            {t.ID, "unknown to the agent (404) after this client's DELETE, never seen cancelled"});
      } else {
        ++missing;
        faults.push_back({t.ID, "LOST: unknown to the agent (404)" +
                                    (t.Ended ? ", seen " + t.EndedState + " \"" + t.EndedError + "\" before"
                                             : std::string())});
      }
      continue;
    }
    if (t.Missing > 0) {
      // Not lost, but unknown to the agent for a while: a start that answered before
      // it had taken its jobs up, say.
      ++foundAgain;
      faults.push_back({t.ID, "answered 404 " + std::to_string(t.Missing) + " times, then found again"});
    }
    if (!isEnded(s->State)) {
      ++stuck;
      faults.push_back({t.ID, "LOST: still " + s->State + " at " + fixed(s->Progress, 3)});
      continue;
    }
    if (t.Ended && (t.EndedState != s->State || t.EndedError != s->Error)) {
      ++changed;
      faults.push_back({t.ID, "LOST: seen " + t.EndedState + " \"" + t.EndedError + "\", now " + s->State +
                                  " \"" + s->Error + "\""});
      continue;
    }
    if (s->State == "done") {
      ++done;
      if (t.Cancel == CancelState::answered) {
        // Allowed, but a cancel the agent answered should stick.
        ++ackedDone;
        faults.push_back({t.ID, "done, though its cancel was answered 200"});
      }
    } else if (s->Error == "cancelled") {
      if (clientCancelled) {
        ++cancelled;
      } else {
        ++wrongCancel;
        faults.push_back({t.ID, "LOST: cancelled, but this client never cancelled it"});
        continue;
      }
    } else {
      ++failed;
      ++reasons[s->Error];
    }
    if (s->State == "done") {
      auto it = times.find(t.ID);
      double wait = -1, turn = -1;
      if (it != times.end() && it->second.Accepted >= 0 && it->second.Started >= 0) {
        wait = it->second.Started - it->second.Accepted;
        if (it->second.Ended >= 0) turn = it->second.Ended - it->second.Accepted;
      } else if (t.FirstRunning) {
        wait = secondsBetween(t.Accepted, *t.FirstRunning);
        if (t.EndSeen) turn = secondsBetween(t.Accepted, *t.EndSeen);
      }
      if (wait > longestWait) {
        longestWait = wait;
        longestWaitId = t.ID;
      }
      if (turn > longestTurn) {
        longestTurn = turn;
        longestTurnId = t.ID;
      }
    }
  }

  int kills = 0, terms = 0, ownExits = 0, failedStarts = 0, termSlow = 0, termUnclean = 0, wentBack = 0;
  double slowestTerm = 0, slowestStart = 0;
  for (const Restart& r : restarts_) {
    failedStarts += r.FailedStarts;
    slowestStart = std::max(slowestStart, r.StartSeconds);
    wentBack += r.WentBack ? 1 : 0;
    if (r.Signal == SIGKILL) {
      ++kills;
    } else if (r.Signal == SIGTERM) {
      ++terms;
      slowestTerm = std::max(slowestTerm, r.Stop.Seconds);
      if (r.Stop.Seconds > termPatienceSeconds) ++termSlow;
      if (r.Stop.How != "exit 0") ++termUnclean;
    } else {
      ++ownExits;
    }
  }
  std::vector<Backward> back;
  std::map<std::string, int> notAccepted;
  int timeouts = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    back = backward_;
    notAccepted = notAccepted_;
    timeouts = timeouts_;
  }
  int acrossRestart = 0;
  for (const Backward& b : back) acrossRestart += b.FromRun != b.ToRun ? 1 : 0;
  const int lost = missing + stuck + wrongCancel + changed;

  for (const auto& [id, why] : faults) evidence(id, why);
  for (const Backward& b : back) {
    evidence(b.ID, "progress went back from " + fixed(b.From, 3) + " (run " + std::to_string(b.FromRun) +
                       ") to " + fixed(b.To, 3) + " (run " + std::to_string(b.ToRun) + ") at +" +
                       fixed(b.At) + " s, " + b.Where);
  }

  std::printf("\nrestart-soak-bench: %d min, a stop every ~%d s (%s), seed %u\n", opt_.Minutes,
              opt_.EverySeconds,
              opt_.Kinds == KindOrder::drawn ? "kinds drawn" : "SIGKILL and SIGTERM in turn", opt_.Seed);
  std::printf("jobs accepted            %6zu  (%d transcodes, %d renders)\n", snapshot.size(),
              static_cast<int>(snapshot.size()) - renders, renders);
  std::printf("  done                   %6d\n", done);
  std::printf("  failed                 %6d\n", failed);
  for (const auto& [why, n] : reasons) std::printf("      %5d  \"%s\"\n", n, why.c_str());
  std::printf("  cancelled              %6d  (by this client)\n", cancelled);
  if (ackedDone)
    std::printf("  done despite a cancel  %6d  FOUND (its DELETE was answered 200)\n", ackedDone);
  if (removedByDelete) {
    std::printf("  removed by a DELETE    %6d  (ended just before this client's cancel)\n", removedByDelete);
  }
  std::printf("  lost                   %6d  %s\n", lost, lost ? "FOUND" : "none");
  if (lost) {
    std::printf("      %5d  unknown to the agent (404)\n", missing);
    std::printf("      %5d  still queued or running\n", stuck);
    std::printf("      %5d  cancelled without a cancel\n", wrongCancel);
    std::printf("      %5d  changed after they were seen ended\n", changed);
  }
  if (foundAgain) std::printf("  404 for a while        %6d  FOUND (then found again)\n", foundAgain);
  std::printf("restarts                 %6zu  (SIGKILL %d, SIGTERM %d, exited by itself %d)\n",
              restarts_.size(), kills, terms, ownExits);
  std::printf("  SIGTERM stops          slowest %.2f s; over %.0f s: %d; not exit 0: %d\n", slowestTerm,
              termPatienceSeconds, termSlow, termUnclean);
  std::printf("  starts                 slowest %.2f s to answer; failed starts: %d\n", slowestStart,
              failedStarts);
  std::printf("submits not accepted     ");
  if (notAccepted.empty()) std::printf("none");
  bool first = true;
  for (const auto& [why, n] : notAccepted) {
    std::printf("%s%d %s", first ? "" : ", ", n, why.c_str());
    first = false;
  }
  std::printf("\nrequests timed out       %6d\n", timeouts);
  std::printf("longest wait             %8.1f s queued before it ran (%s)\n", longestWait,
              longestWaitId.c_str());
  std::printf("longest turnaround       %8.1f s accepted to done (%s)\n", longestTurn, longestTurnId.c_str());
  std::printf("progress went back       %6zu  (across a restart %d; watched job around a stop %d) %s\n",
              back.size(), acrossRestart, wentBack, back.empty() && !wentBack ? "none" : "FOUND");
  std::fflush(stdout);
  return lost ? 1 : 0;
}

int Soak::exec() {
  if (auto s = startAgent(nullptr); !s) die(s.error());
  token_ = agent_.token();
  say("run 1 answers; soaking for " + std::to_string(opt_.Minutes) + " min");
  std::thread clientThread([this] { client(); });
  const auto end = begun_ + std::chrono::minutes(opt_.Minutes);
  std::uniform_real_distribution<double> jitter(1 - everyJitter, 1 + everyJitter);
  auto nextStop = [&] {
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(
                              std::chrono::duration<double>(opt_.EverySeconds * jitter(mainRng_)));
  };
  auto stopAt = nextStop();
  while (Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (!agent_.alive()) {
      say("the agent exited by itself (" + agent_.lastExit() + ")");
      restart(0);
      continue;
    }
    if (Clock::now() >= stopAt && Clock::now() < end) {
      restart(nextSignal());
      stopAt = nextStop();
    }
  }
  say("submitting ends; the queue drains");
  drain();
  clientGoes_ = false;
  clientThread.join();
  int status = report();
  auto s = agent_.stop(SIGTERM);
  event("last run ended: " + s.How);
  return status;
}

int run(const Options& o) {
  ignoreBrokenPipe();
  std::string tmpl = (tempDir() / "quarn-soak-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) die("mkdtemp " + tmpl + ": " + systemErrorText(errno));
  const fs::path dir = tmpl, home = dir / "agent", temp = dir / "tmp", logs = dir / "logs";
  for (const fs::path& p : {home, temp, logs}) {
    if (auto m = makePrivateDir(p); !m) die(m.error());
  }
  std::error_code ec;
  fs::copy_file(o.Agent, home / "quarn-agent", ec);
  if (ec) die("copy " + o.Agent + ": " + ec.message());
  for (const char* tool : {"ffmpeg", "ffprobe"}) {
    fs::copy_file(BENCH_FAKE_TOOL_BIN, home / tool, ec);
    if (ec) die(std::string("copy ") + BENCH_FAKE_TOOL_BIN + ": " + ec.message());
  }
  if (auto w = writePrivateFile(home / "fake-script", fakeScript); !w) die(w.error());
  std::printf("restart-soak-bench: in %s (agent logs and the client's events in %s)\n", dir.c_str(),
              logs.c_str());
  std::fflush(stdout);
  int status = 0;
  {
    SoakAgent agent(home, temp, logs);
    Soak soak(o, agent, logs / "events.log");
    status = soak.exec();
  }
  if (status == 0 && !o.Keep) {
    fs::remove_all(dir, ec);
  } else {
    std::printf("kept %s\n", dir.c_str());
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parseOptions(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: restart-soak-bench [--minutes N] [--every S] [--seed N] [--kinds alternate|drawn] "
                 "[--agent PATH] [--keep]\n");
    return 2;
  }
  try {
    return run(o);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "restart-soak-bench: %s\n", e.what());
    return 1;
  }
}
