#include "http/fileserve.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/ascii.h"
#include "http/httpdate.h"
#include "http/ranges.h"
#include "http/reply.h"
#include "platform/readonly_file.h"
#include "platform/random.h"

namespace quarn {

namespace {

constexpr std::size_t boundaryBytes = 15;  // 30 hexadecimal digits
constexpr std::string_view defaultContentType = "application/octet-stream";

bool isGetOrHead(const Exchange& w) {
  return w.method() == "GET" || w.method() == "HEAD";
}

// fileError answers with plain text. The caller's attachment name describes the file,
// so it must not make a browser save this text under the file's name.
void fileError(Exchange& w, int status, std::string_view text) {
  w.eraseHeader("Content-Disposition");
  w.eraseHeader("Content-Encoding");
  plainText(w, status, text);
}

enum class Precondition { proceed, notModified, failed };

// checkPreconditions follows RFC 9110 section 13.2.2. Without an entity tag, "*" is the
// only tag that can match (the file exists), and any list of tags never matches.
Precondition checkPreconditions(const Exchange& w, std::int64_t mtime) {
  std::string_view ifMatch = trimBlanks(w.header("If-Match"));
  if (!ifMatch.empty()) {
    if (ifMatch != "*") return Precondition::failed;
  } else if (auto date = parseHttpDate(trimBlanks(w.header("If-Unmodified-Since")))) {
    if (mtime > *date) return Precondition::failed;
  }
  std::string_view ifNoneMatch = trimBlanks(w.header("If-None-Match"));
  if (!ifNoneMatch.empty()) {
    if (ifNoneMatch == "*") {
      return isGetOrHead(w) ? Precondition::notModified : Precondition::failed;
    }
  } else if (isGetOrHead(w)) {
    // An unparsable date is ignored, as the standard requires.
    auto date = parseHttpDate(trimBlanks(w.header("If-Modified-Since")));
    if (date && mtime <= *date) return Precondition::notModified;
  }
  return Precondition::proceed;
}

// ifRangeHolds: no "If-Range", or a date equal to the modification time. An entity
// tag never matches, and a date is a strong validator only when it is exact.
bool ifRangeHolds(const Exchange& w, std::int64_t mtime) {
  std::string_view v = trimBlanks(w.header("If-Range"));
  if (v.empty()) return true;
  auto date = parseHttpDate(v);
  return date && *date == mtime;
}

Result<std::string> newBoundary() {
  std::array<unsigned char, boundaryBytes> raw{};
  if (auto r = randomBytes(raw); !r) return r.failure();
  return lowerHex(raw);
}

void sendWhole(Exchange& w, ReadOnlyFile& f) {
  w.setStatus(200);
  if (!w.sendHeaders(f.size()) || w.isHead()) return;
  (void)w.writeFile(f, 0, f.size());
}

void sendOneRange(Exchange& w, ReadOnlyFile& f, const ByteRange& r) {
  w.setStatus(206);
  w.setHeader("Content-Range", contentRange(r, f.size()));
  if (!w.sendHeaders(r.Length) || w.isHead()) return;
  (void)w.writeFile(f, r.First, r.Length);
}

// sendRanges streams a multipart/byteranges body. Its length is worked out before the
// first byte goes out, so the reply needs neither buffering nor chunked encoding.
void sendRanges(Exchange& w, ReadOnlyFile& f, const std::vector<ByteRange>& ranges) {
  auto boundary = newBoundary();
  if (!boundary) {
    fileError(w, 500, "500 Internal Server Error\n");
    return;
  }
  const std::string partType = w.responseHeader("Content-Type");
  auto partHead = [&](std::size_t i) {
    return std::string(i == 0 ? "" : "\r\n") + "--" + *boundary + "\r\nContent-Type: " + partType +
           "\r\nContent-Range: " + contentRange(ranges[i], f.size()) + "\r\n\r\n";
  };
  const std::string tail = "\r\n--" + *boundary + "--\r\n";
  std::uint64_t length = tail.size();
  for (std::size_t i = 0; i < ranges.size(); ++i) length += partHead(i).size() + ranges[i].Length;

  w.setStatus(206);
  w.setHeader("Content-Type", "multipart/byteranges; boundary=" + *boundary);
  if (!w.sendHeaders(length) || w.isHead()) return;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    if (!w.write(partHead(i)) || !w.writeFile(f, ranges[i].First, ranges[i].Length)) return;
  }
  (void)w.write(tail);
}

}  // namespace

void serveFile(Exchange& w, const std::filesystem::path& p) {
  auto opened = ReadOnlyFile::open(p);
  if (!opened) {
    if (opened.kind() == ErrorKind::notFound) {
      fileError(w, 404, "404 page not found\n");
    } else if (opened.kind() == ErrorKind::denied) {
      fileError(w, 403, "403 Forbidden\n");
    } else {
      fileError(w, 500, "500 Internal Server Error\n");
    }
    return;
  }
  ReadOnlyFile& f = *opened;
  const std::int64_t mtime = f.mtimeSeconds();
  w.setHeader("Last-Modified", httpDate(mtime));

  switch (checkPreconditions(w, mtime)) {
    case Precondition::notModified:
      // A 304 refreshes the client's copy; it describes no body of its own.
      w.eraseHeader("Content-Type");
      w.eraseHeader("Content-Encoding");
      w.setStatus(304);
      w.send("");
      return;
    case Precondition::failed:
      fileError(w, 412, "412 Precondition Failed\n");
      return;
    case Precondition::proceed:
      break;
  }

  if (w.responseHeader("Content-Type").empty()) w.setHeader("Content-Type", defaultContentType);
  w.setHeader("Accept-Ranges", "bytes");

  // Range handling is defined for GET only; HEAD answers as GET would, minus the body.
  RangeSelection sel;
  std::string_view range = trimBlanks(w.header("Range"));
  if (isGetOrHead(w) && !range.empty() && ifRangeHolds(w, mtime)) {
    sel = parseRanges(range, f.size());
  }
  switch (sel.Outcome) {
    case RangeOutcome::malformed:
    case RangeOutcome::unsatisfiable:
      w.setHeader("Content-Range", unsatisfiedRange(f.size()));
      fileError(w, 416, "416 Range Not Satisfiable\n");
      return;
    case RangeOutcome::ignore:
      sendWhole(w, f);
      return;
    case RangeOutcome::ranges:
      if (sel.Ranges.size() == 1) {
        sendOneRange(w, f, sel.Ranges.front());
      } else {
        sendRanges(w, f, sel.Ranges);
      }
      return;
  }
}

}  // namespace quarn
