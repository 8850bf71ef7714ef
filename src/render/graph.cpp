#include "render/graph.h"

#include <algorithm>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <string_view>

#include "render/numread.h"
#include "render/numwrite.h"

namespace quarn {

namespace {

// Every sound chain ends in this format, so that concat, acrossfade and amix join
// like with like; silence is made in the same format.
constexpr std::string_view soundFormat = "aformat=sample_rates=44100:channel_layouts=stereo";
constexpr std::string_view silenceSource = "anullsrc=r=44100:cl=stereo";

constexpr double msPerSecond = 1000;
constexpr double twoPow63 = 9223372036854775808.0;

// A number written with a fixed count of decimals.
struct Fixed {
  double v;
  int decimals;
};
Fixed secs(double v) { return {v, timeDecimals}; }
Fixed factor(double v) { return {v, speedDecimals}; }
Fixed gainOf(double v) { return {v, gainDecimals}; }

void part(std::string& out, std::string_view s) { out += s; }
void part(std::string& out, Fixed f) { appendFixed(out, f.v, f.decimals); }
void part(std::string& out, std::integral auto i) { appendInt(out, static_cast<std::int64_t>(i)); }

// add appends its arguments one after another, the way the pieces are written down.
template <class... Parts>
void add(std::string& out, const Parts&... parts) {
  (part(out, parts), ...);
}

// concat gives its output the microsecond time base, while a clip's picture leaves
// its fps filter in 1/fps, and xfade refuses inputs whose time bases differ. Once a cut
// has been joined, the joined picture keeps the microsecond base through every later
// crossfade, so a clip crossfaded in after a cut is brought to that base. Sound needs
// nothing: acrossfade takes any bases.
constexpr std::string_view joinedTimeBase = ",settb=AVTB";

// ffmpeg 5.1's atempo ends a chain short of its length (measured: 0 to 60 ms at
// speeds from 0.5 up, 180 ms at 0.25), and acrossfade drops nearly all of the
// incoming sound when that sound is shorter than the crossfade, and all of the
// result when the joined sound is. So a sound that a crossfade covers whole is
// padded with silence to its length (the filter only pads, never cuts).
constexpr std::string_view soundPadding = ",apad=whole_dur=";

// Join: how clip i meets the clips before it.
struct Join {
  bool crossfade = false;
  double d = 0;           // the crossfade's length, shortened as it must be
  bool afterCut = false;  // a crossfade with a cut somewhere before it
  double after = 0;       // the length of everything joined up to this clip
};

// planJoins works out every clip's join from the clips' output lengths. A crossfade
// overlaps the end of what is joined so far, so it can be no longer than the
// incoming clip nor than everything before it.
std::vector<Join> planJoins(const std::vector<Clip>& clips, const std::vector<double>& durs) {
  std::vector<Join> joins(clips.size());
  double total = durs.empty() ? 0 : durs[0];
  if (!joins.empty()) joins[0].after = total;
  bool cut = false;
  for (std::size_t i = 1; i < clips.size(); ++i) {
    Join& j = joins[i];
    j.crossfade = joinsByCrossfade(clips[i]);
    if (j.crossfade) {
      j.d = clips[i].Transition->Dur;
      if (j.d > durs[i]) j.d = durs[i];
      if (j.d > total) j.d = total;
      j.afterCut = cut;
      total = (total + durs[i]) - j.d;
    } else {
      cut = true;
      total = total + durs[i];
    }
    j.after = total;
  }
  return joins;
}

// fades writes the fade-in and fade-out filters of one chain; length is the chain's
// output length, the fade-out ending there.
std::string fades(std::string_view filter, double fadeIn, double fadeOut, double length) {
  std::string s;
  if (fadeIn > 0) add(s, ",", filter, "=t=in:st=0:d=", secs(fadeIn));
  if (fadeOut > 0) add(s, ",", filter, "=t=out:st=", secs(length - fadeOut), ":d=", secs(fadeOut));
  return s;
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
// firstInput on, and their mix over the sound labelled sound; it returns the label of
// what comes out, sound itself when there are no tracks.
std::string appendTrackMix(std::string& out, const std::vector<AudioClip>& tracks,
                           std::size_t firstInput, std::string sound) {
  if (tracks.empty()) return sound;
  std::string labels = std::move(sound);
  for (std::size_t j = 0; j < tracks.size(); ++j) {
    const AudioClip& a = tracks[j];
    const double sp = effectiveSpeed(a.Speed);
    const double length = (a.OutPt - a.InPt) / sp;
    const std::int64_t ms = delayMs(a.Start);
    // Fades before the delay, so they are timed on the track's own time line.
    add(out, "[", firstInput + j, ":a]atrim=", secs(a.InPt), ":", secs(a.OutPt),
        ",asetpts=PTS-STARTPTS,", atempoChain(a.Speed),
        ",volume=", gainOf(effectiveGain(a.Volume, a.Muted)), fades("afade", a.FadeIn, a.FadeOut, length),
        ",", soundFormat, ",adelay=", ms, "|", ms, "[ao", j, "];");
    add(labels, "[ao", j, "]");
  }
  // duration=first: the mix lasts as long as the joined clip sound; normalize=0
  // keeps every input at the gain it was given.
  add(out, labels, "amix=inputs=", tracks.size() + 1, ":duration=first:normalize=0[aout];");
  return "[aout]";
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

double writtenFps(const Timeline& t) {
  const double fps = frameRate(t);
  return parseFloat(fixed(fps, timeDecimals)).value_or(fps);
}

Graph buildGraph(const RenderPlan& p) {
  Graph g;
  const Timeline& t = p.T;
  if (t.Clips.empty()) return g;
  const std::int64_t w = t.Width;
  const std::int64_t h = t.Height;
  const double fps = frameRate(t);
  const double frameRate = writtenFps(t);
  std::string& out = g.graph;

  std::vector<double> durs;
  durs.reserve(t.Clips.size());
  for (const Clip& c : t.Clips) durs.push_back((c.OutPt - c.InPt) / effectiveSpeed(c.Speed));
  const std::vector<Join> joins = planJoins(t.Clips, durs);

  for (std::size_t i = 0; i < t.Clips.size(); ++i) {
    const Clip& c = t.Clips[i];
    const double sp = effectiveSpeed(c.Speed);
    const double dur = durs[i];
    const Join& join = joins[i];

    // An HDR picture is mapped to SDR before it is scaled, faded or joined.
    const std::string_view toSdr = p.Clips[i].Hdr ? toneMapToSdr : "";
    add(out, "[", i, ":v]trim=", secs(c.InPt), ":", secs(c.OutPt), ",setpts=(PTS-STARTPTS)/",
        factor(sp), toSdr.empty() ? "" : ",", toSdr, ",scale=", w, ":", h,
        ":force_original_aspect_ratio=decrease", ",pad=", w, ":", h, ":(ow-iw)/2:(oh-ih)/2,fps=",
        secs(fps), ",format=yuv420p", fades("fade", c.FadeIn, c.FadeOut, dur),
        join.afterCut ? joinedTimeBase : "", "[v", i, "];");

    const bool hasSound = p.Clips[i].HasAudio;
    if (hasSound) {
      // The fades come after the format conversion here and before it in the track
      // chains: each chain has been written so from the start, the order makes no
      // audible difference, and keeping it keeps every graph's text.
      add(out, "[", i, ":a]atrim=", secs(c.InPt), ":", secs(c.OutPt), ",asetpts=PTS-STARTPTS,",
          atempoChain(c.Speed), ",volume=", gainOf(effectiveGain(c.Volume, c.Muted)), ",", soundFormat,
          fades("afade", c.FadeIn, c.FadeOut, dur));
      // A crossfade over the whole clip needs all of its sound, and a retimed chain may
      // end short of it (see soundPadding); after a cut, where the joined sound is made
      // exact too, a crossfade's incoming sound always is.
      if (join.crossfade && (join.d >= dur || join.afterCut)) add(out, soundPadding, secs(dur));
      add(out, "[a", i, "];");
    } else {
      // Silence exactly as long as the picture keeps the joins in step; gain, fades
      // and speed have nothing to act on.
      add(out, silenceSource, ",atrim=0:", secs(dur), ",asetpts=PTS-STARTPTS[a", i, "];");
    }
  }

  // Whether any clip before i brings sound of its own: silence is made exactly as long
  // as it should be.
  std::vector<bool> soundBefore(t.Clips.size(), false);
  for (std::size_t i = 1; i < t.Clips.size(); ++i) {
    soundBefore[i] = soundBefore[i - 1] || p.Clips[i - 1].HasAudio;
  }
  std::string vc = "[v0]";
  std::string ac = "[a0]";
  for (std::size_t i = 1; i < t.Clips.size(); ++i) {
    const double total = joins[i - 1].after;  // everything joined before clip i
    std::string vNew = "[vc" + std::to_string(i) + "]";
    std::string aNew = "[ac" + std::to_string(i) + "]";
    const Join& join = joins[i];
    if (join.crossfade) {
      const double d = join.d;
      if (join.afterCut) {
        // A cut keeps every frame of what it joins, so the joined picture may run a
        // frame or more past the length the timeline gives it; xfade in ffmpeg 5.1
        // then waits for the incoming clip forever once that clip ends with the
        // crossfade. Cut to its length, the joined picture never outlasts the clip;
        // but it keeps one frame from the crossfade's start on, without which xfade
        // ends the picture there (a crossfade shorter than a frame).
        std::string joined = "[vt" + std::to_string(i) + "]";
        add(out, vc, "trim=end=", secs(std::max(total, total - d + 1 / frameRate)), joined, ";");
        vc = std::move(joined);
      }
      add(out, vc, "[v", i, "]xfade=transition=fade:duration=", secs(d),
          ":offset=", secs(total - d), vNew, ";");
      std::string joinedSound = "[at" + std::to_string(i) + "]";
      if (join.afterCut) {
        // The sound the crossfade starts from is made as long as the picture was cut
        // to, so that both fade at the same moment.
        add(out, ac, soundPadding.substr(1), secs(total), ",atrim=end=", secs(total),
            joinedSound, ";");
        ac = std::move(joinedSound);
      } else if (d >= total && soundBefore[i]) {
        // The crossfade takes all of the joined sound, which may end short of it.
        add(out, ac, soundPadding.substr(1), secs(total), joinedSound, ";");
        ac = std::move(joinedSound);
      }
      add(out, ac, "[a", i, "]acrossfade=d=", secs(d), aNew, ";");
    } else {
      add(out, vc, ac, "[v", i, "][a", i, "]concat=n=2:v=1:a=1", vNew, aNew, ";");
    }
    vc = std::move(vNew);
    ac = std::move(aNew);
  }

  ac = appendTrackMix(out, t.Audio, p.firstTrackInput(), std::move(ac));

  if (!out.empty() && out.back() == ';') out.pop_back();
  g.vOut = std::move(vc);
  g.aOut = std::move(ac);
  g.total = joins.back().after;
  return g;
}

Graph mixGraph(const std::vector<AudioClip>& tracks, std::size_t firstTrackInput,
               const std::string& sound) {
  Graph g;
  g.aOut = appendTrackMix(g.graph, tracks, firstTrackInput, sound);
  if (!g.graph.empty() && g.graph.back() == ';') g.graph.pop_back();
  return g;
}

std::int64_t soundSampleAt(double seconds) { return std::llround(seconds * soundRate); }

}  // namespace quarn
