#include "api/endpoints.h"
#include "api/gate.h"
#include "http/reply.h"

namespace quarn {

void handleEncoders(const Agent& a, Exchange& w) {
  if (!admitted(w, a.token)) return;
  std::vector<EncoderState> states;
  std::string inUse;
  if (a.tools.encoders) {
    states = a.tools.encoders->states();
    inUse = a.tools.encoders->inUse();
  }
  // Keys in byte order, as every other reply writes them.
  std::string body = "{\"encoders\":[";
  for (std::size_t i = 0; i < states.size(); ++i) {
    const EncoderState& s = states[i];
    if (i) body += ',';
    body += "{\"name\":" + jsonString(s.name);
    if (!s.reason.empty()) body += ",\"reason\":" + jsonString(s.reason);
    body += ",\"state\":" + jsonString(encoderStatusName(s.state)) + "}";
  }
  body += "],\"inUse\":" + (inUse.empty() ? std::string("null") : jsonString(inUse)) + ",\"ok\":true}\n";
  w.setHeader("Content-Type", "application/json");
  w.send(body);
}

}  // namespace quarn
