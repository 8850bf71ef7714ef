// The timeline document and the filter graph built from it. Decoding is deterministic
// and exact: what decodes, written back as JSON with its numbers in shortest form,
// decodes to the same bits. The graph of any decoded timeline is one line of
// well-formed chains: balanced labels, every stream produced once and consumed once,
// only the two final streams left over.
//
// Input: the document text up to the first NUL byte; the bytes after it say which
// clips have sound (bit i of byte i/8). Without a NUL every clip has sound.
#include "render/document/timeline.h"

#include <cstdint>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "render/planning/graph.h"

using namespace quarn;

namespace {

using json = nlohmann::json;

bool same(double a, double b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

bool same(const Clip& a, const Clip& b) {
  bool tr = a.Transition.has_value() == b.Transition.has_value() &&
            (!a.Transition ||
             (a.Transition->Type == b.Transition->Type && same(a.Transition->Dur, b.Transition->Dur)));
  return tr && a.File == b.File && same(a.InPt, b.InPt) && same(a.OutPt, b.OutPt) && same(a.Speed, b.Speed) &&
         same(a.Volume, b.Volume) && a.Muted == b.Muted && same(a.FadeIn, b.FadeIn) &&
         same(a.FadeOut, b.FadeOut);
}

bool same(const AudioClip& a, const AudioClip& b) {
  return a.File == b.File && same(a.Start, b.Start) && same(a.InPt, b.InPt) && same(a.OutPt, b.OutPt) &&
         same(a.Speed, b.Speed) && same(a.Volume, b.Volume) && a.Muted == b.Muted &&
         same(a.FadeIn, b.FadeIn) && same(a.FadeOut, b.FadeOut);
}

bool same(const Timeline& a, const Timeline& b) {
  if (a.Width != b.Width || a.Height != b.Height || !same(a.FPS, b.FPS)) return false;
  if (a.Clips.size() != b.Clips.size() || a.Audio.size() != b.Audio.size()) return false;
  for (std::size_t i = 0; i < a.Clips.size(); ++i) {
    if (!same(a.Clips[i], b.Clips[i])) return false;
  }
  for (std::size_t i = 0; i < a.Audio.size(); ++i) {
    if (!same(a.Audio[i], b.Audio[i])) return false;
  }
  return true;
}

bool isLabelChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':';
}

// readLabels takes the "[label]" items at the front of s.
std::vector<std::string> readLabels(std::string_view& s) {
  std::vector<std::string> out;
  while (!s.empty() && s.front() == '[') {
    std::size_t close = s.find(']');
    check(close != std::string_view::npos, "a label is closed");
    std::string_view label = s.substr(1, close - 1);
    check(!label.empty(), "a label is not empty");
    for (char c : label) check(isLabelChar(c), "a label holds letters, digits and ':' only");
    out.emplace_back(label);
    s.remove_prefix(close + 1);
  }
  return out;
}

void checkGraph(const RenderPlan& plan, const std::vector<bool>& audioPresent) {
  const Graph g = buildGraph(plan);
  const Timeline& t = plan.Edit;
  // A timeline shorter than a frame has no graph.
  if (plan.Frames.Frames <= 0) {
    check(g.Text.empty(), "no frame, no graph");
    return;
  }
  for (char c : g.Text) {
    check(c >= 0x20 && c < 0x7f, "the graph is one line of printable ASCII");
  }
  check(!g.Text.empty(), "a timeline with clips has a graph");
  const std::size_t clips = t.Clips.size();
  const std::size_t inputs = clips + t.Audio.size();
  std::set<std::string> usedStreams;
  std::set<std::string> open;  // produced, not yet consumed
  std::set<std::string> produced;
  std::string_view rest(g.Text);
  while (true) {
    std::size_t end = rest.find(';');
    std::string_view chain = rest.substr(0, end);
    for (const std::string& in : readLabels(chain)) {
      std::size_t colon = in.find(':');
      if (colon != std::string::npos) {
        std::size_t n = std::stoul(in.substr(0, colon));
        std::string kind = in.substr(colon + 1);
        check(n < inputs, "a stream of an input that exists");
        check(kind == "a" || (kind == "v" && n < clips), "video comes only from clips");
        check(kind == "v" || n >= clips || (n < audioPresent.size() && audioPresent[n]),
              "sound only from a clip that has it");
        check(usedStreams.insert(in).second, "each input stream is read once");
      } else {
        check(open.erase(in) == 1, "a chain reads only a stream produced before and unread");
      }
    }
    std::size_t filterEnd = chain.find('[');
    std::string_view filters = chain.substr(0, filterEnd);
    check(!filters.empty(), "each chain has filters");
    check(filters.find(']') == std::string_view::npos, "no stray bracket");
    chain.remove_prefix(filters.size());
    auto outs = readLabels(chain);
    check(chain.empty(), "a chain ends with its output labels");
    check(!outs.empty(), "each chain produces a stream");
    for (const std::string& o : outs) {
      check(o.find(':') == std::string::npos, "an output is not named like an input");
      check(produced.insert(o).second, "each stream is produced once");
      open.insert(o);
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  // A clip that covers no frame of the output (an out-point at or before its in-point,
  // or one that rounds to no frame) is left out whole.
  for (std::size_t i = 0; i < clips; ++i) {
    const bool shows = plan.Frames.Clips[i].Count > 0;
    check(usedStreams.count(std::to_string(i) + ":v") == (shows ? 1u : 0u),
          "every clip's picture that shows is used, and no other");
  }
  for (std::size_t j = 0; j < t.Audio.size(); ++j) {
    check(usedStreams.count(std::to_string(clips + j) + ":a") == 1, "every track is used");
  }
  check(open.size() == 2, "two streams are left: the result's picture and sound");
  check(open.count(g.VOut.substr(1, g.VOut.size() - 2)) == 1 && g.VOut.front() == '[' && g.VOut.back() == ']',
        "vOut is the picture left over");
  check(open.count(g.AOut.substr(1, g.AOut.size() - 2)) == 1 && g.AOut.front() == '[' && g.AOut.back() == ']',
        "aOut is the sound left over");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::size_t nul = in.find('\0');
  std::string_view text = in.substr(0, nul);

  auto first = decodeTimeline(text);
  auto second = decodeTimeline(text);
  check(first.ok() == second.ok(), "decoding is deterministic");
  if (!first) {
    check(first.error() == second.error(), "the same error each time");
    return 0;
  }
  check(same(*first, *second), "the same timeline each time");

  std::string written = encodeTimeline(*first);
  auto again = decodeTimeline(written);
  check(again.ok(), "a decoded timeline written back decodes");
  check(same(*first, *again), "written back, it decodes to the same bits");

  Timeline t = std::move(*first);
  applyFrameDefaults(t);
  check(t.Width > 0 && t.Height > 0, "frame defaults leave a frame size");
  if (t.Clips.empty()) {
    check(buildGraph(withSound(t, {})).Text.empty(), "no clips, no graph");
    return 0;
  }
  std::vector<bool> audioPresent(t.Clips.size(), true);
  if (nul != std::string_view::npos) {
    std::string_view flags = in.substr(nul + 1);
    for (std::size_t i = 0; i < audioPresent.size(); ++i) {
      audioPresent[i] = i / 8 < flags.size() && (static_cast<unsigned char>(flags[i / 8]) >> (i % 8)) & 1;
    }
  }
  checkGraph(withSound(t, audioPresent), audioPresent);
  checkGraph(withSound(t, {}), {});
  return 0;
}
