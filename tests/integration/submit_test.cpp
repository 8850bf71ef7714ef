// The submission endpoints over HTTP, with the fake tools as ffmpeg and ffprobe and
// the system's temporary folder pointed at a private one, so every file a request
// leaves behind can be seen.
#include "api/endpoints.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <set>

#include "core/agent.h"
#include "core/job.h"
#include "core/jobstore.h"
#include "api/gate.h"
#include "render/document/timeline.h"
#include "support/fake_agent.h"
#include "support/fake_script.h"
#include "support/fake_tools.h"
#include "api/intake.h"
#include "support/http_client.h"
#include "support/job_client.h"
#include "support/multipart_body.h"
#include "support/scratch_dir.h"
#include "support/test_server.h"
#include "support/wait_for.h"
#include "platform/paths.h"

namespace quarn {

namespace fs = std::filesystem;

namespace {

constexpr const char* goodToken = "submit-test-token-0123456789";
// A whole header line with its line end, ready to be spliced into a raw request. Cases on
// authorisation pass another line, or an empty string, in its place.
const std::string auth = std::string("X-QUARN-Token: ") + goodToken + "\r\n";
// Its one clip names the file value "a", so a request using it also needs a file part called "a";
// without one the reply is "missing file field: a".
const char* const timelineOne = R"({"width":320,"height":240,"clips":[{"file":"a","outPt":2}]})";

class SubmitTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    agent = startFakeAgent("submit-test", goodToken,
                           "log calls.log\n[ffprobe]\nstdout audio\nstdout 2.0\n[ffmpeg]\nprogress 1000000\n"
                           "copy-input\nkeep-folder kept\n",
                           {.ProbeCache = false});
    tmp = agent.jobs();
    store = agent.Store;
    port_ = agent.Port;
  }
  static void TearDownTestSuite() { agent.remove(); }

  static inline FakeAgent agent;
  static fs::path tmp;  // where the job folders and the spill files go
  static inline std::uint16_t port_ = 0;
  static inline JobStore* store = nullptr;

  static std::uint16_t port() { return port_; }
  // What requests leave in their folder: job folders and spill files.
  static std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::size_t jobCount() { return store->size(); }
  static JobClient jobs() { return JobClient(port(), goodToken); }
  // waitDone polls the job until it has finished and returns its directory.
  static fs::path waitDone(const std::string& id) {
    JobPtr j = store->find(id);
    EXPECT_TRUE(j);
    if (!j) return {};
    EXPECT_TRUE(waitFor([&] {
      auto s = j->status();
      return s.State == JobState::done || s.State == JobState::error;
    }));
    EXPECT_EQ(j->status().State, JobState::done) << j->status().Error;
    return pathFromUtf8(j->Dir);
  }
  // kept is the job folder dir as its ffmpeg saw it (keep-folder): the sources go
  // when the job ends.
  static fs::path kept(const fs::path& dir) { return agent.tools() / "kept" / dir.filename(); }
  // namesIn: what dir holds of the job's files; its record (and a new one being
  // written) and its lock, which every job folder holds, are left out.
  static std::vector<std::string> namesIn(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
      const std::string name = e.path().filename().string();
      if (name != recordName && name != folderLockName && name.rfind(".job.json", 0) != 0)
        out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};
fs::path SubmitTest::tmp;

// Builds the exact error reply, line end included: err("bad token") gives {"error":"bad
// token","ok":false} and a newline. The message goes in as it is, so quotes and backslashes in it
// must already be escaped for JSON by the caller.
std::string err(const std::string& message) {
  return "{\"error\":" + std::string("\"") + message + "\",\"ok\":false}\n";
}

}  // namespace

TEST_F(SubmitTest, RefusalsRegisterNothingAndLeaveNothingBehind) {
  std::string manyClips = R"({"clips":[)";
  for (std::size_t i = 0; i <= maxTimelineItems; ++i)
    manyClips += std::string(i ? "," : "") + R"({"file":"a"})";
  manyClips += "]}";
  struct Case {
    const char* Name;
    std::string Raw;
    int Status;
    std::string Body;
  };
  auto form = [](const std::string& target, const std::vector<FormPart>& parts,
                 const std::string& headers = auth) {
    return postForm(target, multipartBody(parts), headers);
  };
  const FormPart clipA{"a", "a.mp4", "AAAA"};
  const FormPart timeline{"timeline", std::nullopt, timelineOne};
  const std::string plain = "POST /transcode HTTP/1.1\r\nHost: x\r\n" + auth +
                            "Content-Type: application/x-www-form-urlencoded\r\n"
                            "Content-Length: 3\r\n\r\nx=1";
  const std::string noBoundary = "POST /job HTTP/1.1\r\nHost: x\r\n" + auth +
                                 "Content-Type: multipart/form-data\r\nContent-Length: 0\r\n\r\n";
  const Case cases[] = {
      {"render, wrong token", form("/job", {timeline, clipA}, "X-QUARN-Token: nope\r\n"), 401,
       err("bad token")},
      {"transcode, no token", form("/transcode", {{"file", "a.mp4", "x"}}, ""), 401, err("bad token")},
      {"not multipart", plain, 400, err("bad multipart: request Content-Type isn't multipart/form-data")},
      {"no boundary", noBoundary, 400, err("bad multipart: no multipart boundary param in Content-Type")},
      {"no timeline", form("/job", {clipA}), 400, err("bad timeline JSON")},
      {"empty clips with tracks",
       form("/job", {{"timeline", std::nullopt, R"({"clips":[],"audio":[{"file":"a"}]})"}, clipA}), 400,
       err("bad timeline JSON")},
      {"top-level array", form("/job", {{"timeline", std::nullopt, "[]"}, clipA}), 400,
       err("bad timeline JSON")},
      {"width with a fraction",
       form("/job", {{"timeline", std::nullopt, R"({"width":1280.5,"clips":[{"file":"a"}]})"}, clipA}), 400,
       err("bad timeline JSON")},
      {"a side of one pixel",
       form("/job",
            {{"timeline", std::nullopt, R"({"width":1,"height":720,"clips":[{"file":"a"}]})"}, clipA}),
       400, err("bad frame size 1x720: width and height must be from 2 to 8192 pixels")},
      {"a side past 8192, the other defaulted",
       form("/job", {{"timeline", std::nullopt, R"({"width":8193,"clips":[{"file":"a"}]})"}, clipA}), 400,
       err("bad frame size 8193x1080: width and height must be from 2 to 8192 pixels")},
      {"timeline sent as a file", form("/job", {{"timeline", "t.json", timelineOne}, clipA}), 400,
       err("bad timeline JSON")},
      {"clip part missing", form("/job", {timeline}), 400, err("missing file field: a")},
      {"more clips and tracks than a render takes",
       form("/job", {{"timeline", std::nullopt, manyClips}, clipA}), 400,
       err("timeline has 10001 clips and tracks; the limit is 10000")},
      {"clip with empty file value",
       form("/job", {{"timeline", std::nullopt, R"({"clips":[{"file":""}]})"}, clipA}), 400,
       err("missing file field: ")},
      {"track part missing after the clips were stored",
       form("/job", {{"timeline", std::nullopt,
                      R"({"clips":[{"file":"a","outPt":1}],"audio":[{"file":"m","outPt":1}]})"},
                     clipA}),
       400, err("missing file field: m")},
      {"file value with a slash",
       form("/job",
            {{"timeline", std::nullopt, R"({"clips":[{"file":"../evil"}]})"}, {"../evil", "x.mp4", "X"}}),
       400, err("bad file field: \\\"../evil\\\" contains a path separator")},
      {"file value with a backslash",
       form("/job",
            {{"timeline", std::nullopt, R"({"clips":[{"file":"..\\evil"}]})"}, {"..\\evil", "x.mp4", "X"}}),
       400, err("bad file field: \\\"..\\\\evil\\\" contains a path separator")},
      {"transcode, file under another name", form("/transcode", {{"video", "a.mp4", "x"}}), 400,
       err("missing file field: file")},
      {"transcode, file as a text field", form("/transcode", {{"file", std::nullopt, "x"}}), 400,
       err("missing file field: file")},
      {"malformed query", form("/transcode?x=%zz", {{"file", "a.mp4", "x"}}), 400, ""},
  };
  const auto present = leftovers();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::size_t before = jobCount();
    auto r = request(port(), c.Raw);
    EXPECT_EQ(r.Status, c.Status);
    if (!c.Body.empty()) {
      EXPECT_EQ(r.Body, c.Body);
    } else {
      EXPECT_EQ(r.Body.rfind("{\"error\":\"bad multipart: ", 0), 0u) << r.Body;
    }
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(jobCount(), before);
    EXPECT_TRUE(waitFor([&] { return leftovers() == present; })) << ::testing::PrintToString(leftovers());
  }
}

TEST_F(SubmitTest, PartCountBound) {
  auto withParts = [](int n) {
    std::vector<FormPart> parts;
    for (int i = 0; i + 1 < n; ++i) parts.push_back({"f" + std::to_string(i), std::nullopt, "v"});
    parts.push_back({"file", "a.mp4", "x"});
    return parts;
  };
  auto ok = jobs().post("/transcode", withParts(1000));
  EXPECT_EQ(ok.Status, 200) << ok.Body;
  waitDone(JobClient::idOf(ok));
  auto tooMany = jobs().post("/transcode", withParts(1001));
  EXPECT_EQ(tooMany.Status, 400);
  EXPECT_EQ(tooMany.Body, err("bad multipart: multipart: message too large"));
}

TEST_F(SubmitTest, TranscodeStoredNames) {
  struct Case {
    const char* Filename;
    const char* Stored;
  };
  const Case cases[] = {
      {"clip.MOV", "src.MOV"},
      {"noext", "src"},
      {"a.b.mp4", "src.mp4"},
      {"dir/x.mkv", "src.mkv"},
      {"C:\\\\Users\\\\me\\\\x.avi", "src.avi"},
      {".hidden", "src.hidden"},
      {"dot.", "src_"},
      {"NUL", "src"},
      {"x.mp4:evil", "src.mp4_evil"},
      {"x.mp4 ", "src.mp4_"},
      {"x.M\xc3\xb6V", "src.M__V"},
      // ffmpeg's image reader takes '%' and wildcards in a name as a sequence.
      {"a.%03d", "src._03d"},
      {"b.[1-9]*", "src._1-9__"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Filename);
    auto r =
        jobs().post("/transcode", {{"file", c.Filename, "content"}, {"timeline", std::nullopt, "ignored"}});
    ASSERT_EQ(r.Status, 200) << r.Body;
    fs::path dir = waitDone(JobClient::idOf(r));
    EXPECT_EQ(namesIn(kept(dir)), (std::vector<std::string>{"output.mp4", c.Stored}));
    EXPECT_EQ(dir.parent_path(), tmp);
    EXPECT_EQ(dir.filename().string().rfind("quarn-job-", 0), 0u);
    EXPECT_TRUE(waitFor([&] { return namesIn(dir) == std::vector<std::string>{"output.mp4"}; }))
        << "the source stayed after the job ended";
  }
}

TEST_F(SubmitTest, OnlyTheFirstOfSeveralFilePartsIsStored) {
  auto r = jobs().post("/transcode", {{"file", "first.mp4", "one"}, {"file", "second.mkv", "two"}});
  fs::path dir = waitDone(JobClient::idOf(r));
  EXPECT_EQ(namesIn(kept(dir)), (std::vector<std::string>{"output.mp4", "src.mp4"}));
  std::ifstream in(kept(dir) / "src.mp4");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "one");
}

TEST_F(SubmitTest, RenderSharesUploadsAndKeepsInputOrder) {
  const char* tl = R"({"clips":[{"file":"a","outPt":1},{"file":"b","outPt":1},{"file":"a","outPt":1}],
                      "audio":[{"file":"a","outPt":1},{"file":"m","outPt":1}]})";
  auto r = jobs().post("/job", {{"timeline", std::nullopt, tl},
                                {"a", "shot.MP4", "AAA"},
                                {"b", "b.mov", "BBB"},
                                {"m", "music.wav", "MMM"},
                                {"a", "ignored.mp4", "second a"}});
  ASSERT_EQ(r.Status, 200) << r.Body;
  fs::path dir = waitDone(JobClient::idOf(r));
  EXPECT_EQ(namesIn(kept(dir)),
            (std::vector<std::string>{"output.mp4", "src-a.MP4", "src-b.mov", "src-m.wav"}));
  auto calls = readFakeLog(agent.tools() / "calls.log");
  ASSERT_FALSE(calls.empty());
  const auto& args = calls.back();
  std::vector<std::string> inputs;
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-i") inputs.push_back(fs::path(args[i + 1]).filename().string());
  }
  EXPECT_EQ(inputs,
            (std::vector<std::string>{"src-a.MP4", "src-b.mov", "src-a.MP4", "src-a.MP4", "src-m.wav"}));
}

TEST_F(SubmitTest, ClashingStoredNamesGetFilesOfTheirOwn) {
  const char* tl = R"({"clips":[{"file":"a","outPt":1},{"file":"a.mp4","outPt":1}]})";
  auto r = jobs().post(
      "/job", {{"timeline", std::nullopt, tl}, {"a", "x.mp4", "first"}, {"a.mp4", "noext", "second"}});
  ASSERT_EQ(r.Status, 200) << r.Body;
  fs::path dir = waitDone(JobClient::idOf(r));
  auto names = namesIn(kept(dir));
  ASSERT_EQ(names.size(), 3u) << ::testing::PrintToString(names);
  std::set<std::string> contents;
  for (const auto& n : names) {
    if (n == "output.mp4") continue;
    std::ifstream in(kept(dir) / n);
    contents.insert(std::string(std::istreambuf_iterator<char>(in), {}));
  }
  EXPECT_EQ(contents, (std::set<std::string>{"first", "second"}));
}

// A file value that ffmpeg's image reader would take for a sequence or a wildcard is
// stored under a name without those characters, each value in a file of its own.
TEST_F(SubmitTest, StoredNamesHoldNoPatterns) {
  const char* tl = R"({"clips":[{"file":"%d","outPt":1},{"file":"x*","outPt":1},
                                {"file":"x?","outPt":1},{"file":"{a}[b]","outPt":1}]})";
  auto r = jobs().post("/job", {{"timeline", std::nullopt, tl},
                                {"%d", "still.png", "one"},
                                {"x*", "still.png", "two"},
                                {"x?", "still.png", "three"},
                                {"{a}[b]", "still.png", "four"}});
  ASSERT_EQ(r.Status, 200) << r.Body;
  fs::path dir = waitDone(JobClient::idOf(r));
  EXPECT_EQ(namesIn(kept(dir)), (std::vector<std::string>{"output.mp4", "src-_a__b_.png", "src-_d.png",
                                                          "src-x_-2.png", "src-x_.png"}));
}

// Whatever names a client sends, each upload lands in one plain file of the job
// folder, named safely on both platforms, holding exactly its bytes; the render is
// given those files; nothing else appears. Windows would otherwise write a stream of
// another file for ':', reach a device for CON or NUL, drop a trailing dot or blank,
// or refuse the name.
TEST_F(SubmitTest, HostileNamesLandInOnePlainFileEach) {
  struct Case {
    std::string File;      // the timeline's file value, and the part's name
    std::string Filename;  // the part's file name
  };
  const std::vector<Case> cases = {
      {"src-a:b", "x.mp4"},
      {"a", "clip.mp4:stream"},
      {"a:", ":"},
      {"CON", "CON"},
      {"nul", "NUL.txt"},
      {"COM1", "COM1.mp4"},
      {"LPT9", "a.LPT9"},
      {"con.mp4", "aux"},
      {"a.", "b."},
      {"a ", "b. "},
      {"...", "..."},
      {"..", ".."},
      {"a<b>c|d", "f?.mp4"},
      {"a*b", "*.*"},
      {"\xc3\x9cn\xc3\xaf"
       "c",
       "\xc3\xa9.mp4"},
      {std::string(300, 'v'), "long.mp4"},
      {"a", "x." + std::string(40, 'e')},
  };
  auto portable = [](const std::string& n) {
    if (n.empty() || n.size() > maxStoredName || n.back() == '.' || n.back() == ' ') return false;
    for (unsigned char c : n) {
      if (c < 0x20 || c >= 0x7f ||
          std::string_view("<>:\"/\\|?*%[]{}").find(static_cast<char>(c)) != std::string_view::npos) {
        return false;
      }
    }
    return true;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.File) + " " + ::testing::PrintToString(c.Filename));
    const auto before = leftovers();
    nlohmann::json tl = {{"width", 320}, {"height", 240}, {"clips", {{{"file", c.File}, {"outPt", 1}}}}};
    auto r = jobs().post("/job",
                         {{"timeline", std::nullopt, tl.dump()}, {c.File, c.Filename, "bytes of " + c.File}});
    ASSERT_EQ(r.Status, 200) << r.Body;
    fs::path dir = waitDone(JobClient::idOf(r));
    auto names = namesIn(kept(dir));
    ASSERT_EQ(names.size(), 2u) << ::testing::PrintToString(names);
    const std::string stored = names[0] == "output.mp4" ? names[1] : names[0];
    EXPECT_TRUE(portable(stored)) << stored;
    EXPECT_TRUE(fs::is_regular_file(kept(dir) / stored));
    EXPECT_EQ(readAll(kept(dir) / stored), "bytes of " + c.File);
    const auto calls = readFakeLog(agent.tools() / "calls.log");
    ASSERT_FALSE(calls.empty());
    EXPECT_NE(std::find(calls.back().begin(), calls.back().end(), pathToUtf8(dir / stored)),
              calls.back().end())
        << "the render is given the stored file";
    auto after = leftovers();
    after.erase(std::remove(after.begin(), after.end(), dir.filename().string()), after.end());
    EXPECT_EQ(after, before) << "something else appeared";
  }

  // Values that differ only in letter case, or only in what is replaced, keep files of
  // their own.
  nlohmann::json tl = {{"clips",
                        {{{"file", "Clip"}, {"outPt", 1}},
                         {{"file", "clip"}, {"outPt", 1}},
                         {{"file", "c:d"}, {"outPt", 1}},
                         {{"file", "c|d"}, {"outPt", 1}}}}};
  auto r = jobs().post("/job", {{"timeline", std::nullopt, tl.dump()},
                                {"Clip", "a.mp4", "1"},
                                {"clip", "a.mp4", "2"},
                                {"c:d", "a.mp4", "3"},
                                {"c|d", "a.mp4", "4"}});
  ASSERT_EQ(r.Status, 200) << r.Body;
  fs::path dir = waitDone(JobClient::idOf(r));
  std::set<std::string> contents;
  for (const auto& n : namesIn(kept(dir))) {
    if (n != "output.mp4") contents.insert(readAll(kept(dir) / n));
  }
  EXPECT_EQ(contents, (std::set<std::string>{"1", "2", "3", "4"}));
}

TEST_F(SubmitTest, TimelineFromTheQueryComesFirst) {
  auto r = jobs().post("/job?timeline=%7B%22clips%22%3A%5B%7B%22file%22%3A%22a%22%2C%22outPt%22%3A1%7D%5D%7D",
                       {{"timeline", std::nullopt, "not json"}, {"a", "a.mp4", "AAA"}});
  EXPECT_EQ(r.Status, 200) << r.Body;
  waitDone(JobClient::idOf(r));
}

TEST_F(SubmitTest, LargeUploadsStoredByteIdentical) {
  for (std::size_t size : {std::size_t{64} << 20, (std::size_t{64} << 20) + 1}) {
    SCOPED_TRACE(size);
    // Every 4 KiB block carries its own offset, so a block lost, doubled or moved
    // shows; the odd byte at the end sits past the last whole block.
    std::string content(size, '\xa5');
    for (std::size_t off = 0; off + 16 <= size; off += 4096) {
      std::string stamp = std::to_string(off);
      content.replace(off, stamp.size(), stamp);
    }
    content.back() = 'Z';
    auto r = jobs().post("/transcode", {{"file", "big.bin", content}});
    ASSERT_EQ(r.Status, 200) << r.Body;
    fs::path dir = waitDone(JobClient::idOf(r));
    std::ifstream in(kept(dir) / "src.bin", std::ios::binary);
    std::string stored(static_cast<std::size_t>(fs::file_size(kept(dir) / "src.bin")), '\0');
    in.read(stored.data(), static_cast<std::streamsize>(stored.size()));
    EXPECT_EQ(stored.size(), content.size());
    EXPECT_TRUE(stored == content);
  }
}

TEST_F(SubmitTest, DisconnectMidUploadLeavesNothing) {
  std::string body =
      multipartBody({{"timeline", std::nullopt, timelineOne}, {"a", "a.mp4", std::string(4 << 20, 'v')}});
  std::size_t before = jobCount();
  auto present = leftovers();
  {
    HttpConn c(port());
    std::string raw = postForm("/job", body, auth);
    c.send(raw.substr(0, raw.size() / 2));
  }  // the client goes away with half the body sent
  EXPECT_TRUE(waitFor([&] { return leftovers() == present; })) << ::testing::PrintToString(leftovers());
  EXPECT_EQ(jobCount(), before);
  EXPECT_EQ(request(port(), getRequest("/health")).Status, 200);
}

TEST_F(SubmitTest, RenderRoadThroughPollAndDownload) {
  // The trusted origin's page sends no token.
  auto r = jobs().post("/job", {{"timeline", std::nullopt, timelineOne}, {"a", "a.mp4", "the media"}},
                       "Origin: " + std::string(trustedOrigin) + "\r\n");
  ASSERT_EQ(r.Status, 200) << r.Body;
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), trustedOrigin);
  std::string id = JobClient::idOf(r);
  FollowedJob status = jobs().follow(id);
  ASSERT_TRUE(status.Ended) << status.LastBody;
  EXPECT_EQ(status.LastBody, "{\"error\":\"\",\"ok\":true,\"progress\":1,\"state\":\"done\"}\n");
  auto file = jobs().result(id);
  EXPECT_EQ(file.Status, 200);
  EXPECT_EQ(file.Body, "the media") << "the fake copies its input to the output";
  EXPECT_EQ(file.header("Content-Disposition"), "attachment; filename=render.mp4");
}

}  // namespace quarn
