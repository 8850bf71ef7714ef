#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "api/endpoints.h"
#include "api/gate.h"
#include "core/agent.h"
#include "core/ids.h"
#include "core/log.h"
#include "http/reply.h"
#include "platform/paths.h"
#include "status_page_html.h"

namespace quarn {

namespace {

std::string jsonTime(const std::optional<WallTime>& t) {
  if (!t) return "null";
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t->time_since_epoch()).count();
  return std::to_string(ms);
}

// outputSize is the size of a job's result once it is done (state: as the listing says
// it, which the result's own read must not contradict); "null" before.
std::string outputSize(const Job& j, JobState state) {
  const Job::Outcome o = j.outcome();
  if (state != JobState::done || o.Result.empty()) return "null";
  std::error_code ec;
  const auto size = std::filesystem::file_size(pathFromUtf8(o.Result), ec);
  return ec ? "null" : std::to_string(size);
}

// scriptSafe is JSON text that may stand inside a <script> element: "<", ">" and "&"
// appear only within its strings there, where their escapes mean the same.
std::string scriptSafe(const std::string& json) {
  std::string out;
  out.reserve(json.size());
  for (char c : json) {
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else {
      out += c;
    }
  }
  return out;
}

void replaceAll(std::string& s, std::string_view what, const std::string& with) {
  for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size())) {
    s.replace(at, what.size(), with);
  }
}

void setPageCookie(const Agent& a, Exchange& w) {
  if (a.PageKey.empty()) return;
  w.setHeader("Set-Cookie",
              std::string(pageCookie) + "=" + a.PageKey + "; Path=/job/; HttpOnly; SameSite=Strict");
}

}  // namespace

void handleJobs(const Agent& a, Exchange& w) {
  if (!admitted(w, a.Token)) return;
  // The log names folders and the user's paths: for the page and other callers with
  // the token, not for the hosted editor, which the origin alone lets in.
  const bool withToken = hasToken(w, a.Token);
  // Keys in byte order, as every other reply writes them.
  std::string body = "{\"free\":";
  std::error_code ec;
  const auto space = std::filesystem::space(a.Store.folder(), ec);
  body += ec ? "null" : std::to_string(space.available);
  body += ",\"jobs\":[";
  bool first = true;
  for (const JobPtr& j : a.Store.list()) {
    const Job::Status s = j->status();
    if (!first) body += ',';
    first = false;
    body += "{\"accepted\":" + jsonTime(j->Accepted);
    body += ",\"ended\":" + jsonTime(s.Ended);
    body += ",\"error\":" + jsonString(s.Error);
    body += ",\"id\":" + jsonString(j->ID);
    body += ",\"kind\":" + jsonString(kindName(j->Kind));
    body += ",\"progress\":" + jsonNumber(s.Progress);
    // How many times a start of the agent took the job up again after a stop.
    body += ",\"resumed\":" + std::to_string(j->resumed());
    body += ",\"size\":" + outputSize(*j, s.State);
    body += ",\"started\":" + jsonTime(s.Started);
    body += ",\"state\":" + jsonString(stateName(s.State)) + "}";
  }
  body += "],\"log\":[";
  first = true;
  for (const std::string& line : withToken ? recentLogLines() : std::vector<std::string>()) {
    if (!first) body += ',';
    first = false;
    body += jsonString(line);
  }
  body += "],\"ok\":true}\n";
  w.setHeader("Content-Type", "application/json");
  w.setHeader("Cache-Control", "no-store");
  // A page that stays open across a restart of the agent gets the new run's key for
  // its download links; a browser takes the cookie from its own origin's replies only.
  if (withToken) setPageCookie(a, w);
  w.send(body);
}

void handleStatusPage(const Agent& a, Exchange& w) {
  if (w.method() != "GET" && w.method() != "HEAD") {
    w.setHeader("Allow", "GET, HEAD");
    failReply(w, 405, "method not allowed");
    return;
  }
  auto nonce = newID();
  if (!nonce) {
    failReply(w, 500, nonce.error());
    return;
  }
  const std::string boot =
      "{\"ffmpeg\":" + jsonString(a.Tools.Ffmpeg) +
      ",\"ffmpegVersion\":" + jsonString(a.Tools.FfmpegVersion) +
      ",\"ffprobe\":" + jsonString(a.Tools.Ffprobe) + ",\"ffprobeVersion\":" +
      jsonString(a.Tools.FfprobeVersion ? a.Tools.FfprobeVersion->get() : std::string()) +
      ",\"token\":" + jsonString(a.Token) + ",\"version\":" + jsonString(std::string(version)) + "}";
  std::string page(statusPageHtml);
  replaceAll(page, "@NONCE@", *nonce);
  replaceAll(page, "@BOOT@", scriptSafe(boot));

  w.setHeader("Content-Type", "text/html; charset=utf-8");
  // The page carries the token: no cache keeps it, no other page may frame it, take it
  // for a script or a style, or learn where it was.
  w.setHeader("Cache-Control", "no-store");
  w.setHeader("Content-Security-Policy", "default-src 'none'; script-src 'nonce-" + *nonce +
                                             "'; style-src 'nonce-" + *nonce +
                                             "'; connect-src 'self'; img-src 'self' data:; base-uri 'none'; "
                                             "form-action 'none'; frame-ancestors 'none'");
  w.setHeader("X-Frame-Options", "DENY");
  w.setHeader("X-Content-Type-Options", "nosniff");
  w.setHeader("Referrer-Policy", "no-referrer");
  w.setHeader("Cross-Origin-Opener-Policy", "same-origin");
  w.setHeader("Cross-Origin-Resource-Policy", "same-origin");
  setPageCookie(a, w);
  w.send(page);
}

}  // namespace quarn
