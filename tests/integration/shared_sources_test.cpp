// Sources through the submission endpoints, with the fake tools and real files: the
// same content sent with jobs that wait is stored once (hard links), different
// content apart, and every source goes when its job ends, leaving the output alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/jobstore.h"
#include "platform/paths.h"
#include "support/disk_use.h"
#include "support/fake_agent.h"
#include "support/fake_script.h"
#include "support/job_client.h"
#include "support/scratch_dir.h"
#include "support/wait_for.h"

namespace quarn {

namespace fs = std::filesystem;

namespace {

constexpr const char* goodToken = "shared-sources-test-token-0123456789";
constexpr std::uint64_t mib = 1 << 20;
constexpr std::uint64_t bigFile = 64 * mib;
// What a job directory holds besides its source, and what a file system allocates
// past a file's size: far below a second copy.
constexpr std::uint64_t slack = 4 * mib;

const std::string script = heldScript;
const char* const timeline = oneClip;

std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::string out(n, '\0');
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    std::uint64_t v = gen();
    std::memcpy(out.data() + i, &v, 8);
  }
  return out;
}

class SharedSourcesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { agent = startFakeAgent("shared-sources-test", goodToken, script); }
  static void TearDownTestSuite() { agent.remove(); }
  void SetUp() override { agent.hold(); }
  void TearDown() override { agent.release(); }

  static void release() { agent.release(); }
  // stored: what the job folders take on disk, the outputs of earlier tests included.
  static std::uint64_t stored() { return diskUse(agent.jobs()); }
  static std::size_t runs() { return readFakeLog(agent.tools() / "runs.log").size(); }
  static JobClient jobs() { return agent.client(); }

  static std::string render(const std::string& content) {
    return jobs().submit("/job", {{"timeline", std::nullopt, timeline}, {"v", "take.mp4", content}});
  }
  static std::string transcode(const std::string& content) {
    return jobs().submit("/transcode", {{"file", "take.mp4", content}});
  }
  // startBlocked submits a render and waits until its ffmpeg waits for the release, so
  // that later submissions queue behind it.
  static std::string startBlocked(const std::string& content) {
    const std::size_t before = runs();
    std::string id = render(content);
    EXPECT_TRUE(waitFor([&] { return runs() > before; })) << "its ffmpeg never started";
    return id;
  }
  static fs::path dirOf(const std::string& id) { return agent.folderOf(id); }
  // source is the one stored source of a job that has not ended.
  static fs::path source(const std::string& id) {
    for (const auto& e : fs::directory_iterator(dirOf(id))) {
      if (e.path().filename().string().rfind("src", 0) == 0) return e.path();
    }
    return {};
  }
  static std::vector<std::string> namesIn(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      // The job's record (and a new one being written) and its lock, which every job
      // folder holds, are left out.
      const std::string name = pathToUtf8(it->path().filename());
      if (name != recordName && name != folderLockName && name.rfind(".job.json", 0) != 0)
        out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // expectEndsWith follows the job to "done", and expects its result to be content and
  // its folder to hold the output alone.
  static void expectEndsWith(const std::string& id, const std::string& content) {
    auto followed = jobs().follow(id);
    ASSERT_EQ(followed.state(), "done") << followed.error();
    EXPECT_EQ(jobs().result(id).Body == content, true) << "job " << id << " rendered other bytes";
    const fs::path dir = dirOf(id);
    EXPECT_TRUE(waitFor([&] { return namesIn(dir) == std::vector<std::string>{outputName}; }))
        << "left in its folder: " << ::testing::PrintToString(namesIn(dir));
  }

  static inline FakeAgent agent;
};

}  // namespace

TEST_F(SharedSourcesTest, OneFileSentWithQueuedJobsIsStoredOnce) {
  const std::string content = randomBytes(bigFile, 1);
  const std::uint64_t before = stored();
  std::vector<std::string> ids = {startBlocked(content), render(content), render(content),
                                  transcode(content)};
  for (const std::string& id : ids) ASSERT_FALSE(id.empty());

  const std::uint64_t used = stored() - before;
  EXPECT_GE(used, bigFile);
  EXPECT_LT(used, bigFile + slack) << "stored " << used / mib << " MiB for one 64 MiB file";
  for (const std::string& id : ids) EXPECT_EQ(linkCount(source(id)), ids.size());

  release();
  for (const std::string& id : ids) expectEndsWith(id, content);
}

TEST_F(SharedSourcesTest, ContentOneByteApartIsStoredApart) {
  const std::string content = randomBytes(bigFile, 2);
  std::string other = content;
  other[bigFile / 2] ^= 1;
  const std::uint64_t before = stored();
  const std::string first = startBlocked(content);
  const std::string second = render(other);
  const std::string third = render(content);

  EXPECT_GE(stored() - before, 2 * bigFile);
  EXPECT_LT(stored() - before, 2 * bigFile + slack);
  EXPECT_EQ(linkCount(source(second)), 1u);
  EXPECT_EQ(linkCount(source(third)), 2u);

  release();
  expectEndsWith(first, content);
  expectEndsWith(second, other);
  expectEndsWith(third, content);
}

TEST_F(SharedSourcesTest, AJobCancelledWhileWaitingRemovesOnlyItsOwnLink) {
  const std::string content = randomBytes(8 * mib, 3);
  const std::string running = startBlocked(content);
  const std::string waiting = render(content);
  const fs::path kept = source(running);
  const fs::path gone = dirOf(waiting);
  ASSERT_EQ(linkCount(kept), 2u);

  EXPECT_EQ(jobs().cancel(waiting).Status, 200);
  // Its record stays, so that it is still cancelled after a restart; nothing else.
  EXPECT_TRUE(waitFor([&] { return namesIn(gone).empty(); }))
      << "left in the cancelled job's folder: " << ::testing::PrintToString(namesIn(gone));
  EXPECT_EQ(linkCount(kept), 1u);
  EXPECT_EQ(readAll(kept) == content, true) << "the running job's source changed";

  release();
  expectEndsWith(running, content);
}

// A failed job keeps no output of its own either: its folder ends empty.
TEST_F(SharedSourcesTest, SourcesGoWhenAJobFails) {
  agent.script("[ffprobe]\nexit 1\n[ffmpeg]\nlog runs.log\nexit 1\n");
  const std::string id = render("not media");
  auto followed = jobs().follow(id);
  EXPECT_EQ(followed.state(), "error");
  EXPECT_TRUE(waitFor([&] { return namesIn(dirOf(id)).empty(); }))
      << "left in its folder: " << ::testing::PrintToString(namesIn(dirOf(id)));
  EXPECT_TRUE(fs::exists(dirOf(id)));
  agent.script(script);
}

}  // namespace quarn
