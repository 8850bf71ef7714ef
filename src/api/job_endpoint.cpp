#include <string>

#include "core/job.h"
#include "api/endpoints.h"
#include "http/fileserve.h"
#include "api/gate.h"
#include "http/reply.h"
#include "platform/paths.h"

namespace quarn {

namespace {

constexpr std::string_view result = "result";

// isResultTail: "result", or anything that ends in "/result".
bool isResultTail(std::string_view tail) {
  if (tail.size() < result.size() || tail.substr(tail.size() - result.size()) != result) return false;
  return tail.size() == result.size() || tail[tail.size() - result.size() - 1] == '/';
}

// theJob is the job the path names, for an admitted caller; null when the request has
// been answered. Authorisation comes before the path is looked at: a caller without
// it learns nothing about which jobs exist.
// The status page's link may ask for a result (pageAuthed).
JobPtr theJob(const Agent& a, Exchange& w, const PathParams& p, bool pageMayAsk = false) {
  if (!(pageMayAsk ? admittedWithPage(w, a.Token, a.PageKey) : admitted(w, a.Token))) return nullptr;
  JobPtr j = a.Store.find(p.get("id"));
  if (!j) failReply(w, 404, "no such job");
  return j;
}

}  // namespace

void handleJob(const Agent& a, Exchange& w, const PathParams& p) {
  const bool forResult = isResultTail(p.get("tail"));
  JobPtr j = theJob(a, w, p, forResult);
  if (!j) return;
  if (forResult) {
    auto o = j->outcome();
    if (o.State != JobState::done || o.Result.empty()) {
      failReply(w, 409, "not done");
      return;
    }
    w.setHeader("Content-Type", "video/mp4");
    w.setHeader("Content-Disposition", "attachment; filename=render.mp4");
    serveFile(w, pathFromUtf8(o.Result));
    return;
  }
  auto s = j->status();
  jsonOut(w,
          Reply{{"ok", true}, {"state", stateName(s.State)}, {"progress", s.Progress}, {"error", s.Error}});
}

void handleCancel(const Agent& a, Exchange& w, const PathParams& p) {
  JobPtr j = theJob(a, w, p);
  if (!j) return;
  // An ended job goes with its files; a cancelled one once its runner has stopped
  // (until then it stays as it is).
  if (!j->cancel() && (!j->cancelled() || !a.Store.inRun(*j))) a.Store.remove(j);
  jsonOut(w, Reply{{"ok", true}});
}

}  // namespace quarn
