// EncoderChoice: which hardware H.264 encoder, if any, renders try before x264 on
// this machine, asked of the ffmpeg in use.
//
// A candidate (hardwareEncoders, render/planning/commands.h) counts only when the ffmpeg lists
// it and a check encode with its exact group succeeds in a process of its own, ended
// after encoderCheckLimit (and given up a few seconds later if it cannot be ended), so
// a driver that hangs holds no render. The list, where not given, is asked of ffmpeg
// with the first check, under the same limit, so that start-up never waits for it;
// an answer is kept, a missing one asked again with the next check. The candidates are
// checked in order up to the first that passes, which every render then tries first.
// The answer is kept for encoderCheckKeep, so a driver installed or an encoder freed
// while the agent runs is found: the first render after that goes on with the answer it
// finds and has it asked again beside it, in the background, since the checks (a
// process each, a device opened) would otherwise hold up the first render after every
// pause. After a render with the chosen encoder fails, the next render waits for the
// new answer instead: the old one is known to be wrong.
//
// One is made at start-up and shared by every render (through Toolkit; only an
// EncoderChoice owned by a shared_ptr asks in the background, else the render waits);
// safe on any thread: one caller checks at a time, the others wait for and reuse its
// answer.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "render/planning/commands.h"

namespace quarn {

inline constexpr std::chrono::minutes encoderCheckKeep{10};
inline constexpr std::chrono::seconds encoderCheckLimit{10};

// What is known of one encoder: not in this ffmpeg (absent), not checked yet
// (unchecked, also every candidate after the chosen one), its check failed (failed,
// with the reason), or it renders (ready).
enum class EncoderStatus { absent, unchecked, failed, ready };

// encoderStatusName is the status as /encoders writes it ("absent", "unchecked",
// "failed", "ready").
const char* encoderStatusName(EncoderStatus s);

struct EncoderState {
  std::string Name;
  EncoderStatus State;
  std::string Reason;  // the check's first error line, for failed
};

class EncoderChoice : public std::enable_shared_from_this<EncoderChoice> {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // listed: what the ffmpeg in use lists (parseEncoderList); nullopt to have it asked
  // (listEncoders) with the first check. limit bounds each question to ffmpeg.
  explicit EncoderChoice(std::optional<std::set<std::string>> listed, CommandPlatform platform = thisPlatform,
                         Clock now = std::chrono::steady_clock::now,
                         std::chrono::milliseconds limit = encoderCheckLimit);

  // hardware is the candidate renders try first, checking as the answer needs; none
  // when no candidate passes.
  std::optional<HardwareEncoder> hardware(const std::string& ffmpeg) QUARN_EXCLUDES(mu_);
  // failed: a render with the encoder name failed; the next render asks again.
  void failed(const std::string& name) QUARN_EXCLUDES(mu_);

  // states: each hardware candidate in order, then x264 ("ready" when listed), as
  // last known (all "unchecked" before the list is known); inUse is the encoder a
  // render starts with now, empty before the first check.
  std::vector<EncoderState> states() const QUARN_EXCLUDES(mu_);
  std::string inUse() const QUARN_EXCLUDES(mu_);

 private:
  EncoderState check(const std::string& ffmpeg, const HardwareEncoder& c) const;
  // ask learns the list if it is not known, runs the checks and keeps their answer as
  // asked at askedAt; the caller holds check_.
  std::optional<HardwareEncoder> ask(const std::string& ffmpeg, std::chrono::steady_clock::time_point askedAt)
      QUARN_REQUIRES(check_) QUARN_EXCLUDES(mu_);
  // askLater starts ask on a thread of its own; false when none can be had.
  bool askLater(const std::string& ffmpeg, std::chrono::steady_clock::time_point askedAt) QUARN_REQUIRES(mu_);
  std::optional<HardwareEncoder> answer() const QUARN_REQUIRES(mu_);
  // fresh: an answer is known, not known wrong, and younger than encoderCheckKeep.
  bool fresh(std::chrono::steady_clock::time_point now) const QUARN_REQUIRES(mu_);

  const std::vector<HardwareEncoder> candidates_;
  const Clock now_;
  const std::chrono::milliseconds limit_;
  mutable Mutex check_;  // one check at a time, held while the check runs
  mutable Mutex mu_;     // the answer, read by states() while a check runs
  std::optional<std::set<std::string>> listed_ QUARN_GUARDED_BY(mu_);  // nullopt: not known yet
  bool checked_ QUARN_GUARDED_BY(mu_) = false;                         // asked at least once
  bool stale_ QUARN_GUARDED_BY(mu_) = false;                           // a render with the chosen one failed
  bool asking_ QUARN_GUARDED_BY(mu_) = false;                          // askLater's check runs
  std::chrono::steady_clock::time_point askedAt_ QUARN_GUARDED_BY(mu_);
  std::vector<EncoderState> states_ QUARN_GUARDED_BY(mu_);
  std::optional<std::size_t> chosen_ QUARN_GUARDED_BY(mu_);
};

// parseEncoderList reads ffmpeg's answer to encodersArgs: the name on each line after
// the dashes.
std::set<std::string> parseEncoderList(std::string_view text);

// listEncoders asks ffmpeg once (encodersArgs); empty when it is not known, fails,
// lists nothing or gives no answer within limit (as a check, given up likewise).
std::set<std::string> listEncoders(const std::string& ffmpeg,
                                   std::chrono::milliseconds limit = encoderCheckLimit);

// checkReason is why a check failed, in one line: the first line of its errors
// without the "[encoder @ 0x...] " in front, else its exit status.
std::string checkReason(std::string_view errors, int status);

// missingHardware tells whether a failed check's reason says that what the encoder
// needs is not on this computer (no driver, no device of its kind), as against a
// device that is there and refused (a driver too old, out of memory, a bad setting):
// the first is no fault to show a user.
bool missingHardware(std::string_view reason);

}  // namespace quarn
