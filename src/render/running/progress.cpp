#include "render/running/progress.h"

#include <cmath>
#include <vector>

#include "base/numread.h"

namespace quarn {

namespace {

// More digits than any frame count, few enough not to overflow.
constexpr std::size_t maxFrameDigits = 15;

}  // namespace

std::optional<double> lineProgress(std::string_view line, double total) {
  line = trimSpace(line);
  if (!line.starts_with(progressKey)) return std::nullopt;
  // Without a known length there is nothing to measure against; the job jumps to 1
  // when the run succeeds.
  if (!(total > 0)) return std::nullopt;
  double us = parseFloat(line.substr(progressKey.size())).value_or(0);
  double p = us / 1e6 / total;
  if (p > 1) p = 1;
  return p;
}

void ProgressFeed::handle(std::string_view line) {
  if (std::string_view t = trimSpace(line); t.starts_with(progressKey)) {
    if (auto us = parseFloat(t.substr(progressKey.size())); us && std::isfinite(*us)) {
      MutexLock lock(outMu_);
      outTime_ = *us / 1e6;
    }
  }
  if (auto p = lineProgress(line, total_)) {
    j_->raiseProgress(span_.From + *p * (span_.To - span_.From));
    return;
  }
  line = trimSpace(line);
  if (!line.starts_with(frameKey)) return;
  std::string_view digits = trimSpace(line.substr(frameKey.size()));
  std::int64_t n = 0;
  if (digits.empty() || digits.size() > maxFrameDigits) return;
  for (char c : digits) {
    if (c < '0' || c > '9') return;
    n = n * 10 + (c - '0');
  }
  frames_ = n;
}

std::optional<double> ProgressFeed::outTime() const {
  MutexLock lock(outMu_);
  return outTime_;
}

void ProgressFeed::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    std::size_t lf = bytes.find('\n');
    if (skipping_) {
      if (lf == std::string_view::npos) return;
      skipping_ = false;
      bytes.remove_prefix(lf + 1);
      continue;
    }
    std::size_t piece = lf == std::string_view::npos ? bytes.size() : lf;
    if (acc_.size() + piece > maxProgressLine) {
      // Overlong, whether or not its end is in sight: the same line is dropped however
      // the stream happens to be cut into reads.
      acc_.clear();
      skipping_ = lf == std::string_view::npos;
      bytes.remove_prefix(lf == std::string_view::npos ? bytes.size() : lf + 1);
      continue;
    }
    if (lf == std::string_view::npos) {
      acc_.append(bytes);
      return;
    }
    if (acc_.empty()) {
      handle(bytes.substr(0, lf));  // the common case: a whole line within one read
    } else {
      acc_.append(bytes.substr(0, lf));
      handle(acc_);
      acc_.clear();
    }
    bytes.remove_prefix(lf + 1);
  }
}

void watchProgress(std::shared_ptr<OutStream> out, ProgressFeed& feed) {
  std::vector<char> buf(progressReadSize);
  while (true) {
    auto n = out->read(buf.data(), buf.size());
    // End of stream or a read error ends the reader; a last line without a line feed
    // is dropped with the feed.
    if (!n || *n == 0) return;
    feed.feed(std::string_view(buf.data(), *n));
  }
}

}  // namespace quarn
