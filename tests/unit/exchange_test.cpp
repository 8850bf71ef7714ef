/*
 * Checks what a Connection writes back and what it reports as the next step, with all traffic held
 * in memory. A table of request bytes goes through serveInMemory and the echo handler in pieces of
 * several sizes, and the written bytes are cut back into one string per response for comparison. A
 * second table sends heads that are too large. The last test wires a ByteStream by hand, so that
 * it can refuse the connection while a head is being awaited.
 */
#include "http/exchange.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/memory_stream.h"

namespace quarn {

namespace {

// A handler that echoes what it was asked, and reads the body only when told to.
void echo(Exchange& w) {
  // Thrown before any header or body is set, so the connection is still free to answer 500 in the
  // handler's place.
  if (w.path() == "/throw") throw std::runtime_error("boom");
  std::string body = std::string(w.method()) + " " + w.path() + " ?" + w.rawQuery();
  if (w.path() == "/read") {
    std::string got;
    // The sink appends because a body may come in several pieces: the chunked case sends "hel" and
    // "lo" and expects "hello".
    if (auto r = w.readBody([&](std::string_view chunk) -> Result<void> {
          got.append(chunk);
          return {};
        });
        !r) {
      body += " read failed: " + r.error();
    }
    body += " body=" + got;
  }
  w.setHeader("Content-Type", "text/plain");
  w.send(body);
}

// Everything but the Date header, which follows the clock.
std::string withoutDates(const std::string& written) {
  // Copies line by line, each with its CRLF. A last piece without CRLF, such as a body, runs to
  // the end of the input, so nothing but the Date lines is lost.
  std::string out;
  std::size_t at = 0;
  while (at < written.size()) {
    std::size_t end = written.find("\r\n", at);
    end = end == std::string::npos ? written.size() : end + 2;
    if (written.compare(at, 6, "Date: ") != 0) out.append(written, at, end - at);
    at = end;
  }
  return out;
}

// How a connection answers and goes on for each kind of request, whatever the size of
// the pieces its bytes arrive in.
TEST(Connection, AnswersAndNextStepDoNotDependOnHowBytesArrive) {
  using Next = Connection::Next;
  struct Case {
    std::string Name;
    std::string Bytes;
    // Counts the attempt that finds the stream ended as well: one kept-alive request gives 2,
    // empty input gives 1, and a request with "Connection: close" gives 1 because no further
    // attempt follows.
    int Requests;
    Next Last;
    std::vector<std::string> Answers;  // status line and body of each response, in order
  };
  const std::vector<Case> cases = {
      {"one request, then the stream ends",
       "GET /a?x=1 HTTP/1.1\r\nHost: h\r\n\r\n",
       2,
       Next::close,
       {"HTTP/1.1 200 OK|GET /a ?x=1"}},
      {"pipelined requests answered in order",
       "GET /a HTTP/1.1\r\nHost: h\r\n\r\nHEAD /b HTTP/1.1\r\nHost: h\r\n\r\n",
       3,
       Next::close,
       {"HTTP/1.1 200 OK|GET /a ?", "HTTP/1.1 200 OK|"}},
      {"Connection: close ends it",
       "GET /a HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
       1,
       Next::close,
       {"HTTP/1.1 200 OK|GET /a ?"}},
      {"a body read in full keeps the connection",
       "POST /read HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello",
       2,
       Next::close,
       {"HTTP/1.1 200 OK|POST /read ? body=hello"}},
      {"a chunked body",
       "POST /read HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nhel\r\n2\r\nlo\r\n0\r\n\r\n",
       2,
       Next::close,
       {"HTTP/1.1 200 OK|POST /read ? body=hello"}},
      {"an unread body closes the connection and is drained",
       "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nGET /",
       1,
       Next::closeUnread,
       {"HTTP/1.1 200 OK|POST /a ?"}},
      // The stream broke mid-body: there is no one left to answer.
      {"a body that ends early",
       "POST /read HTTP/1.1\r\nHost: h\r\nContent-Length: 9\r\n\r\nhello",
       1,
       Next::close,
       {}},
      {"a malformed request line",
       "GET\r\n\r\n",
       1,
       Next::closeUnread,
       {"HTTP/1.1 400 Bad Request|400 Bad Request"}},
      {"a target that is no path",
       "GET a HTTP/1.1\r\nHost: h\r\n\r\n",
       1,
       Next::closeUnread,
       {"HTTP/1.1 400 Bad Request|400 Bad Request"}},
      {"a throwing handler answers 500",
       "GET /throw HTTP/1.1\r\nHost: h\r\n\r\n",
       2,
       Next::close,
       {"HTTP/1.1 500 Internal Server Error|500 Internal Server Error"}},
      {"nothing at all", "", 1, Next::close, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::string whole;
    // Size 1 splits every CRLF and every token, 7 cuts at uneven places, and 65536 is larger than
    // any input in the table. Size 1 must stay first, since its output is the reference for the
    // others.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 16}) {
      SCOPED_TRACE(chunk);
      MemoryServed s = serveInMemory(c.Bytes, echo, chunk);
      EXPECT_EQ(s.Requests, c.Requests);
      EXPECT_EQ(s.Last, c.Last);
      std::vector<std::string> answers;
      std::string rest = s.Written;
      while (!rest.empty()) {
        // A HEAD response has no body whatever its headers say, so the parser has to be told. The
        // test on answers.size() ties this to the table's one HEAD request, which is the second in
        // its input.
        bool head = c.Bytes.find("HEAD") != std::string::npos && answers.size() == 1;
        HttpResponse r = parseResponse(rest, head);
        // With no parsed head the search for the blank line below could not be relied on to move
        // forward, so the loop stops and the comparison of answers fails instead.
        if (r.Status == 0) break;
        std::size_t headEnd = rest.find("\r\n\r\n") + 4;
        answers.push_back(rest.substr(0, rest.find("\r\n")) + "|" + r.Body);
        // Steps over the head and the body to the next pipelined response. This counts on the body
        // taking as many bytes on the wire as in r.Body, so echo's answers must not be sent
        // chunked.
        rest = rest.substr(headEnd + r.Body.size());
      }
      EXPECT_EQ(answers, c.Answers);
      if (chunk == 1) {
        whole = withoutDates(s.Written);
      } else {
        EXPECT_EQ(withoutDates(s.Written), whole) << "the same bytes, however they arrive";
      }
    }
  }
}

// A head too large, in one field or in many, is answered 431 and the connection ends.
TEST(Connection, OversizedHeadGets431) {
  std::string manyFields;
  // Each field is a little over 1000 bytes, so none is large alone; only their sum passes twice
  // the bound. The counter keeps the names distinct.
  for (int i = 0; manyFields.size() <= 2 * maxHeaderBytes; ++i) {
    manyFields += "X-F" + std::to_string(i) + ": " + std::string(1000, 'x') + "\r\n";
  }
  struct Case {
    std::string Name;
    std::string Fields;
  };
  // In the first case the value alone equals the bound; the name, colon, space and CRLF add 9
  // bytes and take it past.
  const std::vector<Case> cases = {
      {"one field past the head's bound", "X-Big: " + std::string(maxHeaderBytes, 'x') + "\r\n"},
      {"one field just past 64 KiB", "X-Big: " + std::string(64 * 1024 + 1, 'x') + "\r\n"},
      {"one field of 200 KiB", "Cookie: " + std::string(200 * 1024, 'x') + "\r\n"},
      {"many fields, twice the bound together", manyFields},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    for (std::size_t chunk : {std::size_t{1} << 16, std::size_t{1000}}) {
      MemoryServed s = serveInMemory("GET / HTTP/1.1\r\nHost: h\r\n" + c.Fields + "\r\n", echo, chunk);
      EXPECT_EQ(parseResponse(s.Written).Status, 431) << s.Written.substr(0, 200);
      EXPECT_EQ(s.Last, Connection::Next::closeUnread);
    }
  }
}

}  // namespace

}  // namespace quarn

namespace quarn {

// A connection the server has pushed out while its head arrived (awaitingHead answers
// false) serves nothing of that request: no handler runs, nothing is written, and the
// connection closes.
TEST(Connection, APushedOutConnectionServesNothing) {
  for (const char* request :
       {"GET /health HTTP/1.1\r\nHost: a\r\n\r\n", "DELETE /job/x HTTP/1.1\r\nHost: a\r\n\r\n",
        "POST /job HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc"}) {
    SCOPED_TRACE(request);
    std::string in = request;
    std::string out;
    ByteStream s;
    // Hands out at most n bytes and removes them from the input. Once that is empty it returns 0,
    // which stands for the end of the stream.
    s.ReadSome = [&](char* buf, std::size_t n) -> Result<std::size_t> {
      std::size_t k = std::min(n, in.size());
      std::copy_n(in.data(), k, buf);
      in.erase(0, k);
      return k;
    };
    s.Write = [&](std::string_view b) -> Result<void> {
      out += b;
      return {};
    };
    // Gives the flag back as the answer: a call with true lets the wait for the head go on, and a
    // call with false is answered false, which is the push-out.
    s.AwaitingHead = [](bool waiting) { return waiting; };
    Connection conn(s);
    bool called = false;
    EXPECT_EQ(conn.serveNext([&](Exchange&) { called = true; }), Connection::Next::close);
    EXPECT_FALSE(called);
    // Not even an error status may be written, for the POST with a body as for the others.
    EXPECT_EQ(out, "");
  }
}

}  // namespace quarn
