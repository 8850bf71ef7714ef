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
  auto ask = [&](const std::string& path) {
    if (seen.insert(path).second) unprobed.push_back(path);
  };
  for (const Clip& c : t.Clips) ask(pathOf(c.File));
  for (const AudioClip& a : t.Audio) ask(pathOf(a.File));
  const std::map<std::string, MediaProbe> answers =
      unprobed.empty() ? std::map<std::string, MediaProbe>{} : probe(unprobed);
  auto plan = [&](const std::string& file, double inPt) {
    RenderInput in{pathOf(file)};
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
    in.HasVideo = !f || f->HasVideo;
    in.Alpha = f && f->VideoAlpha;
    in.Mono = f && f->AudioChannels == 1;
    if (f) in.PictureEnd = f->VideoEnd > 0 ? f->VideoEnd : f->Duration;
    if (f) in.SoundLead = std::max(0.0, f->AudioStart - inPt);
    in.Seek = seekPoint(inPt, f);
    if (keyframe && f && seeksAtKeyframes(*f) && mayBeSeeked(inPt)) {
      if (auto k = keyframe(in.Path, *f, inPt - seekPreRoll)) {
        in.Seek = keyframeSeekPoint(*k);
        in.Rebased = in.Seek > 0;
      }
    }
    return in;
  };
  auto rebase = [](RenderInput& in, double& inPt, double& outPt) {
    if (!in.Rebased) return;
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
    in.HasAudio = true;
    in.Still = false;
    p.Tracks.push_back(std::move(in));
  }
  p.Frames = planFrames(t);
  p.Edit = std::move(t);
  return p;
}

std::optional<std::string> inputAt(const RenderPlan& p, std::string_view err) {
  auto named = [&](const char* kind, std::size_t i, const std::string& file) {
    return std::string(kind) + " " + std::to_string(i + 1) + " (file \"" + file + "\")";
  };
  auto refused = [&](const std::string& path) {
    return !path.empty() && err.find(path + ": ") != std::string_view::npos;
  };
  for (std::size_t i = 0; i < p.Clips.size() && i < p.Edit.Clips.size(); ++i) {
    if (refused(p.Clips[i].Path)) return named("clip", i, p.Edit.Clips[i].File);
  }
  for (std::size_t j = 0; j < p.Tracks.size() && j < p.Edit.Audio.size(); ++j) {
    if (refused(p.Tracks[j].Path)) return named("track", j, p.Edit.Audio[j].File);
  }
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

RenderPlan segmentPlan(const RenderPlan& p, Segment s) {
  const auto first = p.Edit.Clips.begin() + static_cast<std::ptrdiff_t>(s.First);
  RenderPlan out;
  out.EndsTheMix = false;
  out.Edit.Width = p.Edit.Width;
  out.Edit.Height = p.Edit.Height;
  out.Edit.FPS = p.Edit.FPS;
  out.Edit.Clips.assign(first, first + static_cast<std::ptrdiff_t>(s.Count));
  const auto in = p.Clips.begin() + static_cast<std::ptrdiff_t>(s.First);
  out.Clips.assign(in, in + static_cast<std::ptrdiff_t>(s.Count));
  for (std::size_t i = s.First; i < s.First + s.Count && i < p.Transitions.size(); ++i) {
    out.Transitions.push_back(p.Transitions[i]);
  }
  out.Frames = sliceFrames(p.Frames, s.First, s.Count);
  return out;
}

}  // namespace quarn
