#include "render/planning/graph.h"

#include <algorithm>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <string_view>
#include <tuple>
#include <utility>

#include "base/numread.h"
#include "base/numwrite.h"

namespace quarn {

namespace {

// Every sound chain ends in this format, so that concat, acrossfade and amix join
// like with like; silence is made in the same format.
constexpr std::string_view soundFormat = "aformat=sample_rates=44100:channel_layouts=stereo";
constexpr std::string_view silenceSource = "anullsrc=r=44100:cl=stereo";
// One channel played on both sides at its own level.
constexpr std::string_view dualMono = "pan=stereo|c0=c0|c1=c0";
// Constant-power curves: two different sounds keep their loudness through the
// crossfade, where linear ones dip 3 dB in its middle.
constexpr std::string_view crossfadeCurves = ":c1=qsin:c2=qsin";

constexpr double msPerSecond = 1000;
constexpr double twoPow63 = 9223372036854775808.0;

// A number written with a fixed count of decimals.
struct Fixed {
  double V;
  int Decimals;
};
Fixed secs(double v) {
  return {v, timeDecimals};
}
Fixed factor(double v) {
  return {v, speedDecimals};
}
Fixed gainOf(double v) {
  return {v, gainDecimals};
}

void part(std::string& out, std::string_view s) {
  out += s;
}
void part(std::string& out, Fixed f) {
  appendFixed(out, f.V, f.Decimals);
}
void part(std::string& out, std::integral auto i) {
  appendInt(out, static_cast<std::int64_t>(i));
}

// add appends its arguments one after another, the way the pieces are written down.
template <class... Parts>
void add(std::string& out, const Parts&... parts) {
  (part(out, parts), ...);
}

// Every picture piece is brought to the microsecond time base that concat gives what
// it joins, since xfade refuses inputs whose time bases differ.
constexpr std::string_view joinedTimeBase = "settb=AVTB";

// How far before its in-point a clip's picture is decoded, so that the frame showing
// at the in-point is there to start from: a source frame may last this long (1 fps
// time-lapses), and a seeked input starts at least this far before (render/planning/seeking.h).
constexpr double pictureLead = 1.0;
// An in-point this close to the picture's end may lie past its last frame's start.
constexpr double pastEndMargin = 0.5;

// retimed is the atempo chain of a sound at speed, with its leading comma, or nothing
// at speed 1: ffmpeg 5.1's atempo, even at a factor of 1, starts its sound some 16 ms
// early and ends it short (measured on 1 kHz beeps at 48 kHz).
std::string retimed(double speed) {
  if (effectiveSpeed(speed) == 1) return "";
  return "," + atempoChain(speed);
}

// A picture piece holds exactly its frame count. Two black frames go first, so that a
// clip whose source has no frame at its in-point still has one to hold (a filter
// that makes frames of its own, such as tpad's start, may lose them when its input
// ends before anything asked it for one: the source is the one sure way); two,
// because concat gives a segment of one frame no length. The last frame is held
// as long as the source runs short (an out-point past the source's end included),
// then the black frames and what is over are cut and the frames numbered from 0 in
// the fps filter's 1/fps time base. A still photo brings a single frame, decoded and
// scaled once and held by reference.
constexpr std::int64_t leadFrames = 2;

void appendLead(std::string& out, std::size_t i, std::int64_t w, std::int64_t h, double fps) {
  add(out, "color=c=black:s=", w, "x", h, ":r=", secs(fps), ",trim=end_frame=", leadFrames, "[vb", i, "];");
}

void appendHold(std::string& out, std::int64_t frames, std::int64_t first = 0) {
  add(out, ",tpad=stop=", frames, ":stop_mode=clone,trim=start_frame=", leadFrames,
      ":end_frame=", frames + leadFrames, ",setpts=N");
  if (first > 0) add(out, "+", first);
}

// A sound piece holds exactly its sample count: silence where the source or atempo
// ends short, cut where it is over. Its samples are then numbered from 0: silence
// padded onto a source that gave no sample at all (an in-point past its end) has no
// time of its own, which the joins after it would take for a broken stream and end
// the render short.
void appendSamples(std::string& out, std::int64_t samples) {
  add(out, ",apad=whole_len=", samples, ",atrim=end_sample=", samples, ",asettb=1/", soundRate, ",asetpts=N");
}

// The picture is fitted by its display aspect (its sample aspect ratio applied), so
// anamorphic and rotated sources keep their true shape, then boxed to the output size
// and marked square-pixelled, which concat and xfade need of every piece they join.
// An RGB picture is made YUV by the same scaling, in the output's colours.
void appendFit(std::string& out, std::int64_t w, std::int64_t h, bool fromRgb) {
  add(out, ",scale=w='max(1,min(", w, ",round(", h, "*dar)))':h='max(1,min(", h, ",round(", w, "/dar)))'");
  if (fromRgb) add(out, ":", rgbToBt709, ",format=yuv420p");
  add(out, ",pad=", w, ":", h, ":(ow-iw)/2:(oh-ih)/2,setsar=1");
}

// fades writes the fade-in and fade-out filters of one chain; length is the chain's
// output length, the fade-out ending there. A fade-out longer than the chain starts
// at its first instant instead (ffmpeg takes no start before it); a fade-in and a
// fade-out that overlap both apply.
std::string fades(std::string_view filter, double fadeIn, double fadeOut, double length) {
  std::string s;
  if (fadeIn > 0) add(s, ",", filter, "=t=in:st=0:d=", secs(fadeIn));
  if (fadeOut > 0) {
    add(s, ",", filter, "=t=out:st=", secs(std::max(0.0, length - fadeOut)), ":d=", secs(fadeOut));
  }
  return s;
}

// appendLeadSilence delays a sound by lead seconds of its source played at speed, to
// the sample, once it is in soundFormat: the stretch of a trim before its source's
// sound begins (a negative in-point, a sound stream that starts late) is silence, and
// the sound then plays with its picture.
void appendLeadSilence(std::string& out, double lead, double speed) {
  const std::int64_t samples = std::llround(lead / effectiveSpeed(speed) * soundRate);
  if (lead > 0 && samples > 0) add(out, ",adelay=delays=", samples, "S:all=1");
}

// delayMs is start seconds in whole milliseconds, truncated toward zero. Values past
// the 64-bit range saturate and NaN gives 0, rather than an undefined conversion.
std::int64_t delayMs(double start) {
  double ms = std::trunc(start * msPerSecond);
  if (std::isnan(ms)) return 0;
  if (ms >= twoPow63) return std::numeric_limits<std::int64_t>::max();
  if (ms <= -twoPow63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(ms);
}

// appendTrackMix writes the chain of every track, its input numbered from
// firstInput on (mono[j]: track j's sound is one channel), and their mix over the
// sound labelled sound, which lasts samples; it returns the label of what comes out,
// sound itself when there are no tracks.
std::string appendTrackMix(std::string& out, const std::vector<AudioClip>& tracks,
                           const std::vector<bool>& mono, std::size_t firstInput, std::string sound,
                           std::int64_t samples) {
  if (tracks.empty()) return sound;
  std::string labels = std::move(sound);
  for (std::size_t j = 0; j < tracks.size(); ++j) {
    const AudioClip& a = tracks[j];
    const double sp = effectiveSpeed(a.Speed);
    const double length = (a.OutPt - a.InPt) / sp;
    const std::int64_t ms = delayMs(a.Start);
    // Fades before the delay, so they are timed on the track's own time line.
    add(out, "[", firstInput + j, ":a]atrim=", secs(a.InPt), ":", secs(a.OutPt), ",asetpts=PTS-STARTPTS");
    if (j < mono.size() && mono[j]) add(out, ",", dualMono);
    add(out, retimed(a.Speed), ",volume=", gainOf(effectiveGain(a.Volume, a.Muted)),
        fades("afade", a.FadeIn, a.FadeOut, length), ",", soundFormat);
    appendLeadSilence(out, std::max(0.0, -a.InPt), a.Speed);
    if (ms >= 0) {
      add(out, ",adelay=", ms, "|", ms);
    } else {
      // A track that starts before the render plays from as far into it as it starts
      // early: adelay takes no negative delay.
      add(out, ",atrim=start=", secs(-static_cast<double>(ms) / msPerSecond), ",asetpts=PTS-STARTPTS");
    }
    add(out, ",apad=whole_len=", samples, ",atrim=end_sample=", samples, "[ao", j, "];");
    add(labels, "[ao", j, "]");
  }
  // Every track is made exactly as long as the clip sound and the mix waits for all
  // of them: with duration=first, ffmpeg 5.1's amix ends when the clip sound does and
  // drops what it still holds of it for a track that has not caught up (measured: a
  // track starting past the end cut the last 1,034 samples). normalize=0 keeps every
  // input at the gain it was given.
  add(out, labels, "amix=inputs=", tracks.size() + 1, ":duration=longest:normalize=0[aout];");
  return "[aout]";
}

// appendLimiter holds the peaks of the sound labelled sound (peakLimiter) and returns
// the label of what comes out. Its samples are numbered anew after it: ffmpeg 5.1's
// alimiter, taking back its look-ahead, stamps some of its frames early, which the
// MP4 then counts as a shorter sound (measured: up to 0.21 s after a graph's joins,
// every sample still there).
std::string appendLimiter(std::string& out, const std::string& sound) {
  add(out, sound, peakLimiter, ",asetpts=N/SR/TB[amaster];");
  return "[amaster]";
}

}  // namespace

std::string atempoChain(double speed) {
  double s = effectiveSpeed(speed);
  std::string chain;
  while (s < minAtempo) {
    chain += "atempo=0.5,";
    s *= 2;
  }
  add(chain, "atempo=", factor(s));
  return chain;
}

namespace {

// Six decimals for the times the joins are placed at: a microsecond, the time base of
// what is joined, so that xfade finds exactly the frames the plan gives it.
constexpr int joinDecimals = 6;
Fixed joinTime(double v) {
  return {v, joinDecimals};
}

// The picture piece of clip i (frames on the grid), which shows its frames part.Skip
// to part.Skip + part.Shown - 1.
void appendPicture(std::string& out, const RenderPlan& p, std::size_t i, const ClipFrames& frames,
                   const ClipPart& part) {
  const Timeline& t = p.Edit;
  const Clip& c = t.Clips[i];
  const RenderInput& in = p.Clips[i];
  const double fps = p.Frames.Fps;
  appendLead(out, i, t.Width, t.Height, fps);
  add(out, "[", i, ":v]");
  if (in.Still) {
    // A photo's single frame stands at its start whatever the in-point and speed.
    add(out, "setpts=PTS-STARTPTS");
  } else {
    // The clip's time starts at its in-point, not at its first whole frame (which
    // may come up to a source frame later and would pull the picture early), and its
    // first output frame is the source frame showing at the in-point: decoding keeps
    // frames from pictureLead before it, and the fps filter, set to start at 0, keeps
    // the last of those as frame 0. A rate filter before the scaling also spares
    // scaling frames the output drops.
    // An in-point near or past the picture's end may find no frame at or after it,
    // and the fps filter then gives none at all: the last frame is cloned on past the
    // end, so the clip holds it, as it holds it after an out-point past the end. Near
    // means less than an output frame of the clip's own time, too: sped up at a low
    // rate, a stretch of source shorter than half an output frame is rounded away.
    const double frameOfSource = effectiveSpeed(c.Speed) / fps;
    if (in.PictureEnd > 0 && c.InPt > in.PictureEnd - std::max(pastEndMargin, frameOfSource)) {
      const double clone = c.InPt - in.PictureEnd + std::max(pictureLead, frameOfSource);
      add(out, "tpad=stop_duration=", secs(std::min(clone, maxRenderSeconds)), ":stop_mode=clone,");
    }
    // A clip that ends before its source starts holds the source's first frame, as
    // the stretch of any clip before its source's start does: its trim lets the first
    // frames through.
    const double end = c.OutPt > 0 ? c.OutPt : pictureLead;
    add(out, "trim=", secs(std::max(0.0, c.InPt - pictureLead)), ":", secs(end), ",setpts=(PTS-",
        secs(c.InPt), "/TB)/", factor(effectiveSpeed(c.Speed)), ",fps=", secs(fps), ":start_time=0");
    // A part takes the frames the whole clip's rate filter gives there (it fills the
    // stretch before a later decoding start with copies, and a part past the source's
    // end finds the last frame held), then runs from 0 as a clip of its own.
    const bool cut = part.Skip > 0 || part.Shown < frames.Count;
    if (cut) {
      add(out, ",tpad=stop=", part.Skip + part.Shown, ":stop_mode=clone,trim=start_frame=", part.Skip,
          ":end_frame=", part.Skip + part.Shown, ",setpts=PTS-STARTPTS");
    }
  }
  // Its colours are made the output's before it is scaled, faded or joined (an HDR
  // picture mapped to SDR).
  if (!in.Colour.Filters.empty()) add(out, ",", in.Colour.Filters);
  // Transparent areas show what lies beneath, which under a clip is black: the colour
  // is weighted by its alpha before the conversion drops the alpha. Planar RGB with
  // alpha is a format premultiply takes whatever the source's.
  if (in.Alpha) add(out, ",format=gbrap,premultiply=inplace=1");
  appendFit(out, t.Width, t.Height, in.Colour.FromRgb);
  add(out, "[vs", i, "];[vb", i, "][vs", i, "]concat=n=2:v=1:a=0,fps=", secs(fps));
  // A photo's one frame lasts a frame of its demuxer's rate (1/25 s) and stands after
  // the lead frames: at an output rate below 12.5 fps the fps filter would round it
  // away at the end of its stream, so it is passed on there.
  if (in.Still) add(out, ":eof_action=pass");
  add(out, ",format=yuv420p");
  // A part's frames keep the whole clip's numbers through the fades, which then fall
  // on exactly the frames they do in the whole clip.
  appendHold(out, part.Shown, part.Skip);
  add(out, fades("fade", c.FadeIn, c.FadeOut, static_cast<double>(frames.Count) / fps));
  if (part.Skip > 0) add(out, ",setpts=PTS-STARTPTS");
  add(out, ",", joinedTimeBase, "[v", i, "];");
}

// The sound piece of clip i, samples long: its own sound, or silence where its input
// has none (gain, fades and speed then have nothing to act on).
void appendSound(std::string& out, const RenderPlan& p, std::size_t i, std::int64_t samples, double length) {
  const Clip& c = p.Edit.Clips[i];
  if (!p.Clips[i].HasAudio) {
    add(out, silenceSource, ",atrim=end_sample=", samples, "[a", i, "];");
    return;
  }
  // The fades come after the format conversion here and before it in the track
  // chains; the order makes no audible difference.
  add(out, "[", i, ":a]atrim=", secs(c.InPt), ":", secs(c.OutPt), ",asetpts=PTS-STARTPTS");
  if (p.Clips[i].Mono) add(out, ",", dualMono);
  add(out, retimed(c.Speed), ",volume=", gainOf(effectiveGain(c.Volume, c.Muted)), ",", soundFormat);
  appendLeadSilence(out, p.Clips[i].SoundLead, c.Speed);
  add(out, fades("afade", c.FadeIn, c.FadeOut, length));
  appendSamples(out, samples);
  add(out, "[a", i, "];");
}

// PictureSpans: the joined picture as spans of output frames, in order, each a stream
// labelled in the graph whose frames are numbered from 0.
class PictureSpans {
 public:
  explicit PictureSpans(std::string& out) : out_(out) {}

  void append(const std::string& label, std::int64_t from, std::int64_t to) {
    spans_.push_back({label, from, to});
  }

  // crossfade joins the piece labelled piece (count frames) from frame first on: its
  // first overlap frames blend with the output's frames there, whatever spans show
  // them (a crossfade may reach back over more than one clip, or over another one).
  void crossfade(const std::string& piece, std::int64_t first, std::int64_t overlap, std::int64_t count,
                 const std::string& kind, double fps) {
    cutAt(first);
    cutAt(first + overlap);
    std::vector<Span> under;
    while (!spans_.empty() && spans_.back().From >= first) {
      // What the crossfade's end leaves of the spans before it is not shown.
      if (spans_.back().From < first + overlap) under.insert(under.begin(), spans_.back());
      spans_.pop_back();
    }
    std::string a;
    if (under.size() == 1) {
      a = under.front().Label;
    } else {
      a = fresh();
      for (const Span& s : under) add(out_, s.Label);
      add(out_, "concat=n=", under.size(), ":v=1:a=0", a, ";");
    }
    std::string b = piece, rest;
    if (count > overlap) std::tie(b, rest) = splitAt(piece, overlap);
    // Half a frame before the first: the blend steps evenly from the first frame to
    // the last, as over the whole joined picture. Back to 4:2:0 after it, so that the
    // final concat takes every span as it is.
    const std::string blend = fresh();
    add(out_, a, b, "xfade=transition=", kind, ":duration=", joinTime(static_cast<double>(overlap) / fps),
        ":offset=", joinTime(-0.5 / fps), ",format=yuv420p", blend, ";");
    spans_.push_back({blend, first, first + overlap});
    if (!rest.empty()) spans_.push_back({rest, first + overlap, first + count});
  }

  // joinAll is the label of the whole picture at fps. Its frames are numbered anew:
  // xfade ends its stream at its last frame's time rather than after it, and concat
  // would then start the next span a frame early, on a time the encoder drops.
  std::string joinAll(double fps) {
    if (spans_.size() == 1) return spans_.front().Label;
    const std::string all = "[vout]";
    for (const Span& s : spans_) add(out_, s.Label);
    add(out_, "concat=n=", spans_.size(), ":v=1:a=0,setpts=N/(", joinTime(fps), "*TB)", all, ";");
    return all;
  }

 private:
  struct Span {
    std::string Label;
    std::int64_t From, To;
  };

  std::string fresh() { return "[j" + std::to_string(next_++) + "]"; }

  // splitAt splits the stream labelled label before its frame n: the labels of its
  // frames up to there and of the rest, numbered from 0.
  std::pair<std::string, std::string> splitAt(const std::string& label, std::int64_t n) {
    const std::string b = fresh(), c = fresh(), before = fresh(), after = fresh();
    add(out_, label, "split=2", b, c, ";", b, "trim=end_frame=", n, before, ";", c, "trim=start_frame=", n,
        ",setpts=PTS-STARTPTS", after, ";");
    return {before, after};
  }

  // cutAt splits the span that holds frame at inside it in two.
  void cutAt(std::int64_t at) {
    for (std::size_t i = 0; i < spans_.size(); ++i) {
      const Span s = spans_[i];
      if (!(s.From < at && at < s.To)) continue;
      auto [before, after] = splitAt(s.Label, at - s.From);
      spans_[i] = {std::move(before), s.From, at};
      spans_.insert(spans_.begin() + static_cast<std::ptrdiff_t>(i) + 1, Span{std::move(after), at, s.To});
      return;
    }
  }

  std::string& out_;
  std::vector<Span> spans_;
  int next_ = 0;
};

}  // namespace

Graph buildGraph(const RenderPlan& p) {
  Graph g;
  const FramePlan& f = p.Frames;
  if (p.Edit.Clips.empty() || f.Frames <= 0) return g;
  std::string& out = g.Text;

  auto partOf = [&](std::size_t i) {
    return i < p.Parts.size() ? p.Parts[i] : ClipPart{true, 0, f.Clips[i].Count, true};
  };
  for (std::size_t i = 0; i < p.Edit.Clips.size(); ++i) {
    const ClipFrames& k = f.Clips[i];
    if (k.Count == 0) continue;
    const ClipPart part = partOf(i);
    if (part.Picture) appendPicture(out, p, i, k, part);
    if (part.Sound) {
      appendSound(out, p, i, f.sampleAt(k.First + k.Count) - f.sampleAt(k.First),
                  static_cast<double>(k.Count) / f.Fps);
    }
  }

  // Each join meets exactly the frames and samples the plan gives it: what is joined
  // so far ends at frame joined, so a crossfade's length is whole frames of it, and
  // its sound the samples of those frames. The picture is kept as spans of the output,
  // each a stream that starts at 0: a crossfade blends only its own frames (xfade
  // converts what it blends to 4:4:4 and back), and everything else of every clip is
  // joined as it is, by one concat at the end.
  PictureSpans spans(out);
  bool anyPicture = false;
  std::string ac;
  std::int64_t joined = 0;
  for (std::size_t i = 0; i < p.Edit.Clips.size(); ++i) {
    const ClipFrames& k = f.Clips[i];
    if (k.Count == 0) continue;
    const ClipPart part = partOf(i);
    if (part.Picture) {
      const std::string v = "[v" + std::to_string(i) + "]";
      const std::int64_t from = k.First + part.Skip;
      if (anyPicture && k.Overlap > 0 && part.Skip == 0) {
        const std::string kind = i < p.Transitions.size() ? p.Transitions[i] : "fade";
        spans.crossfade(v, k.First, k.Overlap, part.Shown, kind, f.Fps);
      } else {
        spans.append(v, from, from + part.Shown);
      }
      anyPicture = true;
    }
    if (!part.Sound) continue;
    const std::string a = "[a" + std::to_string(i) + "]";
    if (ac.empty()) {
      ac = a;
    } else {
      std::string aNew = "[ac" + std::to_string(i) + "]";
      if (k.Overlap > 0) {
        add(out, ac, a, "acrossfade=ns=", f.sampleAt(joined) - f.sampleAt(k.First), crossfadeCurves, aNew,
            ";");
      } else {
        add(out, ac, a, "concat=n=2:v=0:a=1", aNew, ";");
      }
      ac = std::move(aNew);
    }
    joined = k.First + k.Count;
  }
  // A segment that makes no sound of its own still writes some, which its join skips.
  if (ac.empty()) {
    ac = "[asilent]";
    add(out, silenceSource, ",atrim=end_sample=", std::max<std::int64_t>(1, f.sampleAt(f.Frames)), ac, ";");
  }
  std::string vc = spans.joinAll(f.Fps);

  std::vector<bool> mono;
  for (const RenderInput& in : p.Tracks) mono.push_back(in.Mono);
  ac = appendTrackMix(out, p.Edit.Audio, mono, p.firstTrackInput(), std::move(ac), f.sampleAt(f.Frames));
  if (p.EndsTheMix) ac = appendLimiter(out, ac);

  if (!out.empty() && out.back() == ';') out.pop_back();
  g.VOut = std::move(vc);
  g.AOut = std::move(ac);
  g.Total = f.seconds();
  return g;
}

Graph mixGraph(const std::vector<AudioClip>& tracks, const std::vector<bool>& mono,
               std::size_t firstTrackInput, const std::string& sound, std::int64_t samples) {
  Graph g;
  g.AOut = appendLimiter(g.Text, appendTrackMix(g.Text, tracks, mono, firstTrackInput, sound, samples));
  if (!g.Text.empty() && g.Text.back() == ';') g.Text.pop_back();
  return g;
}

}  // namespace quarn
