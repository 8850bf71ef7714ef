// The file responder: one file on disk as the reply to a request, with conditional
// requests and byte ranges as HTTP (RFC 9110) defines them. The modification time,
// in whole seconds, is the only validator; no entity tag is ever sent.
//
// A handler calls serveFile on its connection thread as the last thing it does, after
// setting any headers of its own ("Content-Type", "Content-Disposition"). The file is
// opened, streamed from disk (never held in memory) and closed within the call, so the
// caller must hold no lock that a long download would stall.
#pragma once

#include <filesystem>

#include "http/exchange.h"

namespace quarn {

// serveFile answers with the file at p:
//   - 200 with the whole file, "Last-Modified", "Accept-Ranges: bytes" and
//     "Content-Length"; the caller's "Content-Type" is kept (no sniffing), and
//     "application/octet-stream" is used when there is none.
//   - 304 (no body) or 412 from "If-Match", "If-Unmodified-Since", "If-None-Match"
//     and "If-Modified-Since", evaluated in the standard's order.
//   - 206 for a "Range" on GET or HEAD: one range with "Content-Range", several as
//     "multipart/byteranges". 416 for a malformed or wholly unsatisfiable range,
//     with "Content-Range: bytes */SIZE". An "If-Range" that is not the exact
//     modification time, or ranges adding up to more than the file, give the whole
//     file instead.
//   - Plain-text 404, 403 or 500 when the file does not exist, may not be read, or
//     cannot be opened for another reason; the caller's "Content-Disposition" is
//     dropped so the error text is not saved as the file.
// HEAD gets the same headers without a body. A client that goes away mid-reply is
// ignored: the connection is then closed by the server.
void serveFile(Exchange& w, const std::filesystem::path& p);

}  // namespace quarn
