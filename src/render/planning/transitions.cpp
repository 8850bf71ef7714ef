/*
 * Turns a loosely spelled transition type into a name ffmpeg's xfade takes. transitionKind
 * normalises the spelling and looks it up in two fixed tables; chooseTransition then fits that
 * kind to a set of names such as offeredTransitions reads from ffmpeg's help text. Both fall back
 * to "fade" rather than report an error. The tables are function-local statics, built on first use
 * and only read afterwards.
 */
#include "render/planning/transitions.h"

#include <cctype>
#include <utility>

namespace quarn {

namespace {

std::string squeezed(std::string_view type) {
  std::string out;
  for (char c : type) {
    // The cast matters: isspace and tolower are undefined for a negative char, which a byte of
    // UTF-8 text can be.
    if (c == '-' || c == '_' || std::isspace(static_cast<unsigned char>(c))) continue;
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

bool startsWith(const std::string& s, std::string_view prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

const std::vector<std::string>& xfadeNames() {
  static const std::vector<std::string> names = {
      "fade",     "wipeleft",   "wiperight",   "wipeup",    "wipedown",   "slideleft",  "slideright",
      "slideup",  "slidedown",  "circlecrop",  "rectcrop",  "distance",   "fadeblack",  "fadewhite",
      "radial",   "smoothleft", "smoothright", "smoothup",  "smoothdown", "circleopen", "circleclose",
      "vertopen", "vertclose",  "horzopen",    "horzclose", "dissolve",   "pixelize",   "diagtl",
      "diagtr",   "diagbl",     "diagbr",      "hlslice",   "hrslice",    "vuslice",    "vdslice",
      "hblur",    "fadegrays",  "wipetl",      "wipetr",    "wipebl",     "wipebr",     "squeezeh",
      "squeezev", "zoomin",     "fadefast",    "fadeslow",  "hlwind",     "hrwind",     "vuwind",
      "vdwind",   "coverleft",  "coverright",  "coverup",   "coverdown",  "revealleft", "revealright",
      "revealup", "revealdown",
  };
  return names;
}

// Keys must be spelled as squeezed leaves them, in lower case without separators, since
// transitionKind compares them exactly: "Fade-To_Black" is found as "fadetoblack".
const std::vector<std::pair<std::string, std::string>>& editorTransitionNames() {
  // Checked before xfade's own names: an editor's "dissolve" is a crossfade, where
  // xfade's is a grain of noise.
  static const std::vector<std::pair<std::string, std::string>> names = {
      {"crossfade", "fade"},        {"dissolve", "fade"},    {"mix", "fade"},
      {"fadetoblack", "fadeblack"}, {"dip", "fadeblack"},    {"fadetowhite", "fadewhite"},
      {"wipe", "wipeleft"},         {"slide", "slideleft"},  {"push", "slideleft"},
      {"circle", "circleopen"},     {"iris", "circleopen"},  {"clockwipe", "radial"},
      {"zoom", "zoomin"},           {"blur", "hblur"},       {"pixelate", "pixelize"},
      {"mosaic", "pixelize"},       {"squeeze", "squeezeh"},
  };
  return names;
}

std::string transitionKind(std::string_view type) {
  const std::string name = squeezed(type);
  for (const auto& [editor, kind] : editorTransitionNames()) {
    if (name == editor) return kind;
  }
  for (const std::string& kind : xfadeNames()) {
    if (name == kind) return kind;
  }
  return "fade";
}

// FellBack stays false for a requested "fade", even when offered is empty.
TransitionChoice chooseTransition(const std::string& kind, const std::set<std::string>& offered) {
  if (offered.count(kind)) return {kind, false};
  // The later kinds, each drawn as the older one that moves the same way.
  std::string older;
  for (auto [prefix, as] : {std::pair{"reveal", "wipe"}, std::pair{"cover", "slide"}}) {
    // Only the prefix is swapped and the direction kept: "revealleft" becomes "wipeleft",
    // "coverup" becomes "slideup".
    if (startsWith(kind, prefix)) older = as + kind.substr(std::string_view(prefix).size());
  }
  if (kind == "hlwind") older = "wipeleft";
  if (kind == "hrwind") older = "wiperight";
  if (kind == "vuwind") older = "wipeup";
  if (kind == "vdwind") older = "wipedown";
  if (!older.empty() && offered.count(older)) return {older, true};
  return {"fade", kind != "fade"};
}

std::set<std::string> offeredTransitions(std::string_view help) {
  // The option's line, then one line per value, indented deeper, up to the next option:
  //    transition        <int>        ..FV....... set cross fade transition ...
  //      fade            0            ..FV....... fade transition
  std::set<std::string> out;
  bool inside = false;
  std::size_t optionIndent = 0;
  while (!help.empty()) {
    const std::size_t end = std::min(help.find('\n'), help.size());
    std::string_view line = help.substr(0, end);
    // The last line may lack a newline; then end is already help.size(), and the min keeps the
    // prefix within the view.
    help.remove_prefix(std::min(end + 1, help.size()));
    const std::size_t indent = line.find_first_not_of(' ');
    if (indent == std::string_view::npos) continue;
    // For a line of one word find gives npos; the count is then still huge and substr clamps it to
    // the line's end.
    std::string_view word = line.substr(indent, line.find(' ', indent) - indent);
    if (!inside) {
      if (word == "transition" && line.find("<int>") != std::string_view::npos) {
        inside = true;
        optionIndent = indent;
      }
      continue;
    }
    // A line no deeper than the option's own is the next option, so the values have ended.
    if (indent <= optionIndent) break;
    // xfade's "custom" draws nothing by itself but needs an expression, so it does not count as
    // offered.
    if (!word.empty() && word != "custom") out.insert(std::string(word));
  }
  return out;
}

}  // namespace quarn
