#include "render/encoders.h"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/cancellable.h"
#include "platform/process.h"
#include "render/numread.h"

namespace quarn {

namespace {

// Beyond the time limit and the grace a stopped check has, how long it is still
// waited for before it is given up.
constexpr std::chrono::seconds checkGiveUpMargin{2};

std::string spoken(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

}  // namespace

EncoderChoice::EncoderChoice(std::set<std::string> listed, CommandPlatform platform, Clock now,
                             std::chrono::milliseconds limit)
    : listed_(std::move(listed)), candidates_(hardwareEncoders(platform)), now_(std::move(now)),
      limit_(limit) {
  MutexLock lock(mu_);
  for (const auto& c : candidates_) {
    states_.push_back({c.name, listed_.count(c.name) ? "unchecked" : "absent", ""});
  }
}

EncoderState EncoderChoice::check(const std::string& ffmpeg, const HardwareEncoder& c) const {
  const std::string late = "no answer within " + spoken(limit_);
  // The check runs on a thread of its own, and the caller keeps the time: at the
  // limit it stops the run, and a little after it gives up waiting, since a driver
  // can hold a process where no signal ends it, and no render may wait for that.
  struct Shared {
    StopList stops;
    std::mutex m;
    std::condition_variable cv;
    std::optional<EncoderState> state;
  };
  auto shared = std::make_shared<Shared>();
  auto run = [shared, ffmpeg, args = encoderCheckArgs(c.group), name = c.name, late] {
    auto r = runCapture(ffmpeg, args, &shared->stops);
    if (shared->stops.cancelled()) return EncoderState{name, "failed", late};
    if (!r) return EncoderState{name, "failed", r.error()};
    if (r->status != 0) return EncoderState{name, "failed", checkReason(r->errTail, r->status)};
    return EncoderState{name, "ready", ""};
  };
  try {
    std::thread([shared, run] {
      EncoderState s = run();
      std::lock_guard<std::mutex> lock(shared->m);
      shared->state = std::move(s);
      shared->cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return run();  // no thread to be had: the check runs without a limit
  }
  auto ready = [&] { return shared->state.has_value(); };
  std::unique_lock<std::mutex> lock(shared->m);
  if (!shared->cv.wait_for(lock, limit_, ready)) {
    lock.unlock();
    shared->stops.cancel();
    lock.lock();
    if (!shared->cv.wait_for(lock, stopGrace + checkGiveUpMargin, ready)) {
      return EncoderState{c.name, "failed", late};
    }
  }
  return *shared->state;
}

std::optional<HardwareEncoder> EncoderChoice::hardware(const std::string& ffmpeg) {
  const auto now = now_();
  {
    MutexLock lock(mu_);
    // An old answer still serves while it is asked again in the background.
    if (fresh(now) || (checked_ && !stale_ && (asking_ || askLater(ffmpeg, now)))) return answer();
  }
  MutexLock checking(check_);
  {
    // Another caller may have answered while this one waited for the check.
    MutexLock lock(mu_);
    if (fresh(now)) return answer();
  }
  return ask(ffmpeg, now);
}

bool EncoderChoice::fresh(std::chrono::steady_clock::time_point now) const {
  return checked_ && !stale_ && now - askedAt_ < encoderCheckKeep;
}

std::optional<HardwareEncoder> EncoderChoice::answer() const {
  if (chosen_) return candidates_[*chosen_];
  return std::nullopt;
}

bool EncoderChoice::askLater(const std::string& ffmpeg, std::chrono::steady_clock::time_point askedAt) {
  // The thread keeps the choice alive; it reads no clock, whose owner may be gone.
  std::shared_ptr<EncoderChoice> self = weak_from_this().lock();
  if (!self) return false;
  try {
    std::thread([self, ffmpeg, askedAt] {
      MutexLock checking(self->check_);
      try {
        self->ask(ffmpeg, askedAt);
      } catch (...) {
        // The old answer stays; the next render past the keep asks again.
      }
      MutexLock lock(self->mu_);
      self->asking_ = false;
    }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  asking_ = true;
  return true;
}

std::optional<HardwareEncoder> EncoderChoice::ask(const std::string& ffmpeg,
                                                  std::chrono::steady_clock::time_point askedAt) {
  std::vector<EncoderState> states;
  std::optional<std::size_t> chosen;
  for (std::size_t i = 0; i < candidates_.size(); ++i) {
    const HardwareEncoder& c = candidates_[i];
    if (!listed_.count(c.name)) {
      states.push_back({c.name, "absent", ""});
    } else if (chosen) {
      states.push_back({c.name, "unchecked", ""});
    } else {
      states.push_back(check(ffmpeg, c));
      if (states.back().state == "ready") chosen = i;
    }
  }
  MutexLock lock(mu_);
  // A render that failed with the chosen encoder while this was asked leaves the
  // answer stale still: it may have come before the failure.
  const bool failedMeanwhile = stale_ && asking_;
  checked_ = true;
  stale_ = failedMeanwhile;
  askedAt_ = askedAt;
  states_ = std::move(states);
  chosen_ = chosen;
  return answer();
}

void EncoderChoice::failed(const std::string& name) {
  MutexLock lock(mu_);
  if (chosen_ && candidates_[*chosen_].name == name) stale_ = true;
}

std::vector<EncoderState> EncoderChoice::states() const {
  MutexLock lock(mu_);
  std::vector<EncoderState> out = states_;
  out.push_back({softwareEncoderName, listed_.count(softwareEncoderName) ? "ready" : "absent", ""});
  return out;
}

std::string EncoderChoice::inUse() const {
  MutexLock lock(mu_);
  if (!checked_) return "";
  if (chosen_) return candidates_[*chosen_].name;
  return softwareEncoderName;
}

std::set<std::string> parseEncoderList(std::string_view text) {
  std::set<std::string> out;
  bool listing = false;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    line = trimSpace(line);
    if (!listing) {
      listing = !line.empty() && line.find_first_not_of('-') == std::string_view::npos;
      continue;
    }
    // " V....D h264_nvenc   NVIDIA NVENC H.264 encoder (codec h264)"
    std::size_t flagsEnd = line.find(' ');
    if (flagsEnd == std::string_view::npos) continue;
    std::string_view rest = trimSpace(line.substr(flagsEnd));
    std::string_view name = rest.substr(0, rest.find(' '));
    if (!name.empty()) out.emplace(name);
  }
  return out;
}

std::set<std::string> listEncoders(const std::string& ffmpeg) {
  if (ffmpeg.empty()) return {};
  auto r = runCapture(ffmpeg, encodersArgs());
  if (!r || r->status != 0) return {};
  return parseEncoderList(r->out);
}

std::string checkReason(std::string_view errors, int status) {
  while (!errors.empty()) {
    std::size_t end = errors.find('\n');
    std::string_view line = trimSpace(errors.substr(0, end));
    errors = end == std::string_view::npos ? std::string_view() : errors.substr(end + 1);
    if (line.empty()) continue;
    // "[h264_nvenc @ 0x55d0c8a1c2c0] Cannot load libcuda.so.1"
    if (line.front() == '[') {
      std::size_t close = line.find("] ");
      if (close != std::string_view::npos && line.substr(0, close).find(" @ ") != std::string_view::npos) {
        line = trimSpace(line.substr(close + 2));
      }
    }
    if (!line.empty()) return std::string(line);
  }
  return "exit status " + std::to_string(status);
}

}  // namespace quarn
