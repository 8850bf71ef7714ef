// The request gate: cross-origin headers, the preflight answer and the authorisation
// test. Stateless; runs on any connection thread.
#pragma once

#include <string_view>

#include "http/exchange.h"

namespace quarn {

// isAllowedOrigin: the trusted editor's origin, or http://localhost / http://127.0.0.1
// alone or with ":" and a decimal port.
bool isAllowedOrigin(std::string_view origin);

// isAgentHost: a Host header that names the agent's own address: 127.0.0.1,
// localhost (any letter case) or [::1], alone or with ":" and the agent's port. A
// page of another site whose name resolves to 127.0.0.1 (DNS rebinding) sends its
// own name.
bool isAgentHost(std::string_view host);

// cors sets the cross-origin headers (and "Vary: Origin", since they and the
// authorisation depend on it); true when the request was a preflight and has
// been answered (204) completely.
bool cors(Exchange& w);

// hasToken: the right token in "X-QUARN-Token", compared in constant time; an empty
// token matches nothing.
bool hasToken(const Exchange& r, std::string_view token);

// authed: the right token in "X-QUARN-Token" (compared in constant time), or the
// request comes from the trusted editor's origin. An empty token matches nothing.
bool authed(const Exchange& r, std::string_view token);

// admitted is the gate of every job route: cors, then authed. False when the request
// has been answered already: a preflight (204), or a caller without the token or the
// trusted origin (401 "bad token").
bool admitted(Exchange& w, std::string_view token);

// The status page's cookie: a key of the agent's run, set by the page and taken by the
// result download alone, so that the page's link needs no header.
inline constexpr std::string_view pageCookie = "quarn-page";

// pageAuthed: a GET or HEAD that carries the page's cookie with pageKey (compared in
// constant time) and that the browser says comes from a page of the agent's own origin
// ("Sec-Fetch-Site: same-origin"). The cookie is SameSite=Strict, but a site is blind
// to ports, so the origin check is what keeps another local server's pages out. An
// empty key matches nothing.
bool pageAuthed(const Exchange& r, std::string_view pageKey);

// admittedWithPage is admitted that also lets pageAuthed requests through.
bool admittedWithPage(Exchange& w, std::string_view token, std::string_view pageKey);

}  // namespace quarn
