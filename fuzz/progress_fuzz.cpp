// The progress reader: a stream fed in any split raises the job's progress exactly as
// the stream fed whole does, and as a plain line-by-line reading of it says; progress
// stays within [0, 1] and never goes down.
//
// Input: the stream's bytes, where 0xFE HI LO stands for HI*256+LO copies of '5' (so
// lines around maxProgressLine are in reach of short inputs); the total length and
// the split come from the end of the input.
#include "render/running/progress.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "core/job.h"
#include "fuzz/check.h"

using namespace quarn;

namespace {

constexpr unsigned char repeatMark = 0xFE;
// Enough for a few lines around the limit; more would only slow the target down.
constexpr std::size_t maxExpanded = 4 * maxProgressLine;

// expand writes the stream into out, which keeps its memory from run to run: a fresh
// allocation of this size per run costs more than the run itself.
void expand(std::string_view in, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    auto c = static_cast<unsigned char>(in[i]);
    if (c == repeatMark && i + 2 < in.size()) {
      std::size_t n = static_cast<unsigned char>(in[i + 1]) * 256u + static_cast<unsigned char>(in[i + 2]);
      out.append(std::min(n, maxExpanded - std::min(maxExpanded, out.size())), '5');
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
}

// expected reads the stream line by line: only lines ended by a line feed and no
// longer than maxProgressLine count, and the job keeps the greatest value above 0.
double expected(std::string_view s, double total) {
  double best = 0;
  std::size_t lf;
  while ((lf = s.find('\n')) != std::string_view::npos) {
    std::string_view line = s.substr(0, lf);
    if (line.size() <= maxProgressLine) {
      if (auto p = lineProgress(line, total); p && *p > best) best = *p;
    }
    s.remove_prefix(lf + 1);
  }
  return best;
}

bool sameBits(double a, double b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

double progressOf(const JobPtr& j) {
  return j->status().Progress;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  double total;
  if (in.ConsumeBool()) {
    total = in.ConsumeIntegralInRange<int>(1, 36000) / 10.0;  // a usual render length
  } else {
    auto bits = in.ConsumeIntegral<std::uint64_t>();  // any double: NaN, inf, negative
    std::memcpy(&total, &bits, sizeof total);
  }
  Rand split{in.ConsumeIntegral<std::uint64_t>()};
  static std::string stream;
  expand(in.ConsumeRemainingBytesAsString(), stream);

  double want = expected(stream, total);

  auto whole = std::make_shared<Job>("whole", "");
  ProgressFeed(whole, total).feed(stream);
  check(sameBits(progressOf(whole), want), "fed whole: the progress of the last best line");

  auto pieces = std::make_shared<Job>("pieces", "");
  ProgressFeed feed(pieces, total);
  double before = 0;
  std::string_view rest(stream);
  // Mostly short reads (longer ones for a long stream, to keep the target quick),
  // some empty, now and then a large one.
  const std::size_t shortRead = 17 * (1 + stream.size() / 1024);
  while (!rest.empty()) {
    std::size_t n = split.below(8) == 0 ? split.below(rest.size() + 1) : split.below(shortRead);
    feed.feed(rest.substr(0, n));
    rest.remove_prefix(std::min(n, rest.size()));
    double now = progressOf(pieces);
    check(now >= 0 && now <= 1, "progress stays within [0, 1]");
    check(now >= before, "progress never goes down");
    before = now;
  }
  check(sameBits(progressOf(pieces), want), "fed in pieces: the same as fed whole");
  return 0;
}
