/*
 * Answers for one job: its status as JSON or, when the path ends in the result suffix, its
 * finished file. The steps run in a fixed order, cors, token, job lookup, then outcome, and each
 * can end the request before the next one runs.
 */
#include <string>

#include "core/job.h"
#include "http/endpoints.h"
#include "http/fileserve.h"
#include "http/gate.h"
#include "http/reply.h"
#include "platform/platform.h"

namespace quarn {

namespace {

constexpr std::string_view jobPrefix = "/job/";
constexpr std::string_view resultSuffix = "/result";

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

void handleJob(const Agent& a, Exchange& w) {
  if (cors(w)) return;
  // Authorisation comes before the path is looked at: a caller without it learns
  // nothing about which jobs exist.
  if (!authed(w, a.token)) {
    failReply(w, 401, "bad token");
    return;
  }
  std::string_view rest = w.path();
  if (rest.substr(0, jobPrefix.size()) == jobPrefix) rest.remove_prefix(jobPrefix.size());
  // For "/job/42/result", rest is "42/result" and id is "42"; with no slash, find returns npos and
  // all of rest is taken.
  std::string id(rest.substr(0, rest.find('/')));
  JobPtr j = a.store.find(id);
  if (!j) {
    failReply(w, 404, "no such job");
    return;
  }
  if (endsWith(rest, resultSuffix)) {
    auto o = j->outcome();
    if (o.State != stateDone || o.Result.empty()) {
      failReply(w, 409, "not done");
      return;
    }
    // Must precede serveFile, which sends the headers itself and falls back to a generic type when
    // none is set.
    w.setHeader("Content-Type", "video/mp4");
    w.setHeader("Content-Disposition", "attachment; filename=render.mp4");
    serveFile(w, pathFromUtf8(o.Result));
    return;
  }
  auto s = j->status();
  jsonOut(w, Reply{{"ok", true}, {"state", s.State}, {"progress", s.Progress}, {"error", s.Error}});
}

}  // namespace quarn
