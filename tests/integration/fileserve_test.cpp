/*
 * Runs the file-serving handler behind a real loopback listener and checks status, headers and
 * exact body bytes for whole files, HEAD, ranges, conditional requests and errors. The suite setup
 * writes fixtures with one fixed modification time, then starts a single listener on a detached
 * thread, which the tests share through a static port. A test either sends one request and reads
 * one reply, or holds a connection open to show that the next reply starts where it should.
 * Expected bodies are slices of the generated clip, and expected dates are offsets from the fixed
 * time, so a change to either constant reaches many cases.
 */
#include "http/fileserve.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "http/httpdate.h"
#include "http/server.h"
#include "support/http_client.h"

namespace quarn {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t fileMtime = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT
// The range tests spell out offsets that fit only this size, such as "bytes=4990-" for the last 10
// bytes and "bytes=5000-" for the first offset past the end. Change them together.
constexpr std::size_t clipSize = 5000;
constexpr std::size_t bigSize = 8 << 20;  // large enough that a client can leave mid-reply

void writeFixture(const fs::path& p, const std::string& data) {
  // The unnamed stream closes at the end of this statement, so the data is on the file before its
  // time is set below. A stream still open could write later and move the time forward again.
  std::ofstream(p, std::ios::binary) << data;
  auto sys = std::chrono::sys_seconds(std::chrono::seconds(fileMtime));
  fs::last_write_time(p, std::chrono::file_clock::from_sys(sys));
}

// Every byte depends on its offset, so a wrong offset or length shows in the body.
std::string patterned(std::size_t n) {
  std::string s(n, '\0');
  // Since 7 is odd, i * 7 alone would repeat every 256 bytes; the i / 251 term shifts each later
  // stretch. Offset 0 gives 0, while offset 256 gives (1792 + 1) % 256 = 1.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) % 256);
  return s;
}

// Takes seconds relative to the fixtures' modification time, negative for earlier. HTTP dates hold
// whole seconds, so 1 and -1 are the nearest dates that differ.
std::string dateAt(std::int64_t delta) {
  return httpDate(fileMtime + delta);
}

// sameBytes compares bodies without printing kilobytes of binary on a mismatch.
::testing::AssertionResult sameBytes(const std::string& got, const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  // If one body is a prefix of the other, the scan stops at the shorter length, and that length is
  // the reported offset.
  std::size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  return ::testing::AssertionFailure()
         << "got " << got.size() << " bytes, want " << want.size() << "; first difference at offset " << at;
}

class FileServe : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::random_device rd;
    // The random suffix keeps runs on the same machine from sharing, and then deleting, each
    // other's folder.
    dir_ = fs::temp_directory_path() / ("fileserve-test-" + std::to_string(rd()));
    fs::create_directories(dir_);
    clip_ = patterned(clipSize);
    writeFixture(dir_ / "clip.mp4", clip_);
    writeFixture(dir_ / "empty.mp4", "");
    writeFixture(dir_ / "big.mp4", std::string(bigSize, 'x'));
    fs::create_directories(dir_ / "folder");

    // Port 0 lets the system pick a free port, which is read back below for the clients.
    auto l = Listener::bind("127.0.0.1", 0);
    ASSERT_TRUE(l.ok()) << l.error();
    port_ = (*l)->port();
    // The listener serves until the process ends, so it is never destroyed.
    Listener* listener = l->release();
    // The detached thread may still run while statics are destroyed at process exit, so the
    // handler holds its own copy of the path instead of reading dir_.
    fs::path root = dir_;
    std::thread([listener, root] {
      (void)listener->serve([root](Exchange& w) {
        // "/NAME" serves NAME labelled as a download; "/untyped/NAME" adds no labels.
        std::string name = w.path().substr(1);
        const std::string untyped = "untyped/";
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test: "untyped/clip.mp4" becomes "clip.mp4" and gets no labels.
        if (name.rfind(untyped, 0) == 0) {
          name = name.substr(untyped.size());
        } else {
          // Both labels are set before the file is opened, so on an error the reply has to drop
          // them again; expectPlainError checks that.
          w.setHeader("Content-Type", "video/mp4");
          w.setHeader("Content-Disposition", "attachment; filename=render.mp4");
        }
        serveFile(w, root / name);
      });
    }).detach();
  }

  static void TearDownTestSuite() {
    std::error_code ec;
    // Some platforms refuse to delete a file without write permission, so access is restored
    // first. The error code also covers runs in which the test that makes this file was filtered
    // out.
    fs::permissions(dir_ / "locked.mp4", fs::perms::owner_all, ec);
    fs::remove_all(dir_, ec);
  }

  // The headers argument is zero or more complete lines, each ending in "\r\n", as it is for raw.
  static HttpResponse get(const std::string& target, const std::string& headers = "") {
    return request(port_, getRequest(target, headers));
  }

  // raw carries "Content-Length: 0" on purpose: the server once answered 400 to every
  // request with that header.
  static std::string raw(const std::string& method, const std::string& target,
                         const std::string& headers = "") {
    return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "Content-Length: 0\r\n\r\n";
  }

  // GoogleTest builds a new fixture object for each test, so what the suite setup prepares has to
  // be static. These are written only there.
  static inline fs::path dir_;
  static inline std::string clip_;
  static inline std::uint16_t port_ = 0;
};

void expectPlainError(const HttpResponse& r, int status, const std::string& body) {
  EXPECT_EQ(r.Status, status);
  EXPECT_EQ(r.Body, body);
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(r.has("Content-Disposition")) << "an error text must not be saved as the file";
}

TEST_F(FileServe, SendsWholeFileWithValidatorHeaders) {
  HttpResponse r = get("/clip.mp4");
  EXPECT_EQ(r.Status, 200);
  EXPECT_TRUE(sameBytes(r.Body, clip_));
  EXPECT_EQ(r.header("Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
  EXPECT_EQ(r.header("Accept-Ranges"), "bytes");
  EXPECT_EQ(r.header("Content-Length"), std::to_string(clipSize));
  EXPECT_EQ(r.header("Content-Type"), "video/mp4");
  EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=render.mp4");
  EXPECT_FALSE(r.has("Content-Range"));
  EXPECT_FALSE(r.has("ETag"));

  // Without a label from the handler the type falls back to the generic binary one, even though
  // the name ends in .mp4.
  HttpResponse untyped = get("/untyped/clip.mp4");
  EXPECT_EQ(untyped.Status, 200);
  EXPECT_EQ(untyped.header("Content-Type"), "application/octet-stream");
  EXPECT_TRUE(sameBytes(untyped.Body, clip_));
}

TEST_F(FileServe, HeadSendsHeadersWithoutBody) {
  struct Case {
    std::string Range;
    int Status;
  };
  // The GET reply supplies the expected lengths and ranges, so no numbers are repeated here. With
  // two ranges the lengths agree only if the multipart framing is equally long in both replies.
  for (const Case& c : std::vector<Case>{{"", 200}, {"bytes=10-19", 206}, {"bytes=0-1,5-6", 206}}) {
    SCOPED_TRACE("Range: " + c.Range);
    std::string headers = c.Range.empty() ? "" : "Range: " + c.Range + "\r\n";
    HttpResponse g = get("/clip.mp4", headers);
    // A body after HEAD would be read as the next response on the same connection.
    HttpConn conn(port_);
    ASSERT_TRUE(conn.send(raw("HEAD", "/clip.mp4", headers) + getRequest("/clip.mp4")));
    HttpResponse h = conn.read(true);
    EXPECT_EQ(h.Status, c.Status);
    EXPECT_TRUE(h.Body.empty());
    EXPECT_EQ(h.header("Content-Length"), g.header("Content-Length"));
    EXPECT_EQ(h.header("Content-Range"), g.header("Content-Range"));
    EXPECT_EQ(h.header("Last-Modified"), g.header("Last-Modified"));
    EXPECT_EQ(h.header("Accept-Ranges"), "bytes");
    HttpResponse next = conn.read();
    EXPECT_EQ(next.Status, 200);
    EXPECT_TRUE(sameBytes(next.Body, clip_));
  }
}

TEST_F(FileServe, SendsOneRangeAsPartialContent) {
  struct Case {
    std::string Range;
    std::size_t First, Length;
  };
  // Range ends are inclusive, so 1234-2345 is 2345 - 1234 + 1 = 1112 bytes. An end too large for
  // 64 bits is cut to the last byte, 4999, leaving 1000 bytes from 4000. A suffix longer than the
  // file selects all of it, but still as a 206.
  const std::vector<Case> cases = {
      {"bytes=0-99", 0, 100},
      {"bytes=1234-2345", 1234, 1112},
      {"bytes=-300", clipSize - 300, 300},
      {"bytes=4990-", 4990, 10},
      {"bytes=4000-99999999999999999999", 4000, 1000},
      {"bytes=-99999", 0, clipSize},
      {"bytes=99999-,10-19", 10, 10},  // the unsatisfiable range is dropped
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("Range: " + c.Range);
    HttpResponse r = get("/clip.mp4", "Range: " + c.Range + "\r\n");
    EXPECT_EQ(r.Status, 206);
    EXPECT_TRUE(sameBytes(r.Body, clip_.substr(c.First, c.Length)));
    EXPECT_EQ(r.header("Content-Range"), "bytes " + std::to_string(c.First) + "-" +
                                             std::to_string(c.First + c.Length - 1) + "/" +
                                             std::to_string(clipSize));
    EXPECT_EQ(r.header("Content-Type"), "video/mp4");
    EXPECT_EQ(r.header("Content-Length"), std::to_string(c.Length));
  }
}

struct Part {
  std::string ContentType, ContentRange, Data;
};

// splitMultipart reads a multipart/byteranges body strictly: a delimiter line, two
// header lines, a blank line and the data of each part, then the closing delimiter.
std::vector<Part> splitMultipart(const std::string& body, const std::string& boundary) {
  std::vector<Part> parts;
  const std::string delimiter = "--" + boundary;
  std::size_t pos = 0;
  // ASSERT macros work only in functions returning void, so problems here are recorded without
  // stopping, and the caller's check on the number of parts ends the test.
  EXPECT_EQ(body.compare(0, delimiter.size(), delimiter), 0) << "body starts with the delimiter";
  pos = delimiter.size();
  while (true) {
    // At the top of each round pos is just past a delimiter: "--" here closes the body, and a line
    // break starts another part.
    if (body.compare(pos, 4, "--\r\n") == 0) {
      EXPECT_EQ(pos + 4, body.size()) << "nothing after the closing delimiter";
      return parts;
    }
    if (body.compare(pos, 2, "\r\n") != 0) {
      ADD_FAILURE() << "no line break after the delimiter at " << pos;
      return parts;
    }
    pos += 2;
    std::size_t headEnd = body.find("\r\n\r\n", pos);
    // The line break before a delimiter belongs to the delimiter, not to the data. If the blank
    // line is found only after the next delimiter, it belongs to a later part and this one has no
    // proper headers.
    std::size_t next = body.find("\r\n" + delimiter, pos);
    if (headEnd == std::string::npos || next == std::string::npos || headEnd > next) {
      ADD_FAILURE() << "part without headers or closing delimiter at " << pos;
      return parts;
    }
    Part p;
    // The search stopped before the last header's line break; adding it back lets the loop below
    // find an end for each line.
    std::string head = body.substr(pos, headEnd - pos) + "\r\n";
    for (std::size_t at = 0; at < head.size();) {
      std::size_t eol = head.find("\r\n", at);
      std::string line = head.substr(at, eol - at);
      at = eol + 2;
      if (line.rfind("Content-Type: ", 0) == 0) p.ContentType = line.substr(14);
      if (line.rfind("Content-Range: ", 0) == 0) p.ContentRange = line.substr(15);
    }
    // The 4 skips the blank line's "\r\n\r\n". For ten bytes of data, next is headEnd + 14, which
    // gives a length of 10.
    p.Data = body.substr(headEnd + 4, next - headEnd - 4);
    parts.push_back(p);
    pos = next + 2 + delimiter.size();
  }
}

TEST_F(FileServe, SendsSeveralRangesAsMultipart) {
  HttpConn conn(port_);
  // A second request on the same connection shows that Content-Length was exact.
  ASSERT_TRUE(conn.send(getRequest("/clip.mp4", "Range: bytes=0-9, 100-149,-20\r\n") +
                        getRequest("/clip.mp4", "Range: bytes=0-0\r\n")));
  HttpResponse r = conn.read();
  ASSERT_EQ(r.Status, 206);
  const std::string prefix = "multipart/byteranges; boundary=";
  std::string type = r.header("Content-Type");
  ASSERT_EQ(type.compare(0, prefix.size(), prefix), 0) << type;
  std::string boundary = type.substr(prefix.size());
  ASSERT_FALSE(boundary.empty());
  // In a multipart reply each part carries its own Content-Range, so the outer headers must not.
  EXPECT_FALSE(r.has("Content-Range"));
  EXPECT_EQ(r.header("Content-Length"), std::to_string(r.Body.size()));

  struct Want {
    std::size_t First, Length;
  };
  // The suffix range -20 resolves to 4980-4999, and the parts must come in the order requested.
  const std::vector<Want> want = {{0, 10}, {100, 50}, {clipSize - 20, 20}};
  std::vector<Part> parts = splitMultipart(r.Body, boundary);
  ASSERT_EQ(parts.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("part " + std::to_string(i));
    EXPECT_EQ(parts[i].ContentType, "video/mp4");
    EXPECT_EQ(parts[i].ContentRange, "bytes " + std::to_string(want[i].First) + "-" +
                                         std::to_string(want[i].First + want[i].Length - 1) + "/" +
                                         std::to_string(clipSize));
    EXPECT_TRUE(sameBytes(parts[i].Data, clip_.substr(want[i].First, want[i].Length)));
  }

  HttpResponse next = conn.read();
  EXPECT_EQ(next.Status, 206);
  EXPECT_TRUE(sameBytes(next.Body, clip_.substr(0, 1)));
}

TEST_F(FileServe, AnswersBadRangesWithRangeNotSatisfiable) {
  struct Case {
    std::string Target, Range, ContentRange;
  };
  const std::string all = "bytes */" + std::to_string(clipSize);
  // Offset 5000 is one past the last byte, and -0 asks for no bytes. A reversed or unreadable
  // range spoils the whole header, even beside a valid 0-1, unlike a well-formed range past the
  // end, which is merely dropped. An empty file can satisfy no range.
  const std::vector<Case> cases = {
      {"/clip.mp4", "bytes=5000-", all},    {"/clip.mp4", "bytes=6000-7000,9000-", all},
      {"/clip.mp4", "bytes=-0", all},       {"/clip.mp4", "bytes=5-2", all},
      {"/clip.mp4", "bytes=0-1,oops", all}, {"/empty.mp4", "bytes=0-", "bytes */0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Target + " Range: " + c.Range);
    HttpResponse r = get(c.Target, "Range: " + c.Range + "\r\n");
    expectPlainError(r, 416, "416 Range Not Satisfiable\n");
    EXPECT_EQ(r.header("Content-Range"), c.ContentRange);
  }
}

TEST_F(FileServe, SendsWholeFileWhenRangeDoesNotApply) {
  struct Case {
    std::string Name, Request;
    int Status;
  };
  const std::string lastModified = "If-Range: " + dateAt(0) + "\r\n";
  // The first case asks for 3000 + 3000 = 6000 bytes of a 5000-byte file, so sending it whole is
  // cheaper. If-Range must equal the modification time exactly: a later date fails just as an
  // earlier one does. The last row is the control that shows a matching date lets the range
  // through.
  const std::vector<Case> cases = {
      {"ranges adding up past the file", getRequest("/clip.mp4", "Range: bytes=0-2999,2000-\r\n"), 200},
      {"other unit", getRequest("/clip.mp4", "Range: items=0-5\r\n"), 200},
      {"range on POST", raw("POST", "/clip.mp4", "Range: bytes=0-9\r\n"), 200},
      {"If-Range with an entity tag", getRequest("/clip.mp4", "Range: bytes=0-9\r\nIf-Range: \"abc\"\r\n"),
       200},
      {"If-Range a second later",
       getRequest("/clip.mp4", "Range: bytes=0-9\r\nIf-Range: " + dateAt(1) + "\r\n"), 200},
      {"If-Range a second earlier",
       getRequest("/clip.mp4", "Range: bytes=0-9\r\nIf-Range: " + dateAt(-1) + "\r\n"), 200},
      {"failed If-Range skips even a malformed range",
       getRequest("/clip.mp4", "Range: bytes=9-0\r\nIf-Range: \"abc\"\r\n"), 200},
      {"If-Range at the modification time", getRequest("/clip.mp4", "Range: bytes=0-9\r\n" + lastModified),
       206},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    HttpResponse r = request(port_, c.Request);
    EXPECT_EQ(r.Status, c.Status);
    EXPECT_TRUE(sameBytes(r.Body, c.Status == 200 ? clip_ : clip_.substr(0, 10)));
  }
}

TEST_F(FileServe, EvaluatesPreconditionsInStandardOrder) {
  struct Case {
    std::string Name, Method, Headers;
    int Status;
  };
  auto h = [](const std::string& name, const std::string& value) { return name + ": " + value + "\r\n"; };
  // The rows pairing two headers fix the order: If-Match silences If-Unmodified-Since,
  // If-None-Match silences If-Modified-Since, a 412 comes before a 304, and ranges are looked at
  // last. As the file is sent without an ETag, a named tag never matches, while "*" matches
  // because the file exists.
  const std::vector<Case> cases = {
      {"modified since: at mtime", "GET", h("If-Modified-Since", dateAt(0)), 304},
      {"modified since: after", "GET", h("If-Modified-Since", dateAt(3600)), 304},
      {"modified since: before", "GET", h("If-Modified-Since", dateAt(-1)), 200},
      {"modified since: HEAD", "HEAD", h("If-Modified-Since", dateAt(0)), 304},
      {"modified since: not a date", "GET", h("If-Modified-Since", "yesterday"), 200},
      {"modified since: only for GET and HEAD", "POST", h("If-Modified-Since", dateAt(0)), 200},
      {"unmodified since: before", "GET", h("If-Unmodified-Since", dateAt(-1)), 412},
      {"unmodified since: at mtime", "GET", h("If-Unmodified-Since", dateAt(0)), 200},
      {"if-match: any", "GET", h("If-Match", "*"), 200},
      {"if-match: a tag", "GET", h("If-Match", "\"x\""), 412},
      {"if-match: weak tags", "GET", h("If-Match", "W/\"x\", \"y\""), 412},
      {"if-match overrides unmodified since", "GET",
       h("If-Match", "*") + h("If-Unmodified-Since", dateAt(-1)), 200},
      {"if-none-match: any", "GET", h("If-None-Match", "*"), 304},
      {"if-none-match: any, HEAD", "HEAD", h("If-None-Match", "*"), 304},
      {"if-none-match: any, POST", "POST", h("If-None-Match", "*"), 412},
      {"if-none-match: a tag", "GET", h("If-None-Match", "\"x\""), 200},
      {"if-none-match overrides modified since", "GET",
       h("If-None-Match", "\"x\"") + h("If-Modified-Since", dateAt(0)), 200},
      {"412 before 304", "GET", h("If-Unmodified-Since", dateAt(-1)) + h("If-Modified-Since", dateAt(0)),
       412},
      {"304 wins over a range", "GET", h("If-Modified-Since", dateAt(0)) + h("Range", "bytes=0-9"), 304},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    HttpResponse r = request(port_, raw(c.Method, "/clip.mp4", c.Headers), c.Method == "HEAD");
    EXPECT_EQ(r.Status, c.Status);
    if (c.Status == 304) {
      EXPECT_TRUE(r.Body.empty());
      // A 304 has no body, and it must not announce a length either.
      EXPECT_FALSE(r.has("Content-Length"));
      EXPECT_EQ(r.header("Last-Modified"), dateAt(0));
    } else if (c.Status == 412) {
      expectPlainError(r, 412, "412 Precondition Failed\n");
    } else if (c.Method != "HEAD") {
      EXPECT_TRUE(sameBytes(r.Body, clip_));
    }
  }
}

TEST_F(FileServe, AnswersPlainTextWhenFileCannotBeOpened) {
  expectPlainError(get("/missing.mp4"), 404, "404 page not found\n");
  expectPlainError(get("/folder/missing.mp4"), 404, "404 page not found\n");

  // Opening a directory is refused or fails, depending on the platform.
  HttpResponse dir = get("/folder");
  // Either status is accepted, but the text checked below must belong to the one that came.
  ASSERT_TRUE(dir.Status == 403 || dir.Status == 500) << dir.Status;
  expectPlainError(dir, dir.Status, dir.Status == 403 ? "403 Forbidden\n" : "500 Internal Server Error\n");
}

TEST_F(FileServe, AnswersForbiddenForUnreadableFile) {
  fs::path locked = dir_ / "locked.mp4";
  writeFixture(locked, "secret");
  fs::permissions(locked, fs::perms::none);
  // Opening the file directly shows whether the permissions bind this user; where they don't, the
  // server in the same process could read it too.
  if (std::ifstream(locked).is_open()) {
    GTEST_SKIP() << "file permissions do not stop this user (root, or a platform without "
                    "read permission bits), so a 403 cannot be provoked";
  }
  expectPlainError(get("/locked.mp4"), 403, "403 Forbidden\n");
}

// The listener lives in the test process, so an unhandled broken-pipe signal or exception while
// writing to the closed connection would end the whole run, not just one reply.
TEST_F(FileServe, KeepsServingAfterClientLeavesMidReply) {
  {
    HttpConn conn(port_);
    ASSERT_TRUE(conn.send(getRequest("/big.mp4")));
    // The connection closes here with most of the file still unsent.
  }
  // A new connection asks for only the last five bytes, enough to show that the listener still
  // accepts clients and reads the same file.
  HttpResponse r = get("/big.mp4", "Range: bytes=-5\r\n");
  EXPECT_EQ(r.Status, 206);
  EXPECT_EQ(r.Body, "xxxxx");
}

}  // namespace

}  // namespace quarn
