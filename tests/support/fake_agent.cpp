/*
 * Assembles an agent that serves real requests while its ffmpeg and ffprobe are fakes steered by
 * files in tools/. startFakeAgent builds upwards: folders, fakes and script, then the job store,
 * the values made with it, the routes and last the server. Copies of a FakeAgent share these
 * parts, and remove takes them down from the server on.
 */
#include "support/fake_agent.h"

#include <chrono>
#include <fstream>
#include <memory>
#include <random>

#include "api/endpoints.h"
#include "core/agent.h"
#include "platform/paths.h"
#include "render/running/probe_cache.h"
#include "support/fake_tools.h"
#include "support/test_server.h"

namespace quarn {

namespace fs = std::filesystem;

const char* const heldScript =
    "[ffprobe]\n"
    "stdout {\"format\":{\"format_name\":\"mov,mp4,m4a,3gp,3g2,mj2\",\"start_time\":\"0.000000\","
    "\"duration\":\"2.000000\"},\"streams\":[{\"codec_type\":\"video\",\"codec_name\":\"h264\"},"
    "{\"codec_type\":\"audio\",\"codec_name\":\"aac\"}]}\n"
    "[ffmpeg]\nlog runs.log\nwait-for release\nprogress 1000000\ncopy-input\n";
const char* const oneClip = R"({"width":320,"height":240,"clips":[{"file":"v","outPt":2}]})";

// Members are destroyed last to first, so the server goes before the values its routes use, and
// the store goes last.
struct FakeAgentParts {
  std::unique_ptr<JobStore> Store;
  std::unique_ptr<Agent> Values;
  std::unique_ptr<TestServer> Server;
};

FakeAgent startFakeAgent(const std::string& name, const std::string& token, const std::string& script,
                         const FakeAgentSetup& setup) {
  FakeAgent a;
  // The random number keeps runs with the same name out of each other's folders.
  a.Root = fs::temp_directory_path() / ("quarn-" + name + "-" + std::to_string(std::random_device{}()));
  a.Token = token;
  fs::create_directories(a.tools());
  fs::create_directories(a.jobs());
  Toolkit tools = installFakeTools(a.tools());
  if (setup.ProbeCache) tools.Probes = std::make_shared<ProbeCache>();
  tools.Encoders = setup.Encoders;
  tools.FfmpegVersion = setup.FfmpegVersion;
  a.script(script);
  a.Parts = std::make_shared<FakeAgentParts>();
  a.Parts->Store = std::make_unique<JobStore>(a.jobs());
  a.Store = a.Parts->Store.get();
  a.Parts->Values = std::make_unique<Agent>(Agent{tools, token, *a.Store, a.jobs(), setup.PageKey});
  auto router = std::make_shared<Router>();
  addRoutes(*router, *a.Parts->Values);
  a.Parts->Server = std::make_unique<TestServer>(router);
  a.Port = a.Parts->Server->port();
  return a;
}

void FakeAgent::script(const std::string& text) const {
  std::ofstream(tools() / "fake-script") << text;
}

void FakeAgent::hold() const {
  std::error_code ec;
  fs::remove(tools() / "release", ec);
}

void FakeAgent::release() const {
  std::ofstream(tools() / "release") << "";
}

fs::path FakeAgent::folderOf(const std::string& id) const {
  JobPtr j = Store->find(id);
  return j ? pathFromUtf8(j->Dir) : fs::path();
}

void FakeAgent::remove() {
  // Frees a fake that still waits for the file, so that its job can end.
  release();
  // Parts is null after the first call, so calling again only repeats the file work.
  if (Parts) {
    // No request reaches the store once the server has stopped.
    Parts->Server->stop();
    Parts->Store->stopAll(std::chrono::seconds(10));
    Parts.reset();
    Store = nullptr;
  }
  std::error_code ec;
  fs::remove_all(Root, ec);
}

}  // namespace quarn
