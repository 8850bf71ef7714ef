// Upload intake: what the render and transcode endpoints share to take in a
// multipart upload: reading the request (query and body) with a memory limit and
// looking up its fields. Storing an upload is the job store's (core/jobstore.h).
//
// Everything runs on the request's own thread; each request has its own Upload, spill
// files and job directory, so nothing here is shared or locked. The Upload owns its
// spill files until a job directory takes them (JobDir::store); whatever is left is
// deleted with the Upload, so a handler stores what it needs before it returns.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "http/exchange.h"
#include "http/multipart.h"
#include "http/query.h"
#include "platform/paths.h"

namespace quarn {

// The in-memory limit both submission endpoints parse their bodies with.
inline constexpr std::int64_t uploadMemoryLimit = 64 << 20;

struct Upload {
  QueryParams Query;
  Form Body;
};

// readUpload reads the URL's query, then the whole multipart body. A malformed query
// fails first, even when the body is sound; then the Content-Type and the body's own
// faults (see multipartBoundary and MultipartReader). Handlers put the error's text
// after "bad multipart: ".
Result<Upload> readUpload(Exchange& ex, std::int64_t memoryLimit,
                          const std::filesystem::path& spillDir = tempDir());

// textValue is the first value under name, the query's before the body's text fields;
// "" when there is none.
std::string textValue(const Upload& u, std::string_view name);

// fileEntries are the file entries under the field name, in arrival order; possibly
// none.
std::span<FileEntry> fileEntries(Upload& u, std::string_view name);

// uploadExtension is the extension of an uploaded file's name, searching back from
// its end: a "/" or "\\" met first means none; the first "." met starts it, and it
// runs to the end with the "." ("a.b.MP4" -> ".MP4", ".bashrc" -> ".bashrc",
// "a." -> ".", "a" -> "").
std::string uploadExtension(std::string_view filename);

// The longest stored name storedName makes: well within the 255 bytes or UTF-16 units
// a name may have on Linux and Windows.
inline constexpr std::size_t maxStoredName = 120;

// storedName is the name an upload is stored under in its job directory: stem and
// ext with every byte that some platform reads as more than a name character made
// '_': control characters and bytes outside ASCII (letter case of those is not
// folded alike everywhere), the characters Windows refuses or takes for streams and
// devices ('<', '>', ':', '"', '/', '\\', '|'), and those ffmpeg's image reader takes
// for sequence numbers or wildcards ('%', '*', '?', '[', ']', '{', '}'). The stem is
// cut to fit maxStoredName with tag (a plain ASCII mark such as "-2", which sets apart
// names that came out the same) after it; an extension too long to be one is left
// out; a trailing
// '.' or blank, which Windows drops, becomes '_'. stem must start with a character
// that is kept, so that no name is a device's (CON, NUL, COM1…) or empty.
std::string storedName(std::string_view stem, std::string_view ext, std::string_view tag = "");

}  // namespace quarn
