#include "platform/process.h"

#include "platform/child_streams.h"

namespace {
constexpr std::size_t readChunk = 4096;
}

void drainTail(std::unique_ptr<OutStream> err, std::string* tail) {
  char buf[readChunk];
  while (true) {
    auto n = err->read(buf, sizeof buf);
    if (!n || *n == 0) break;
    tail->append(buf, *n);
    // Trim only once a chunk's worth has built up, not on every read.
    if (tail->size() > stderrKeep + readChunk) tail->erase(0, tail->size() - stderrKeep);
  }
  if (tail->size() > stderrKeep) tail->erase(0, tail->size() - stderrKeep);
}

void discardRest(OutStream& out) {
  char buf[readChunk];
  while (true) {
    auto n = out.read(buf, sizeof buf);
    if (!n || *n == 0) break;
  }
}

Result<Captured> runCapture(const std::string& program, const std::vector<std::string>& args) {
  auto child = Child::start(program, args);
  if (!child) return fail(child.error());
  Captured c;
  std::shared_ptr<OutStream> out = (*child)->takeOut();
  char buf[readChunk];
  while (true) {
    auto n = out->read(buf, sizeof buf);
    if (!n || *n == 0) break;
    c.out.append(buf, *n);
  }
  // Release our end before waiting, so a child still writing after a read error
  // cannot block on a pipe nobody reads.
  out.reset();
  c.status = (*child)->wait();
  return c;
}
