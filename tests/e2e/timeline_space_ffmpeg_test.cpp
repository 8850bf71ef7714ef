// The space of timelines against the real ffmpeg, instead of one example of each
// feature: every order of cuts and crossfades over six clips, mixed with speeds,
// fades, a clip without sound, crossfades longer than the clip before them and an
// extra track, and then timelines drawn at random from every field of the document.
// Each renders through the runner; its picture and sound last as long as the graph
// says, the white frame and beep at every whole second of the sources land together
// where the timeline puts them, and the time code of every source (support/
// mixed_media.h) shows, frame by frame, the second of the source the timeline puts
// there; photos show, transparent areas are black, and every clip shows the colours
// of its own source.
//
// QUARN_TIMELINE_WALK=<count>[:<seed>[:<shard>/<of>]] draws that many random timelines
// instead of the suite's few, rendering those whose number leaves shard over of
// (scripts/walk-timelines).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/job.h"
#include "render/planning/commands.h"
#include "render/planning/frame_plan.h"
#include "render/planning/graph.h"
#include "render/running/runner.h"
#include "render/document/timeline.h"
#include "support/colour_charts.h"
#include "support/marks.h"
#include "support/mixed_media.h"
#include "support/media.h"
#include "support/run_tool.h"
#include "support/scratch_dir.h"
#include "support/plans.h"

namespace quarn {

namespace fs = std::filesystem;

namespace {

constexpr int sourceSeconds = 12;
// The mixed media the walk draws from: every kind of marked media people edit with,
// this long, marked every walkPeriod seconds.
constexpr int walkSeconds = 5;
constexpr double walkPeriod = 1;
// Two frames at the sources' 25 per second, so that a clip at double speed keeps one.
constexpr int flashFrames = 2;
// Marks every ten source frames, so most clips show some away from their fades and
// crossfades, and clips start on one.
constexpr double markPeriod = 0.4;
constexpr int patternClips = 6;
constexpr double patternFps = 25;
constexpr double patternFrame = 1 / patternFps;
// Matching tolerance: a mark may fall one output frame away from where it belongs
// (frames are whole, a speed may put a source frame between two), plus rounding.
constexpr double slack = 1e-3;
// How much shorter than the timeline a render's sound may come out (see
// EveryOrderOfCutsAndCrossfades).
constexpr double atempoShortfall = 0.25;
// The quiet the beep finder needs before a beep, in seconds.
constexpr double quietBeforeBeep = 0.2;

struct Known;

class TimelineSpace : public MediaSuite {
 protected:
  static void SetUpTestSuite() {
    setUpMedia("timeline-space-e2e", [] {
      std::vector<std::vector<std::string>> makes = {
          marksSourceArgs(path("marks.mp4"), sourceSeconds, flashFrames, true, markPeriod),
          marksSourceArgs(path("mute.mp4"), sourceSeconds, flashFrames, false, markPeriod),
          {"-f", "lavfi", "-i",
           "sine=frequency=200:sample_rate=22050:duration=" + std::to_string(sourceSeconds), path("hum.wav")},
      };
      for (const MarkedKind& k : markedKinds()) {
        for (auto& run : markedKindArgs(k, path(k.File), walkSeconds, walkPeriod)) makes.push_back(run);
      }
      return makes;
    });
  }

  static std::vector<std::string> paths(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    for (const auto& n : names) out.push_back(path(n));
    return out;
  }

  struct Rendered {
    std::string State, Error;
    double Total = 0;
    MediaInfo Info;
    std::string Out;
  };

  // render runs t through the runner, inputs as the endpoint would pass them, in a
  // job folder of its own that is kept until the result has been read (dir).
  static Rendered render(const ScratchDir& dir, const Timeline& t, const std::vector<std::string>& inputs) {
    auto j = std::make_shared<Job>("ffffffffffffffffffffffff", dir.path().string());
    runJobAt(tools(), j, t, inputs);
    Rendered r;
    auto st = j->status();
    r.State = stateName(st.State);
    r.Error = st.Error;
    r.Total = j->total();
    r.Out = (dir.path() / "output.mp4").string();
    if (r.State == "done") r.Info = probeMedia(ffprobe, r.Out);
    return r;
  }

  // The random walk's judge (defined with the walk).
  static void readKnown(Known& known);
  static void judgeTimeline(const Known& known, const std::string& name, const std::string& text,
                            const std::vector<std::string>& files);
};

// ---- Every order of cuts and crossfades -------------------------------------------

double effective(double speed) {
  return speed > 0 ? speed : 1;
}

// A mark as the timeline places it: at seconds into the render, from a clip whose
// sound may be heard, or hidden under a fade or a crossfade.
struct Mark {
  double At;
  std::size_t Clip;
  bool Heard;
  bool Retimed;  // its clip plays at another speed, through atempo
};

// Windows of the render where marks are blended or faded, and may be seen or not.
struct Window {
  double From, To;
};

struct Layout {
  std::vector<Mark> Marks;
  std::vector<Window> Hidden;
};

// layout works out where every source mark lands in t, the graph's own way: each clip
// starts where everything before it ends, less its crossfade, shortened as the graph
// shortens it. heard tells, per clip, whether its sound carries the beeps.
Layout layout(const Timeline& t, const std::vector<bool>& heard) {
  Layout l;
  double total = 0;
  for (std::size_t i = 0; i < t.Clips.size(); ++i) {
    const Clip& c = t.Clips[i];
    const double sp = effective(c.Speed);
    const double dur = (c.OutPt - c.InPt) / sp;
    double start = total;
    if (i > 0 && joinsByCrossfade(c)) {
      const double d = std::min({c.Transition->Dur, dur, total});
      start = total - d;
      l.Hidden.push_back({start - patternFrame, start + d + patternFrame});
    }
    if (c.FadeIn > 0) l.Hidden.push_back({start, start + c.FadeIn + patternFrame});
    if (c.FadeOut > 0) l.Hidden.push_back({start + dur - c.FadeOut - patternFrame, start + dur});
    for (double m = std::ceil(c.InPt / markPeriod) * markPeriod; m < c.OutPt; m += markPeriod) {
      const double at = start + (m - c.InPt) / sp;
      // A flash cut short by the clip's end may fall between frames.
      if (at + flashFrames * patternFrame / sp > start + dur) continue;
      l.Marks.push_back({at, i, heard[i], sp != 1});
    }
    total = start + dur;
  }
  return l;
}

bool isHidden(const Layout& l, double at) {
  return std::any_of(l.Hidden.begin(), l.Hidden.end(),
                     [at](const Window& w) { return at >= w.From && at <= w.To; });
}

// Six clips whose joins follow the bits of pattern (bit i set: clip i + 1 crossfades
// in), with the other features drawn from the pattern's number so that across the 32
// patterns every feature meets every join.
struct PatternTimeline {
  Timeline T;
  std::vector<std::string> Files;  // one per clip, then one per track
  std::vector<bool> Heard;
};

PatternTimeline patternTimeline(unsigned pattern) {
  // Speed and source length pairs whose output lengths are whole frames: 1.2 s for
  // even clips and 0.8 s for odd ones, so crossfades of 1 s are longer than the clip
  // before them.
  const double speeds[] = {1, 0.5, 2, 1.25, 0.8};
  PatternTimeline p;
  p.T.Width = 160;
  p.T.Height = 90;
  p.T.FPS = patternFps;
  const std::size_t silentClip = pattern % patternClips;
  for (std::size_t i = 0; i < patternClips; ++i) {
    Clip c;
    c.Speed = speeds[(i + pattern) % 5];
    const double dur = i % 2 == 0 ? 1.2 : 0.8;
    c.InPt = markPeriod * static_cast<double>(1 + (i * 7 + pattern) % 20);
    c.OutPt = c.InPt + dur * c.Speed;
    c.Volume = i % 3 == 0 ? 0.7 : 1;
    if ((i + pattern) % 3 == 0) c.FadeIn = 0.2;
    if ((i + pattern) % 4 == 1) c.FadeOut = 0.24;
    if (i > 0) {
      const bool crossfade = (pattern >> (i - 1)) & 1;
      // Into an even clip: 1 s, longer than the odd clip before it. Into an odd one:
      // 0.4 s, or 5 s in every third pattern, which the graph shortens to the clip.
      double d = i % 2 == 0 ? 1.0 : (pattern % 3 == 0 ? 5 : 0.4);
      c.Transition = Transition{"fade", crossfade ? d : 0.01};
    }
    const bool silent = i == silentClip;
    p.Files.push_back(silent ? "mute.mp4" : "marks.mp4");
    p.Heard.push_back(!silent);
    p.T.Clips.push_back(c);
  }
  if (pattern % 2 == 0) {
    AudioClip hum;
    hum.Start = 0.3;
    hum.InPt = 1;
    hum.OutPt = 6;
    hum.Volume = 0.5;
    hum.FadeIn = 0.5;
    p.T.Audio.push_back(hum);
    p.Files.push_back("hum.wav");
  }
  return p;
}

std::string joinsOf(unsigned pattern) {
  std::string s;
  for (int i = 0; i + 1 < patternClips; ++i) s += (pattern >> i) & 1 ? 'x' : 'c';
  return s;
}

// The nearest of found to at, when one lies within reach of it.
std::optional<double> nearest(const std::vector<double>& found, double at, double reach) {
  std::optional<double> best;
  for (double f : found) {
    if (std::abs(f - at) <= reach && (!best || std::abs(f - at) < std::abs(*best - at))) best = f;
  }
  return best;
}

// How far a render strays from its timeline, in seconds.
struct Strays {
  double Picture = 0, Sound = 0;            // lengths against the graph's total
  double Apart = 0;                         // a mark's sound against its picture, at most
  double PictureMoved = 0, SoundMoved = 0;  // marks against where the timeline puts them
  std::size_t Checked = 0;                  // marks found in both
  std::vector<std::string> Missing;
};

TEST_F(TimelineSpace, EveryOrderOfCutsAndCrossfades) {
  std::size_t checked = 0;
  for (unsigned pattern = 0; pattern < (1u << (patternClips - 1)); ++pattern) {
    SCOPED_TRACE("joins " + joinsOf(pattern) + " (pattern " + std::to_string(pattern) + ")");
    PatternTimeline p = patternTimeline(pattern);
    ScratchDir dir;
    Rendered r = render(dir, p.T, paths(p.Files));
    ASSERT_EQ(r.State, "done") << r.Error;
    EXPECT_TRUE(playsInBrowsers(r.Info));

    Strays s;
    s.Picture = r.Info.VideoDuration - r.Total;
    s.Sound = r.Info.AudioDuration - r.Total;
    const Layout l = layout(p.T, p.Heard);
    const auto pictures = pictureMarks(ffmpeg, r.Out, patternFps);
    const auto sounds = soundMarks(ffmpeg, r.Out, 0.05);
    constexpr double reach = 3 * patternFrame;  // marks are at least 0.2 s apart
    for (const Mark& m : l.Marks) {
      // A retimed clip's frames are dropped or doubled to the output rate, which may
      // drop a flash, and atempo stretches sound in windows longer than a beep, which
      // it smears: marks are looked for in clips at their own speed, which stand
      // where every join and speed before them put them.
      if (isHidden(l, m.At) || m.Retimed) continue;
      auto pic = nearest(pictures, m.At, reach);
      auto snd = nearest(sounds, m.At, reach);
      if (!pic || (m.Heard && !snd)) {
        auto near = nearest(pic ? sounds : pictures, m.At, 1);
        s.Missing.push_back(std::to_string(m.At) + (pic ? " (sound" : " (picture") +
                            (near ? ", nearest " + std::to_string(*near) : "") + ")");
        continue;
      }
      s.PictureMoved = std::max(s.PictureMoved, std::abs(*pic - m.At));
      if (!m.Heard) continue;
      ++s.Checked;
      s.SoundMoved = std::max(s.SoundMoved, std::abs(*snd - m.At));
      s.Apart = std::max(s.Apart, std::abs(*snd - *pic));
    }
    std::printf("[ strays ] %s picture %+.3f sound %+.3f apart %.3f moved %.3f/%.3f marks %zu\n",
                joinsOf(pattern).c_str(), s.Picture, s.Sound, s.Apart, s.PictureMoved, s.SoundMoved,
                s.Checked);
    checked += s.Checked;
    EXPECT_TRUE(s.Missing.empty()) << "marks not found at " << ::testing::PrintToString(s.Missing);
    EXPECT_LE(std::abs(s.Picture), patternFrame + slack) << "picture length";
    // ffmpeg 5.1's atempo ends a retimed sound up to 60 ms short at these speeds, and
    // crossfades before the first cut pass that on; a crossfade that lost the sound
    // it covers would lose far more.
    EXPECT_LE(s.Sound, patternFrame + slack) << "sound length";
    EXPECT_GE(s.Sound, -atempoShortfall) << "sound length";
    // xfade shows the incoming clip a frame late, and a retimed clip's frames round
    // to the output's: two frames at most, for where marks stand and for picture and
    // sound against each other.
    EXPECT_LE(s.Apart, 2 * patternFrame + slack) << "picture and sound apart";
    EXPECT_LE(s.PictureMoved, 2 * patternFrame + slack) << "picture moved";
    EXPECT_LE(s.SoundMoved, 2 * patternFrame + slack) << "sound moved";
  }
  EXPECT_GE(checked, 20u) << "too few marks to judge the sync";
}

// ---- Timelines drawn at random --------------------------------------------------

struct Draw {
  std::mt19937_64 Rng;
  explicit Draw(std::uint64_t seed) : Rng(seed) {}
  double real(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(Rng); }
  int integer(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(Rng); }
  bool chance(double p) { return real(0, 1) < p; }
  template <class T>
  const T& pick(const std::vector<T>& v) {
    return v[static_cast<std::size_t>(integer(0, static_cast<int>(v.size()) - 1))];
  }
  // A time to the millisecond, as editors send them, or a value with more digits.
  double time(double lo, double hi) {
    double v = real(lo, hi);
    return chance(0.7) ? std::round(v * 1000) / 1000 : v;
  }
};

// key is name in the letter case the document is read with, now and then in another.
std::string key(Draw& d, const std::string& name) {
  if (!d.chance(0.1)) return name;
  std::string k = name;
  k[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(k[0])));
  return k;
}

// setNumber puts a number field in o: absent, null, or one of the values given.
void setNumber(Draw& d, nlohmann::json& o, const std::string& name, double value, double absentChance = 0.1) {
  if (d.chance(absentChance)) {
    if (d.chance(0.5)) o[key(d, name)] = nullptr;
    return;
  }
  o[key(d, name)] = value;
}

struct Drawn {
  nlohmann::json Doc;
  std::vector<std::string> Files;  // one per clip, then one per track
};

// drawTimeline draws a valid timeline from every field of the document and every kind
// of media: the values the reading rules give a meaning to (absent, zero and negative
// speeds, frame rates and sizes; cuts at exactly 0.01 s; transitions on the first
// clip; muted and silent clips; tracks that start late, early or at 2.9999 s), any
// frame size from 2 pixels up, odd, upright and square ones included, frame rates
// from 1 to 120 fps, speeds from 0.1 to 8, from one clip to 150 (rendered in
// segments past 16), trims inside and past the ends of their sources, before their
// start and reversed ones, clips and crossfades shorter than a frame, clips of exactly
// one frame, crossfades longer than the clip before them (reaching back over short
// clips and a cut) and covering the clip they bring in, fades longer than their clip,
// and now and then a clip held for minutes, which a long render cuts inside.
Drawn drawTimeline(Draw& d, const std::vector<MarkedKind>& kinds) {
  Drawn out;
  nlohmann::json& doc = out.Doc;
  const std::vector<double> rates = {0,  -1, 1,     5,  8,  10, 12,    12.5, 15, 23.976,
                                     24, 25, 29.97, 30, 48, 50, 59.94, 60,   90, 120};
  const double fpsValue = d.pick(rates);
  setNumber(d, doc, "fps", fpsValue, 0.05);
  const double fps = fpsValue > 0 ? fpsValue : defaultFps;
  const double frame = 1 / fps;
  // Mostly a few clips; now and then more than one run holds (segments), up to 150.
  const int many = d.integer(0, 19);
  const int clips = many < 15 ? d.integer(1, 8) : many < 19 ? d.integer(9, 40) : d.integer(41, 150);
  // Now and then one clip holds for minutes, slowed or past its source's end: a render
  // over two minutes is made in segments of about one, cut inside such a clip.
  const int held = d.chance(0.08) ? d.integer(0, clips - 1) : -1;
  int shape = d.integer(0, 9);
  // A long timeline at the default 1080p would take minutes to render.
  if ((clips > 16 || held >= 0) && shape == 0) shape = 4;
  if (shape == 0) {
    if (d.chance(0.5)) doc["width"] = 0;  // the default frame, 1920x1080
  } else if (shape == 1) {
    doc[key(d, "width")] = d.integer(2, 9);  // a few pixels, odd ones too
    doc[key(d, "height")] = d.integer(2, 9);
  } else if (shape == 2) {
    const int side = d.integer(16, 240);  // square
    doc[key(d, "width")] = side;
    doc[key(d, "height")] = side;
  } else if (shape == 3) {
    doc[key(d, "width")] = d.integer(60, 180);  // upright, as phones show
    doc[key(d, "height")] = d.integer(200, 320);
  } else {
    doc[key(d, "width")] = d.integer(64, 400);
    doc[key(d, "height")] = d.integer(64, 240);
  }
  const std::vector<double> speeds = {0, -1, 0.1, 0.25, 0.3, 0.5, 0.75, 1, 1, 1, 1, 1.5, 2, 4, 8};
  nlohmann::json list = nlohmann::json::array();
  double before = 0;  // the length of the clip before, for crossfades longer than it
  for (int i = 0; i < clips; ++i) {
    nlohmann::json c = nlohmann::json::object();
    const MarkedKind& kind = d.pick(kinds);
    c[key(d, "file")] = kind.File;
    out.Files.push_back(kind.File);
    const double speed = d.pick(speeds);
    setNumber(d, c, "speed", speed, 0.05);
    const double sp = speed > 0 ? speed : 1;
    // Mostly a second or two inside the source; now and then shorter than a frame,
    // exactly one frame, a short clip a crossfade may reach back over, past either
    // end of the source, before its start, or reversed.
    const int trim = d.integer(0, 19);
    double in = d.time(0, walkSeconds - 0.5), length = d.time(0.2, 2.5);
    if (trim == 0) length = d.time(0.001, 1.2 * frame * sp);
    if (trim == 1) in = d.time(walkSeconds - 1, walkSeconds + 3);
    if (trim == 2) length = d.time(walkSeconds - in, walkSeconds - in + 2);
    if (trim == 3) length = -d.time(0.01, 1);
    if (trim == 4) in = -d.time(0.01, 2);
    if (trim == 5) length = frame * sp;
    if (trim == 6) length = d.time(0.04, 0.3);
    if (i == held) length = d.time(walkSeconds - in, walkSeconds - in + 200 * sp);
    c[key(d, "inPt")] = in;
    c[key(d, "outPt")] = in + length;
    const double dur = std::max(0.0, length / sp);
    setNumber(d, c, "volume", d.pick(std::vector<double>{0, 0.3, 1, 1, 1.5}), 0.2);
    if (d.chance(0.15)) c[key(d, "muted")] = d.chance(0.7);
    if (d.chance(0.3)) c[key(d, "fadeIn")] = d.time(0, d.chance(0.2) ? 2 * dur + 1 : dur / 2);
    if (d.chance(0.3)) c[key(d, "fadeOut")] = d.time(0, d.chance(0.2) ? 2 * dur + 1 : dur / 2);
    if (d.chance(0.55)) {
      nlohmann::json tr = nlohmann::json::object();
      const int kindOfJoin = d.integer(0, 7);
      if (kindOfJoin == 0) tr["dur"] = 0.01;
      if (kindOfJoin == 1) tr[key(d, "dur")] = d.time(0.011, frame);  // under a frame
      if (kindOfJoin == 2) tr[key(d, "dur")] = d.time(dur, dur + 2);  // covers the clip
      if (kindOfJoin == 3)
        tr[key(d, "dur")] = d.time(before + 0.01, before + 3);  // reaches back past the clip before
      if (kindOfJoin >= 4) tr[key(d, "dur")] = d.time(0.011, std::max(0.02, 1.5 * dur));
      if (d.chance(0.5)) {
        tr["type"] = d.pick(std::vector<std::string>{"fade", "wipeleft", "", "Slide", "circle-open",
                                                     "pixelate", "revealleft", "zoomin", "starwipe"});
      }
      c[key(d, "transition")] = d.chance(0.05) ? nlohmann::json(nullptr) : tr;
    }
    if (d.chance(0.05)) c["label"] = "an unknown key";
    list.push_back(c);
    before = dur;
  }
  doc[key(d, "clips")] = list;
  const int tracks = d.chance(0.3) ? 0 : d.integer(1, 3);
  if (tracks == 0 && d.chance(0.5))
    doc["audio"] = d.chance(0.5) ? nlohmann::json(nullptr) : nlohmann::json::array();
  std::vector<std::string> sounding = {"hum.wav"};
  for (const MarkedKind& k : kinds) {
    if (k.Sound) sounding.push_back(k.File);
  }
  nlohmann::json audio = nlohmann::json::array();
  for (int j = 0; j < tracks; ++j) {
    nlohmann::json a = nlohmann::json::object();
    const std::string file = d.chance(0.7) ? "hum.wav" : d.pick(sounding);
    a[key(d, "file")] = file;
    out.Files.push_back(file);
    const double speed = d.pick(speeds);
    setNumber(d, a, "speed", speed, 0.05);
    const double sp = speed > 0 ? speed : 1;
    const double length = d.time(0.1, walkSeconds + 1.0);
    const double in = d.chance(0.1) ? -d.time(0.01, 2) : d.time(0, walkSeconds - 0.1);
    a[key(d, "inPt")] = in;
    a[key(d, "outPt")] = in + length;
    a[key(d, "start")] = d.chance(0.1) ? 2.9999 : d.time(d.chance(0.1) ? -2 : 0, 6);
    setNumber(d, a, "volume", d.pick(std::vector<double>{0, 0.2, 0.5, 1}), 0.2);
    if (d.chance(0.15)) a[key(d, "muted")] = d.chance(0.7);
    if (d.chance(0.3)) a[key(d, "fadeIn")] = d.time(0, length / sp);
    if (d.chance(0.3)) a[key(d, "fadeOut")] = d.time(0, 1.5 * length / sp);
    audio.push_back(a);
  }
  if (tracks > 0) doc[key(d, "audio")] = audio;
  return out;
}

// Walk: how many timelines, from which seed, and which of them this process renders:
// those whose number leaves Shard over Of (the same draws in every process, so that a
// walk split over processes is the one walk).
struct Walk {
  int Count = 24;
  std::uint64_t Seed = 20270103;
  int Shard = 0, Of = 1;
};

// walkSize reads QUARN_TIMELINE_WALK=<count>[:<seed>[:<shard>/<of>]].
Walk walkSize() {
  Walk w;
  if (const char* v = std::getenv("QUARN_TIMELINE_WALK")) {
    std::string s = v;
    auto colon = s.find(':');
    w.Count = std::stoi(s.substr(0, colon));
    if (colon != std::string::npos) {
      std::string rest = s.substr(colon + 1);
      auto second = rest.find(':');
      w.Seed = std::stoull(rest.substr(0, second));
      if (second != std::string::npos) {
        std::string shard = rest.substr(second + 1);
        auto slash = shard.find('/');
        w.Shard = std::stoi(shard.substr(0, slash));
        if (slash != std::string::npos) w.Of = std::max(1, std::stoi(shard.substr(slash + 1)));
      }
    }
  }
  return w;
}

// Where the editor puts each clip (seconds): it begins where everything joined before
// it ends, less its crossfade, shortened to the clip and to what is before it; a
// reversed trim lasts no time.
struct Placed {
  std::vector<double> Starts, Durs;
  double Total = 0;
};

// soundShift: how far after the file's start its beeps stand (markShift tells the
// same of its flashes): the sound stream's own start, and then the priming samples a
// container leaves in when it has no way to say how many there are (AAC in MPEG-TS
// starts 1,024 samples early), which ffmpeg plays as they stand.
double soundShift(const std::string& ffmpeg, const std::string& ffprobe, const std::string& file) {
  ToolRun r = runTool(ffprobe, {"-v", "error", "-select_streams", "a:0", "-show_entries",
                                "stream=start_time:format=start_time", "-of", "json", file});
  EXPECT_EQ(r.Status, 0) << r.Err;
  auto doc = nlohmann::json::parse(r.Out, nullptr, false);
  if (doc.is_discarded() || !doc.contains("format")) return 0;
  auto start = [](const nlohmann::json& o) {
    return o.is_object() && o.contains("start_time") ? std::stod(o["start_time"].get<std::string>()) : 0.0;
  };
  const auto streams = doc.value("streams", nlohmann::json::array());
  if (streams.empty()) return 0;
  // The sources beep from their first instant on, so the first beep found is where
  // the sound's own time 0 plays.
  const auto beeps = soundMarks(ffmpeg, file, 0.2);
  EXPECT_FALSE(beeps.empty()) << file << " has no beep";
  const double primed = beeps.empty() ? 0 : beeps.front();
  return start(streams[0]) - start(doc["format"]) + primed;
}

Placed place(const Timeline& t) {
  Placed p;
  for (std::size_t i = 0; i < t.Clips.size(); ++i) {
    const Clip& c = t.Clips[i];
    const double dur = std::max(0.0, (c.OutPt - c.InPt) / effective(c.Speed));
    double start = p.Total;
    if (i > 0 && joinsByCrossfade(c))
      start = p.Total - std::min({c.Transition->Dur, dur, p.Total, maxCrossfadeSeconds});
    p.Starts.push_back(start);
    p.Durs.push_back(dur);
    p.Total = start + dur;
  }
  return p;
}

// Where a file's flashes and beeps stand after its start, as ffmpeg reads it: a
// container without an edit list moves the stream that starts later.
struct Shifts {
  double Picture = 0, Sound = 0;
};

// A mark the render must show where the editor put it.
struct Expected {
  double At;
  bool Picture, Sound;
  std::size_t Clip;
  bool MayBeEarly = false;  // by up to a frame
};

// Hidden: the windows of a render where a clip is faded or blended with another, and
// its marks and time code may or may not show.
struct Hidden {
  std::vector<Window> Windows;
  bool at(double t) const {
    return std::any_of(Windows.begin(), Windows.end(),
                       [t](const Window& w) { return t >= w.From && t <= w.To; });
  }
};

Hidden hiddenIn(const Timeline& t, const Placed& p, double frame) {
  Hidden h;
  for (std::size_t i = 0; i < t.Clips.size(); ++i) {
    const Clip& c = t.Clips[i];
    const double start = p.Starts[i], end = start + p.Durs[i];
    if (i > 0 && joinsByCrossfade(c)) {
      const double before = p.Starts[i - 1] + p.Durs[i - 1];
      h.Windows.push_back({start - 2 * frame, std::max(before, start) + 2 * frame});
    }
    if (c.FadeIn > 0) h.Windows.push_back({start, start + c.FadeIn + frame});
    if (c.FadeOut > 0) h.Windows.push_back({std::max(start, end - c.FadeOut) - frame, end});
  }
  return h;
}

// expectedMarks: the marks of clips that play their marked source at its own speed,
// away from fades and crossfades and from the clip's ends; a flash shorter than an
// output frame may fall between two and is not looked for, nor are beeps of a clip
// whose sound is silenced or a timeline whose tracks may beep. A clip whose in-point
// lies before its source's start holds the source's first frame, a flash, until the
// source starts: its first flash is not looked for, its first beep is. Nor is a beep
// that another clip's beep, at any speed or gain, leaves too little quiet before for
// the finder (soundMarks) to hear it begin.
std::vector<Expected> expectedMarks(const Timeline& t, const Placed& p,
                                    const std::map<std::string, MarkedKind>& kinds,
                                    const std::map<std::string, Shifts>& shifts, double outFps) {
  std::vector<Expected> out;
  const double frame = 1 / outFps;
  bool tracksBeep = false;
  for (const AudioClip& a : t.Audio) tracksBeep = tracksBeep || a.File != "hum.wav";
  const Hidden hidden = hiddenIn(t, p, frame);
  for (std::size_t i = 0; i < t.Clips.size(); ++i) {
    const Clip& c = t.Clips[i];
    auto k = kinds.find(c.File);
    if (k == kinds.end() || k->second.Photo || k->second.VariableRate || effective(c.Speed) != 1) continue;
    const Shifts shift = shifts.at(c.File);
    const double srcFps = fps(k->second);
    const double flash = flashFrames / srcFps;
    // A beep at 0.8 of full scale needs a gain of a half or more to pass the finder's level.
    const bool heard = k->second.Sound && effectiveGain(c.Volume, c.Muted) >= 0.5 && !tracksBeep;
    // The finder judges the middle of the frame: a few pixels show no flash.
    const bool seen = flash >= frame && std::min(t.Width, t.Height) >= 24;
    // A crossfade shorter than a frame still blends one, which may bring the clip in a
    // frame before the editor's time.
    const bool early = i > 0 && joinsByCrossfade(c) && c.Transition->Dur < frame;
    for (double m = std::max(0.0, std::ceil(c.InPt / walkPeriod) * walkPeriod);
         m < std::min<double>(c.OutPt, walkSeconds); m += walkPeriod) {
      for (bool picture : {true, false}) {
        if (!(picture ? seen : heard)) continue;
        if (picture && m == 0 && c.InPt < 0) continue;
        const double at = p.Starts[i] + (m + (picture ? shift.Picture : shift.Sound) - c.InPt);
        // Away from the clip's ends, where a neighbour's mark or the cut may stand.
        if (at < p.Starts[i] + 2 * frame || at + flash + 2 * frame > p.Starts[i] + p.Durs[i]) continue;
        if (hidden.at(at) || hidden.at(at + flash)) continue;
        out.push_back({at, picture, !picture, i, early});
      }
    }
  }
  // Where every clip's beeps sound, speed and crossfades included.
  std::vector<Window> beeps;
  for (std::size_t i = 0; i < t.Clips.size(); ++i) {
    const Clip& c = t.Clips[i];
    auto k = kinds.find(c.File);
    if (k == kinds.end() || !k->second.Sound || effectiveGain(c.Volume, c.Muted) == 0) continue;
    const double sp = effective(c.Speed);
    const double length = flashFrames / fps(k->second) / sp;
    for (double m = 0; m < walkSeconds; m += walkPeriod) {
      const double at = p.Starts[i] + (m + shifts.at(c.File).Sound - c.InPt) / sp;
      if (at + length > p.Starts[i] && at < p.Starts[i] + p.Durs[i]) beeps.push_back({at, at + length});
    }
  }
  std::erase_if(out, [&](const Expected& e) {
    if (!e.Sound) return false;
    return std::any_of(beeps.begin(), beeps.end(), [&](const Window& b) {
      return b.From < e.At - slack && b.To + quietBeforeBeep + 2 * frame > e.At;
    });
  });
  return out;
}

// fittedSize: the width and height k's picture takes when it is fitted into t's
// frame, by its display aspect, as the graph fits it.
std::pair<int, int> fittedSize(const Timeline& t, const MarkedKind& k) {
  const double dar = static_cast<double>(k.Width) / k.Height;
  return {static_cast<int>(std::max(1L, std::min<long>(t.Width, std::lround(t.Height * dar)))),
          static_cast<int>(std::max(1L, std::min<long>(t.Height, std::lround(t.Width / dar))))};
}

// Levels: what each kind's picture shows at the centre of a plain render of it alone
// (centreLevels), read once: by a marked kind, its time code's level for each second;
// by a photo, its own.
struct Levels {
  std::map<std::string, std::vector<double>> TimeCode;
  std::map<std::string, double> Photo;
};

// A time code level read within this of the one a second gives, and nearer to it than
// to any other, shows that second.
constexpr double levelReach = 9;

// pictureFaults reads back, frame by frame, what each clip shows where the timeline
// puts it: a marked source's time code gives the second of the source it shows, which
// must be the second the clip's in-point, speed and place give that frame (the first
// frame held before the source starts, the last after it ends); a photo shows its own
// level, never black; a picture with alpha is black where it is transparent. Frames
// near a second's change (a frame of the output and of the source either way, at the
// clip's speed), under a flash, faded or blended, or at a clip's ends are not judged,
// nor a picture too small to read. It returns one line per clip that went wrong.
std::vector<std::string> pictureFaults(const Timeline& t, const Placed& p,
                                       const std::map<std::string, MarkedKind>& kinds,
                                       const std::map<std::string, Shifts>& shifts, const Levels& levels,
                                       double outFps, const std::vector<double>& centre,
                                       const std::function<std::vector<double>(int, int, int, int)>& box) {
  std::vector<std::string> out;
  if (std::min(t.Width, t.Height) < 24) return out;
  const double frame = 1 / outFps;
  const Hidden hidden = hiddenIn(t, p, frame);
  for (std::size_t i = 0; i < t.Clips.size(); ++i) {
    const Clip& c = t.Clips[i];
    auto kind = kinds.find(c.File);
    if (kind == kinds.end() || !kind->second.Picture || p.Durs[i] <= 0) continue;
    const MarkedKind& k = kind->second;
    const std::int64_t first = std::llround(p.Starts[i] * outFps);
    const std::int64_t end = std::llround((p.Starts[i] + p.Durs[i]) * outFps);
    const double sp = effective(c.Speed);
    const double srcFrame = k.Photo ? 0 : k.VariableRate ? 1.0 / 20 : 1 / fps(k);
    const double margin = 1.5 * frame * sp + 1.5 * srcFrame;
    const double shift = k.Photo ? 0 : shifts.at(c.File).Picture;
    // The fitted picture's box, for the transparent top quarter.
    const auto [w, h] = fittedSize(t, k);
    // The centre tenth of the frame must lie within the picture's flat middle.
    if (w < t.Width / 5 || h < t.Height / 5) continue;
    std::vector<double> top;
    if (k.Alpha && h >= 32 && w >= 16)
      box(t.Width / 2 - w / 4, (t.Height - h) / 2 + h / 16 + 1, w / 2, h / 8 - 2).swap(top);
    int wrong = 0, judged = 0;
    std::string first_wrong;
    for (std::int64_t n = first + 2; n + 2 < end && static_cast<std::size_t>(n) < centre.size(); ++n) {
      const double at = static_cast<double>(n) / outFps;
      if (hidden.at(at) || hidden.at(at + frame)) continue;
      std::string fault;
      if (!top.empty() && static_cast<std::size_t>(n) < top.size() && top[static_cast<std::size_t>(n)] > 12) {
        fault = "transparent top at level " + std::to_string(top[static_cast<std::size_t>(n)]);
      }
      if (k.Photo) {
        if (std::abs(centre[static_cast<std::size_t>(n)] - levels.Photo.at(c.File)) > 16) {
          fault = "photo at level " + std::to_string(centre[static_cast<std::size_t>(n)]) + " for " +
                  std::to_string(levels.Photo.at(c.File));
        }
      } else {
        const double src = c.InPt + static_cast<double>(n - first) * frame * sp - shift;
        const double last = walkSeconds - srcFrame;
        int second;
        if (src < flashFrames * srcFrame + margin) continue;  // the first frame, a flash
        if (src > last + margin) {
          second = static_cast<int>(std::floor(last));  // the last frame held
        } else {
          const double frac = src - std::floor(src);
          if (frac < flashFrames * srcFrame + margin || frac > 1 - margin || src > last - margin) continue;
          second = static_cast<int>(std::floor(src));
        }
        const std::vector<double>& code = levels.TimeCode.at(c.File);
        const double seen = centre[static_cast<std::size_t>(n)];
        const double want = code[static_cast<std::size_t>(second % timeCodeCycle)];
        bool nearer = false;
        for (double other : code) nearer = nearer || std::abs(seen - other) < std::abs(seen - want);
        if (std::abs(seen - want) > levelReach || nearer) {
          fault = "level " + std::to_string(seen) + " for second " + std::to_string(second) + " (" +
                  std::to_string(want) + ")";
        }
      }
      ++judged;
      if (!fault.empty() && wrong++ == 0) first_wrong = "frame " + std::to_string(n) + ": " + fault;
    }
    if (wrong > 0) {
      out.push_back("clip " + std::to_string(i) + " (" + c.File + "): " + std::to_string(wrong) + " of " +
                    std::to_string(judged) + " frames wrong, first " + first_wrong);
    }
  }
  return out;
}

// What the band of a clip may be off by, in ΔE2000, over the frames judged: its
// source's coding and the render's, at the walk's small sizes, cost up to about 1.
// HDR is mapped to SDR by a curve, which leaves colours near where they were: the
// walk's HLG band comes back 2.5 away.
constexpr double bandMeanLimit = 2.5, hdrBandMeanLimit = 4;

using BandReader = std::function<std::vector<std::array<double, 3>>(int, int, int, int)>;

// colourFaults reads the band along the bottom of every clip's fitted picture
// (bandRgb, support/mixed_media.h) in each of the clip's frames, away from its ends,
// fades and crossfades: decoded as BT.709 limited range, as every render is tagged, it
// must be the band's colour in the primaries of the clip's own source. A picture whose
// band is less than 16 pixels deep is not judged. It returns one line per clip that
// went wrong.
std::vector<std::string> colourFaults(const Timeline& t, const Placed& p,
                                      const std::map<std::string, MarkedKind>& kinds, double outFps,
                                      const BandReader& read) {
  std::vector<std::string> out;
  const double frame = 1 / outFps;
  const Hidden hidden = hiddenIn(t, p, frame);
  std::map<std::array<int, 4>, std::vector<std::array<double, 3>>> boxes;  // read once each
  std::array<double, 3> band{};
  for (int k = 0; k < 3; ++k) band[k] = bandRgb[k] / 255.0;
  for (std::size_t i = 0; i < t.Clips.size(); ++i) {
    const Clip& c = t.Clips[i];
    auto kind = kinds.find(c.File);
    if (kind == kinds.end() || !kind->second.Picture || p.Durs[i] <= 0) continue;
    const MarkedKind& k = kind->second;
    const auto [w, h] = fittedSize(t, k);
    if (h < 128 || w < 16) continue;
    const int width = static_cast<int>(t.Width), height = static_cast<int>(t.Height);
    const std::array<int, 4> box = {(width - w) / 2 + w * 3 / 8, (height - h) / 2 + h - h / 8 + h / 32, w / 4,
                                    h / 16};
    auto found = boxes.find(box);
    if (found == boxes.end()) found = boxes.emplace(box, read(box[0], box[1], box[2], box[3])).first;
    const auto& seen = found->second;
    const auto want = labOf(band, shownPrimaries(k));
    const std::int64_t first = std::llround(p.Starts[i] * outFps);
    const std::int64_t end = std::llround((p.Starts[i] + p.Durs[i]) * outFps);
    double sum = 0, worst = 0;
    std::int64_t judged = 0, worstAt = 0;
    for (std::int64_t n = first + 2; n + 2 < end && static_cast<std::size_t>(n) < seen.size(); ++n) {
      const double at = static_cast<double>(n) / outFps;
      if (hidden.at(at) || hidden.at(at + frame)) continue;
      const auto& yuv = seen[static_cast<std::size_t>(n)];
      const double e = deltaE2000(want, labOf(bt709Rgb(yuv[0], yuv[1], yuv[2]), "bt709"));
      sum += e;
      ++judged;
      if (e > worst) {
        worst = e;
        worstAt = n;
      }
    }
    const double limit = k.Transfer.empty() ? bandMeanLimit : hdrBandMeanLimit;
    if (judged > 0 && sum / static_cast<double>(judged) > limit) {
      out.push_back("clip " + std::to_string(i) + " (" + c.File + "): ΔE2000 " +
                    std::to_string(sum / static_cast<double>(judged)) + " over " + std::to_string(judged) +
                    " frames, worst " + std::to_string(worst) + " at frame " + std::to_string(worstAt));
    }
  }
  return out;
}

// What the walk knows of its media before it judges a render: each kind, the level of
// its time code each second (or its photo's), and where its marks stand in the file.
struct Known {
  std::map<std::string, MarkedKind> Kinds;
  std::map<std::string, Shifts> Shift;
  Levels Level;
};

// readKnown renders every kind alone and reads what the walk judges renders by, once
// per suite: the media stay the same.
void TimelineSpace::readKnown(Known& known) {
  static std::optional<Known> once;
  if (once) {
    known = *once;
    return;
  }
  for (const MarkedKind& k : markedKinds()) {
    known.Kinds[k.File] = k;
    // What the kind shows at the centre of a plain render of it alone: its time code's
    // level in the middle of each second, or the photo's.
    Timeline alone;
    alone.Width = 160;
    alone.Height = 90;
    alone.FPS = 25;
    Clip whole;
    whole.OutPt = walkSeconds;
    alone.Clips.push_back(whole);
    ScratchDir plain;
    Rendered r = render(plain, alone, {path(k.File)});
    ASSERT_EQ(r.State, "done") << k.File << ": " << r.Error;
    const std::vector<double> centre = centreLevels(ffmpeg, r.Out);
    ASSERT_EQ(centre.size(), static_cast<std::size_t>(walkSeconds * 25)) << k.File;
    if (k.Photo) {
      known.Level.Photo[k.File] = centre[12];
      std::printf("[ levels ] %s: photo %.0f\n", k.File.c_str(), centre[12]);
      continue;
    }
    std::vector<double>& code = known.Level.TimeCode[k.File];
    for (int second = 0; second < timeCodeCycle; ++second) {
      // A source shorter than the cycle holds its last second's level.
      code.push_back(centre[static_cast<std::size_t>((std::min(second, walkSeconds - 1) * 25) + 12)]);
    }
    known.Shift[k.File].Picture = k.Picture ? markShift(ffprobe, path(k.File)) : 0;
    known.Shift[k.File].Sound = k.Sound ? soundShift(ffmpeg, ffprobe, path(k.File)) : 0;
    std::printf("[ shifts ] %s: picture %+.4f sound %+.4f, time code %s\n", k.File.c_str(),
                known.Shift[k.File].Picture, known.Shift[k.File].Sound,
                ::testing::PrintToString(code).c_str());
  }
  once = known;
}

// judgeTimeline renders the document text (files: the path of each clip, then each
// track) and checks what a viewer sees and hears of it against where the timeline
// puts each clip. name tells the timeline in the log.
void TimelineSpace::judgeTimeline(const Known& known, const std::string& name, const std::string& text,
                                  const std::vector<std::string>& files) {
  auto t = decodeTimeline(text);
  ASSERT_TRUE(t) << t.error();
  applyFrameDefaults(*t);
  const double fps = writtenFps(*t);
  const Placed placed = place(*t);
  const std::int64_t frames = std::llround(placed.Total * fps);
  ScratchDir dir;
  const auto began = std::chrono::steady_clock::now();
  Rendered r = render(dir, *t, files);
  std::printf("[ walk ] %s: %zu clips at %.3f fps, %lld frames: %s in %.1f s\n", name.c_str(),
              t->Clips.size(), fps, static_cast<long long>(frames), r.State.c_str(),
              std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
  if (frames == 0) {
    EXPECT_EQ(r.State, "error");
    EXPECT_EQ(r.Error, "render failed: the timeline has no frame to render");
    return;
  }
  EXPECT_EQ(r.State, "done") << r.Error;
  if (r.State != "done") return;
  EXPECT_TRUE(playsInBrowsers(r.Info));
  EXPECT_EQ(r.Info.Width, t->Width - t->Width % 2);
  EXPECT_EQ(r.Info.Height, t->Height - t->Height % 2);
  EXPECT_EQ(r.Info.Sar, "1:1");
  EXPECT_EQ(r.Info.Frames, frames) << "frames for " << placed.Total << " s";
  EXPECT_NEAR(r.Info.AudioDuration, static_cast<double>(frames) / fps, 1 / fps) << "sound";

  const std::vector<double> centre = centreLevels(ffmpeg, r.Out);
  auto box = [&](int x, int y, int w, int h) { return boxLevels(ffmpeg, r.Out, x, y, w, h); };
  const auto wrong = pictureFaults(*t, placed, known.Kinds, known.Shift, known.Level, fps, centre, box);
  EXPECT_TRUE(wrong.empty()) << "clips showing what the timeline does not put there:\n"
                             << ::testing::PrintToString(wrong);
  const auto off = colourFaults(*t, placed, known.Kinds, fps, [&](int x, int y, int w, int h) {
    return boxColours(ffmpeg, r.Out, x, y, w, h);
  });
  EXPECT_TRUE(off.empty()) << "clips not in their own colours:\n" << ::testing::PrintToString(off);

  const auto marks = expectedMarks(*t, placed, known.Kinds, known.Shift, fps);
  if (!marks.empty()) {
    const auto pictures = whiteningsIn(centre, fps);
    const auto sounds = soundMarks(ffmpeg, r.Out, quietBeforeBeep);
    // A clip starts on the frame nearest the editor's time, half a frame away at
    // most, and its sound with it; a flash inside it shows on the output frame
    // nearest its own, another half frame when the rates differ.
    const double soundReach = 1 / fps + 2e-3;
    const double pictureReach = 1.5 / fps + 2e-3;
    for (const Expected& m : marks) {
      if (m.Picture) {
        auto p = nearest(pictures, m.At, 0.3);
        const double early = m.MayBeEarly ? 1 / fps : 0;
        EXPECT_TRUE(p && *p - m.At <= pictureReach && m.At - *p <= pictureReach + early)
            << "clip " << m.Clip << "'s flash at " << m.At << ": " << (p ? std::to_string(*p) : "none");
      }
      if (m.Sound) {
        auto s = nearest(sounds, m.At, 0.3);
        const double early = m.MayBeEarly ? 1 / fps : 0;
        EXPECT_TRUE(s && *s - m.At <= soundReach && m.At - *s <= soundReach + early)
            << "clip " << m.Clip << "'s beep at " << m.At << ": " << (s ? std::to_string(*s) : "none");
      }
    }
  }
}

TEST_F(TimelineSpace, TimelinesDrawnAtRandomRender) {
  const Walk walk = walkSize();
  const auto [count, seed] = std::pair{walk.Count, walk.Seed};
  Known known;
  readKnown(known);
  if (HasFatalFailure()) return;
  std::vector<MarkedKind> drawable;
  for (const auto& [file, k] : known.Kinds) drawable.push_back(k);
  Draw d(seed);
  int failed = 0, rendered = 0;
  for (int n = 0; n < count; ++n) {
    Drawn drawn = drawTimeline(d, drawable);
    if (n % walk.Of != walk.Shard) continue;
    ++rendered;
    const std::string text = drawn.Doc.dump();
    SCOPED_TRACE("timeline " + std::to_string(n) + " of seed " + std::to_string(seed) + ": " + text);
    // Said before it renders, so that a render that never ends shows which it was.
    std::printf("[ walk ] %d: %s\n", n, text.c_str());
    std::fflush(stdout);
    const int failuresBefore =
        ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
    judgeTimeline(known, std::to_string(n), text, paths(drawn.Files));
    if (::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count() !=
        failuresBefore) {
      ++failed;
    }
  }
  if (count > 0) {
    std::cout << "[ walk ] " << rendered << " of " << count << " timelines from seed " << seed << " (shard "
              << walk.Shard << " of " << walk.Of << "): " << failed << " failed\n";
  }
}

// Timelines earlier walks found faults in, judged as the walk judges them, so that
// each fault stays mended whatever the walk's seed.
TEST_F(TimelineSpace, TimelinesEarlierWalksFoundRender) {
  struct Case {
    std::string Found;
    std::string Doc;
  };
  const std::vector<Case> cases = {
      {"a music track that starts after the clips end cut the clips' last 23 ms of sound",
       R"({"Clips":[{"Speed":0.75,"file":"film.mov","inPt":-0.859,"outPt":1.436,"transition":{"dur)"
       R"(":4.072},"volume":null},{"file":"anamorphic.mov","inPt":1.068,"muted":true,"outPt":1.459)"
       R"(3092101084526,"speed":2.0,"volume":0.0},{"File":"photo.jpg","InPt":5.097,"OutPt":5.86735)"
       R"(9108402787,"fadeIn":0.223,"muted":true,"speed":1.0,"transition":{"dur":0.922,"type":"cir)"
       R"(cle-open"},"volume":1.0},{"Transition":{"dur":3.672,"type":"starwipe"},"Volume":1.0,"fil)"
       R"(e":"camera.mp4","inPt":0.901203087940105,"outPt":2.022203087940105,"speed":1.0},{"Speed")"
       R"(:4.0,"file":"uhd.mp4","inPt":0.778,"outPt":-0.16237617109774394,"volume":0.3},{"fadeIn":)"
       R"(0.684,"file":"anamorphic.mov","inPt":0.046082953252673704,"outPt":1.6040829532526737,"sp)"
       R"(eed":1.0,"transition":{"dur":0.832},"volume":1.5},{"Volume":0.3,"file":"camera.mp4","inP)"
       R"(t":-0.1514647163227161,"label":"an unknown key","outPt":0.11153528367728391,"speed":1.5})"
       R"(],"audio":[{"Muted":true,"Volume":0.2,"fadeIn":0.18,"file":"studio.mov","inPt":0.183,"ou)"
       R"(tPt":2.5189999999999997,"speed":2.0,"start":5.071282427623412},{"File":"hum.wav","fadeOu)"
       R"(t":1.4015731749521765,"inPt":-1.793,"muted":false,"outPt":-0.9869679766466399,"speed":0.)"
       R"(75,"start":4.123,"volume":null}],"fps":59.94,"height":183,"width":139})"},
      {"a crossfade written longer than ffmpeg's longest starts where the longest does",
       R"({"Fps":30.0,"clips":[{"file":"anamorphic.mov","inPt":2.06,"outPt":4.491,"speed":0.75,"tr)"
       R"(ansition":{"dur":2.6123726940471412},"volume":0.0},{"file":"camera.mp4","inPt":3.704,"ou)"
       R"(tPt":5.48,"speed":0.25,"volume":1.0},{"file":"photo.jpg","inPt":1.892,"outPt":2.80861724)"
       R"(66763584,"speed":0.25},{"File":"phone-portrait.mp4","Speed":1.5,"Volume":0.3,"inPt":-0.7)"
       R"(26,"outPt":1.318,"transition":{"dur":0.07746711709844945}},{"file":"surround.mp4","inPt")"
       R"(:0.561,"outPt":1.153,"speed":1.0,"volume":1.0},{"Volume":0.3,"fadeIn":0.081,"file":"alph)"
       R"(a.mov","inPt":1.544,"muted":true,"outPt":2.359,"speed":1.0,"transition":{"dur":0.273}},{)"
       R"("fadeIn":4.455,"fadeOut":0.317,"file":"photo.jpg","inPt":1.428,"outPt":3.777,"speed":1.0)"
       R"(,"volume":0.3},{"file":"camera.mp4","inPt":4.185,"outPt":4.212999999999999,"speed":1.5,")"
       R"(transition":{"dur":0.017,"type":"pixelate"},"volume":null},{"file":"alpha.png","inPt":2.)"
       R"(117,"outPt":3.364405790642855,"speed":-1.0,"transition":{"Dur":0.791,"type":"revealleft")"
       R"(},"volume":0.3},{"OutPt":2.426333333333333,"file":"phone-portrait.mp4","inPt":2.393,"spe)"
       R"(ed":1.0,"volume":0.3},{"Speed":1.5,"file":"broadcast.ts","inPt":2.094,"outPt":4.505,"tra)"
       R"(nsition":{"dur":1.449,"type":"pixelate"},"volume":0.3},{"file":"uhd.mp4","inPt":2.166926)"
       R"(781903399,"outPt":2.525926781903399,"speed":1.0,"transition":{"Dur":1.777,"type":"circle)"
       R"(-open"},"volume":1.0},{"Speed":0.0,"file":"broadcast.ts","inPt":1.9672472509919332,"outP)"
       R"(t":3.816247250991933},{"fadeOut":0.008,"file":"broadcast.ts","inPt":2.605013906824551,"o)"
       R"(utPt":3.105013906824551,"speed":1.0,"volume":0.3},{"File":"film.mov","Transition":{"dur")"
       R"(:1.6853297637619484},"inPt":1.963696876218236,"muted":true,"outPt":2.827947531857806,"sp)"
       R"(eed":1.0,"volume":1.0},{"Volume":0.3,"fadeOut":0.027,"file":"camera.mp4","inPt":2.131,"o)"
       R"(utPt":2.486503184211188,"speed":1.0},{"fadeOut":0.09960461057045074,"file":"phone-turned)"
       R"(.mp4","inPt":0.9375084499404617,"outPt":1.8108600379899644,"speed":2.0,"transition":{"du)"
       R"(r":0.297},"volume":0.3},{"Volume":1.0,"file":"uhd.mp4","inPt":1.162,"outPt":3.59,"speed")"
       R"(:1.0,"transition":{"dur":3.487,"type":"fade"}},{"fadeIn":0.33,"file":"photo.jpg","inPt":)"
       R"(1.668,"outPt":3.375,"speed":1.0,"transition":{"dur":3.796,"type":"Slide"},"volume":1.0},)"
       R"({"File":"variable.mp4","inPt":2.585,"outPt":2.62,"speed":1.0,"transition":{"dur":0.023},)"
       R"("volume":1.0},{"File":"sixty.mp4","inPt":2.68,"outPt":2.705,"speed":0.75,"transition":{")"
       R"(dur":0.021},"volume":1.5},{"Volume":1.0,"file":"film.mov","inPt":-0.884386590484924,"out)"
       R"(Pt":-0.44938659048492396,"speed":1.5},{"File":"mono.mkv","fadeIn":0.012,"inPt":0.644,"ou)"
       R"(tPt":0.9309006298214075,"speed":4.0,"volume":1.0},{"file":"phone-turned.mp4","inPt":-0.1)"
       R"(15,"muted":true,"outPt":0.7093409883190465,"speed":1.0,"volume":1.5},{"file":"studio.mov)"
       R"(","inPt":0.2817999930539373,"outPt":1.8157999930539375,"speed":0.3,"volume":0.0},{"file")"
       R"(:"film.mov","inPt":1.2963841281441904,"muted":true,"outPt":1.5253841281441904,"speed":0.)"
       R"(5,"volume":null},{"Volume":1.0,"fadeOut":0.18023160748717068,"file":"alpha.png","inPt":-)"
       R"(0.384,"outPt":0.9600000000000001,"transition":{"dur":0.023,"type":"wipeleft"}},{"OutPt":)"
       R"(4.5280000000000005,"file":"uhd.mp4","inPt":2.07,"speed":1.0,"transition":{"dur":4.214},")"
       R"(volume":1.0},{"fadeIn":1.516,"file":"web.webm","inPt":1.742,"muted":true,"outPt":3.709,")"
       R"(speed":0.5,"transition":null,"volume":1.0},{"file":"alpha.mov","inPt":2.715,"outPt":3.46)"
       R"(99999999999998,"speed":0.1,"volume":0.0},{"Volume":null,"fadeIn":13.46,"fadeOut":2.918,")"
       R"(file":"broadcast.ts","inPt":0.9527489652172001,"outPt":2.8407489652172,"speed":0.3,"tran)"
       R"(sition":{"dur":9.125}},{"file":"hlg.mov","inPt":1.777,"outPt":2.651,"speed":null,"transi)"
       R"(tion":{"Dur":2.744,"type":"fade"},"volume":1.5},{"File":"phone-portrait.mp4","inPt":3.10)"
       R"(2,"outPt":3.1055363484113276,"speed":0.1,"transition":{"dur":5.312,"type":"pixelate"},"v)"
       R"(olume":0.3},{"OutPt":1.7149691927786732,"fadeIn":0.261,"fadeOut":0.00028698235081662236,)"
       R"("file":"anamorphic.mov","inPt":1.4409691927786732,"speed":0.5},{"File":"film.mov","OutPt)"
       R"(":2.208924542180423,"fadeOut":0.665,"inPt":0.729,"speed":0.25,"volume":1.0},{"File":"hlg)"
       R"(.mov","fadeOut":0.061,"inPt":-1.412,"outPt":-1.19,"speed":0.0,"volume":1.0},{"File":"cam)"
       R"(era.mp4","inPt":3.468,"outPt":3.4701630415165443,"speed":0.25,"volume":0.0},{"file":"alp)"
       R"(ha.png","inPt":-1.645,"outPt":0.4209999999999998,"speed":1.0,"transition":{"dur":0.971},)"
       R"("volume":1.0},{"Volume":1.0,"fadeOut":0.637,"file":"phone-portrait.mp4","inPt":2.8381662)"
       R"(262564067,"outPt":4.352166226256407,"speed":1.0,"transition":{"dur":0.027,"type":"fade"})"
       R"(},{"FadeOut":0.862,"file":"alpha.mov","inPt":2.7165223929002518,"outPt":3.78452239290025)"
       R"(2,"speed":0.3,"transition":{"dur":1.292}},{"Speed":0.25,"Volume":1.5,"fadeOut":1.37,"fil)"
       R"(e":"hlg.mov","inPt":4.538,"outPt":5.9270000000000005},{"File":"uhd.mp4","inPt":1.907,"ou)"
       R"(tPt":3.996,"speed":0.0,"transition":{"dur":0.02,"type":"revealleft"},"volume":0.0},{"Out)"
       R"(Pt":6.461619103264792,"Speed":0.1,"fadeIn":6.222817250359964,"file":"phone-portrait.mp4")"
       R"(,"inPt":0.12,"transition":{"dur":70.007,"type":"starwipe"}},{"fadeOut":0.105,"file":"ana)"
       R"(morphic.mov","inPt":3.706685193843753,"muted":true,"outPt":4.084685193843753,"speed":1.5)"
       R"(,"transition":{"dur":0.2737089634441954}},{"InPt":0.502,"fadeIn":0.8919883398159042,"fad)"
       R"(eOut":0.003,"file":"alpha.mov","outPt":0.5045687676544397,"speed":0.1,"volume":1.0},{"Sp)"
       R"(eed":8.0,"file":"phone-turned.mp4","inPt":2.4220604376296957,"outPt":4.469418565055753,")"
       R"(transition":{"Dur":0.030977835285741377,"type":"pixelate"},"volume":1.5},{"InPt":1.84485)"
       R"(92857226132,"file":"alpha.mov","outPt":4.313230285626478,"speed":2.0,"transition":{"dur")"
       R"(:0.019},"volume":1.5},{"InPt":3.992,"file":"uhd-hevc10.mp4","outPt":5.4719999999999995,")"
       R"(speed":1.0,"transition":null},{"file":"anamorphic.mov","inPt":1.4622594849559767,"outPt")"
       R"(:5.518259484955976,"speed":1.5,"transition":{"dur":0.019,"type":"starwipe"},"volume":0.3)"
       R"(},{"Volume":0.3,"file":"surround.mp4","inPt":5.002401187092396,"muted":false,"outPt":6.9)"
       R"(82401187092396,"speed":-1.0},{"FadeIn":1.302,"InPt":1.588,"Volume":1.0,"fadeOut":0.24782)"
       R"(369327309284,"file":"alpha.png","outPt":2.9690000000000003,"speed":1.0},{"OutPt":6.21672)"
       R"(3894762855,"file":"phone-portrait.mp4","inPt":3.754,"muted":true,"volume":1.5},{"Speed":)"
       R"(4.0,"fadeIn":0.102,"fadeOut":0.234,"file":"surround.mp4","inPt":1.228,"outPt":3.18896290)"
       R"(17889227,"volume":1.5},{"InPt":0.860229750099052,"fadeOut":1.076,"file":"camera.mp4","ou)"
       R"(tPt":1.8672297500990518,"speed":0.25,"transition":{"dur":2.129},"volume":0.0},{"fadeIn":)"
       R"(0.473,"file":"anamorphic.mov","inPt":3.2580113151661445,"outPt":5.706223380321091,"speed)"
       R"(":1.5,"volume":1.5},{"file":"mono.mkv","inPt":2.007,"outPt":3.072,"speed":2.0,"volume":1)"
       R"(.0},{"Speed":1.0,"file":"sixty.mp4","inPt":1.809,"outPt":3.3716356106653658,"volume":0.3)"
       R"(},{"file":"variable.mp4","inPt":0.816,"muted":true,"outPt":1.0899999999999999,"speed":0.)"
       R"(1,"transition":{"dur":2.592,"type":"circle-open"},"volume":1.0},{"Speed":-1.0,"file":"ph)"
       R"(oto-portrait.png","inPt":-1.633,"outPt":-0.274,"transition":{"dur":5.475,"type":""},"vol)"
       R"(ume":1.0},{"fadeIn":0.0,"file":"uhd-hevc10.mp4","inPt":3.718,"outPt":3.54,"speed":8.0,"t)"
       R"(ransition":{"dur":0.01,"type":"starwipe"},"volume":0.0},{"file":"sixty.mp4","inPt":3.005)"
       R"(,"outPt":4.726,"speed":1.5,"transition":{"dur":0.351},"volume":1.0},{"fadeIn":0.14926326)"
       R"(993242656,"file":"photo-portrait.png","inPt":2.215,"outPt":3.405,"speed":-1.0,"volume":1)"
       R"(.0},{"file":"hlg.mov","inPt":5.622,"outPt":6.595,"speed":1.0},{"File":"web.webm","fadeIn)"
       R"(":0.481,"fadeOut":1.412,"inPt":3.375,"outPt":4.981,"speed":0.3,"transition":{"dur":0.01,)"
       R"("type":"zoomin"},"volume":1.5},{"Volume":1.5,"fadeOut":1.5686085482758925,"file":"broadc)"
       R"(ast.ts","inPt":5.54,"outPt":8.027000000000001,"speed":0.75},{"OutPt":3.5664955713013633,)"
       R"("Speed":0.0,"file":"film.mov","inPt":2.9174955713013633},{"File":"variable.mp4","inPt":0)"
       R"(.032,"outPt":0.082,"transition":{"Dur":0.11320036541817824,"type":""},"volume":0.0},{"Ou)"
       R"(tPt":3.492,"Transition":null,"fadeOut":0.48609048812442385,"file":"anamorphic.mov","inPt)"
       R"(":2.162,"speed":0.5},{"InPt":2.850842020314358,"OutPt":2.858842020314358,"file":"mono.mk)"
       R"(v","speed":1.0,"transition":{"dur":0.01},"volume":1.0},{"file":"variable.mp4","inPt":0.3)"
       R"(89,"muted":true,"outPt":2.5380000000000003,"speed":0.3,"volume":0.3},{"Volume":null,"fil)"
       R"(e":"studio.mov","inPt":3.592,"muted":true,"outPt":5.635,"speed":0.3},{"fadeOut":0.016,"f)"
       R"(ile":"photo-portrait.png","inPt":3.569,"outPt":5.8759999999999994,"speed":8.0,"transitio)"
       R"(n":{"dur":0.385,"type":"starwipe"}},{"OutPt":5.137213287415252,"file":"phone-turned.mp4")"
       R"(,"inPt":4.1262132874152515,"muted":true,"speed":0.25},{"FadeOut":0.731,"file":"web.webm")"
       R"(,"inPt":2.892,"outPt":4.895423571269301,"speed":1.0,"volume":0.0},{"file":"alpha.mov","i)"
       R"(nPt":4.022,"muted":true,"outPt":6.0010270158519665,"speed":-1.0,"transition":{"dur":0.66)"
       R"(8,"type":"starwipe"},"volume":0.3},{"fadeIn":0.057,"file":"film.mov","inPt":0.632,"outPt)"
       R"(":2.959,"speed":0.25,"volume":0.0},{"file":"film.mov","inPt":-1.114,"muted":true,"outPt")"
       R"(:-0.5786378953388367,"speed":0.0,"transition":{"dur":0.144916749807232}},{"fadeIn":1.419)"
       R"(4848082373157,"file":"variable.mp4","inPt":2.006,"outPt":3.5071797931432425,"speed":0.1,)"
       R"("volume":1.0},{"fadeOut":3.148,"file":"photo-portrait.png","inPt":2.646,"outPt":4.532,"s)"
       R"(peed":0.25,"transition":{"dur":0.01},"volume":0.3},{"fadeIn":0.001,"fadeOut":0.000774462)"
       R"(8637881468,"file":"broadcast.ts","inPt":4.463,"muted":false,"outPt":4.47,"volume":0.3},{)"
       R"("fadeIn":0.195,"file":"alpha.mov","inPt":3.274,"muted":true,"outPt":4.8555030234887,"spe)"
       R"(ed":4.0,"volume":1.0},{"fadeIn":0.649,"file":"phone-portrait.mp4","inPt":2.8473449758111)"
       R"(4,"outPt":4.303045388939046,"speed":1.0,"transition":{"dur":0.01},"volume":1.5},{"file":)"
       R"("photo-portrait.png","inPt":2.708,"outPt":2.847118594621765,"speed":0.3},{"InPt":-1.603,)"
       R"("file":"surround.mp4","outPt":-0.09200000000000008,"speed":0.25,"volume":1.0},{"File":"s)"
       R"(urround.mp4","inPt":2.365,"outPt":2.7310000000000003,"speed":2.0,"volume":0.0},{"File":")"
       R"(uhd-hevc10.mp4","InPt":3.075,"Muted":false,"fadeOut":0.014,"outPt":3.1083333333333334,"s)"
       R"(peed":1.0,"volume":1.5},{"Volume":1.0,"fadeOut":0.178,"file":"alpha.mov","inPt":3.127,"m)"
       R"(uted":true,"outPt":3.401,"speed":0.25,"transition":{"dur":0.165,"type":"fade"}},{"fadeIn)"
       R"(":0.22,"file":"broadcast.ts","inPt":1.306885530735805,"outPt":1.6788855307358048,"speed")"
       R"(:0.75,"volume":1.0},{"File":"uhd-hevc10.mp4","inPt":3.413484537213973,"outPt":4.27073509)"
       R"(0289131,"speed":1.0},{"fadeIn":0.25771458871533653,"file":"studio.mov","inPt":0.265,"out)"
       R"(Pt":2.378,"speed":1.0,"transition":{"Dur":0.731},"volume":0.0},{"File":"anamorphic.mov",)"
       R"("Speed":1.0,"inPt":2.775,"outPt":4.247,"transition":{"Dur":4.236},"volume":0.3},{"fadeIn)"
       R"(":0.03168680473858606,"fadeOut":0.106,"file":"film.mov","inPt":2.043530377322908,"outPt")"
       R"(:3.0162819434307764,"speed":4.0,"transition":null,"volume":null},{"OutPt":4.817890323687)"
       R"(445,"fadeIn":1.094,"file":"broadcast.ts","inPt":3.14,"muted":false,"speed":0.75,"transit)"
       R"(ion":{"Dur":2.432,"type":"starwipe"},"volume":0.3},{"File":"mono.mkv","inPt":1.407765658)"
       R"(4181424,"outPt":0.8057656584181424,"speed":0.5,"transition":{"dur":0.015405102317531248,)"
       R"("type":"Slide"},"volume":1.0},{"Speed":1.5,"Volume":0.3,"file":"broadcast.ts","inPt":1.1)"
       R"(6,"outPt":1.827},{"InPt":3.9932441969468835,"file":"anamorphic.mov","outPt":4.9102441969)"
       R"(46883,"speed":4.0,"transition":{"dur":0.259}},{"fadeIn":0.711,"fadeOut":0.005,"file":"al)"
       R"(pha.png","inPt":0.7,"muted":true,"outPt":1.1780367729438055,"speed":0.5,"transition":{"d)"
       R"(ur":0.9245092688893345,"type":"wipeleft"},"volume":0.3},{"fadeIn":0.0,"fadeOut":0.0,"fil)"
       R"(e":"studio.mov","inPt":3.5620572877343464,"outPt":2.7760572877343463,"speed":1.5,"transi)"
       R"(tion":{"dur":0.019},"volume":1.0},{"fadeIn":0.06649828609336977,"file":"uhd.mp4","inPt":)"
       R"(1.989,"outPt":2.8756911363081334,"speed":1.0,"transition":{"dur":1.285},"volume":1.5},{")"
       R"(FadeOut":0.002,"OutPt":4.906,"fadeIn":0.005,"file":"variable.mp4","inPt":3.884,"speed":8)"
       R"(.0,"volume":1.0}],"height":74,"width":93})"},
      {"a clip sped up eightfold at 1 fps, held past its source's end, showed black",
       R"({"audio":[{"File":"hum.wav","inPt":0.43790672767418803,"muted":true,"outPt":1.797906727674)"
       R"(1882,"speed":-1.0,"start":2.163,"volume":0.0}],"clips":[{"file":"web.webm","inPt":0.371926)"
       R"(45036569605,"outPt":2.5769094921300115,"speed":0.5,"transition":{"dur":1.07},"volume":1.5})"
       R"(,{"fadeIn":1.407,"file":"alpha.png","inPt":0.113,"outPt":1.314,"speed":0.5,"transition":{")"
       R"(dur":1.6455081542188406,"type":"wipeleft"},"volume":0.3},{"file":"phone-turned.mp4","inPt")"
       R"(:0.195,"outPt":2.545,"speed":0.5,"volume":null},{"fadeOut":0.027,"file":"anamorphic.mov",")"
       R"(inPt":0.401,"outPt":2.526,"speed":2.0,"volume":1.5},{"OutPt":6.76,"fadeIn":0.3334729726804)"
       R"(166,"fadeOut":1.794,"file":"hlg.mov","inPt":4.482,"muted":true,"speed":1.5},{"File":"anamo)"
       R"(rphic.mov","inPt":2.771,"muted":true,"outPt":4.968999999999999,"speed":1.0,"volume":0.0},{)"
       R"("file":"sixty.mp4","inPt":1.882,"outPt":2.147,"speed":1.5,"volume":1.0},{"InPt":1.615,"Spe)"
       R"(ed":8.0,"file":"hlg.mov","muted":true,"outPt":722.134,"volume":0.0},{"InPt":0.122,"Transit)"
       R"(ion":{"dur":1.503,"type":"Slide"},"file":"film.mov","outPt":1.0425278199193424,"speed":0.0)"
       R"(,"volume":0.3},{"fadeOut":0.012,"file":"alpha.png","inPt":0.013,"outPt":1.754,"speed":0.5,)"
       R"("transition":{"dur":0.01,"type":"circle-open"},"volume":0.0},{"OutPt":1.7919999999999998,")"
       R"(Speed":1.0,"fadeIn":0.10427317263849899,"file":"alpha.mov","inPt":1.525,"volume":1.5},{"In)"
       R"(Pt":3.862,"file":"sixty.mp4","label":"an unknown key","outPt":6.227,"speed":0.25,"volume":)"
       R"(1.0},{"fadeIn":0.386,"file":"mono.mkv","inPt":2.9208313044325536,"outPt":4.642835339447105)"
       R"(,"speed":0.75,"volume":0.0},{"FadeOut":0.144,"Transition":{"dur":0.2616623561447544},"file)"
       R"(":"surround.mp4","inPt":1.938,"outPt":2.262,"speed":0.75},{"fadeIn":0.087,"file":"variable)"
       R"(.mp4","inPt":4.503,"outPt":5.199506521931479,"speed":-1.0,"volume":0.0},{"File":"studio.mo)"
       R"(v","fadeIn":0.4091667546445219,"inPt":0.06352288022364805,"label":"an unknown key","muted")"
       R"(:false,"outPt":0.37630950738839675,"speed":8.0,"transition":{"dur":1.949},"volume":1.5},{")"
       R"(file":"broadcast.ts","inPt":2.26,"label":"an unknown key","outPt":3.439,"speed":0.5,"trans)"
       R"(ition":{"dur":2.0372577444714577}},{"file":"broadcast.ts","inPt":3.4975296008073595,"outPt)"
       R"(":4.156421436177824,"speed":-1.0,"transition":{"dur":0.931},"volume":1.5},{"fadeIn":0.5043)"
       R"(269844625894,"fadeOut":0.923,"file":"hlg.mov","inPt":0.86,"outPt":3.298,"speed":0.5,"trans)"
       R"(ition":{"dur":5.621931568427924},"volume":1.0},{"Volume":0.0,"fadeIn":0.289,"fadeOut":0.26)"
       R"(91201023282666,"file":"uhd-hevc10.mp4","inPt":0.753,"muted":true,"outPt":1.026,"speed":0.2)"
       R"(5,"transition":{"dur":0.0550979847584441,"type":"pixelate"}},{"OutPt":3.897,"Speed":-1.0,")"
       R"(Transition":{"dur":2.558,"type":"wipeleft"},"file":"mono.mkv","inPt":1.75,"muted":false,"v)"
       R"(olume":0.0},{"file":"surround.mp4","inPt":3.748,"outPt":5.177287390795003,"speed":8.0,"tra)"
       R"(nsition":{"dur":0.23539599582288842},"volume":0.0},{"OutPt":2.808609117865408,"file":"phon)"
       R"(e-turned.mp4","inPt":0.534,"speed":1.0,"transition":{"dur":1.8333469580052122}},{"file":"s)"
       R"(ixty.mp4","inPt":1.2091714043535773,"outPt":1.3321714043535773,"speed":null,"volume":0.0},)"
       R"({"InPt":1.774546702624543,"fadeOut":0.087,"file":"camera.mp4","muted":true,"outPt":2.00054)"
       R"(6702624543,"speed":0.75,"volume":0.3}],"fps":1.0,"height":222,"width":131})"},
  };
  Known known;
  readKnown(known);
  if (HasFatalFailure()) return;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Found);
    auto t = decodeTimeline(c.Doc);
    ASSERT_TRUE(t) << t.error();
    std::vector<std::string> files;
    for (const Clip& clip : t->Clips) files.push_back(clip.File);
    for (const AudioClip& a : t->Audio) files.push_back(a.File);
    judgeTimeline(known, c.Found, c.Doc, paths(files));
  }
}

// QUARN_TIMELINE_ONE=<document> renders that one document (its files named from the
// walk's media) and shows its graph and what came out: for a failure the walk found.
TEST_F(TimelineSpace, OneTimelineOnRequest) {
  const char* text = std::getenv("QUARN_TIMELINE_ONE");
  if (text == nullptr) GTEST_SKIP() << "QUARN_TIMELINE_ONE names no document";
  auto t = decodeTimeline(text);
  ASSERT_TRUE(t) << t.error();
  std::vector<std::string> files;
  for (const Clip& c : t->Clips) files.push_back(c.File);
  for (const AudioClip& a : t->Audio) files.push_back(a.File);
  Timeline named = *t;
  const auto stored = storeAt(named, paths(files));
  const RenderPlan plan = planRender(named, stored, probes());
  const Graph graph = buildGraph(plan);
  std::printf("graph: %s\nframes %lld\n", graph.Text.c_str(), static_cast<long long>(plan.Frames.Frames));
  std::printf("command: %s\n",
              nlohmann::json(renderArgs(plan, graph, encoderLadder().back(), "OUT.mp4")).dump().c_str());
  ScratchDir dir;
  Rendered r = render(dir, *t, paths(files));
  std::printf("state %s %s: %lld frames, sound %.3f s\n", r.State.c_str(), r.Error.c_str(),
              static_cast<long long>(r.Info.Frames), r.Info.AudioDuration);
  if (r.State != "done") return;
  std::printf("flashes:");
  for (double at : pictureMarks(ffmpeg, r.Out, writtenFps(plan.Edit))) std::printf(" %.3f", at);
  std::printf("\nbeeps:");
  for (double at : soundMarks(ffmpeg, r.Out, quietBeforeBeep)) std::printf(" %.4f", at);
  std::printf("\n");
}

}  // namespace

}  // namespace quarn
