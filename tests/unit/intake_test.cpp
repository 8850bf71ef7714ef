#include "http/intake.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#include "http/router.h"
#include "http/server.h"
#include "support/http_client.h"
#include "support/scratch_dir.h"

namespace fs = std::filesystem;

namespace {

constexpr std::string_view boundary = "bOUND";

std::string filePart(std::string_view field, std::string_view filename, std::string_view content) {
  return "--" + std::string(boundary) + "\r\nContent-Disposition: form-data; name=\"" +
         std::string(field) + "\"; filename=\"" + std::string(filename) + "\"\r\n\r\n" +
         std::string(content) + "\r\n";
}

std::string textPart(std::string_view field, std::string_view value) {
  return "--" + std::string(boundary) + "\r\nContent-Disposition: form-data; name=\"" +
         std::string(field) + "\"\r\n\r\n" + std::string(value) + "\r\n";
}

std::string closing() { return "--" + std::string(boundary) + "--\r\n"; }

// formWithFiles parses a body of one file part per content, all under the field "f".
Form formWithFiles(const fs::path& spillDir, const std::vector<std::string>& contents) {
  std::string body;
  for (const auto& c : contents) body += filePart("f", "up.bin", c);
  body += closing();
  MultipartReader r(std::string(boundary), uploadMemoryLimit, spillDir);
  EXPECT_TRUE(r.feed(body).ok());
  EXPECT_TRUE(r.finish().ok());
  return r.take();
}

TEST(UploadExtension, TakesTheLastDottedEndingOfTheLastElement) {
  struct Case {
    std::string name;
    std::string ext;
  };
  const std::vector<Case> cases = {
      {"clip.mp4", ".mp4"},   {"CLIP.MOV", ".MOV"},  {"noext", ""},      {"a.tar.gz", ".gz"},
      {".bashrc", ".bashrc"}, {"name.", "."},        {"", ""},           {"dir.d/file", ""},
      {"dir.d\\file", ""},    {"a.b/c.Mkv", ".Mkv"}, {"a.b\\c.d", ".d"}, {"x.a b", ".a b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(uploadExtension(c.name), c.ext);
  }
}

TEST(MakeJobDir, MakesAFreshPrivateDirectory) {
  ScratchDir parent;
  auto a = makeJobDir(parent.path());
  auto b = makeJobDir(parent.path());
  ASSERT_TRUE(a.ok()) << a.error();
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_NE(*a, *b);
  for (const fs::path& d : {*a, *b}) {
    SCOPED_TRACE(d.string());
    EXPECT_EQ(d.parent_path(), parent.path());
    std::string name = d.filename().string();
    ASSERT_EQ(name.rfind(jobDirPrefix, 0), 0u);
    std::string digits = name.substr(jobDirPrefix.size());
    EXPECT_FALSE(digits.empty());
    EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos);
    EXPECT_TRUE(fs::is_directory(d));
#ifndef _WIN32
    // Windows keeps owner-only access in the folder's access list, which the
    // permission bits of std::filesystem do not show.
    EXPECT_EQ(fs::status(d).permissions() & fs::perms::all, fs::perms::owner_all);
#endif
  }

  auto inTemp = makeJobDir();
  ASSERT_TRUE(inTemp.ok()) << inTemp.error();
  EXPECT_EQ(inTemp->parent_path(), tempDir());
  fs::remove(*inTemp);
}

TEST(MakeJobDir, ErrorNamesOperationAndPath) {
  ScratchDir parent;
  fs::path missing = parent.path() / "missing";
  auto r = makeJobDir(missing);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("mkdir " + (missing / jobDirPrefix).string(), 0), 0u) << r.error();
}

TEST(SaveUpload, RenamesTheSpillFileIntoPlace) {
  ScratchDir spill, jobs;
  auto dir = makeJobDir(jobs.path());
  ASSERT_TRUE(dir.ok());
  Form form = formWithFiles(spill.path(), {"first upload"});
  FileEntry& fh = form.Files.at("f").at(0);
  fs::path spilled = fh.Content.path();

  auto stored = saveUpload(*dir, fh, "src.MP4");
  ASSERT_TRUE(stored.ok()) << stored.error();
  EXPECT_EQ(*stored, *dir / "src.MP4");
  EXPECT_EQ(readAll(*stored), "first upload");
  EXPECT_FALSE(fs::exists(spilled)) << "moved, not copied";
  EXPECT_EQ(fh.Content.path(), *stored);
  EXPECT_FALSE(fh.Content.owned());

  // Saving the same entry again copies from where it lies now.
  auto again = saveUpload(*dir, fh, "copy.bin");
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(readAll(*again), "first upload");
  auto same = saveUpload(*dir, fh, "src.MP4");
  ASSERT_TRUE(same.ok()) << same.error();
  EXPECT_EQ(readAll(*same), "first upload");

  form = {};
  EXPECT_TRUE(fs::exists(*stored)) << "a stored file outlives its form";
  EXPECT_TRUE(spill.names().empty());
}

TEST(SaveUpload, ReplacesAnExistingFile) {
  ScratchDir spill, dir;
  Form form = formWithFiles(spill.path(), {"old", "new"});
  auto& entries = form.Files.at("f");
  ASSERT_TRUE(saveUpload(dir.path(), entries[0], "src.mp4").ok());
  auto stored = saveUpload(dir.path(), entries[1], "src.mp4");
  ASSERT_TRUE(stored.ok()) << stored.error();
  EXPECT_EQ(readAll(*stored), "new");
  EXPECT_EQ(dir.names(), std::vector<std::string>{"src.mp4"});
}

TEST(SaveUpload, RefusesNamesThatWouldLeaveTheDirectory) {
  ScratchDir spill, dir;
  Form form = formWithFiles(spill.path(), {"x"});
  FileEntry& fh = form.Files.at("f").at(0);
  for (std::string name : {"", ".", "..", "a/b", "a\\b", "/tmp/evil", "../evil"}) {
    SCOPED_TRACE(name);
    auto r = saveUpload(dir.path(), fh, name);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "save upload: bad file name \"" + name + "\"");
    EXPECT_TRUE(fh.Content.owned());
  }
  EXPECT_TRUE(dir.names().empty());
}

TEST(SaveUpload, ErrorNamesOperationPathAndReason) {
  ScratchDir spill, dir;
  Form form = formWithFiles(spill.path(), {"x"});
  fs::path dest = dir.path() / "missing" / "src.mp4";
  auto r = saveUpload(dir.path() / "missing", form.Files.at("f").at(0), "src.mp4");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("rename "), std::string::npos) << r.error();
  EXPECT_NE(r.error().find(dest.string() + ": "), std::string::npos) << r.error();
  EXPECT_GT(r.error().size(), r.error().find(dest.string() + ": ") + dest.string().size() + 2)
      << "a reason follows the path";
  EXPECT_TRUE(form.Files.at("f").at(0).Content.owned()) << "the upload is kept for a retry";
}

// A rename cannot cross file systems; the content is then copied. Needs a second file
// system beside the temporary folder (a RAM disk at /dev/shm on Linux).
TEST(SaveUpload, CopiesAcrossFileSystems) {
  const fs::path ramDisk = "/dev/shm";
  std::error_code ec;
  if (!fs::is_directory(ramDisk, ec)) GTEST_SKIP() << "no " << ramDisk << " here";
  ScratchDir dir;
  fs::path spillDir = ramDisk / dir.path().filename();
  if (!fs::create_directory(spillDir, ec)) GTEST_SKIP() << "cannot write to " << ramDisk;
  {
    Form form = formWithFiles(spillDir, {std::string(3 << 20, 'c') + "tail"});
    FileEntry& fh = form.Files.at("f").at(0);
    auto stored = saveUpload(dir.path(), fh, "src.bin");
    ASSERT_TRUE(stored.ok()) << stored.error();
    EXPECT_EQ(readAll(*stored), std::string(3 << 20, 'c') + "tail");
    if (!fh.Content.owned()) {
      fs::remove_all(spillDir, ec);
      GTEST_SKIP() << ramDisk << " shares the temporary folder's file system";
    }
    EXPECT_TRUE(fs::exists(fh.Content.path())) << "the spill file stays with its form";
  }
  EXPECT_TRUE(fs::is_empty(spillDir));
  fs::remove_all(spillDir, ec);
}

// readUpload through the real server: the query, the Content-Type and the body.
class ReadUpload : public ::testing::Test {
 protected:
  static std::uint16_t port() {
    static std::uint16_t p = [] {
      auto l = Listener::bind("127.0.0.1", 0);
      if (!l) throw std::runtime_error(l.error());
      // The listener serves until the test program ends; it is never destroyed.
      Listener* listener = l->release();
      std::thread([listener] { (void)listener->serve([](Exchange& ex) { answer(ex); }); }).detach();
      return listener->port();
    }();
    return p;
  }

  static const fs::path& spillDir() {
    static ScratchDir dir;
    return dir.path();
  }

  static void answer(Exchange& ex) {
    auto u = readUpload(ex, uploadMemoryLimit, spillDir());
    if (!u) return plainText(ex, 400, "bad multipart: " + u.error());
    std::string out = "timeline=" + textValue(*u, "timeline") + "\n";
    for (FileEntry& e : fileEntries(*u, "file")) {
      out += "file " + e.Filename + " " + std::to_string(e.Size) + " " + readAll(e.Content.path()) +
             "\n";
    }
    plainText(ex, 200, out);
  }

  static bool spillEmptySoon() {
    for (int i = 0; i < 500; ++i) {
      if (fs::is_empty(spillDir())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
};

TEST_F(ReadUpload, ParsesQueryThenBody) {
  const std::string multipart = "multipart/form-data; boundary=" + std::string(boundary);
  const std::string sound = textPart("timeline", "from body") +
                            filePart("file", "dir\\a.MOV", "AAA") +
                            filePart("file", "b.mp4", "BB") + closing();
  struct Case {
    std::string what;
    std::string query;
    std::string contentType;  // empty: no Content-Type header
    std::string body;
    int status;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"sound upload", "", multipart, sound, 200,
       "timeline=from body\nfile a.MOV 3 AAA\nfile b.mp4 2 BB\n"},
      {"query first", "?timeline=from+query", multipart, sound, 200,
       "timeline=from query\nfile a.MOV 3 AAA\nfile b.mp4 2 BB\n"},
      {"timeline as a file", "", multipart, filePart("timeline", "t.json", "{}") + closing(), 200,
       "timeline=\n"},
      {"malformed query", "?a=1;b=2", multipart, sound, 400,
       "bad multipart: invalid semicolon separator in query"},
      {"bad escape in query", "?a=%zz", multipart, sound, 400,
       "bad multipart: invalid URL escape \"%zz\""},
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
    SCOPED_TRACE(c.what);
    std::string raw = "POST /upload" + c.query + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!c.contentType.empty()) raw += "Content-Type: " + c.contentType + "\r\n";
    raw += "Content-Length: " + std::to_string(c.body.size()) + "\r\nConnection: close\r\n\r\n";
    raw += c.body;
    HttpResponse res = request(port(), raw);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.reply);
    EXPECT_TRUE(spillEmptySoon()) << "spill files go when the request ends";
  }
}

}  // namespace
