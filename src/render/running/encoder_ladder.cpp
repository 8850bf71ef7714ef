#include "render/running/encoder_ladder.h"

#include <utility>
#include <vector>

namespace quarn {

Result<void> climbEncoderLadder(const Tools& tools, const RenderTry& renderWith) {
  // The hardware encoder first, if any, then x264 (named "" here).
  std::vector<HardwareEncoder> ladder;
  if (!tools.encoders) {
    ladder.push_back(hardwareEncoders().front());
  } else if (auto h = tools.encoders->hardware(tools.ffmpeg)) {
    // Where no hardware encoder passed its check, a full try with one would open every
    // input and build the whole graph for nothing.
    ladder.push_back(*h);
  }
  ladder.push_back({"", softwareEncoder()});
  std::string lastErr;
  for (const HardwareEncoder& step : ladder) {
    EncoderTry t = renderWith(step.group);
    if (t.end == TryEnd::complete) return {};
    if (t.end == TryEnd::failed) return fail(std::move(t.err));
    if (tools.encoders && !step.name.empty()) tools.encoders->failed(step.name);
    lastErr = std::move(t.err);
  }
  return fail(std::move(lastErr));
}

}  // namespace quarn
