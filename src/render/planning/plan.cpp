/*
 * Works out, before a render's first ffmpeg starts, how each input is read and where each clip
 * falls on the output's frames. planRender probes the distinct files once, turns each clip and
 * track into a RenderInput, shifts the trims of rebased inputs, and only then lays out the frames.
 * segmentPlan cuts one segment out of such a plan, and pictureFrames reads that segment's parts.
 * Inputs, edit clips and frame entries of a plan are matched by index, which inputAt relies on to
 * name a clip from an ffmpeg error.
 */
#include "render/planning/plan.h"

#include <algorithm>
#include <set>

#include "render/planning/seeking.h"

namespace quarn {

std::vector<RenderInput> RenderPlan::inputs() const {
  std::vector<RenderInput> all = Clips;
  all.insert(all.end(), Tracks.begin(), Tracks.end());
  return all;
}

namespace {

// Defaults go in first, so that a defaulted side is made even too.
void frameSize(Timeline& t) {
  applyFrameDefaults(t);
  t.Width -= t.Width % 2;
  t.Height -= t.Height % 2;
}

}  // namespace

RenderPlan planRender(Timeline t, const std::map<std::string, std::string>& stored, const ProbeFiles& probe,
                      const KeyframeBefore& keyframe) {
  frameSize(t);
  auto pathOf = [&](const std::string& file) {
    auto it = stored.find(file);
    return it == stored.end() ? std::string() : it->second;
  };
  std::vector<std::string> unprobed;
  std::set<std::string> seen;
  // Keeps paths in order of first use. A file that stored lacks becomes the empty path, asked
  // about once like any other.
  auto ask = [&](const std::string& path) {
    if (seen.insert(path).second) unprobed.push_back(path);
  };
  for (const Clip& c : t.Clips) ask(pathOf(c.File));
  for (const AudioClip& a : t.Audio) ask(pathOf(a.File));
  const std::map<std::string, MediaProbe> answers =
      unprobed.empty() ? std::map<std::string, MediaProbe>{} : probe(unprobed);
  auto plan = [&](const std::string& file, double inPt) {
    RenderInput in{pathOf(file)};
    // Holds where the format is unknown: an in-point of -2 gives 2 s of silence. With a format,
    // the sound's own start is added below: a start of 0.5 and an in-point of -1 give 1.5.
    in.SoundLead = std::max(0.0, -inPt);
    auto it = answers.find(in.Path);
    if (it == answers.end()) {
      in.HasAudio = false;
      return in;
    }
    const std::optional<MediaFormat>& f = it->second.Format;
    in.HasAudio = it->second.HasAudio;
    in.Colour = colourPath(f);
    in.Still = isStill(f);
    // An unknown format counts as having a picture, so inputAt blames a clip only where ffprobe
    // found none.
    in.HasVideo = !f || f->HasVideo;
    in.Alpha = f && f->VideoAlpha;
    in.Mono = f && f->AudioChannels == 1;
    if (f) in.PictureEnd = f->VideoEnd > 0 ? f->VideoEnd : f->Duration;
    if (f) in.SoundLead = std::max(0.0, f->AudioStart - inPt);
    in.Seek = seekPoint(inPt, f);
    in.SeeksPicture = f && !in.Still && seeksPictureExactly(*f);
    // seekPoint has given 0 for MPEG-TS, which is not among its exact containers. For an in-point
    // of 30 the keyframe is sought at or before 29; one at 27.48 gives a seek of 26.4.
    if (keyframe && f && seeksAtKeyframes(*f) && mayBeSeeked(inPt)) {
      if (auto k = keyframe(in.Path, *f, inPt - seekPreRoll)) {
        in.Seek = keyframeSeekPoint(*k);
        in.Rebased = in.Seek > 0;
      }
    }
    return in;
  };
  // Both trim ends move by the same amount, so the length stays: 30 to 34 with a seek of 26.4
  // becomes 3.6 to 7.6. Must run after plan(), which needs the in-point in the file's own seconds.
  auto rebase = [](RenderInput& in, double& inPt, double& outPt) {
    if (!in.Rebased) return;
    in.SeeksPicture = false;
    inPt -= in.Seek;
    outPt -= in.Seek;
    if (in.PictureEnd > 0) in.PictureEnd = std::max(0.0, in.PictureEnd - in.Seek);
  };

  RenderPlan p;
  for (Clip& c : t.Clips) {
    p.Clips.push_back(plan(c.File, c.InPt));
    rebase(p.Clips.back(), c.InPt, c.OutPt);
  }
  for (AudioClip& a : t.Audio) {
    RenderInput in = plan(a.File, a.InPt);
    rebase(in, a.InPt, a.OutPt);
    in.SeeksPicture = false;
    in.HasAudio = true;
    in.Still = false;
    p.Tracks.push_back(std::move(in));
  }
  // Needs the rebased trims, so it follows both loops, and it must precede the move that empties
  // t.
  p.Frames = planFrames(t);
  p.Edit = std::move(t);
  return p;
}

std::optional<std::string> inputAt(const RenderPlan& p, std::string_view err) {
  auto named = [&](const char* kind, std::size_t i, const std::string& file) {
    return std::string(kind) + " " + std::to_string(i + 1) + " (file \"" + file + "\")";
  };
  auto refused = [&](const std::string& path) {
    // An empty path is skipped, since its search text would be just ": ", found in almost any
    // error.
    return !path.empty() && err.find(path + ": ") != std::string_view::npos;
  };
  for (std::size_t i = 0; i < p.Clips.size() && i < p.Edit.Clips.size(); ++i) {
    if (refused(p.Clips[i].Path)) return named("clip", i, p.Edit.Clips[i].File);
  }
  for (std::size_t j = 0; j < p.Tracks.size() && j < p.Edit.Audio.size(); ++j) {
    if (refused(p.Tracks[j].Path)) return named("track", j, p.Edit.Audio[j].File);
  }
  // This message names no path, so the probe's finding picks the clip.
  if (err.find("matches no streams") != std::string_view::npos) {
    for (std::size_t i = 0; i < p.Clips.size() && i < p.Edit.Clips.size(); ++i) {
      if (!p.Clips[i].HasVideo) return named("clip", i, p.Edit.Clips[i].File);
    }
  }
  return std::nullopt;
}

RenderPlan withSound(Timeline t, const std::vector<bool>& clipSound) {
  frameSize(t);
  RenderPlan p;
  for (std::size_t i = 0; i < t.Clips.size(); ++i) {
    RenderInput in;
    in.HasAudio = i < clipSound.size() && clipSound[i];
    in.SoundLead = std::max(0.0, -t.Clips[i].InPt);
    p.Clips.push_back(std::move(in));
  }
  p.Tracks.resize(t.Audio.size());
  p.Frames = planFrames(t);
  p.Edit = std::move(t);
  return p;
}

namespace {

// A part's decoding starts this far before the source frame it starts with, as a
// clip's does before its in-point (render/planning/seeking.h), and this far before its
// picture's end at the latest, so that a part of the held last frame finds that frame.
constexpr double partLead = 2 * seekPreRoll;

// partSeek is where the input of a part of clip c, which skips skip frames of it at
// fps, starts decoding: near the part where its file allows, else where the clip's does.
double partSeek(const RenderInput& in, const Clip& c, std::int64_t skip, double fps) {
  // At 25 fps and effective speed 2, skipping 250 frames from an in-point of 10 reaches source
  // second 30, so decoding starts at 28. If the picture ends at 20, it starts at 18.
  if (skip <= 0 || !in.SeeksPicture) return in.Seek;
  double at = c.InPt + static_cast<double>(skip) / fps * effectiveSpeed(c.Speed);
  if (in.PictureEnd > 0) at = std::min(at, in.PictureEnd);
  at -= partLead;
  // Written as a negation so that a NaN also falls back to the clip's own seek.
  if (!(at > in.Seek) || at > maxSeekIn) return in.Seek;
  return at;
}

}  // namespace

RenderPlan segmentPlan(const RenderPlan& p, Segment s) {
  RenderPlan out;
  out.EndsTheMix = false;
  out.Edit.Width = p.Edit.Width;
  out.Edit.Height = p.Edit.Height;
  out.Edit.FPS = p.Edit.FPS;
  const FramePlan& f = p.Frames;
  // No frame range given: it is derived from the first clip that has frames, and the sound covers
  // the same clips as the picture.
  if (s.To <= 0) {
    // The whole of its clips.
    FramePlan sliced = sliceFrames(f, s.First, s.Count);
    s.From = 0;
    for (std::size_t i = s.First; i < s.First + s.Count && i < f.Clips.size(); ++i) {
      if (f.Clips[i].Count > 0) {
        s.From = f.Clips[i].First;
        break;
      }
    }
    s.To = s.From + sliced.Frames;
    s.SoundFirst = s.First;
    s.SoundCount = s.Count;
  }
  out.Frames.Fps = f.Fps;
  out.Frames.TooLong = f.TooLong;
  out.Frames.Frames = s.To - s.From;
  bool whole = true;
  auto push = [&](std::size_t c, ClipPart part) {
    ClipFrames k = f.Clips[c];
    if (k.Count > 0) {
      // Goes negative for a clip that began in an earlier segment; pictureFrames adds Skip to
      // bring it back.
      k.First -= s.From;
    } else {
      k = ClipFrames{};
    }
    RenderInput in = p.Clips[c];
    in.Seek = part.Picture ? partSeek(in, p.Edit.Clips[c], part.Skip, f.Fps) : in.Seek;
    whole = whole && part.Picture && part.Sound && part.Skip == 0 && part.Shown == k.Count;
    out.Edit.Clips.push_back(p.Edit.Clips[c]);
    out.Clips.push_back(std::move(in));
    out.Frames.Clips.push_back(k);
    out.Transitions.push_back(c < p.Transitions.size() ? p.Transitions[c] : "fade");
    out.Parts.push_back(part);
  };
  const std::size_t pictureEnd = s.First + s.Count;
  const std::size_t soundEnd = s.SoundFirst + s.SoundCount;
  // The loop spans both the picture and the sound range, which may differ; a SoundCount of 0
  // leaves the sound range out.
  const std::size_t from = s.SoundCount > 0 ? std::min(s.First, s.SoundFirst) : s.First;
  const std::size_t to = std::min(f.Clips.size(), std::max(pictureEnd, s.SoundCount > 0 ? soundEnd : 0));
  for (std::size_t c = from; c < to; ++c) {
    const ClipFrames& k = f.Clips[c];
    const bool sound = c >= s.SoundFirst && c < soundEnd;
    ClipPart part;
    part.Picture = c >= s.First && c < pictureEnd;
    if (part.Picture && k.Count > 0) {
      part.Skip = std::max<std::int64_t>(0, s.From - k.First);
      // A clip at frame 100 with 80 frames, in a segment from 140 to 200, skips 40 and shows 40.
      part.Shown = std::max<std::int64_t>(0, std::min(k.First + k.Count, s.To) - std::max(k.First, s.From));
      part.Picture = part.Shown > 0;
    }
    // One input has one seek, and here picture and sound want different ones, hence two entries.
    // With nothing skipped, both share an entry.
    if (part.Picture && sound && part.Skip > 0) {
      part.Sound = false;
      push(c, part);
      push(c, ClipPart{false, 0, 0, true});
      continue;
    }
    part.Sound = sound;
    // Drops a Skip computed for a clip that ended before the segment.
    if (!part.Picture) part = ClipPart{false, 0, 0, sound};
    push(c, part);
  }
  if (p.Transitions.empty()) out.Transitions.clear();
  // Empty parts stand for whole clips, so they are kept only if some clip is cut or lacks its
  // picture or sound.
  if (whole) out.Parts.clear();
  return out;
}

FramePlan pictureFrames(const RenderPlan& sp) {
  if (sp.Parts.empty()) return sp.Frames;
  FramePlan v;
  v.Fps = sp.Frames.Fps;
  v.Frames = sp.Frames.Frames;
  for (std::size_t i = 0; i < sp.Parts.size() && i < sp.Frames.Clips.size(); ++i) {
    const ClipFrames& k = sp.Frames.Clips[i];
    const ClipPart& part = sp.Parts[i];
    if (!part.Picture || k.Count == 0) continue;
    // With First at -40 and 40 frames skipped, the part starts at frame 0. Entries left out above
    // mean these indexes need not match the plan's clips.
    v.Clips.push_back({k.First + part.Skip, part.Shown, part.Skip > 0 ? 0 : k.Overlap});
  }
  return v;
}

}  // namespace quarn
