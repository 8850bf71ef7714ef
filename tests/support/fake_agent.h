// FakeAgent: the agent's routes on an ephemeral loopback port, over a job store of its
// own, with the fake tools (support/fake_tools.h) as ffmpeg and ffprobe, for the
// integration tests of jobs. Its folder holds tools/ (the fakes, their script and
// logs) and jobs/ (the job store's parent folder, where uploads spill too, so that a
// test sees everything a request leaves).
//
// A test suite starts one in SetUpTestSuite and keeps it; remove() stops it (its
// server, then its jobs) and takes its folder away at the end.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "core/jobstore.h"
#include "render/running/encoders.h"
#include "support/job_client.h"

namespace quarn {

struct FakeAgent {
  std::filesystem::path Root;
  std::string Token;
  std::uint16_t Port = 0;
  JobStore* Store = nullptr;
  // What serves: the store, the routes' values and the server, in the order they stop.
  std::shared_ptr<struct FakeAgentParts> Parts;

  std::filesystem::path tools() const { return Root / "tools"; }
  std::filesystem::path jobs() const { return Root / "jobs"; }
  JobClient client() const { return JobClient(Port, Token); }
  // script replaces the fakes' script.
  void script(const std::string& text) const;
  // hold and release remove and make tools/release, which "wait-for release" waits for.
  void hold() const;
  void release() const;
  // folderOf is the folder of a job the store holds; empty when none.
  std::filesystem::path folderOf(const std::string& id) const;
  void remove();
};

// What a test may change of the agent's values before it serves.
struct FakeAgentSetup {
  // Keep what ffprobe said of media by content.
  bool ProbeCache = true;
  // The encoder choice the tools carry; none: a render climbs the ladder unasked.
  std::shared_ptr<EncoderChoice> Encoders = nullptr;
  // The status page's download key (api/endpoints.h); none by default.
  std::string PageKey = "";
  // The ffmpeg version line the routes show (the fakes have none).
  std::string FfmpegVersion = "";
};

// heldScript: ffprobe answers a 2 s MP4 with picture and sound; every ffmpeg run writes
// its arguments to runs.log, waits for the release (so the first job holds the queue
// while others are submitted), then copies its input to its output (so a job that
// ends "done" shows which bytes it read). oneClip is a timeline of one 2 s clip of the
// file field "v".
extern const char* const heldScript;
extern const char* const oneClip;

// startFakeAgent makes a fresh folder named after name in the temporary folder and
// serves there; a test failure when it cannot listen.
FakeAgent startFakeAgent(const std::string& name, const std::string& token, const std::string& script,
                         const FakeAgentSetup& setup = {});

}  // namespace quarn
