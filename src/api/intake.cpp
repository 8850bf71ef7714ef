#include "api/intake.h"

namespace quarn {

namespace fs = std::filesystem;

Result<Upload> readUpload(Exchange& ex, std::int64_t memoryLimit, const fs::path& spillDir) {
  auto query = parseQuery(ex.rawQuery());
  if (!query) return query.failure();
  auto boundary = multipartBoundary(ex.header("Content-Type"));
  if (!boundary) return boundary.failure();
  MultipartReader reader(std::move(*boundary), memoryLimit, spillDir);
  if (auto r = ex.readBody([&](std::string_view chunk) { return reader.feed(chunk); }); !r) {
    return r.failure();
  }
  if (auto r = reader.finish(); !r) return r.failure();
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

std::string uploadExtension(std::string_view filename) {
  for (std::size_t i = filename.size(); i-- > 0;) {
    char c = filename[i];
    if (c == '/' || c == '\\') return "";
    if (c == '.') return std::string(filename.substr(i));
  }
  return "";
}

namespace {

constexpr std::size_t maxExtension = 16;

std::string portable(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b >= 0x7f || std::string_view("<>:\"/\\|%*?[]{}").find(c) != std::string_view::npos) {
      c = '_';
    }
  }
  return out;
}

}  // namespace

std::string storedName(std::string_view stem, std::string_view ext, std::string_view tag) {
  std::string suffix = ext.size() <= maxExtension ? portable(ext) : std::string();
  std::string name =
      portable(stem.substr(0, maxStoredName - suffix.size() - tag.size())) + std::string(tag) + suffix;
  if (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.back() = '_';
  return name;
}

}  // namespace quarn
