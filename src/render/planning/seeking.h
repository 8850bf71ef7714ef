// Input seeking for renders: where ffmpeg may start decoding each input so that a clip
// costs its own length, not its position in the source, while the render stays the
// same frame for frame and sample for sample.
//
// A seeked input gets "-ss S -itsoffset S -noaccurate_seek" before its "-i", S being
// the in-point less a pre-roll. -ss and -itsoffset cancel out in the timestamps, so the
// graph's own trim (the only cut, thanks to -noaccurate_seek) still sees the source's
// times; decoding starts at the keyframe at or before S, and the pre-roll lets audio
// decoders settle before the in-point. Where that was measured not to give the
// unseeked render's frames and samples, the input is decoded from its start.
//
// MPEG-TS has no index: ffmpeg's seek lands near the time asked, on any frame, and a
// picture decoded from there is broken up to the next keyframe. So a TS input is
// seeked a guard before the last keyframe at or before its in-point less the
// pre-roll, which a look at the packets' flags finds (render/running/probes.h, probeKeyframe).
// It gets "-ss S -noaccurate_seek" alone, and the plan moves its trims back by S
// instead: the first packet after a TS seek has no decoding time, and ffmpeg then
// takes timestamps that start more than 10 s in for a discontinuity and moves them
// back to 0 (measured: every seek past 10 s came out empty with -itsoffset).
//
// Pure functions, safe on any thread; render/planning/plan.h applies them to every input.
#pragma once

#include <optional>

#include "render/planning/media.h"

namespace quarn {

// How far before the in-point decoding starts. Measured: AAC, MP3 and MXF's PCM
// needed up to 0.2 s to come out identical; the rest less. Five times that costs a
// second of decoding per clip at most.
inline constexpr double seekPreRoll = 1.0;
// In-points beyond this are left unseeked: no media is that long, and ffmpeg refuses
// a time it cannot hold in microseconds, so such a clip fails or comes out empty
// exactly as it would without seeking.
inline constexpr double maxSeekIn = 1e9;

// A TS input's keyframe is looked for this far before the in-point at most (a 10 s
// keyframe interval is x264's default at 25 fps); without one there, it is decoded
// from its start.
inline constexpr double keyframeWindow = 15;
// How far before that keyframe the seek lands: TS seeks were measured to land within
// 0.1 s of the time asked, after it as well as before.
inline constexpr double keyframeGuard = 1.0;

// seeksAtKeyframes tells whether seeking in a file of this format is exact once it
// starts before a keyframe, which must then be looked for.
bool seeksAtKeyframes(const MediaFormat& f);

// keyframeSeekPoint: where decoding starts for a file of such a format whose keyframe
// is at keyframe (seconds from its start): keyframeGuard before it, down to a whole
// tenth of a second, or 0. A tenth is a whole number of TS clock ticks (1/90000 s) and
// of samples at the usual rates, so trims moved back by it cut at the same frames
// and samples.
double keyframeSeekPoint(double keyframe);

// seeksExactly tells whether a seeked render of a file of this format was measured to
// equal the unseeked one.
bool seeksExactly(const MediaFormat& f);

// seeksPictureExactly tells whether a seek anywhere in a file of this format decodes
// the same pictures as decoding from its start (its sound aside).
bool seeksPictureExactly(const MediaFormat& f);

// seekPoint is where decoding starts for a clip or track whose trim begins at inPt
// in a file of format f: inPt less the pre-roll, or 0 (from the start, no seeking)
// when the pre-roll reaches back to the start, the in-point is out of range, the
// format is unknown or seeking in it is not exact.
double seekPoint(double inPt, const std::optional<MediaFormat>& f);

// mayBeSeeked: whether an in-point lies far enough in for a seek to pay, so that the
// format of its file is worth knowing.
bool mayBeSeeked(double inPt);

}  // namespace quarn
