// The parts of FileWriter's file operations that every platform shares.
#include "platform/file_writer.h"

#include <system_error>

#include "platform/paths.h"

namespace quarn {

namespace fs = std::filesystem;

std::string atomicWritePrefix(const fs::path& name) {
  // For a file called token this gives ".token.new-", to which createUnique appends the random
  // number.
  return "." + pathToUtf8(name.filename()) + ".new-";
}

Result<void> writeFileAtomically(const fs::path& path, std::string_view data) {
  auto f = FileWriter::createUnique(path.parent_path(), atomicWritePrefix(path));
  if (!f) return f.failure();
  const fs::path fresh = f->path();
  Result<void> r = f->write(data);
  if (r) r = f->sync();
  // Close runs even after a failed write or sync, but its error counts only when nothing failed
  // earlier.
  if (Result<void> closed = f->close(); r && !closed) r = closed;
  if (r) r = renameReplacing(fresh, path);
  if (!r) {
    // The removal's own error is dropped, so r keeps the original reason.
    std::error_code ec;
    fs::remove(fresh, ec);
  }
  return r;
}

}  // namespace quarn
