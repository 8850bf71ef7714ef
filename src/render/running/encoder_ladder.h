// The encoder ladder a render climbs: one try of the whole render per encoder, the
// hardware one first, so that no result mixes encoders.
//
// Used on the runner's own thread only.
#pragma once

#include <functional>
#include <string>

#include "base/result.h"
#include "platform/run_report.h"
#include "render/planning/commands.h"
#include "render/running/toolkit.h"

namespace quarn {

// TryEnd: how one try of a whole render with one encoder ended.
enum class TryEnd {
  complete,       // the result is complete
  encoderFailed,  // an ffmpeg run with the encoder failed: the next encoder may do
  failed,         // a failure no encoder mends (a file, a command line too long)
};

struct EncoderTry {
  TryEnd End = TryEnd::failed;
  std::string Err;
};

// endOfFailedRun is how a failed run of j's with an encoder ends its try: as the
// encoder's failure, unless the job was cancelled or a run of it stalled, which no
// other encoder mends (and which says nothing about the encoder).
inline TryEnd endOfFailedRun(const RunReport& j) {
  return j.cancelled() || j.stalled() ? TryEnd::failed : TryEnd::encoderFailed;
}

// RenderTry is one try of a whole render with the encoder group it is given.
using RenderTry = std::function<EncoderTry(const Encoder& encoder)>;

// climbEncoderLadder tries each encoder group in turn until one makes the whole
// result, so no result mixes encoders: the hardware encoder the tools' choice names,
// if any (a failure with it makes the next render check again), then x264. A failure
// that is not the encoder's ends the climb at once. Fails with the text of the
// failure that ended it.
Result<void> climbEncoderLadder(const Toolkit& tools, const RenderTry& renderWith);

}  // namespace quarn
