// Input seeking for renders: where ffmpeg may start decoding each input so that a clip
// costs its own length, not its position in the source, while the render stays the
// same frame for frame and sample for sample.
//
// A seeked input gets "-ss S -itsoffset S -noaccurate_seek" before its "-i", S being
// the in-point less a pre-roll. -ss and -itsoffset cancel out in the timestamps, so the
// graph's own trim (the only cut, thanks to -noaccurate_seek) still sees the source's
// times; decoding starts at the keyframe at or before S, and the pre-roll lets audio
// decoders settle before the in-point. Where that was measured not to give the
// unseeked render's frames and samples, the input is decoded from its start as before.
//
// Pure functions, safe on any thread; render/plan.h applies them to every input.
#pragma once

#include <optional>

#include "render/media.h"

namespace quarn {

// How far before the in-point decoding starts. Measured: AAC, MP3 and MXF's PCM
// needed up to 0.2 s to come out identical; the rest less. Five times that costs a
// second of decoding per clip at most.
inline constexpr double seekPreRoll = 1.0;
// In-points beyond this are left unseeked: no media is that long, and ffmpeg refuses
// a time it cannot hold in microseconds, so such a clip fails or comes out empty
// exactly as it would without seeking.
inline constexpr double maxSeekIn = 1e9;

// seeksExactly tells whether a seeked render of a file of this format was measured to
// equal the unseeked one.
bool seeksExactly(const MediaFormat& f);

// seekPoint is where decoding starts for a clip or track whose trim begins at inPt
// in a file of format f: inPt less the pre-roll, or 0 (from the start, no seeking)
// when the pre-roll reaches back to the start, the in-point is out of range, the
// format is unknown or seeking in it is not exact.
double seekPoint(double inPt, const std::optional<MediaFormat>& f);

// mayBeSeeked: whether an in-point lies far enough in for a seek to pay, so that the
// format of its file is worth knowing.
bool mayBeSeeked(double inPt);

}  // namespace quarn
