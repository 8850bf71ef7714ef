#include "render/running/ffmpeg_run.h"

#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "platform/own_files.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "render/planning/commands.h"
#include "render/running/watchdog.h"

namespace quarn {

namespace fs = std::filesystem;

Attempt attempt(const Toolkit& tools, const RunReportPtr& j, const std::vector<std::string>& args,
                double total, ProgressSpan span, ProgressStart start) {
  // After a cancel no run starts: not the next encoder's, nor the next segment's.
  if (j->cancelled()) return {false, "cancelled", std::nullopt};
  auto child = Child::start(tools.Ffmpeg, args);
  if (!child) return {false, child.error(), std::nullopt};
  // A cancel stops the run; one that came while it started stops it at once.
  const std::uint64_t stopKey = j->onCancel((*child)->stopper());
  j->setRunning(start == ProgressStart::fromZero);
  ProgressFeed feed(j, total, span);
  // The watchdog looks from its own thread, so that start and wait stay on this one
  // (a child dies with the thread that started it). It starts before the progress is
  // read, which without a reader thread happens here.
  const Child& run = **child;
  Watchdog watchdog([&feed] { return feed.outTime(); }, [&run] { return run.cpuTime(); }, run.stopper(),
                    tools.StallLimit);
  std::shared_ptr<OutStream> out = (*child)->takeOut();
  std::optional<std::thread> reader;
  try {
    reader.emplace([&feed, out] { watchProgress(out, feed); });
  } catch (const std::system_error&) {
    // No thread to be had: the progress is read here, to its end, before the wait.
    watchProgress(out, feed);
  }
  int status = (*child)->wait();
  std::optional<std::string> stall = watchdog.finish();
  j->dropCancel(stopKey);
  if (reader) reader->join();
  // A run that ended well as it was being stopped made its result all the same.
  if (stall && status != 0) {
    j->markStalled();
    return {false, std::move(*stall), feed.frames()};
  }
  return {status == 0, (*child)->stderrTail(), feed.frames()};
}

std::optional<std::string> shortOf(const Attempt& a, std::int64_t planned) {
  if (!a.Succeeded || !a.Frames || *a.Frames >= planned) return std::nullopt;
  return "ffmpeg ended after " + std::to_string(*a.Frames) + " of the " + std::to_string(planned) +
         " frames planned: " + a.Err;
}

void endFailed(const RunReportPtr& j, const std::string& out, const std::string& text) {
  std::error_code ec;
  fs::remove(pathFromUtf8(out), ec);
  j->fail(text);
}

}  // namespace quarn
