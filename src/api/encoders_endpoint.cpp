#include "api/endpoints.h"
#include "api/gate.h"
#include "http/reply.h"

namespace quarn {

void handleEncoders(const Agent& a, Exchange& w) {
  if (!admitted(w, a.Token)) return;
  std::vector<EncoderState> states;
  std::string inUse;
  if (a.Tools.Encoders) {
    states = a.Tools.Encoders->states();
    inUse = a.Tools.Encoders->inUse();
  }
  // Keys in byte order, as every other reply writes them.
  std::string body = "{\"encoders\":[";
  for (std::size_t i = 0; i < states.size(); ++i) {
    const EncoderState& s = states[i];
    if (i) body += ',';
    body += '{';
    if (s.State == EncoderStatus::failed && missingHardware(s.Reason)) body += "\"missingHardware\":true,";
    body += "\"name\":" + jsonString(s.Name);
    if (!s.Reason.empty()) body += ",\"reason\":" + jsonString(s.Reason);
    body += ",\"state\":" + jsonString(encoderStatusName(s.State)) + "}";
  }
  body += "],\"inUse\":" + (inUse.empty() ? std::string("null") : jsonString(inUse)) + ",\"ok\":true}\n";
  w.setHeader("Content-Type", "application/json");
  w.send(body);
}

}  // namespace quarn
