#include "api/endpoints.h"

#include "api/gate.h"
#include "http/reply.h"

namespace quarn {

void serveRequest(const Router& router, Exchange& w) {
  if (!w.hasHeader("Host") || !isAgentHost(w.header("Host"))) {
    failReply(w, 421, "unknown host");
    return;
  }
  router.serve(w);
}

void addRoutes(Router& router, const Agent& a) {
  router.handle(anyMethod, "/", [&a](Exchange& w, const PathParams&) { handleStatusPage(a, w); });
  router.handle(anyMethod, "/jobs", [&a](Exchange& w, const PathParams&) { handleJobs(a, w); });
  router.handle(anyMethod, "/health", [&a](Exchange& w, const PathParams&) { handleHealth(a, w); });
  router.handle(anyMethod, "/encoders", [&a](Exchange& w, const PathParams&) { handleEncoders(a, w); });
  router.handle(anyMethod, "/transcode", [&a](Exchange& w, const PathParams&) { handleTranscode(a, w); });
  router.handle(anyMethod, "/job", [&a](Exchange& w, const PathParams&) { handleRender(a, w); });
  router.handle(anyMethod, "/job/{id}/{tail...}",
                [&a](Exchange& w, const PathParams& p) { handleJob(a, w, p); });
  router.handle("DELETE", "/job/{id}", [&a](Exchange& w, const PathParams& p) { handleCancel(a, w, p); });
}

}  // namespace quarn
