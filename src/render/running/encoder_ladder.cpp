#include "render/running/encoder_ladder.h"

#include <utility>
#include <vector>

namespace quarn {

Result<void> climbEncoderLadder(const Toolkit& tools, const RenderTry& renderWith) {
  // The hardware encoder first, if any, then x264 (named "" here).
  std::vector<HardwareEncoder> ladder;
  if (!tools.Encoders) {
    ladder.push_back(hardwareEncoders().front());
  } else if (auto h = tools.Encoders->hardware(tools.Ffmpeg)) {
    // Where no hardware encoder passed its check, a full try with one would open every
    // input and build the whole graph for nothing.
    ladder.push_back(*h);
  }
  ladder.push_back({"", softwareEncoder()});
  std::string lastErr;
  for (const HardwareEncoder& step : ladder) {
    EncoderTry t = renderWith(step.Group);
    if (t.End == TryEnd::complete) return {};
    if (t.End == TryEnd::failed) return fail(std::move(t.Err));
    if (tools.Encoders && !step.Name.empty()) tools.Encoders->failed(step.Name);
    lastErr = std::move(t.Err);
  }
  return fail(std::move(lastErr));
}

}  // namespace quarn
