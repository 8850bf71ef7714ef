#include "tools/process.h"

namespace {
constexpr std::size_t captureChunk = 4096;
}

Result<Captured> runCapture(const std::string& program, const std::vector<std::string>& args) {
  auto child = Child::start(program, args);
  if (!child) return fail(child.error());
  Captured c;
  std::shared_ptr<OutStream> out = (*child)->takeOut();
  char buf[captureChunk];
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
