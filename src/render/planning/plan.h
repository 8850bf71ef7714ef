// The render plan: everything a render of one timeline runs from, worked out once
// before its first ffmpeg starts, and handed whole to the graph, the command lines,
// the segments and the runner.
//
// Input order lives here alone: clip i is ffmpeg input i, track j the input after
// every clip (firstTrackInput + j). Pure functions but for the probe the caller gives,
// safe on any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "render/planning/frame_plan.h"
#include "render/planning/media.h"
#include "render/planning/colour.h"
#include "render/planning/segments.h"
#include "render/document/timeline.h"

namespace quarn {

// RenderInput is one ffmpeg input of a render: a stored file, the time in the file's
// own seconds where decoding starts (render/planning/seeking.h decides it), whether the file
// has sound and whether its picture is HDR. Only clips' files are asked about their
// sound; a track's file is taken to have it.
struct RenderInput {
  std::string Path;
  double Seek = 0;  // 0 or less: decode from the start
  // Seeked without -itsoffset: its timestamps start at Seek, and the plan's trims of
  // it are moved back by Seek (render/planning/seeking.h, MPEG-TS).
  bool Rebased = false;
  bool HasAudio = true;
  ColourPath Colour{};   // what its picture needs to show in the output's colours
  bool Still = false;    // a photo: one picture, shown for as long as its clip lasts
  bool HasVideo = true;  // false only where ffprobe read the file and found no picture
  bool Alpha = false;    // its pixels may be transparent: shown over black
  // Where its picture ends, in the seconds its trims count (0: unknown): an in-point
  // near or past it finds no frame to start from, and the last one is held instead.
  double PictureEnd = 0;
  // Its sound is one channel, which plays on both sides at its own level, as editors
  // play it, rather than 3 dB lower as a centre channel would.
  bool Mono = false;
  // How much of the trim, in the file's seconds from the in-point on, lies before its
  // sound starts (a negative in-point, a sound stream that starts late): silence.
  double SoundLead = 0;
  // A seek anywhere in it decodes the same pictures (render/planning/seeking.h), so a
  // part of its clip far from the in-point may start decoding near the part.
  bool SeeksPicture = false;
};

// ClipPart: what a segment makes of one clip that segments share (render/planning/segments.h):
// its picture's frames Skip to Skip + Shown - 1, counted from the clip's first, and
// whether its sound is made here.
struct ClipPart {
  bool Picture = true;
  std::int64_t Skip = 0;
  std::int64_t Shown = 0;
  bool Sound = true;
};

struct RenderPlan {
  Timeline Edit;                    // the timeline it renders, frame size defaulted
  std::vector<RenderInput> Clips;   // one per clip of T, in order
  std::vector<RenderInput> Tracks;  // one per audio track of T, in order
  FramePlan Frames;                 // where each clip of T lies on the output's frame grid
  // The xfade transition each clip's crossfade draws (render/planning/transitions.h),
  // one per clip; a clip past its end, or a plan without them, fades.
  std::vector<std::string> Transitions;
  // Whether its sound is the render's last word (a whole render), which the peak
  // limiter ends; a segment's is joined first, and limited with the rest.
  bool EndsTheMix = true;
  // Empty: every clip whole, picture and sound. Else one per clip: a segment that
  // shows part of a clip, or makes the sound of clips another segment shows.
  std::vector<ClipPart> Parts;

  // inputs is every input in ffmpeg's order: the clips, then the tracks.
  std::vector<RenderInput> inputs() const;
  std::size_t firstTrackInput() const { return Clips.size(); }
};

// ProbeFiles answers what each of paths holds, by path (probeAll in the runner, a
// table in tests); a path missing from the answer is taken to be silent and of
// unknown format.
using ProbeFiles = std::function<std::map<std::string, MediaProbe>(const std::vector<std::string>& paths)>;

// KeyframeBefore finds the last keyframe at or before at (seconds from the start of
// the file at path, of format f) for seeking (probeKeyframe in the runner); nullopt
// when there is none near.
using KeyframeBefore =
    std::function<std::optional<double>(const std::string& path, const MediaFormat& f, double at)>;

// planRender plans t (its frame size defaulted and made even, each odd side one
// pixel smaller, as 4:2:0 pictures need), whose file values stored maps to stored paths (a value it
// lacks plans an empty path). probe is called once, with each distinct path of a
// clip or a track: a clip's for its sound and picture, a track's for its channels
// and, where its in-point lies far enough in, for seeking. keyframe is asked for each clip and track
// whose file seeks at keyframes alone; without it those are decoded from the start.
RenderPlan planRender(Timeline t, const std::map<std::string, std::string>& stored, const ProbeFiles& probe,
                      const KeyframeBefore& keyframe = {});

// inputAt names the clip or track whose input ffmpeg refused in its error text err
// ("clip 2 (file \"interview\")", counted from 1): the input whose path the text names
// ("PATH: Invalid data found when processing input"), or, where a stream specifier
// matched no stream, the first clip whose file ffprobe found without a picture;
// nullopt when the text names none.
std::optional<std::string> inputAt(const RenderPlan& p, std::string_view err);

// withSound plans t with the given sound flags, one per clip (missing ones silent),
// every input unseeked and unnamed, frame size defaulted: the graph's own view of a
// timeline, for callers that make no command line.
RenderPlan withSound(Timeline t, const std::vector<bool>& clipSound);

// segmentPlan is p with the clips of s alone and no tracks, its frames counted from
// the segment's first: one segment's render. A clip whose picture it shows in part
// and whose sound it makes comes twice, its picture first: the picture starts decoding
// near the part, the sound at the clip's in-point.
RenderPlan segmentPlan(const RenderPlan& p, Segment s);

// pictureFrames is where the pictures of a segment's plan lie on its frames, as a frame
// plan of their own (for planFault): parts of clips start where they are cut, with no
// crossfade, and clips whose sound alone it makes are left out.
FramePlan pictureFrames(const RenderPlan& sp);

}  // namespace quarn
