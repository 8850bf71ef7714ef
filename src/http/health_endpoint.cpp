/*
 * Reports liveness as JSON; "ffmpeg" says only that the tool's setting is non-empty, not that the
 * tool runs.
 */
#include "core/agent.h"
#include "http/endpoints.h"
#include "http/gate.h"
#include "http/reply.h"

namespace quarn {

void handleHealth(const Agent& a, Exchange& w) {
  if (cors(w)) return;
  jsonOut(w, Reply{{"ok", true},
                   {"version", std::string(version)},
                   {"ffmpeg", !a.tools.ffmpeg.empty()},
                   {"transcode", true}});
}

}  // namespace quarn
