#include "render/running/encoders.h"

#include <algorithm>
#include <array>
#include <system_error>
#include <thread>

#include "platform/cancellable.h"
#include "platform/process.h"
#include "base/numread.h"
#include "base/numwrite.h"

namespace quarn {

namespace {

// Beyond the time limit and the grace a stopped question has, how long it is still
// waited for before it is given up.
constexpr std::chrono::seconds checkGiveUpMargin{2};

// askWithin runs ffmpeg with args on a thread of its own, while the caller keeps the
// time: at limit it stops the run, and a little after it gives up waiting, since a
// driver can hold a process where no signal ends it, and no render may wait for that.
// nullopt when no answer came within limit.
std::optional<Result<Captured>> askWithin(const std::string& ffmpeg, std::vector<std::string> args,
                                          std::chrono::milliseconds limit) {
  struct Shared {
    StopList Stops;
    Mutex M;
    CondVar Cv;
    bool Done QUARN_GUARDED_BY(M) = false;
    std::optional<Result<Captured>> Answer QUARN_GUARDED_BY(M);
  };
  auto shared = std::make_shared<Shared>();
  auto run = [shared, ffmpeg, args = std::move(args)]() -> std::optional<Result<Captured>> {
    auto r = runCapture(ffmpeg, args, &shared->Stops);
    if (shared->Stops.cancelled()) return std::nullopt;
    return r;
  };
  try {
    std::thread([shared, run] {
      auto answer = run();
      MutexLock lock(shared->M);
      shared->Answer = std::move(answer);
      shared->Done = true;
      shared->Cv.signalAll();
    }).detach();
  } catch (const std::system_error&) {
    return run();  // no thread to be had: the question runs without a limit
  }
  // waitDone waits for the answer until the deadline; false when it did not come.
  auto waitDone = [&shared](std::chrono::steady_clock::time_point deadline) QUARN_REQUIRES(shared->M) {
    while (!shared->Done) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= left.zero()) return false;
      shared->Cv.waitFor(shared->M, left);
    }
    return true;
  };
  {
    MutexLock lock(shared->M);
    if (waitDone(std::chrono::steady_clock::now() + limit)) return shared->Answer;
  }
  shared->Stops.cancel();
  MutexLock lock(shared->M);
  if (!waitDone(std::chrono::steady_clock::now() + stopGrace + checkGiveUpMargin)) return std::nullopt;
  return shared->Answer;
}

}  // namespace

const char* encoderStatusName(EncoderStatus s) {
  switch (s) {
    case EncoderStatus::absent:
      return "absent";
    case EncoderStatus::unchecked:
      return "unchecked";
    case EncoderStatus::failed:
      return "failed";
    case EncoderStatus::ready:
      break;
  }
  return "ready";
}

EncoderChoice::EncoderChoice(std::optional<std::set<std::string>> listed, CommandPlatform platform, Clock now,
                             std::chrono::milliseconds limit)
    : candidates_(hardwareEncoders(platform)), now_(std::move(now)), limit_(limit) {
  MutexLock lock(mu_);
  listed_ = std::move(listed);
  for (const auto& c : candidates_) {
    states_.push_back(
        {c.Name, !listed_ || listed_->count(c.Name) ? EncoderStatus::unchecked : EncoderStatus::absent, ""});
  }
}

EncoderState EncoderChoice::check(const std::string& ffmpeg, const HardwareEncoder& c) const {
  auto r = askWithin(ffmpeg, encoderCheckArgs(c.Group), limit_);
  if (!r) return {c.Name, EncoderStatus::failed, "no answer within " + durationInWords(limit_)};
  if (!*r) return {c.Name, EncoderStatus::failed, r->error()};
  if ((*r)->Status != 0) return {c.Name, EncoderStatus::failed, checkReason((*r)->ErrTail, (*r)->Status)};
  return {c.Name, EncoderStatus::ready, ""};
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
  std::optional<std::set<std::string>> known;
  {
    MutexLock lock(mu_);
    known = listed_;
  }
  const std::set<std::string> listed = known ? std::move(*known) : listEncoders(ffmpeg, limit_);
  // No ffmpeg lists nothing: an empty answer is none, and is asked for again.
  const bool listKnown = known || !listed.empty();
  if (!known && listKnown) {
    MutexLock lock(mu_);
    listed_ = listed;
  }
  std::vector<EncoderState> states;
  std::optional<std::size_t> chosen;
  for (std::size_t i = 0; i < candidates_.size(); ++i) {
    const HardwareEncoder& c = candidates_[i];
    if (!listKnown) {
      states.push_back({c.Name, EncoderStatus::unchecked, ""});
    } else if (!listed.count(c.Name)) {
      states.push_back({c.Name, EncoderStatus::absent, ""});
    } else if (chosen) {
      states.push_back({c.Name, EncoderStatus::unchecked, ""});
    } else {
      states.push_back(check(ffmpeg, c));
      if (states.back().State == EncoderStatus::ready) chosen = i;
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
  if (chosen_ && candidates_[*chosen_].Name == name) stale_ = true;
}

std::vector<EncoderState> EncoderChoice::states() const {
  MutexLock lock(mu_);
  std::vector<EncoderState> out = states_;
  const EncoderStatus x264 = !listed_                              ? EncoderStatus::unchecked
                             : listed_->count(softwareEncoderName) ? EncoderStatus::ready
                                                                   : EncoderStatus::absent;
  out.push_back({softwareEncoderName, x264, ""});
  return out;
}

std::string EncoderChoice::inUse() const {
  MutexLock lock(mu_);
  if (!checked_) return "";
  if (chosen_) return candidates_[*chosen_].Name;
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

std::set<std::string> listEncoders(const std::string& ffmpeg, std::chrono::milliseconds limit) {
  if (ffmpeg.empty()) return {};
  auto r = askWithin(ffmpeg, encodersArgs(), limit);
  if (!r || !*r || (*r)->Status != 0) return {};
  return parseEncoderList((*r)->Out);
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

namespace {

// What drivers and ffmpeg say, in the reasons checkReason keeps, where the hardware or
// its driver is not there at all. MFX's -3 is "unsupported": no Intel device or
// runtime; no Media Foundation transform: no hardware H.264 encoder.
constexpr std::array<std::string_view, 7> missingHardwareTexts = {
    "Cannot load libcuda.so.1",
    "Cannot load nvcuda.dll",
    "No capable devices found",
    "Error initializing an MFX session: -3.",
    "Error initializing an internal MFX session: unsupported (-3)",
    "DLL amfrt64.dll failed to open",
    "could not find any MFT for the given media type",
};

}  // namespace

bool missingHardware(std::string_view reason) {
  return std::any_of(missingHardwareTexts.begin(), missingHardwareTexts.end(),
                     [&](std::string_view t) { return reason.find(t) != std::string_view::npos; });
}

}  // namespace quarn
