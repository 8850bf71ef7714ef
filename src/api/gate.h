// The request gate: cross-origin headers, the preflight answer and the authorisation
// test. Stateless; runs on any connection thread.
#pragma once

#include <string_view>

#include "http/exchange.h"

namespace quarn {

// isAllowedOrigin: the trusted editor's origin, or http://localhost / http://127.0.0.1
// alone or with ":" and a decimal port.
bool isAllowedOrigin(std::string_view origin);

// cors sets the cross-origin headers; true when the request was a preflight and has
// been answered (204) completely.
bool cors(Exchange& w);

// authed: the right token in "X-QUARN-Token" (compared in constant time), or the
// request comes from the trusted editor's origin. An empty token matches nothing.
bool authed(const Exchange& r, std::string_view token);

// admitted is the gate of every job route: cors, then authed. False when the request
// has been answered already: a preflight (204), or a caller without the token or the
// trusted origin (401 "bad token").
bool admitted(Exchange& w, std::string_view token);

}  // namespace quarn
