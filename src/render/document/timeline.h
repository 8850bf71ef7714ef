// The timeline document: what one render is made of, as the editor sends it in the
// multipart field "timeline", and its decoder.
//
// The render endpoint decodes the text on its request thread, applies the frame
// defaults and hands the record by value to the render runner, which owns it for the
// length of the render. decodeTimeline and applyFrameDefaults are pure functions, safe
// on any thread; decodeTimeline never throws and uses no recursion, so any input text
// is safe to give it.
//
// Reading rules of the document:
// - One JSON object, with optional white space around it (a byte order mark is not
//   white space). A top-level null gives an empty timeline; any other value fails.
// - Keys are matched to fields without regard to letter case (Unicode simple case
//   folding; for these key names it adds only the long s, U+017F, as a form of "s").
//   A key written exactly as the field's key wins over other spellings wherever it
//   stands in the object; otherwise, as among repeated exact keys, the last wins.
//   Keys that match no field are ignored at every level, with their values (but see
//   numbers beyond the float range below).
// - A missing key or a null value leaves the field as it is (zero); a null element
//   of "clips" or "audio" is an element with all fields zero.
// - A value of the wrong JSON type fails the whole document, even when another key
//   then supplies the field: a non-number for a number; for "width" and "height" a
//   number with a fraction or an exponent or outside the 64-bit signed range; a
//   non-boolean for "muted"; a non-string for "file" and "type"; a non-object for
//   "transition" and for list elements; a non-array for "clips" and "audio".
// - A number beyond the range of a 64-bit float fails the document, also under an
//   ignored key (the JSON reader refuses it before any field is known). Numbers are
//   converted from their text, correctly rounded; "-0" reads as negative zero.
// - Strings must be valid UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quarn {

// What a field of 0 or less stands for. The frame size is set by applyFrameDefaults
// (render/planning/plan.h plans with it); the rest is read through the functions below.
inline constexpr std::int64_t defaultWidth = 1920;
inline constexpr std::int64_t defaultHeight = 1080;
inline constexpr double defaultFps = 30;
// A transition no longer than this is a plain cut.
inline constexpr double cutMaxDur = 0.01;

// Transition: the crossfade from the previous clip into this one. Type is kept but
// has no effect; Dur above cutMaxDur makes a crossfade.
struct Transition {
  std::string Type;
  double Dur = 0;
};

// Clip: one video clip, in play order. Times are seconds; Speed and Volume are
// factors (0 or less: speed 1, silence; see effectiveSpeed and effectiveGain).
struct Clip {
  std::string File;  // name of the multipart field that carries the source file
  double InPt = 0;
  double OutPt = 0;
  double Speed = 0;
  double Volume = 0;
  bool Muted = false;
  double FadeIn = 0;
  double FadeOut = 0;
  std::optional<quarn::Transition> Transition;  // absent: a plain cut
};

// AudioClip: one extra audio track, mixed over the clips' sound from Start seconds
// of the output time line.
struct AudioClip {
  std::string File;
  double Start = 0;
  double InPt = 0;
  double OutPt = 0;
  double Speed = 0;
  double Volume = 0;
  bool Muted = false;
  double FadeIn = 0;
  double FadeOut = 0;
};

struct Timeline {
  std::int64_t Width = 0;
  std::int64_t Height = 0;
  double FPS = 0;  // 0 or less: defaultFps
  std::vector<Clip> Clips;
  std::vector<AudioClip> Audio;
};

// A render takes at most this many clips and tracks together: enough for any edit
// people make, and a bound on what one submission can make the agent hold and run.
inline constexpr std::size_t maxTimelineItems = 10000;

// decodeTimeline reads the document text into a fresh, all-zero Timeline. The error
// says what was wrong, for tests and diagnostics; the endpoint answers with its own
// fixed message, except for a document with more than maxItems clips and tracks,
// which fails with the kind tooLarge and a text that gives the count and the limit
// (past the limit elements are counted, not kept). An empty "clips" list is not an
// error here: refusing it is the endpoint's rule.
Result<Timeline> decodeTimeline(std::string_view text, std::size_t maxItems = maxTimelineItems);

// encodeTimeline writes t as the editor's document, which decodeTimeline reads back to
// t: every field given, the transition only where there is one, keys in the written
// order and characters outside ASCII as \u escapes.
std::string encodeTimeline(const Timeline& t);

// A render's frame is at least minFrameSide and at most maxFrameSide pixels on each
// side (once defaulted): what x264 and the hardware encoders all take at the top.
inline constexpr std::int64_t minFrameSide = 2;
inline constexpr std::int64_t maxFrameSide = 8192;

// frameSizeError says why t's frame size (once defaulted) cannot be rendered, naming
// the limits; nullopt when it can.
std::optional<std::string> frameSizeError(const Timeline& t);

// applyFrameDefaults sets Width and Height to their defaults where they are 0 or
// less, each side by itself.
void applyFrameDefaults(Timeline& t);

// frameRate is t's frame rate, or defaultFps.
constexpr double frameRate(const Timeline& t) {
  return t.FPS > 0 ? t.FPS : defaultFps;
}

// effectiveSpeed is a clip's or track's speed factor, or 1.
constexpr double effectiveSpeed(double speed) {
  return speed > 0 ? speed : 1;
}

// effectiveGain is a clip's or track's volume factor, or silence (0) when it is muted.
constexpr double effectiveGain(double volume, bool muted) {
  return volume <= 0 || muted ? 0 : volume;
}

// joinsByCrossfade tells whether c, when it is not the first clip, is joined to the
// clips before it by a crossfade rather than a cut.
constexpr bool joinsByCrossfade(const Clip& c) {
  return c.Transition && c.Transition->Dur > cutMaxDur;
}

}  // namespace quarn
