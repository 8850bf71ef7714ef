// The streaming multipart reader, two ways.
//
// Structured (input starts with '#'): a form is built from the input (names,
// filenames and contents with boundary-like bytes in them), written as a body and fed
// in random pieces under a random memory limit. The reader must give back exactly
// that form: each text value, each file's name, headers, size and spill-file bytes.
//
// Raw (any other input): the first line is the request's Content-Type, the rest the
// body. Fed whole and fed in pieces, the reader must reach the same outcome (the same
// error, or the same form).
//
// Either way, no spill file outlives the reader and the form: the spill folder is a
// private one and must be empty after each input.
#include "base/ascii.h"
#include "http/multipart.h"

#include <fuzzer/FuzzedDataProvider.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "fuzz/check.h"

using namespace quarn;

namespace fs = std::filesystem;

namespace {

constexpr std::string_view spillDirPrefix = "quarn-fuzz-spill-";

// removeStaleSpillDirs removes the (empty) spill folders of fuzz runs that have ended:
// libFuzzer leaves with _Exit when its time is up, so no exit handler runs.
void removeStaleSpillDirs(const fs::path& base) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(base, ec)) {
    std::string name = e.path().filename().string();
    if (!name.starts_with(spillDirPrefix)) continue;
    pid_t pid = static_cast<pid_t>(std::atoll(name.c_str() + spillDirPrefix.size()));
    if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH) fs::remove(e.path(), ec);
  }
}

// A folder of this process's own, in memory when the system has one: spill files are
// created for every file part. QUARN_FUZZ_SPILL_BASE names the folder to make it in
// (scripts/fuzz passes one it removes afterwards).
const fs::path& spillDir() {
  static const fs::path dir = [] {
    const char* given = std::getenv("QUARN_FUZZ_SPILL_BASE");
    fs::path base = given && *given                ? fs::path(given)
                    : fs::is_directory("/dev/shm") ? fs::path("/dev/shm")
                                                   : fs::temp_directory_path();
    removeStaleSpillDirs(base);
    fs::path d = base / (std::string(spillDirPrefix) + std::to_string(::getpid()));
    fs::create_directories(d);
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(spillDir(), ec);
    });
    return d;
  }();
  return dir;
}

void checkNoSpillFileLeft() {
  check(fs::directory_iterator(spillDir()) == fs::directory_iterator(), "no spill file is left");
}

std::string readAll(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Outcome: what a parse ends with, in a form that compares whole.
struct Outcome {
  std::string error;  // empty on success
  std::vector<std::pair<std::string, std::string>> values;
  struct File {
    std::string field, filename, content;
    PartHeaders headers;
    bool operator==(const File&) const = default;
  };
  std::vector<File> files;
  bool operator==(const Outcome&) const = default;
};

// outcomeOf describes a taken form, checking each file against its spill file.
Outcome outcomeOf(const Form& form) {
  Outcome o;
  for (const auto& [name, values] : form.Values) {
    for (const auto& v : values) o.values.emplace_back(name, v);
  }
  for (const auto& [name, entries] : form.Files) {
    for (const FileEntry& e : entries) {
      check(e.Content.owned(), "the form owns its spill files");
      check(e.Content.path().parent_path() == spillDir(), "spill files lie in the spill folder");
      std::string content = readAll(e.Content.path());
      check(content.size() == e.Size, "a file's size is its spill file's");
      o.files.push_back({name, e.Filename, std::move(content), e.Headers});
    }
  }
  return o;
}

// parse feeds body in pieces whose sizes come from split (whole when split is empty).
Outcome parse(const std::string& boundary, std::int64_t limit, std::string_view body,
              std::optional<Rand> split) {
  MultipartReader r(boundary, limit, spillDir());
  Result<void> fed;
  while (fed && !body.empty()) {
    std::size_t n = body.size();
    if (split) n = split->below(4) == 0 ? split->below(body.size() + 1) : split->below(9);
    fed = r.feed(body.substr(0, n));
    body.remove_prefix(std::min(n, body.size()));
  }
  if (fed) fed = r.finish();
  if (!fed) {
    check(!fed.error().empty(), "an error says what went wrong");
    auto again = r.feed("x");
    check(!again && again.error() == fed.error(), "after an error every call fails the same way");
    check(r.take().Values.empty() && r.take().Files.empty(), "a failed parse yields no form");
    return Outcome{fed.error(), {}, {}};
  }
  return outcomeOf(r.take());
}

void rawBody(std::string_view in) {
  std::size_t nl = in.find('\n');
  if (nl == std::string_view::npos) return;
  auto boundary = multipartBoundary(in.substr(0, nl));
  if (!boundary) return;
  std::string_view body = in.substr(nl + 1);
  Rand r{hashBytes(reinterpret_cast<const std::uint8_t*>(in.data()), in.size())};
  std::int64_t limit = static_cast<std::int64_t>(r.next() % 4096) - 16;
  Outcome whole = parse(*boundary, limit, body, std::nullopt);
  Outcome pieces = parse(*boundary, limit, body, r);
  check(whole == pieces, "the outcome does not depend on how the body is cut");
}

// --- structured form ---

constexpr std::string_view boundaryChars =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ'()+_,-./:=? ";

// paramValue writes a Content-Type or Content-Disposition parameter value: a token
// when it can be one (now and then), else a quoted-string with '"' and '\' escaped.
std::string paramValue(const std::string& v, bool preferToken) {
  bool token = !v.empty();
  for (char c : v) token = token && isTokenChar(c);
  if (token && preferToken) return v;
  std::string q = "\"";
  for (char c : v) {
    if (c == '"' || c == '\\') q += '\\';
    q += c;
  }
  return q + "\"";
}

// A name or filename: any bytes a quoted-string may carry.
std::string paramText(FuzzedDataProvider& in, std::size_t most) {
  std::string s = in.ConsumeRandomLengthString(most);
  for (char& c : s) {
    auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f) c = '_';
  }
  return s;
}

std::string blanks(FuzzedDataProvider& in) {
  std::string s;
  for (int n = in.ConsumeIntegralInRange(0, 2); n > 0; --n) s += in.ConsumeBool() ? ' ' : '\t';
  return s;
}

std::string lineEnd(FuzzedDataProvider& in) {
  return in.ConsumeIntegralInRange(0, 3) ? "\r\n" : "\n";
}

// content mixes random bytes with near-delimiters: the delimiter followed by a byte
// that keeps it content, and pieces of it.
std::string content(FuzzedDataProvider& in, const std::string& delim) {
  std::string s;
  for (int n = in.ConsumeIntegralInRange(0, 6); n > 0; --n) {
    switch (in.ConsumeIntegralInRange(0, 4)) {
      case 0:
        s += delim + in.PickValueInArray({"x", "-x", "=", "-"});
        break;
      case 1:
        s += delim.substr(0, in.ConsumeIntegralInRange<std::size_t>(0, delim.size()));
        break;
      case 2:
        s += in.PickValueInArray({"\r", "\n", "\r\n", "--", "\r\n-"});
        break;
      default:
        s += in.ConsumeRandomLengthString(64);
    }
  }
  return s;
}

// delimits tells whether text, followed by a delimiter, holds a delimiter before that
// one: an occurrence of delim followed by a blank, a line break or "--" (the bytes
// after text are the next delimiter's, which begins with "\r").
bool delimits(std::string_view text, const std::string& delim) {
  std::string s = std::string(text) + delim + "\r";
  for (std::size_t p = s.find(delim); p < text.size(); p = s.find(delim, p + 1)) {
    char c = s[p + delim.size()];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return true;
    if (c == '-' && p + delim.size() + 1 < s.size() && s[p + delim.size() + 1] == '-') return true;
  }
  return false;
}

void structuredForm(FuzzedDataProvider& in) {
  std::string boundary;
  for (std::size_t n = in.ConsumeIntegralInRange<std::size_t>(1, 70); n > 0; --n) {
    boundary += boundaryChars[in.ConsumeIntegralInRange<std::size_t>(0, boundaryChars.size() - 1)];
  }
  if (boundary.back() == ' ') boundary.back() = '_';  // no blank at the end (RFC 2046)
  std::string contentType =
      "multipart/form-data;" + blanks(in) + "boundary=" + paramValue(boundary, in.ConsumeBool());
  auto read = multipartBoundary(contentType);
  check(read && *read == boundary, "multipartBoundary reads the boundary back");
  const std::string delim = "\r\n--" + boundary;
  const std::int64_t limit = in.ConsumeIntegral<std::int64_t>();

  Outcome want;
  std::string body;
  std::string preamble = in.ConsumeBool() ? in.ConsumeRandomLengthString(32) : "";
  if (delimits("\r\n" + preamble, delim)) return;
  body = preamble.empty() ? "--" + boundary : preamble + delim;

  for (int parts = in.ConsumeIntegralInRange(0, 6); parts > 0; --parts) {
    body += blanks(in) + lineEnd(in);
    enum Kind { text, file, anonymous } kind = in.PickValueInArray({text, file, anonymous});
    std::string name = paramText(in, 16);
    std::string filename = kind == file ? paramText(in, 24) : "";
    if (kind != anonymous && name.empty()) name = "n";
    if (kind == file && filename.empty()) filename = "f";
    PartHeaders headers;
    std::string disposition = std::string(in.PickValueInArray({"form-data", "Form-Data"}));
    if (kind != anonymous || in.ConsumeBool()) {
      std::vector<std::string> params;
      if (kind != anonymous) params.push_back("name=" + paramValue(name, in.ConsumeBool()));
      if (kind == file) params.push_back("filename=" + paramValue(filename, in.ConsumeBool()));
      if (kind == text && in.ConsumeBool()) params.push_back("filename=\"\"");
      if (params.size() == 2 && in.ConsumeBool()) std::swap(params[0], params[1]);
      for (const auto& p : params) disposition += blanks(in) + ";" + blanks(in) + p;
      std::string headerName = in.PickValueInArray({"Content-Disposition", "content-disposition"});
      headers.emplace_back(headerName, disposition);
    }
    if (in.ConsumeBool()) headers.emplace(headers.begin(), "Content-Type", "application/octet-stream");
    for (const auto& [k, v] : headers) body += k + ":" + blanks(in) + v + blanks(in) + lineEnd(in);
    body += lineEnd(in);
    std::string data = content(in, delim);
    if (delimits(data, delim)) return;
    body += data + delim;
    if (kind == text) want.values.emplace_back(name, data);
    if (kind == file) {
      std::string last = filename.substr(filename.find_last_of("/\\") + 1);
      want.files.push_back({name, last, data, headers});
    }
  }
  body += "--" + blanks(in);
  if (in.ConsumeBool()) body += lineEnd(in) + in.ConsumeRandomLengthString(32);  // epilogue

  // The form's maps order fields by name, each field's entries in arrival order.
  std::stable_sort(want.values.begin(), want.values.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::stable_sort(want.files.begin(), want.files.end(),
                   [](const auto& a, const auto& b) { return a.field < b.field; });
  Outcome got = parse(boundary, limit, body, Rand{in.ConsumeIntegral<std::uint64_t>()});
  check(got.error.empty(), "a well-formed body parses");
  check(got == want, "the reader gives back the form that was written");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 0 && data[0] == '#') {
    FuzzedDataProvider in(data + 1, size - 1);
    structuredForm(in);
  } else {
    rawBody(std::string_view(reinterpret_cast<const char*>(data), size));
  }
  checkNoSpillFileLeft();
  return 0;
}
