#include "http/intake.h"

#include <array>
#include <memory>

#include "tools/file.h"
#include "tools/writefile.h"

namespace fs = std::filesystem;

namespace {

// A clash of random names is all but impossible; the bound only stops a loop on a
// folder that reports every name as taken.
constexpr int maxJobDirTries = 100;
constexpr std::size_t copyBufferBytes = 1 << 20;

// isPlainFileName: one element that joined to a directory stays inside it (no
// separator, no root such as a Windows drive "C:", not "." or "..").
bool isPlainFileName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return false;
  }
  fs::path p = pathFromUtf8(name);
  return !p.has_root_path() && p == p.filename();
}

Result<fs::path> copyContent(const FileEntry& fh, const fs::path& dest) {
  auto in = fh.Content.open();
  if (!in) return fail(in.error());
  auto out = WriteFile::createReplacing(dest);
  if (!out) return fail(out.error());
  auto buf = std::make_unique<char[]>(copyBufferBytes);
  std::uint64_t offset = 0;
  while (true) {
    auto n = in->readAt(offset, buf.get(), copyBufferBytes);
    if (!n) {
      return fail("copy " + pathToUtf8(fh.Content.path()) + " to " + pathToUtf8(dest) + ": " +
                  n.error());
    }
    if (*n == 0) break;
    if (auto w = out->write(std::string_view(buf.get(), *n)); !w) return fail(w.error());
    offset += *n;
  }
  // As for any stored file, an error from closing is not a failure of the save.
  (void)out->close();
  return dest;
}

}  // namespace

Result<Upload> readUpload(Exchange& ex, std::int64_t memoryLimit, const fs::path& spillDir) {
  auto query = parseQuery(ex.rawQuery());
  if (!query) return fail(query.error());
  auto boundary = multipartBoundary(ex.header("Content-Type"));
  if (!boundary) return fail(boundary.error());
  MultipartReader reader(std::move(*boundary), memoryLimit, spillDir);
  if (auto r = ex.readBody([&](std::string_view chunk) { return reader.feed(chunk); }); !r) {
    return fail(r.error());
  }
  if (auto r = reader.finish(); !r) return fail(r.error());
  return Upload{std::move(*query), reader.take()};
}

std::string textValue(const Upload& u, std::string_view name) {
  if (const std::string* v = firstQueryValue(u.Query, name)) return *v;
  auto it = u.Body.Values.find(name);
  if (it != u.Body.Values.end() && !it->second.empty()) return it->second.front();
  return "";
}

std::span<FileEntry> fileEntries(Upload& u, std::string_view name) {
  auto it = u.Body.Files.find(name);
  if (it == u.Body.Files.end()) return {};
  return it->second;
}

Result<fs::path> makeJobDir(const fs::path& parent) {
  for (int attempt = 0;; ++attempt) {
    auto number = randomDecimal();
    if (!number) return fail("mkdir " + pathToUtf8(parent) + ": " + number.error());
    fs::path dir = parent / (std::string(jobDirPrefix) + *number);
    auto made = makePrivateDir(dir);
    if (made) return dir;
    if (made.kind() != ErrorKind::exists || attempt + 1 >= maxJobDirTries) return made.failure();
  }
}

std::string uploadExtension(std::string_view filename) {
  for (std::size_t i = filename.size(); i-- > 0;) {
    char c = filename[i];
    if (c == '/' || c == '\\') return "";
    if (c == '.') return std::string(filename.substr(i));
  }
  return "";
}

Result<fs::path> saveUpload(const fs::path& dir, FileEntry& fh, const std::string& name) {
  // Joining a name with a separator, or an absolute one, would leave dir.
  if (!isPlainFileName(name)) return fail("save upload: bad file name \"" + name + "\"");
  fs::path dest = dir / pathFromUtf8(name);
  if (fh.Content.owned()) {
    auto moved = fh.Content.moveTo(dest);
    if (moved) return dest;
    if (moved.kind() != ErrorKind::crossDevice) return moved.failure();
  } else if (fh.Content.path() == dest) {
    return dest;  // saved here already; copying onto itself would truncate it
  }
  return copyContent(fh, dest);
}
