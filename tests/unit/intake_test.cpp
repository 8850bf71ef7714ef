/*
 * Checks how an upload request becomes named files and text values. Two table tests cover the pure
 * name functions: the extension taken from a client's file name, and the stored name built from
 * stem, extension and tag. The fixture then sends raw HTTP requests through an in-memory server to
 * a small handler that calls readUpload and prints what it got, so that one reply string shows the
 * parsed values, sizes and file contents, or the error. After each request the shared spill folder
 * must be empty again.
 */
#include "api/intake.h"

#include <gtest/gtest.h>

#include "http/reply.h"
#include "support/memory_stream.h"
#include "support/scratch_dir.h"

namespace quarn {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view boundary = "bOUND";

std::string filePart(std::string_view field, std::string_view filename, std::string_view content) {
  return "--" + std::string(boundary) + "\r\nContent-Disposition: form-data; name=\"" + std::string(field) +
         "\"; filename=\"" + std::string(filename) + "\"\r\n\r\n" + std::string(content) + "\r\n";
}

// Without a filename parameter the part is read as a text value, not as a file.
std::string textPart(std::string_view field, std::string_view value) {
  return "--" + std::string(boundary) + "\r\nContent-Disposition: form-data; name=\"" + std::string(field) +
         "\"\r\n\r\n" + std::string(value) + "\r\n";
}

// The two dashes after the boundary end the whole body; the truncated case leaves this line out to
// get its EOF error.
std::string closing() {
  return "--" + std::string(boundary) + "--\r\n";
}

TEST(UploadExtension, TakesTheLastDottedEndingOfTheLastElement) {
  struct Case {
    std::string Name;
    std::string Ext;
  };
  // Both slashes separate elements, whatever the platform: "a.b\c.d" gives ".d", while in
  // "dir.d/file" the dot belongs to the folder and the ending is empty.
  const std::vector<Case> cases = {
      {"clip.mp4", ".mp4"},   {"CLIP.MOV", ".MOV"},  {"noext", ""},      {"a.tar.gz", ".gz"},
      {".bashrc", ".bashrc"}, {"name.", "."},        {"", ""},           {"dir.d/file", ""},
      {"dir.d\\file", ""},    {"a.b/c.Mkv", ".Mkv"}, {"a.b\\c.d", ".d"}, {"x.a b", ".a b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(uploadExtension(c.Name), c.Ext);
  }
}

// Stored names: printable ASCII that no platform reads as more than a name, at most
// maxStoredName bytes, never ending in a dot or blank.
TEST(StoredName, KeepsOnlyWhatEveryPlatformTakesAsAName) {
  struct Case {
    std::string Stem, Ext, Tag, Name;
  };
  // Replacement goes byte by byte, so a two-byte UTF-8 letter becomes two underscores. A final dot
  // or blank is replaced after joining: "src-a." with "." makes "src-a..", then "src-a._". An
  // extension of 16 bytes with its dot is kept, one of 17 is dropped whole. An overlong name loses
  // the end of its stem, never the tag or extension: "src-", "-12" and ".mp4" take 11 bytes, which
  // leaves maxStoredName - 11 for the rest.
  const std::vector<Case> cases = {
      {"src-a", ".mp4", "", "src-a.mp4"},
      {"src-a:b", ".mp4:s", "", "src-a_b.mp4_s"},
      {"src-<>\"/\\|", "", "", "src-______"},
      {"src-%d*?[]{}", ".png", "", "src-_d______.png"},
      {"src-\t\x01\x7f", ".\x1f", "", "src-___._"},
      {"src-\xc3\xa9", ".m\xc3\xb6v", "", "src-__.m__v"},
      {"src-a.", ".", "", "src-a._"},
      {"src-a ", "", "", "src-a_"},
      {"src-a", ". . ", "", "src-a. ._"},
      {"src", "", "", "src"},
      {"src-a", ".mp4", "-2", "src-a-2.mp4"},
      {"src-a", "." + std::string(15, 'e'), "", "src-a." + std::string(15, 'e')},
      {"src-a", "." + std::string(16, 'e'), "", "src-a"},
      {"src-" + std::string(200, 'v'), ".mp4", "-12",
       "src-" + std::string(maxStoredName - 11, 'v') + "-12.mp4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Stem + "|" + c.Ext + "|" + c.Tag);
    EXPECT_EQ(storedName(c.Stem, c.Ext, c.Tag), c.Name);
    EXPECT_LE(storedName(c.Stem, c.Ext, c.Tag).size(), maxStoredName);
  }
}

// readUpload on requests served in memory: the query, the Content-Type and the body.
class ReadUpload : public ::testing::Test {
 protected:
  static const fs::path& spillDir() {
    // One folder serves all requests of the test run, so a spill file left behind by one case
    // would also fail the emptiness check of those after it.
    static ScratchDir dir;
    return dir.path();
  }

  static void answer(Exchange& ex) {
    auto u = readUpload(ex, uploadMemoryLimit, spillDir());
    if (!u) return plainText(ex, 400, "bad multipart: " + u.error());
    std::string out = "timeline=" + textValue(*u, "timeline") + "\n";
    for (FileEntry& e : fileEntries(*u, "file")) {
      // The content is read back from the entry's path while the upload is still in scope; the
      // path must not be used after the handler returns.
      out += "file " + e.Filename + " " + std::to_string(e.Size) + " " + readAll(e.Content.path()) + "\n";
    }
    plainText(ex, 200, out);
  }
};

TEST_F(ReadUpload, ParsesQueryThenBody) {
  const std::string multipart = "multipart/form-data; boundary=" + std::string(boundary);
  // The first file name carries a backslash folder, and the replies expect only "a.MOV".
  const std::string sound = textPart("timeline", "from body") + filePart("file", "dir\\a.MOV", "AAA") +
                            filePart("file", "b.mp4", "BB") + closing();
  struct Case {
    std::string What;
    std::string Query;
    std::string ContentType;  // empty: no Content-Type header
    std::string Body;
    int Status;
    std::string Reply;
  };
  // With timeline in both places the query wins, and its plus sign decodes to a blank. A bad query
  // refuses the request even though the body is sound.
  const std::vector<Case> cases = {
      {"sound upload", "", multipart, sound, 200, "timeline=from body\nfile a.MOV 3 AAA\nfile b.mp4 2 BB\n"},
      {"query first", "?timeline=from+query", multipart, sound, 200,
       "timeline=from query\nfile a.MOV 3 AAA\nfile b.mp4 2 BB\n"},
      {"timeline as a file", "", multipart, filePart("timeline", "t.json", "{}") + closing(), 200,
       "timeline=\n"},
      {"malformed query", "?a=1;b=2", multipart, sound, 400,
       "bad multipart: invalid semicolon separator in query"},
      {"bad escape in query", "?a=%zz", multipart, sound, 400, "bad multipart: invalid URL escape \"%zz\""},
      {"no content type", "", "", sound, 400,
       "bad multipart: request Content-Type isn't multipart/form-data"},
      {"form-urlencoded", "", "application/x-www-form-urlencoded", "a=1", 400,
       "bad multipart: request Content-Type isn't multipart/form-data"},
      {"no boundary", "", "multipart/form-data", sound, 400,
       "bad multipart: no multipart boundary param in Content-Type"},
      {"truncated body", "", multipart, filePart("file", "a.mp4", "AAA"), 400,
       "bad multipart: multipart: NextPart: EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    std::string raw = "POST /upload" + c.Query + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!c.ContentType.empty()) raw += "Content-Type: " + c.ContentType + "\r\n";
    // The length is that of the body really sent, so in the truncated case it is the multipart
    // data that ends early, not the HTTP message.
    raw += "Content-Length: " + std::to_string(c.Body.size()) + "\r\nConnection: close\r\n\r\n";
    raw += c.Body;
    HttpResponse res = parseResponse(serveInMemory(raw, answer).Written);
    EXPECT_EQ(res.Status, c.Status);
    EXPECT_EQ(res.Body, c.Reply);
    EXPECT_TRUE(fs::is_empty(spillDir())) << "spill files go when the request ends";
  }
}

}  // namespace

}  // namespace quarn
