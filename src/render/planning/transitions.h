// Picture transitions by their type: the editor names each crossfade's kind ("wipeleft",
// "slide", "Dissolve") and the render draws that kind with ffmpeg's xfade, so the
// export shows what its preview did. Length, frame rounding and the sound of a
// crossfade do not depend on it.
//
// Pure functions, safe on any thread; which names an ffmpeg offers is asked once by
// render/running/transition_names.h.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quarn {

// Every xfade transition the agent knows, in ffmpeg's order: the 46 of ffmpeg 5.1 and
// the 12 that later releases added (reveal*, cover*, *wind).
const std::vector<std::string>& xfadeNames();

// Editor names for kinds that xfade names otherwise, and the xfade name each maps to
// (crossfade, dissolve and mix are a fade; slide and push slide left; ...).
const std::vector<std::pair<std::string, std::string>>& editorTransitionNames();

// transitionKind is the xfade name a transition's type asks for: an xfade name or an
// editor name, matched regardless of case, '-', '_' and spaces ("WipeLeft" and
// "wipe-left" are "wipeleft"); "fade" for an absent, empty or unknown type.
std::string transitionKind(std::string_view type);

// TransitionChoice: what a render draws for a kind, and whether that is another kind.
struct TransitionChoice {
  std::string Name;
  bool FellBack = false;
};

// chooseTransition is kind where offered holds it; else the nearest older name that
// offered holds (a reveal a wipe, a cover a slide, a wind a wipe, each the same way),
// else "fade".
TransitionChoice chooseTransition(const std::string& kind, const std::set<std::string>& offered);

// offeredTransitions reads ffmpeg's answer to "-h filter=xfade": the names of its
// transition option's values; none when the answer lists none.
std::set<std::string> offeredTransitions(std::string_view help);

}  // namespace quarn
