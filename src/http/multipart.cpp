#include "http/multipart.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/ascii.h"
#include "http/mediatype.h"

namespace quarn {

namespace {

constexpr std::string_view tooLarge = "multipart: message too large";

std::int64_t budgetFor(std::int64_t memoryLimit) {
  constexpr auto most = std::numeric_limits<std::int64_t>::max();
  if (memoryLimit < 0) memoryLimit = 0;
  return memoryLimit > most - multipartExtraMemory ? most : memoryLimit + multipartExtraMemory;
}

std::string lastElement(std::string_view name) {
  std::size_t sep = name.find_last_of("/\\");
  return std::string(sep == std::string_view::npos ? name : name.substr(sep + 1));
}

}  // namespace

Result<std::string> multipartBoundary(std::string_view contentType) {
  auto mt = parseMediaType(contentType);
  if (!mt || mt->Type != "multipart/form-data") {
    return fail("request Content-Type isn't multipart/form-data");
  }
  const std::string* b = mt->param("boundary");
  if (!b || b->empty()) return fail("no multipart boundary param in Content-Type");
  return *b;
}

MultipartReader::MultipartReader(std::string boundary, std::int64_t memoryLimit,
                                 std::filesystem::path spillDir)
    : delim_("\r\n--" + boundary), budget_(budgetFor(memoryLimit)), spillDir_(std::move(spillDir)) {
  // The first boundary line may open the body without a line break before it; a
  // virtual "\r\n" in front lets one delimiter search serve the preamble too.
  matched_ = 2;
  // The delimiter search relies on "\r" opening delim_ and nowhere else in it.
  if (boundary.find_first_of("\r\n") != std::string::npos) {
    failWith("multipart: line break in the boundary");
  }
}

MultipartReader::~MultipartReader() = default;

std::string_view MultipartReader::pendingDelimiter() const {
  return std::string_view(delim_).substr(0, matched_);
}

Result<void> MultipartReader::feed(std::string_view chunk) {
  if (failed_) return fail(error_, errorKind_);
  if (finished_) return fail("multipart: body fed after its end");
  const std::size_t full = delim_.size();
  // Settle a delimiter that may have begun at the end of the previous chunk. The bytes
  // held back are known (a prefix of delim_), so they need not be stored or rescanned.
  while (state_ == State::body && (matched_ > 0 || dashPending_) && !chunk.empty()) {
    if (matched_ < full) {
      std::size_t n = std::min(full - matched_, chunk.size());
      if (std::memcmp(chunk.data(), delim_.data() + matched_, n) != 0) {
        // delim_ holds "\r" only at its start, so no other delimiter begins inside
        // the held bytes: they are all content.
        emit(pendingDelimiter());
        matched_ = 0;
        break;
      }
      matched_ += n;
      chunk.remove_prefix(n);
      continue;
    }
    char c = chunk.front();
    if (!dashPending_ && (isBlank(c) || c == '\r' || c == '\n')) {
      matched_ = 0;
      endPart();
      state_ = State::padding;
    } else if (!dashPending_ && c == '-') {
      dashPending_ = true;
      chunk.remove_prefix(1);
    } else if (dashPending_ && c == '-') {
      matched_ = 0;
      dashPending_ = false;
      chunk.remove_prefix(1);
      endPart();
      state_ = State::closePadding;
    } else {
      emit(pendingDelimiter());
      if (dashPending_) emit("-");
      matched_ = 0;
      dashPending_ = false;
    }
  }
  if (!failed_) process(chunk);
  if (failed_) return fail(error_, errorKind_);
  return {};
}

Result<void> MultipartReader::finish() {
  if (failed_) return fail(error_, errorKind_);
  if (state_ != State::epilogue && state_ != State::closePadding) {
    failWith("multipart: NextPart: EOF");
    return fail(error_, errorKind_);
  }
  finished_ = true;
  return {};
}

Form MultipartReader::take() {
  if (!finished_ || failed_) return {};
  return std::move(form_);
}

void MultipartReader::process(std::string_view v) {
  std::size_t i = 0;
  while (i < v.size() && !failed_) {
    char c = v[i];
    switch (state_) {
      case State::body:
        i += scanBody(v.substr(i));
        break;
      case State::padding:  // transport padding after a boundary, then the line end
        if (isBlank(c)) {
          ++i;
        } else if (c == '\r') {
          ++i;
          state_ = State::paddingLF;
        } else if (c == '\n') {
          ++i;
          startPart();
        } else {
          failWith("multipart: expecting a new part after the boundary line");
        }
        break;
      case State::paddingLF:
        if (c != '\n') {
          failWith("multipart: expecting a new part after the boundary line");
          break;
        }
        ++i;
        startPart();
        break;
      case State::headers:
        i += readHeaders(v.substr(i));
        break;
      case State::closePadding:
        if (isBlank(c)) {
          ++i;
        } else if (c == '\r') {
          ++i;
          state_ = State::closeLF;
        } else if (c == '\n') {
          ++i;
          state_ = State::epilogue;
        } else {
          failWith("multipart: malformed close delimiter line");
        }
        break;
      case State::closeLF:
        if (c != '\n') {
          failWith("multipart: malformed close delimiter line");
          break;
        }
        ++i;
        state_ = State::epilogue;
        break;
      case State::epilogue:  // ignored, like the preamble
        return;
    }
  }
}

// scanBody passes content to the sink up to the next delimiter and consumes the
// delimiter. A delimiter is "\r\n--boundary" followed by blank, tab, CR, LF or "--";
// anything else after it is content. A candidate cut off by the end of v is held
// back in matched_/dashPending_. Each byte is looked at a bounded number of times:
// memchr finds the candidates, and a partial match of length k leaves no "\r" in its
// next k - 1 bytes.
std::size_t MultipartReader::scanBody(std::string_view v) {
  const std::size_t full = delim_.size();
  std::size_t from = 0;
  while (true) {
    const void* hit = std::memchr(v.data() + from, '\r', v.size() - from);
    if (!hit) {
      emit(v);
      return v.size();
    }
    std::size_t p = static_cast<std::size_t>(static_cast<const char*>(hit) - v.data());
    std::size_t avail = v.size() - p;
    if (std::memcmp(v.data() + p, delim_.data(), std::min(avail, full)) != 0) {
      from = p + 1;
      continue;
    }
    if (avail <= full) {
      emit(v.substr(0, p));
      matched_ = avail;
      return v.size();
    }
    char c = v[p + full];
    if (c == '-' && avail == full + 1) {
      emit(v.substr(0, p));
      matched_ = full;
      dashPending_ = true;
      return v.size();
    }
    bool open = isBlank(c) || c == '\r' || c == '\n';
    bool close = c == '-' && v[p + full + 1] == '-';
    if (!open && !close) {
      from = p + 1;
      continue;
    }
    emit(v.substr(0, p));
    if (failed_) return v.size();
    endPart();
    if (close) {
      state_ = State::closePadding;
      return p + full + 2;
    }
    state_ = State::padding;
    return p + full;
  }
}

void MultipartReader::startPart() {
  if (++parts_ > maxFormParts) return failWith(std::string(tooLarge));
  if (!charge(partCharge)) return;
  state_ = State::headers;
  headerBytes_ = 0;
  line_.clear();
  headers_.clear();
}

std::size_t MultipartReader::readHeaders(std::string_view v) {
  const void* nl = std::memchr(v.data(), '\n', v.size());
  std::size_t len = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - v.data()) + 1 : v.size();
  headerBytes_ += len;
  if (headerBytes_ > maxPartHeaderBytes) {
    failWith("multipart: part header too large");
    return v.size();
  }
  if (!charge(static_cast<std::int64_t>(len))) return v.size();
  line_.append(v.data(), len);
  if (!nl) return len;
  std::string_view line(line_);
  line.remove_suffix(1);  // "\n"
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) {
    beginContent();
  } else {
    headerLine(line);
  }
  line_.clear();
  return len;
}

void MultipartReader::headerLine(std::string_view line) {
  std::size_t colon = line.find(':');
  std::string_view name = line.substr(0, colon);
  bool nameOk = colon != std::string_view::npos && !name.empty() &&
                std::all_of(name.begin(), name.end(), [](char c) { return isTokenChar(c); });
  if (!nameOk) return failWith("multipart: malformed MIME header line");
  std::string_view value = line.substr(colon + 1);
  value = trimBlanks(value);
  headers_.emplace_back(std::string(name), std::string(value));
}

void MultipartReader::beginContent() {
  state_ = State::body;
  sink_ = Sink::discard;
  const std::string* disposition = nullptr;
  for (const auto& [k, v] : headers_) {
    if (equalsIgnoringCase(k, "Content-Disposition")) {
      disposition = &v;
      break;
    }
  }
  auto mt = disposition ? parseMediaType(*disposition) : std::nullopt;
  if (!mt || mt->Type != "form-data") return;
  const std::string* name = mt->param("name");
  if (!name || name->empty()) return;
  name_ = *name;
  const std::string* filename = mt->param("filename");
  if (!filename || filename->empty()) {
    sink_ = Sink::text;
    value_.clear();
    return;
  }
  auto out = FileWriter::createUnique(spillDir_, spillFilePrefix);
  if (!out) return failWith("multipart: spill file: " + out.error(), out.kind());
  file_ = FileEntry{lastElement(*filename), std::move(headers_), 0, "", SpillFile(out->path())};
  out_ = std::move(*out);
  digest_ = ContentDigest();
  sink_ = Sink::file;
}

void MultipartReader::endPart() {
  if (failed_) return;
  switch (sink_) {
    case Sink::discard:
      break;
    case Sink::text:
      form_.Values[name_].push_back(std::move(value_));
      value_.clear();
      break;
    case Sink::file:
      if (!writeBuf_.empty()) {
        auto w = out_.write(writeBuf_);
        writeBuf_.clear();
        if (!w) return failWith("multipart: " + w.error(), w.kind());
      }
      if (auto c = out_.close(); !c) return failWith("multipart: " + c.error(), c.kind());
      file_.Digest = digest_.hex();
      form_.Files[name_].push_back(std::move(file_));
      file_ = FileEntry{};
      break;
  }
  sink_ = Sink::discard;
}

void MultipartReader::emit(std::string_view data) {
  if (data.empty() || failed_) return;
  switch (sink_) {
    case Sink::discard:
      break;
    case Sink::text:
      if (charge(static_cast<std::int64_t>(data.size()))) value_.append(data);
      break;
    case Sink::file:
      file_.Size += data.size();
      digest_.update(data);
      spill(data);
      break;
  }
}

// spill gathers content into writes of spillWriteBytes; a piece at least that large
// goes out directly without a copy.
void MultipartReader::spill(std::string_view data) {
  while (!data.empty()) {
    if (writeBuf_.empty() && data.size() >= spillWriteBytes) {
      if (auto w = out_.write(data); !w) failWith("multipart: " + w.error(), w.kind());
      return;
    }
    std::size_t take = std::min(data.size(), spillWriteBytes - writeBuf_.size());
    writeBuf_.append(data.data(), take);
    data.remove_prefix(take);
    if (writeBuf_.size() == spillWriteBytes) {
      auto w = out_.write(writeBuf_);
      writeBuf_.clear();
      if (!w) return failWith("multipart: " + w.error(), w.kind());
    }
  }
}

bool MultipartReader::charge(std::int64_t n) {
  if (n > budget_ - used_) {
    failWith(std::string(tooLarge));
    return false;
  }
  used_ += n;
  return true;
}

void MultipartReader::failWith(std::string text, ErrorKind kind) {
  failed_ = true;
  error_ = std::move(text);
  errorKind_ = kind;
  // Discard at once: spill files go with their entries, memory is given back.
  (void)out_.close();
  out_ = FileWriter{};
  file_ = FileEntry{};
  form_ = Form{};
  value_ = std::string();
  writeBuf_ = std::string();
  line_ = std::string();
  headers_.clear();
  sink_ = Sink::discard;
}

}  // namespace quarn
