#include "api/endpoints.h"

namespace quarn {

void addRoutes(Router& router, const Agent& a) {
  router.handle(anyMethod, "/health", [&a](Exchange& w, const PathParams&) { handleHealth(a, w); });
  router.handle(anyMethod, "/encoders", [&a](Exchange& w, const PathParams&) { handleEncoders(a, w); });
  router.handle(anyMethod, "/transcode", [&a](Exchange& w, const PathParams&) { handleTranscode(a, w); });
  router.handle(anyMethod, "/job", [&a](Exchange& w, const PathParams&) { handleRender(a, w); });
  router.handle(anyMethod, "/job/{id}/{tail...}",
                [&a](Exchange& w, const PathParams& p) { handleJob(a, w, p); });
  router.handle("DELETE", "/job/{id}", [&a](Exchange& w, const PathParams& p) { handleCancel(a, w, p); });
}

}  // namespace quarn
