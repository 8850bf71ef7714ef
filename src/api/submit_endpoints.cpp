#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/ascii.h"
#include "core/ids.h"
#include "core/job.h"
#include "api/endpoints.h"
#include "api/gate.h"
#include "api/intake.h"
#include "http/reply.h"
#include "render/running/runner.h"
#include "render/document/timeline.h"
#include "platform/paths.h"

namespace quarn {

namespace fs = std::filesystem;

namespace {

constexpr const char* noFfmpeg = "ffmpeg not found \xe2\x80\x94 put ffmpeg(.exe) beside the agent or on PATH";

// failStoring answers a failure to keep an upload or to make its folder: a full disk
// is the user's to fix and is said as such (507), anything else answers code with
// prefix before the failure's text.
void failStoring(Exchange& w, const Error& e, int code, const std::string& prefix = "") {
  if (e.Kind == ErrorKind::noSpace) {
    failReply(w, 507, "not enough disk space for the upload: " + e.Text);
    return;
  }
  failReply(w, code, prefix + e.Text);
}

// readSubmission is what both submission endpoints do first: the gate, the check for
// ffmpeg, then the whole upload; nothing when the request has been answered.
std::optional<Upload> readSubmission(const Agent& a, Exchange& w) {
  if (!admitted(w, a.Token)) return std::nullopt;
  if (a.Tools.Ffmpeg.empty()) {
    failReply(w, 500, noFfmpeg);
    return std::nullopt;
  }
  auto upload = readUpload(w, uploadMemoryLimit, a.SpillDir);
  if (!upload) {
    failStoring(w, upload.failure(), 400, "bad multipart: ");
    return std::nullopt;
  }
  // Said before anything is stored; a submission that meets a full queue later, as
  // its job is queued, is answered the same.
  if (auto full = a.Store.queueFull()) {
    failReply(w, 503, full->Text);
    return std::nullopt;
  }
  return std::move(*upload);
}

// StoredNames hands out the render's stored-file names (storedName). Two different
// file values can form the same name ("a" with a.mp4, and "a.mp4" with a name without
// dot); the later one then gets a numbered name of its own, as do values that differ
// only in characters storedName replaces or cuts. Names are compared without regard
// to letter case, since the job directory may live on a file system that ignores it.
class StoredNames {
 public:
  std::string claim(const std::string& file, const std::string& ext) {
    std::string name = storedName("src-" + file, ext);
    for (int n = 2; used_.count(asciiLowered(name)); ++n) {
      name = storedName("src-" + file, ext, std::string("-").append(std::to_string(n)));
    }
    used_.insert(asciiLowered(name));
    return name;
  }

 private:
  std::set<std::string> used_;
};

// startJob queues the job, registers it and answers with the identifier. A full
// queue answers 503, a random source that fails 500; then nothing is kept.
void startJob(const Agent& a, Exchange& w, JobDir& dir, JobRecord what,
              std::function<void(const JobPtr&)> run) {
  auto id = newID();
  if (!id) {
    failReply(w, 500, id.error());
    return;
  }
  auto j = std::make_shared<Job>(*id, pathToUtf8(dir.path()), what.Kind);
  what.ID = j->ID;
  // Recorded before it can run, so that a stop at any point after finds it.
  a.Store.keep(j, std::move(what));
  if (auto started = a.Store.run(j, std::move(run)); !started) {
    failReply(w, started.kind() == ErrorKind::busy ? 503 : 500, started.error());
    return;
  }
  // Queued: the directory is the job's now, whatever the request does next.
  dir.release();
  a.Store.add(j);
  jsonOut(w, Reply{{"ok", true}, {"id", j->ID}});
}

}  // namespace

void handleRender(const Agent& a, Exchange& w) {
  auto upload = readSubmission(a, w);
  if (!upload) return;
  auto decoded = decodeTimeline(textValue(*upload, "timeline"));
  if (!decoded && decoded.kind() == ErrorKind::tooLarge) {
    failReply(w, 400, decoded.error());
    return;
  }
  if (!decoded || decoded->Clips.empty()) {
    failReply(w, 400, "bad timeline JSON");
    return;
  }
  Timeline t = std::move(*decoded);
  if (auto bad = frameSizeError(t)) {
    failReply(w, 400, *bad);
    return;
  }

  auto made = a.Store.makeDir();
  if (!made) {
    failStoring(w, made.failure(), 500);
    return;
  }
  JobDir dir = std::move(*made);

  std::map<std::string, std::string> stored;   // file value -> stored path
  std::map<std::string, std::string> digests;  // stored path -> content digest
  JobRecord what;
  what.Kind = JobKind::render;
  what.Timeline = encodeTimeline(t);
  StoredNames names;
  // store yields the stored path of a file value, or sends the failure reply.
  auto store = [&](const std::string& file) -> std::optional<std::string> {
    if (auto it = stored.find(file); it != stored.end()) return it->second;
    auto entries = fileEntries(*upload, file);
    if (entries.empty()) {
      failReply(w, 400, "missing file field: " + file);
      return std::nullopt;
    }
    if (file.find_first_of("/\\") != std::string::npos) {
      failReply(w, 400, "bad file field: \"" + file + "\" contains a path separator");
      return std::nullopt;
    }
    std::string name = names.claim(file, uploadExtension(entries[0].Filename));
    auto saved = dir.store(entries[0].Content, name, SourceContent{entries[0].Size, entries[0].Digest});
    if (!saved) {
      failStoring(w, saved.failure(), 500);
      return std::nullopt;
    }
    digests[pathToUtf8(*saved)] = entries[0].Digest;
    what.Sources.push_back({file, name, entries[0].Size, entries[0].Digest});
    return stored[file] = pathToUtf8(*saved);
  };

  for (const auto& c : t.Clips) {
    if (!store(c.File)) return;
  }
  for (const auto& track : t.Audio) {
    if (!store(track.File)) return;
  }
  startJob(a, w, dir, std::move(what),
           [tools = a.Tools, t = std::move(t), stored = std::move(stored),
            digests = std::move(digests)](const JobPtr& j) { runJob(tools, j, t, stored, digests); });
}

void handleTranscode(const Agent& a, Exchange& w) {
  auto upload = readSubmission(a, w);
  if (!upload) return;
  auto entries = fileEntries(*upload, "file");
  if (entries.empty()) {
    failReply(w, 400, "missing file field: file");
    return;
  }
  auto made = a.Store.makeDir();
  if (!made) {
    failStoring(w, made.failure(), 500);
    return;
  }
  JobDir dir = std::move(*made);
  const std::string name = storedName("src", uploadExtension(entries[0].Filename));
  auto saved = dir.store(entries[0].Content, name, SourceContent{entries[0].Size, entries[0].Digest});
  if (!saved) {
    failStoring(w, saved.failure(), 500);
    return;
  }
  JobRecord what;
  what.Kind = JobKind::transcode;
  what.Sources.push_back({"file", name, entries[0].Size, entries[0].Digest});
  startJob(a, w, dir, std::move(what),
           [tools = a.Tools, input = pathToUtf8(*saved), digest = entries[0].Digest](const JobPtr& j) {
             runTranscode(tools, j, input, digest);
           });
}

std::size_t adoptJobs(const Agent& a) {
  auto runnerFor = [&a](const JobRecord& r, const fs::path& dir,
                        std::string& why) -> std::optional<std::function<void(const JobPtr&)>> {
    std::map<std::string, std::string> stored, digests;
    for (const RecordSource& src : r.Sources) {
      const std::string path = pathToUtf8(dir / pathFromUtf8(src.Name));
      stored[src.Field] = path;
      digests[path] = src.Digest;
    }
    if (r.Kind == JobKind::transcode) {
      const RecordSource& src = r.Sources.front();
      return [tools = a.Tools, input = stored.begin()->second, digest = src.Digest](const JobPtr& j) {
        runTranscode(tools, j, input, digest);
      };
    }
    auto t = decodeTimeline(r.Timeline);
    if (!t || t->Clips.empty() || frameSizeError(*t)) {
      why = "its timeline does not read";
      return std::nullopt;
    }
    auto holds = [&](const std::string& file) { return stored.count(file) > 0; };
    for (const Clip& c : t->Clips) {
      if (!holds(c.File)) why = "its timeline names a file it does not hold";
    }
    for (const AudioClip& track : t->Audio) {
      if (!holds(track.File)) why = "its timeline names a file it does not hold";
    }
    if (!why.empty()) return std::nullopt;
    return [tools = a.Tools, t = std::move(*t), stored = std::move(stored),
            digests = std::move(digests)](const JobPtr& j) { runJob(tools, j, t, stored, digests); };
  };
  return a.Store.adopt(runnerFor, fs::file_time_type::clock::now());
}

}  // namespace quarn
