/*
 * Runs a private copy of the agent in a scratch folder, talks to it over hand-written HTTP
 * requests, and reads its memory and processor use from /proc. The two public ways to start differ
 * only in the function they hand to startIn, which checks the port, makes the folder, places the
 * tools, launches the process and waits for its health answer, in that order. The process id ties
 * the methods together: it is above zero while there is a child to reap and -1 otherwise, and the
 * measuring, polling and clean-up code all test it first.
 */
#include "agent_run.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include "core/agent.h"
#include "core/jobstore.h"
#include "platform/errors.h"
#include "platform/own_files.h"
#include "platform/paths.h"

namespace quarn {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
namespace fs = std::filesystem;

namespace {

// The fake ffmpeg creates its last argument, the output file; the fake ffprobe says
// nothing, so the duration is unknown. Neither reads the upload.
constexpr std::string_view fakeScript = "[ffmpeg]\nif-arg -version exit 0\ntouch-last-arg\n";
constexpr auto readyPoll = std::chrono::milliseconds(20);
constexpr auto readyGiveUp = std::chrono::seconds(60);
// 1 << 20 is 1048576 bytes. A longer reply body makes the read fail, so agentSend returns an error
// and not a cut-off body.
constexpr std::size_t maxReplyBytes = 1 << 20;

tcp::endpoint agentEndpoint() {
  return tcp::endpoint(asio::ip::make_address_v4(std::string(listenHost)), listenPort);
}

// portFree: nothing listens on the agent's port now. Another agent there would answer
// our requests in place of ours.
bool portFree() {
  asio::io_context ioc;
  tcp::acceptor a(ioc);
  boost::system::error_code ec;
  a.open(tcp::v4(), ec);
  // Without this, connections of an earlier run still winding down on the port could make the bind
  // fail. A socket that is listening there still does. The acceptor closes on return, which leaves
  // the port to the agent.
  if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) a.bind(agentEndpoint(), ec);
  return !ec;
}

Result<fs::path> makeScratchDir() {
  // mkdtemp overwrites the six X characters in place, so tmpl holds the real folder name
  // afterwards.
  std::string tmpl = (tempDir() / "quarn-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return fail("mkdtemp " + tmpl + ": " + systemErrorText(errno));
  return fs::path(tmpl);
}

}  // namespace

Result<SmallReply> agentGet(const std::string& target, const std::string& token) {
  return agentSend("GET", target, token);
}

// Blocking from connect to the end of the reply. An HTTP error status is not a failure here: it
// comes back in Status, and only connection, sending and reading problems give an error. To send a
// body, pass a contentType too, since Content-Length is written only with it.
Result<SmallReply> agentSend(const std::string& method, const std::string& target, const std::string& token,
                             const std::string& contentType, const std::string& body) {
  asio::io_context ioc;
  tcp::socket sock(ioc);
  boost::system::error_code ec;
  sock.connect(agentEndpoint(), ec);
  if (ec) return fail("connect: " + ec.message());
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: " + std::string(listenHost) +
                    "\r\nX-QUARN-Token: " + token + "\r\nConnection: close\r\n";
  if (!contentType.empty()) {
    req += "Content-Type: " + contentType + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "\r\n";
  req += body;
  asio::write(sock, asio::buffer(req), ec);
  if (ec) return fail("send: " + ec.message());
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  parser.body_limit(maxReplyBytes);
  http::read(sock, buf, parser, ec);
  if (ec) return fail("read reply: " + ec.message());
  return SmallReply{static_cast<int>(parser.get().result_int()), parser.get().body()};
}

Result<std::unique_ptr<AgentRun>> AgentRun::start(const fs::path& agentBin, const fs::path& fakeTool) {
  // The lambda holds fakeTool by reference, which works because startIn calls it before returning
  // and does not keep it.
  return startIn(agentBin, [&](const fs::path& dir) -> Result<void> {
    std::error_code ec;
    for (const char* tool : {"ffmpeg", "ffprobe"}) {
      fs::copy_file(fakeTool, dir / tool, ec);
      if (ec) return fail("copy " + fakeTool.string() + ": " + ec.message());
    }
    if (auto w = writePrivateFile(dir / "fake-script", fakeScript); !w) return fail(w.error());
    return {};
  });
}

Result<std::unique_ptr<AgentRun>> AgentRun::startWithTools(const fs::path& agentBin, const fs::path& ffmpeg,
                                                           const fs::path& ffprobe) {
  return startIn(agentBin, [&](const fs::path& dir) -> Result<void> {
    std::error_code ec;
    for (const auto& [name, target] : {std::pair{"ffmpeg", ffmpeg}, std::pair{"ffprobe", ffprobe}}) {
      // The link stores target as given, so a relative path would be looked up from the scratch
      // folder and not from the benchmark's working directory.
      fs::create_symlink(target, dir / name, ec);
      if (ec) return fail("link " + target.string() + ": " + ec.message());
    }
    return {};
  });
}

Result<std::unique_ptr<AgentRun>> AgentRun::startIn(
    const fs::path& agentBin, const std::function<Result<void>(const fs::path&)>& placeTools) {
  // Checked before the folder is made, so a refusal leaves nothing to remove.
  if (!portFree()) {
    return fail("port " + std::to_string(listenPort) +
                " is taken (another agent or an end-to-end test is running?)");
  }
  auto dir = makeScratchDir();
  if (!dir) return fail(dir.error());
  // From here run owns the folder: each early return below destroys it, which kills the agent if
  // it was started and deletes the folder.
  std::unique_ptr<AgentRun> run(new AgentRun(*dir));
  if (auto t = placeTools(run->dir_); !t) return fail(t.error());
  if (auto r = run->launch(agentBin); !r) return fail(r.error());
  // The log is copied into the message while the folder still exists; returning destroys run and
  // the log file with it.
  if (auto r = run->waitReady(); !r) return fail(r.error() + "\nagent log:\n" + run->log());
  return run;
}

Result<void> AgentRun::launch(const fs::path& agentBin) {
  fs::path exe = dir_ / "quarn-agent";
  std::error_code ec;
  fs::copy_file(agentBin, exe, ec);
  if (ec) return fail("copy " + agentBin.string() + ": " + ec.message());
  std::string exeText = exe.string();
  std::string logPath = (dir_ / "agent.log").string();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Standard input is empty and standard error goes to the file that log() reads. Standard output
  // is not redirected, so the agent shares the benchmark's.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Only the scratch folder on the search path: the agent finds the fakes beside it and
  // no real tool anywhere else.
  std::string pathVar = "PATH=" + dir_.string();
  std::string tmpVar = "TMPDIR=" + dir_.string();
  // argv and envp hold bare pointers into exeText, pathVar and tmpVar, so those strings must stay
  // alive and unchanged until posix_spawn returns. The null entries end the lists.
  std::vector<char*> argv{exeText.data(), nullptr};
  // This is the agent's whole environment; it inherits no variable from the benchmark.
  std::vector<char*> envp{pathVar.data(), tmpVar.data(), nullptr};
  int e = posix_spawn(&pid_, exeText.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (e != 0) {
    // The id is unspecified after a failed start; -1 keeps the destructor from killing some other
    // process. The error comes as the return value, not in errno.
    pid_ = -1;
    return fail("start " + exeText + ": " + systemErrorText(e));
  }
  return {};
}

// A refused connection or a status other than 200 just means another try after readyPoll, while an
// agent that has exited ends the wait at once.
Result<void> AgentRun::waitReady() {
  auto giveUp = std::chrono::steady_clock::now() + readyGiveUp;
  while (std::chrono::steady_clock::now() < giveUp) {
    if (!alive()) return fail("the agent exited during start-up");
    auto r = agentGet("/health", "");
    if (r && r->Status == 200) {
      // The token file must be there by the first 200: a failed read ends the start and is not
      // tried again.
      auto t = readWholeFile(dir_ / std::string(tokenFileName));
      if (!t) return fail("no token: " + t.error());
      token_ = *t;
      // A file holding "abc" and a newline gives "abc". A newline left in would break the header
      // line agentSend builds from the token. The cast is needed because isspace is undefined for
      // negative values.
      while (!token_.empty() && std::isspace(static_cast<unsigned char>(token_.back()))) {
        token_.pop_back();
      }
      // The health answer may have come from another process that took the port.
      if (!alive()) return fail("the agent exited during start-up");
      return {};
    }
    std::this_thread::sleep_for(readyPoll);
  }
  return fail("the agent did not answer /health in time");
}

bool AgentRun::alive() {
  if (pid_ <= 0) return false;
  int st = 0;
  // With WNOHANG this gives 0 while the child runs and its id once it has exited, which also reaps
  // it.
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    // After reaping, the system may give the number to another process, so it must not be used
    // again.
    pid_ = -1;
    return false;
  }
  return true;
}

Result<std::uint64_t> AgentRun::peakResidentBytes() const {
  if (pid_ <= 0) return fail("the agent is not running");
  std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) {
      std::istringstream fields(line.substr(6));
      std::uint64_t kib = 0;
      // The line counts in KiB: "VmHWM: 20480 kB" gives 20480 * 1024 = 20971520 bytes.
      if (fields >> kib) return kib * 1024;
    }
  }
  return fail("no VmHWM in /proc/" + std::to_string(pid_) + "/status");
}

Result<double> AgentRun::cpuSeconds() const {
  if (pid_ <= 0) return fail("the agent is not running");
  std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the parenthesised command name; utime and stime are the 12th and
  // 13th of them, in clock ticks.
  std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return fail("unreadable /proc/" + std::to_string(pid_) + "/stat");
  std::istringstream fields(stat.substr(close + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;
  unsigned long long utime = 0, stime = 0;
  if (!(fields >> utime >> stime)) return fail("no times in /proc/" + std::to_string(pid_) + "/stat");
  // With 100 ticks per second, a utime of 150 and an stime of 50 give 2.0 seconds.
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

void AgentRun::removeJobDirs() {
  std::error_code ec;
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().rfind(jobDirPrefix, 0) == 0) {
      // A separate error code, so that a folder that cannot be removed does not end the loop,
      // which stops on ec.
      std::error_code rm;
      fs::remove_all(it->path(), rm);
    }
  }
}

// While the agent runs this is what it has written so far; a missing file gives an empty string.
std::string AgentRun::log() const {
  std::ifstream in(dir_ / "agent.log", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

AgentRun::~AgentRun() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    // Waits until the agent is really gone, so that it cannot write into the folder during the
    // removal below. A signal that interrupts the wait only repeats it.
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
  }
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

// Names and file names go in unescaped, so they must hold no quotes or line breaks, and the
// boundary must not occur in any content. With boundary "B", each part opens with "--B" and the
// body ends with "--B--"; no parts gives just that last line.
std::string multipart(const std::vector<Part>& parts, const std::string& boundary) {
  std::string body;
  for (const Part& p : parts) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + p.Name + "\"";
    if (!p.FileName.empty()) body += "; filename=\"" + p.FileName + "\"";
    body += "\r\n\r\n" + p.Content + "\r\n";
  }
  return body + "--" + boundary + "--\r\n";
}

std::string fileBytes(const std::string& path) {
  auto r = readWholeFile(pathFromUtf8(path));
  if (!r) {
    std::fprintf(stderr, "bench: read %s: %s\n", path.c_str(), r.error().c_str());
    std::exit(1);
  }
  return *r;
}

}  // namespace quarn
