#include "core/agent.h"
#include "api/endpoints.h"
#include "api/gate.h"
#include "http/reply.h"

namespace quarn {

void handleHealth(const Agent& a, Exchange& w) {
  if (cors(w)) return;
  jsonOut(w, Reply{{"ok", true},
                   {"version", std::string(version)},
                   {"ffmpeg", !a.Tools.Ffmpeg.empty()},
                   {"transcode", true}});
}

}  // namespace quarn
