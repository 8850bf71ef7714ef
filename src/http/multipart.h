// The streaming multipart/form-data reader (RFC 7578) for upload bodies.
//
// The server hands the request body to feed() in chunks of any size as it reads them,
// on the request's own thread; a reader belongs to one request and one thread. The
// reader holds bounded state whatever arrives: text values and part headers are kept
// in memory and charged against a budget (memoryLimit + multipartExtraMemory), file
// content goes straight to a spill file of its own in the spill folder as it arrives,
// through one write buffer holding at most spillWriteBytes, so an upload of any size costs
// constant memory.
// Work is linear in the body's length for any chunking.
//
// The Form it yields owns its spill files: a FileEntry deletes its file when it goes
// away, unless the file was moved out first (JobDir::store, core/jobstore.h). On any
// error the reader discards everything it had stored at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/digest.h"
#include "base/result.h"
#include "platform/paths.h"
#include "platform/spillfile.h"
#include "platform/file_writer.h"

namespace quarn {

// What the reader may hold in memory beyond the caller's limit (part headers, text
// values, per-part bookkeeping).
inline constexpr std::int64_t multipartExtraMemory = 10 << 20;
inline constexpr std::size_t maxFormParts = 1000;
// The fixed charge of one part against the memory budget, besides its header bytes.
inline constexpr std::int64_t partCharge = 400;
// One part's header block (every line with its line end, the closing empty line too).
inline constexpr std::size_t maxPartHeaderBytes = 64 << 10;
// File content is written to its spill file in pieces of this size.
inline constexpr std::size_t spillWriteBytes = 1 << 20;
inline constexpr std::string_view spillFilePrefix = "quarn-upload-";

// multipartBoundary takes the boundary out of a request's Content-Type. Errors:
// "request Content-Type isn't multipart/form-data" (absent, malformed or another
// type) and "no multipart boundary param in Content-Type" (missing or empty).
Result<std::string> multipartBoundary(std::string_view contentType);

using PartHeaders = std::vector<std::pair<std::string, std::string>>;  // as sent, in order

struct FileEntry {
  std::string Filename;  // last element of "filename"; "/" and "\\" both separate
  PartHeaders Headers;
  std::uint64_t Size = 0;
  std::string Digest;  // of the content (base/digest.h), taken as it arrived
  SpillFile Content;
};

struct Form {
  std::map<std::string, std::vector<std::string>, std::less<>> Values;  // in arrival order
  std::map<std::string, std::vector<FileEntry>, std::less<>> Files;     // in arrival order
};

class MultipartReader {
 public:
  // boundary as returned by multipartBoundary (one with a CR or LF fails every
  // call); memoryLimit: the caller's in-memory
  // allowance (the budget is memoryLimit + multipartExtraMemory); spillDir: where file
  // content is spilled.
  MultipartReader(std::string boundary, std::int64_t memoryLimit, std::filesystem::path spillDir = tempDir());
  MultipartReader(const MultipartReader&) = delete;
  MultipartReader& operator=(const MultipartReader&) = delete;
  ~MultipartReader();

  // feed takes the next piece of the body. Errors: "multipart: message too large"
  // (more than maxFormParts parts, or the memory budget exceeded), "multipart: part
  // header too large", malformed header lines or boundary lines, spill file failures.
  // After an error every call returns the same error.
  Result<void> feed(std::string_view chunk);
  // finish marks the end of the body; a body that ends before its close delimiter
  // fails with "multipart: NextPart: EOF".
  Result<void> finish();
  // take hands over the form after a successful finish (an empty form otherwise).
  Form take();

 private:
  enum class State { body, padding, paddingLF, headers, closePadding, closeLF, epilogue };
  enum class Sink { discard, text, file };

  void process(std::string_view v);
  std::size_t scanBody(std::string_view v);
  std::size_t readHeaders(std::string_view v);
  void headerLine(std::string_view line);
  void startPart();
  void beginContent();
  void endPart();
  void emit(std::string_view data);
  void spill(std::string_view data);
  bool charge(std::int64_t n);
  void failWith(std::string text, ErrorKind kind = ErrorKind::other);
  std::string_view pendingDelimiter() const;

  const std::string delim_;  // "\r\n--" + boundary
  const std::int64_t budget_;
  const std::filesystem::path spillDir_;

  State state_ = State::body;
  // Bytes at the end of the data seen so far that may begin a delimiter: always
  // delim_'s first matched_ bytes, plus one "-" when dashPending_ (a delimiter
  // followed by the first half of "--").
  std::size_t matched_ = 0;
  bool dashPending_ = false;

  std::int64_t used_ = 0;
  std::size_t parts_ = 0;
  std::size_t headerBytes_ = 0;
  std::string line_;  // the header line being read
  PartHeaders headers_;

  Sink sink_ = Sink::discard;
  std::string name_;
  std::string value_;
  FileEntry file_;
  FileWriter out_;        // open while a file part's content arrives
  ContentDigest digest_;  // of that content so far
  std::string writeBuf_;  // grows as content comes: a small file never costs the full size

  Form form_;
  bool failed_ = false;
  bool finished_ = false;
  std::string error_;
  ErrorKind errorKind_ = ErrorKind::other;  // a full disk, for one, shows as noSpace
};

}  // namespace quarn
