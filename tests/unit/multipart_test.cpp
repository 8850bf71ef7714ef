#include "http/multipart.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "base/digest.h"
#include "support/scratch_dir.h"

namespace quarn {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view boundary = "xYz-7";
constexpr std::int64_t roomyLimit = 64 << 20;
constexpr std::size_t wholeBody = std::string::npos;

std::string dashBoundary() {
  return "--" + std::string(boundary);
}

// part is one body part: the boundary line, a Content-Disposition unless disposition
// is empty, extra header lines, the empty line, the content and the line break that
// belongs to the next delimiter.
std::string part(std::string_view disposition, std::string_view content, std::string_view extraHeaders = "") {
  std::string s = dashBoundary() + "\r\n";
  if (!disposition.empty()) s += "Content-Disposition: " + std::string(disposition) + "\r\n";
  s += extraHeaders;
  s += "\r\n";
  s += content;
  s += "\r\n";
  return s;
}

std::string closing() {
  return dashBoundary() + "--\r\n";
}

struct Parsed {
  std::string Error;  // empty on success
  Form Parts;
};

Parsed parse(std::string_view body, std::size_t chunk, const fs::path& spillDir,
             std::int64_t limit = roomyLimit) {
  MultipartReader r(std::string(boundary), limit, spillDir);
  if (chunk == wholeBody || chunk == 0) chunk = body.size() + 1;
  for (std::size_t i = 0; i < body.size(); i += chunk) {
    if (auto f = r.feed(body.substr(i, chunk)); !f) return {f.error(), {}};
  }
  if (auto f = r.finish(); !f) return {f.error(), {}};
  return {"", r.take()};
}

std::string digestOf(std::string_view bytes) {
  ContentDigest d;
  d.update(bytes);
  return d.hex();
}

// describe renders a form with the content of its files, for comparing parses.
std::string describe(const Form& f) {
  std::ostringstream s;
  for (const auto& [name, values] : f.Values) {
    for (const auto& v : values) s << "value " << name << " <" << v << ">\n";
  }
  for (const auto& [name, entries] : f.Files) {
    for (const auto& e : entries) {
      s << "file " << name << " <" << e.Filename << "> " << e.Size << " " << e.Digest;
      for (const auto& [k, v] : e.Headers) s << " [" << k << ": " << v << "]";
      s << " <" << readAll(e.Content.path()) << ">\n";
    }
  }
  return s.str();
}

TEST(MultipartBoundary, RefusesWhatIsNotAMultipartFormWithABoundary) {
  constexpr std::string_view notMultipart = "request Content-Type isn't multipart/form-data";
  constexpr std::string_view noBoundary = "no multipart boundary param in Content-Type";
  struct Case {
    std::string ContentType;
    std::string_view Error;
  };
  const std::vector<Case> cases = {
      {"", notMultipart},
      {"application/x-www-form-urlencoded", notMultipart},
      {"text/plain; boundary=abc", notMultipart},
      {"multipart/mixed; boundary=abc", notMultipart},
      {"multipart/form-data-x; boundary=abc", notMultipart},
      {"multipart/form-data boundary=abc", notMultipart},             // no ";"
      {"multipart/form-data; boundary=", notMultipart},               // no value
      {"multipart/form-data; boundary=\"abc", notMultipart},          // unterminated quote
      {"multipart/form-data; boundary=a; boundary=b", notMultipart},  // twice
      {"multipart/form-data", noBoundary},
      {"multipart/form-data; charset=utf-8", noBoundary},
      {"multipart/form-data; boundary=\"\"", noBoundary},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ContentType);
    auto r = multipartBoundary(c.ContentType);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.Error);
  }
}

TEST(MultipartBoundary, ReadsTokenAndQuotedValues) {
  struct Case {
    std::string ContentType;
    std::string Boundary;
  };
  const std::vector<Case> cases = {
      {"multipart/form-data; boundary=abc", "abc"},
      {"Multipart/Form-Data; BOUNDARY=AbC", "AbC"},  // names fold case, values keep it
      {"multipart/form-data;boundary=----FormBoundary7MA4", "----FormBoundary7MA4"},
      {"multipart/form-data; charset=utf-8; boundary=x.y_z", "x.y_z"},
      {"multipart/form-data; boundary=\"a b:c/d=e\"", "a b:c/d=e"},
      {"multipart/form-data; boundary=\"a\\\"b\\\\c\"", "a\"b\\c"},
      {" multipart/form-data ; boundary = abc ; ", "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ContentType);
    auto r = multipartBoundary(c.ContentType);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, c.Boundary);
  }
}

TEST(MultipartReader, RefusesABoundaryWithALineBreak) {
  ScratchDir spill;
  MultipartReader r("a\r\nb", roomyLimit, spill.path());
  auto fed = r.feed("--a\r\nb--\r\n");
  ASSERT_FALSE(fed.ok());
  EXPECT_EQ(fed.error(), "multipart: line break in the boundary");
}

// Content that looks like a delimiter without being one: a cut-off boundary, the
// boundary followed by another character, "-" then not "-", and runs of CR/LF.
std::string trickyContent() {
  std::string s = "start\r\n--xYz-" + std::string("x");
  s += "\r\n--xYz-7x\r\n--xYz-7-x\r\r\n\r\n--xYz\r\n-\r\r\r\n--";
  s += std::string("\0\r\n--xYz-7Z", 11);
  s += "end";
  return s;
}

std::string richBody() {
  return "preamble line\r\n--xYz-7X is not a boundary\r\n" +
         part("form-data; name=\"title\"", "Hello\r\nWorld") +
         part("form-data; name=\"clip\"; filename=\"C:\\Users\\me\\My Clip.MP4\"", trickyContent(),
              "Content-Type: video/mp4\r\n") +
         part("form-data; filename=\"skip.bin\"", "not kept") + part("form-data; name=\"title\"", "second") +
         part("form-data; name=\"clip\"; filename=\"b.mov\"", "") + dashBoundary() +
         " \t \r\nContent-Disposition: form-data; name=\"pad\"\r\n\r\n\r\n" + dashBoundary() +
         "\r\ncontent-disposition: form-data; name=\"lf\"\nX-Note:  a b \n\nvalue-lf\r\n" + dashBoundary() +
         "--  \r\nepilogue\r\n" + dashBoundary() + "\r\n junk";
}

TEST(MultipartReader, ParsesTheSameWhateverTheChunkSize) {
  ScratchDir spill;
  std::string body = richBody();
  Parsed whole = parse(body, wholeBody, spill.path());
  ASSERT_EQ(whole.Error, "");
  const Form& f = whole.Parts;
  EXPECT_EQ(f.Values.at("title"), (std::vector<std::string>{"Hello\r\nWorld", "second"}));
  EXPECT_EQ(f.Values.at("pad"), std::vector<std::string>{""});
  EXPECT_EQ(f.Values.at("lf"), std::vector<std::string>{"value-lf"});
  EXPECT_EQ(f.Values.size(), 3u);
  ASSERT_EQ(f.Files.size(), 1u);
  const auto& clips = f.Files.at("clip");
  ASSERT_EQ(clips.size(), 2u);
  EXPECT_EQ(clips[0].Filename, "My Clip.MP4");
  EXPECT_EQ(readAll(clips[0].Content.path()), trickyContent());
  EXPECT_EQ(clips[0].Size, trickyContent().size());
  EXPECT_EQ(clips[0].Headers,
            (PartHeaders{
                {"Content-Disposition", "form-data; name=\"clip\"; filename=\"C:\\Users\\me\\My Clip.MP4\""},
                {"Content-Type", "video/mp4"}}));
  EXPECT_EQ(clips[1].Filename, "b.mov");
  EXPECT_EQ(clips[1].Size, 0u);
  // The digest is of the content alone, whatever the boundary and the part around it.
  EXPECT_EQ(clips[0].Digest, digestOf(trickyContent()));
  EXPECT_EQ(clips[1].Digest, digestOf(""));
  EXPECT_NE(clips[0].Digest, clips[1].Digest);
  EXPECT_EQ(spill.names().size(), 2u) << "one spill file per kept file entry";

  const std::string expected = describe(f);
  for (std::size_t chunk : {1, 2, 3, 7, 64, 4096}) {
    SCOPED_TRACE(chunk);
    Parsed p = parse(body, chunk, spill.path());
    ASSERT_EQ(p.Error, "");
    EXPECT_EQ(describe(p.Parts), expected);
  }
  whole = {};
  EXPECT_TRUE(spill.names().empty()) << "a form deletes its spill files";
}

TEST(MultipartReader, SortsPartsIntoTextFileOrSkipped) {
  enum Kind { skipped, text, file };
  struct Case {
    std::string Disposition;  // empty: no Content-Disposition header
    Kind Sort;
    std::string Filename = "";
  };
  const std::vector<Case> cases = {
      {"form-data; name=\"f\"", text},
      {"form-data; name=f; filename=\"\"", text},  // an empty filename is no file
      {"form-data; name=\"f\"; filename=\"a.MP4\"", file, "a.MP4"},
      {"FORM-DATA; NAME=f; FILENAME=b.bin", file, "b.bin"},
      {"form-data; name=\"f\"; filename=\"dir/sub/x.mov\"", file, "x.mov"},
      {"form-data; name=\"f\"; filename=\"..\\..\\evil.txt\"", file, "evil.txt"},
      {"form-data; name=\"f\"; filename=\"a/b\\c.d\"", file, "c.d"},
      {"form-data; name=\"f\"; filename=\"dir/\"", file, ""},
      {"", skipped},
      {"form-data", skipped},
      {"form-data; name=\"\"", skipped},
      {"form-data; filename=\"x.bin\"", skipped},  // a file without a field name
      {"attachment; name=\"f\"", skipped},
      {"form-data; name=\"f\"; name=\"g\"", skipped},  // malformed: a name twice
      {"form-data; name=\"f", skipped},                // malformed: no closing quote
  };
  ScratchDir spill;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Disposition);
    Parsed p = parse(part(c.Disposition, "payload", "Content-Type: text/plain\r\n") + closing(), wholeBody,
                     spill.path());
    ASSERT_EQ(p.Error, "");
    EXPECT_EQ(p.Parts.Values.size(), c.Sort == text ? 1u : 0u);
    EXPECT_EQ(p.Parts.Files.size(), c.Sort == file ? 1u : 0u);
    EXPECT_EQ(spill.names().size(), c.Sort == file ? 1u : 0u);
    if (c.Sort == text) {
      EXPECT_EQ(p.Parts.Values.at("f"), std::vector<std::string>{"payload"});
    }
    if (c.Sort == file) {
      const FileEntry& e = p.Parts.Files.at("f").at(0);
      EXPECT_EQ(e.Filename, c.Filename);
      EXPECT_EQ(readAll(e.Content.path()), "payload");
    }
  }
}

TEST(MultipartReader, AcceptsAnEmptyFormAndSkipsPreambleAndEpilogue) {
  ScratchDir spill;
  for (const std::string& body : {closing(), "preamble\r\n" + closing() + "epilogue", dashBoundary() + "--",
                                  dashBoundary() + "-- \t"}) {
    SCOPED_TRACE(body);
    Parsed p = parse(body, wholeBody, spill.path());
    EXPECT_EQ(p.Error, "");
    EXPECT_TRUE(p.Parts.Values.empty());
    EXPECT_TRUE(p.Parts.Files.empty());
  }
}

// Every failure discards at once what was stored: the reader is still alive when the
// spill folder is checked.
TEST(MultipartReader, FailureLeavesNothingBehind) {
  constexpr std::string_view eof = "multipart: NextPart: EOF";
  const std::string stored =
      part("form-data; name=\"f\"; filename=\"a.bin\"", "data") + part("form-data; name=\"t\"", "text");
  struct Case {
    std::string What;
    std::string Body;
    std::string_view Error;
  };
  const std::vector<Case> cases = {
      {"empty body", "", eof},
      {"preamble only", "just a preamble\r\n", eof},
      {"no close delimiter", stored, eof},
      {"boundary line cut", stored + dashBoundary(), eof},
      {"close delimiter cut", stored + dashBoundary() + "-", eof},
      {"close delimiter line cut", stored + dashBoundary() + "--\r", eof},
      {"headers cut", stored + dashBoundary() + "\r\nContent-Dispo", eof},
      {"file content cut",
       stored + dashBoundary() + "\r\nContent-Disposition: form-data; name=g; filename=b\r\n\r\nda", eof},
      {"header without colon", stored + dashBoundary() + "\r\nno colon here\r\n\r\n",
       "multipart: malformed MIME header line"},
      {"blank in header name", stored + dashBoundary() + "\r\nBad Name: v\r\n\r\n",
       "multipart: malformed MIME header line"},
      {"folded header line", stored + dashBoundary() + "\r\n folded: v\r\n\r\n",
       "multipart: malformed MIME header line"},
      {"text after the boundary", stored + dashBoundary() + " junk\r\n",
       "multipart: expecting a new part after the boundary line"},
      {"bare CR after the boundary", stored + dashBoundary() + "\rX",
       "multipart: expecting a new part after the boundary line"},
      {"text after the close delimiter", stored + dashBoundary() + "--junk\r\n",
       "multipart: malformed close delimiter line"},
      {"header block too large",
       stored + dashBoundary() + "\r\nX-Long: " + std::string(maxPartHeaderBytes, 'a') + "\r\n\r\n",
       "multipart: part header too large"},
  };
  ScratchDir spill;
  for (const auto& c : cases) {
    for (std::size_t chunk : {std::size_t{1}, std::size_t{5}, wholeBody}) {
      SCOPED_TRACE(c.What + ", chunk " + std::to_string(chunk));
      MultipartReader r(std::string(boundary), roomyLimit, spill.path());
      std::size_t step = chunk == wholeBody ? c.Body.size() + 1 : chunk;
      Result<void> res;
      for (std::size_t i = 0; i < c.Body.size() && res.ok(); i += step) {
        res = r.feed(std::string_view(c.Body).substr(i, step));
      }
      if (res.ok()) res = r.finish();
      ASSERT_FALSE(res.ok());
      EXPECT_EQ(res.error(), c.Error);
      EXPECT_TRUE(spill.names().empty());
      EXPECT_EQ(r.feed("more").error(), c.Error) << "an error sticks";
      Form f = r.take();
      EXPECT_TRUE(f.Values.empty() && f.Files.empty());
    }
  }
}

TEST(MultipartReader, AcceptsAThousandPartsAndRefusesOneMore) {
  ScratchDir spill;
  for (std::size_t n : {maxFormParts, maxFormParts + 1}) {
    SCOPED_TRACE(n);
    std::string body = part("form-data; name=\"f\"; filename=\"a.bin\"", "data");
    for (std::size_t i = 1; i < n; ++i) body += part("form-data; name=\"p\"", "");
    body += closing();
    Parsed p = parse(body, 4096, spill.path());
    if (n == maxFormParts) {
      ASSERT_EQ(p.Error, "");
      EXPECT_EQ(p.Parts.Values.at("p").size(), maxFormParts - 1);
    } else {
      EXPECT_EQ(p.Error, "multipart: message too large");
      EXPECT_TRUE(spill.names().empty());
    }
  }
}

// The budget is memoryLimit + multipartExtraMemory; a text part costs partCharge, its
// header block and its value. File content is never held, so it costs nothing.
TEST(MultipartReader, BoundsWhatItHoldsInMemory) {
  const std::string headerBlock = "Content-Disposition: form-data; name=\"t\"\r\n\r\n";
  auto valueRoom = [&](std::int64_t limit) {
    return static_cast<std::size_t>(limit + multipartExtraMemory - partCharge -
                                    static_cast<std::int64_t>(headerBlock.size()));
  };
  struct Case {
    std::int64_t Limit;
    std::ptrdiff_t BeyondRoom;
    bool Fits;
  };
  const std::vector<Case> cases = {{0, 0, true}, {0, 1, false}, {4096, 0, true}, {4096, 1, false}};
  ScratchDir spill;
  for (const auto& c : cases) {
    SCOPED_TRACE("limit " + std::to_string(c.Limit) + " + " + std::to_string(c.BeyondRoom));
    std::string value(valueRoom(c.Limit) + c.BeyondRoom, 'v');
    Parsed p = parse(part("form-data; name=\"t\"", value) + closing(), 1 << 16, spill.path(), c.Limit);
    if (c.Fits) {
      ASSERT_EQ(p.Error, "");
      EXPECT_EQ(p.Parts.Values.at("t").at(0).size(), value.size());
    } else {
      EXPECT_EQ(p.Error, "multipart: message too large");
    }
  }

  std::string big(multipartExtraMemory + 4096, 'f');
  Parsed p =
      parse(part("form-data; name=\"f\"; filename=\"big.bin\"", big) + closing(), 1 << 16, spill.path(), 0);
  ASSERT_EQ(p.Error, "");
  EXPECT_EQ(p.Parts.Files.at("f").at(0).Size, big.size());
}

// Deterministic bytes for large uploads, generated again to check them.
class ByteStream {
 public:
  explicit ByteStream(std::uint64_t seed) : x_(seed) {}
  void fill(char* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      if (left_ == 0) {
        x_ ^= x_ << 13;
        x_ ^= x_ >> 7;
        x_ ^= x_ << 17;
        word_ = x_;
        left_ = 8;
      }
      out[i] = static_cast<char>(word_ & 0xff);
      word_ >>= 8;
      --left_;
    }
  }

 private:
  std::uint64_t x_;
  std::uint64_t word_ = 0;
  int left_ = 0;
};

TEST(MultipartReader, StoresLargeFilesByteForByte) {
  constexpr std::size_t chunk = 65537;  // odd, so pieces and write buffers never line up
  ScratchDir spill;
  for (std::uint64_t size : {std::uint64_t{64} << 20, (std::uint64_t{64} << 20) + 1}) {
    SCOPED_TRACE(size);
    MultipartReader r(std::string(boundary), roomyLimit, spill.path());
    ASSERT_TRUE(r.feed(dashBoundary() + "\r\nContent-Disposition: form-data; name=\"f\"; "
                                        "filename=\"big.mp4\"\r\n\r\n")
                    .ok());
    ByteStream gen(size);
    std::string buf(chunk, '\0');
    for (std::uint64_t done = 0; done < size;) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, size - done));
      gen.fill(buf.data(), n);
      ASSERT_TRUE(r.feed(std::string_view(buf.data(), n)).ok());
      done += n;
    }
    ASSERT_TRUE(r.feed("\r\n" + closing()).ok());
    ASSERT_TRUE(r.finish().ok());
    Form f = r.take();
    FileEntry& e = f.Files.at("f").at(0);
    EXPECT_EQ(e.Size, size);
    // Fed here in other pieces than the reader's writes: the digest must not see them.
    ContentDigest d;
    ByteStream same(size);
    std::string piece(1 << 20, '\0');
    for (std::uint64_t done = 0; done < size; done += piece.size()) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), size - done));
      same.fill(piece.data(), n);
      d.update(std::string_view(piece.data(), n));
    }
    EXPECT_EQ(e.Digest, d.hex());
    auto in = e.Content.open();
    ASSERT_TRUE(in.ok()) << in.error();
    ASSERT_EQ(in->size(), size);
    ByteStream again(size);
    std::string want(1 << 20, '\0');
    std::string got(1 << 20, '\0');
    for (std::uint64_t off = 0; off < size;) {
      auto n = in->readAt(off, got.data(), got.size());
      ASSERT_TRUE(n.ok() && *n > 0);
      again.fill(want.data(), *n);
      ASSERT_EQ(std::string_view(got.data(), *n), std::string_view(want.data(), *n)) << "at offset " << off;
      off += *n;
    }
  }
  EXPECT_TRUE(spill.names().empty());
}

}  // namespace

}  // namespace quarn
