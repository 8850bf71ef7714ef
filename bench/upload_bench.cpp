// upload-bench: how fast the agent takes in a large upload compared with a plain
// loopback-to-file copy of the same bytes on the same machine in the same run, and how
// much memory it needs for it.
//
// Each round copies the request over loopback TCP into a file (the yardstick) and
// posts it to the agent's /transcode, timed from the first byte sent to the reply,
// each right after an untimed write of as many bytes (warmFreeMemory); then it reads
// the agent's peak resident memory, waits for the job to finish and removes its
// directory. The two alternate in order from round to round, since on a virtual
// machine the one that goes second has been seen to be slower either way. Besides
// wall time it shows the processor time of the copy's receiving thread and of the
// agent: where the work went when other load on the machine disturbs the wall times.
// Run by scripts/bench on the release build; Linux only.
//
//   upload-bench [--mib N] [--rounds N] [--agent PATH]
// Defaults: 2048 MiB of content, 2 rounds, the agent of this build.
#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "agent_run.h"
#include "core/agent.h"
#include "loopback_copy.h"
#include "platform/sockets.h"
#include "upload_body.h"

using namespace quarn;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t defaultMib = 2048;
constexpr double targetRatio = 0.8;
constexpr std::uint64_t targetPeakBytes = 64ULL << 20;
constexpr double megabyte = 1e6;
constexpr double mebibyte = 1 << 20;
// Room on the disk beyond the two copies a round holds at most at once.
constexpr std::uint64_t diskMarginBytes = 256ULL << 20;
constexpr auto jobPoll = std::chrono::milliseconds(50);
constexpr auto jobGiveUp = std::chrono::seconds(120);
constexpr std::size_t maxReplyBytes = 1 << 20;

struct Options {
  std::uint64_t Mib = defaultMib;
  int Rounds = 2;
  std::string Agent = QUARN_AGENT_BIN;  // another build of the agent, to compare
};

struct Round {
  double CopyMBps = 0;
  double CopySeconds = 0;
  double UploadMBps = 0;
  double UploadSeconds = 0;
  std::uint64_t PeakBytes = 0;
  // Processor time of the copy's receiver thread and of the agent for the upload.
  double CopyCpuSeconds = 0;
  double AgentCpuSeconds = 0;
  double ratio() const { return UploadMBps / CopyMBps; }
};

struct Posted {
  double Seconds = 0;
  std::string JobId;
};

bool parseOptions(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return false;
    if (a == "--agent") {
      o.Agent = argv[++i];
      continue;
    }
    long long v = std::atoll(argv[++i]);
    if (v <= 0) return false;
    if (a == "--mib") {
      o.Mib = static_cast<std::uint64_t>(v);
    } else if (a == "--rounds") {
      o.Rounds = static_cast<int>(v);
    } else {
      return false;
    }
  }
  return true;
}

// post sends the upload and times it from the first byte to the complete reply.
Result<Posted> post(const UploadBody& body) {
  asio::io_context ioc;
  tcp::socket sock(ioc);
  boost::system::error_code ec;
  sock.connect(tcp::endpoint(asio::ip::make_address_v4(std::string(listenHost)), listenPort), ec);
  if (ec) return fail("connect to the agent: " + ec.message());
  auto start = std::chrono::steady_clock::now();
  auto sent = sendUpload(sock, body);
  // The agent may answer early (a refused token, a bad body) and stop reading: its
  // reply says more than the failed send.
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  parser.body_limit(maxReplyBytes);
  http::read(sock, buf, parser, ec);
  auto end = std::chrono::steady_clock::now();
  if (ec) return fail(sent ? "read the reply: " + ec.message() : sent.error());
  const auto& res = parser.get();
  if (!sent || res.result_int() != 200) {
    return fail("upload answered " + std::to_string(res.result_int()) + ": " + res.body());
  }
  auto j = nlohmann::json::parse(res.body(), nullptr, false);
  if (!j.is_object() || !j.contains("id") || !j["id"].is_string()) {
    return fail("upload reply without a job id: " + res.body());
  }
  return Posted{std::chrono::duration<double>(end - start).count(), j["id"].get<std::string>()};
}

// waitJob polls the job until it is final; its failure is reported, not fatal: the
// upload is what is measured.
Result<void> waitJob(const std::string& id, const std::string& token) {
  auto giveUp = std::chrono::steady_clock::now() + jobGiveUp;
  while (std::chrono::steady_clock::now() < giveUp) {
    auto r = agentGet("/job/" + id, token);
    if (!r) return fail("poll job: " + r.error());
    auto j = nlohmann::json::parse(r->Body, nullptr, false);
    std::string state =
        j.is_object() && j.value("state", nlohmann::json()).is_string() ? j["state"].get<std::string>() : "";
    if (state == "done") return {};
    if (state == "error") return fail("the job failed: " + r->Body);
    if (r->Status != 200) return fail("poll job: " + r->Body);
    std::this_thread::sleep_for(jobPoll);
  }
  return fail("the job did not finish in time");
}

// copyRound times the loopback copy into r.
Result<void> copyRound(AgentRun& agent, const UploadBody& body, Round& r) {
  if (auto w = warmFreeMemory(body, agent.dir()); !w) return w;
  auto copy = loopbackCopy(body, agent.dir());
  if (!copy) return fail(copy.error());
  if (copy->Bytes != body.totalBytes()) return fail("loopback copy: short file");
  r.CopySeconds = copy->Seconds;
  r.CopyCpuSeconds = copy->ReceiverCpuSeconds;
  r.CopyMBps = static_cast<double>(body.totalBytes()) / megabyte / copy->Seconds;
  return {};
}

// uploadRound times the upload into r, reads the agent's peak memory, waits for the
// job and removes its directory.
Result<void> uploadRound(AgentRun& agent, const UploadBody& body, Round& r) {
  if (auto w = warmFreeMemory(body, agent.dir()); !w) return w;
  auto cpuBefore = agent.cpuSeconds();
  auto posted = post(body);
  if (!posted) {
    agent.removeJobDirs();
    return fail(posted.error());
  }
  auto cpuAfter = agent.cpuSeconds();
  if (!cpuBefore || !cpuAfter) return fail(cpuBefore ? cpuAfter.error() : cpuBefore.error());
  r.AgentCpuSeconds = *cpuAfter - *cpuBefore;
  r.UploadSeconds = posted->Seconds;
  r.UploadMBps = static_cast<double>(body.totalBytes()) / megabyte / posted->Seconds;
  auto peak = agent.peakResidentBytes();
  if (!peak) return fail(peak.error());
  r.PeakBytes = *peak;
  if (auto done = waitJob(posted->JobId, agent.token()); !done) {
    std::fprintf(stderr, "upload-bench: warning: %s\n", done.error().c_str());
  }
  agent.removeJobDirs();
  return {};
}

// runRound measures both; which goes first alternates from round to round.
Result<Round> runRound(AgentRun& agent, const UploadBody& body, bool uploadFirst) {
  Round r;
  auto first = uploadFirst ? uploadRound(agent, body, r) : copyRound(agent, body, r);
  if (!first) return fail(first.error());
  auto second = uploadFirst ? copyRound(agent, body, r) : uploadRound(agent, body, r);
  if (!second) return fail(second.error());
  return r;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void printSummary(const std::vector<Round>& rounds) {
  std::vector<double> up, copy, ratio, copyCpu, agentCpu;
  std::uint64_t peak = 0;
  for (const auto& r : rounds) {
    up.push_back(r.UploadMBps);
    copy.push_back(r.CopyMBps);
    ratio.push_back(r.ratio());
    copyCpu.push_back(r.CopyCpuSeconds);
    agentCpu.push_back(r.AgentCpuSeconds);
    peak = std::max(peak, r.PeakBytes);
  }
  const char* of = rounds.size() > 1 ? " (median of the rounds)" : "";
  double q = median(ratio);
  std::printf("upload throughput      %8.1f MB/s%s\n", median(up), of);
  std::printf("loopback-to-file copy  %8.1f MB/s%s\n", median(copy), of);
  std::printf("ratio                  %8.2f     target >= %.2f: %s\n", q, targetRatio,
              q >= targetRatio ? "met" : "MISSED");
  std::printf("processor time         %8.2f s copy receiver, %.2f s agent%s\n", median(copyCpu),
              median(agentCpu), of);
  std::printf("agent peak RSS (VmHWM) %8.1f MiB  target < %.0f MiB: %s\n",
              static_cast<double>(peak) / mebibyte, static_cast<double>(targetPeakBytes) / mebibyte,
              peak < targetPeakBytes ? "met" : "MISSED");
  std::printf("(MB = 10^6 bytes; on a shared machine the figures are noisy)\n");
}

int run(const Options& o) {
  ignoreBrokenPipe();
  auto agent = AgentRun::start(o.Agent, BENCH_FAKE_TOOL_BIN);
  if (!agent) {
    std::fprintf(stderr, "upload-bench: %s\n", agent.error().c_str());
    return 1;
  }
  auto body = makeUploadBody(o.Mib << 20, (*agent)->token());
  if (!body) {
    std::fprintf(stderr, "upload-bench: %s\n", body.error().c_str());
    return 1;
  }
  // Room for both copies of the bytes: the yardstick's file is removed before the
  // upload starts, but a file system may free its blocks only a little later.
  std::error_code ec;
  auto space = fs::space((*agent)->dir(), ec);
  std::uint64_t need = 2 * body->totalBytes() + diskMarginBytes;
  if (ec || space.available < need) {
    std::fprintf(stderr, "upload-bench: not enough room in %s: %.0f MiB free, %.0f MiB needed\n",
                 (*agent)->dir().c_str(), static_cast<double>(space.available) / mebibyte,
                 static_cast<double>(need) / mebibyte);
    return 1;
  }
  std::printf("upload-bench: %llu MiB of content, %llu request bytes, in %s\n",
              static_cast<unsigned long long>(o.Mib), static_cast<unsigned long long>(body->totalBytes()),
              (*agent)->dir().c_str());
  std::vector<Round> rounds;
  for (int i = 1; i <= o.Rounds; ++i) {
    auto r = runRound(**agent, *body, i % 2 == 0);
    if (!r) {
      std::fprintf(stderr, "upload-bench: round %d: %s\nagent log:\n%s", i, r.error().c_str(),
                   (*agent)->log().c_str());
      return 1;
    }
    std::printf(
        "round %d (%s first): copy %7.1f MB/s (%.2f s, receiver cpu %.2f s)  upload %7.1f MB/s "
        "(%.2f s, agent cpu %.2f s)  ratio %.2f  peak RSS %.1f MiB\n",
        i, i % 2 == 0 ? "upload" : "copy", r->CopyMBps, r->CopySeconds, r->CopyCpuSeconds, r->UploadMBps,
        r->UploadSeconds, r->AgentCpuSeconds, r->ratio(), static_cast<double>(r->PeakBytes) / mebibyte);
    std::fflush(stdout);
    rounds.push_back(*r);
  }
  printSummary(rounds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parseOptions(argc, argv, o)) {
    std::fprintf(stderr, "usage: upload-bench [--mib N] [--rounds N] [--agent PATH]\n");
    return 2;
  }
  try {
    return run(o);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "upload-bench: %s\n", e.what());
    return 1;
  }
}
