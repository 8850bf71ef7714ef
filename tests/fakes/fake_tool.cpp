// A scriptable stand-in for ffmpeg and ffprobe; the script language is described in
// tests/support/fake_script.h. Portable C++ only, so that it builds for Windows too.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../support/fake_script.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>
#else
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

using namespace quarn;

namespace fs = std::filesystem;

namespace {

// Plays a script in place of a real media tool and ends with the status the script asks for. main
// gathers the arguments as UTF-8, settles a role and a script file, and keeps the script lines
// meant for that role. Log entries are written first, then the remaining directives run in file
// order until one ends the process or the lines run out. The arguments and the script's directory
// travel through the directives in one Run. A fault in the script goes through scriptError, which
// reports it on standard error and exits with fakeScriptError.
constexpr auto waitForPoll = std::chrono::milliseconds(10);
// Bounds a wait-for whose file never appears: after five minutes the process ends as a script
// error instead of lingering.
constexpr auto waitForGiveUp = std::chrono::seconds(300);
constexpr std::string_view touchedContent = "fake output\n";

struct Run {
  std::vector<std::string> Args;  // without the program name
  fs::path ScriptDir;
};

[[noreturn]] void finish(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(code);
}

[[noreturn]] void scriptError(const std::string& msg) {
  std::fprintf(stderr, "fake-tool: %s\n", msg.c_str());
  finish(fakeScriptError);
}

void put(std::FILE* f, std::string_view s) {
  // The data pointer of an empty view may be null, which fwrite need not accept.
  if (!s.empty()) std::fwrite(s.data(), 1, s.size(), f);
}

// Arguments and names arrive as UTF-8 text; fs::path would take a narrow string in the
// local code page on Windows.
fs::path pathOf(std::string_view utf8) {
  return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

std::vector<std::string> programArgs(int argc, char** argv) {
#ifdef _WIN32
  // The narrow argv of the C runtime loses what the code page cannot hold.
  (void)argc;
  (void)argv;
  std::vector<std::string> out;
  int n = 0;
  // The result is one block, so a single LocalFree releases it. On failure it is null, the list
  // stays empty and main stops with "no program name".
  wchar_t** w = CommandLineToArgvW(GetCommandLineW(), &n);
  for (int i = 0; w && i < n; ++i) {
    // With -1 as the input length the result counts the terminating zero: "abc" gives 4, hence a
    // string of 3.
    int len = WideCharToMultiByte(CP_UTF8, 0, w[i], -1, nullptr, 0, nullptr, nullptr);
    std::string s(len > 0 ? len - 1 : 0, '\0');
    // The call writes len bytes, one more than s.size(). The last is a zero that lands on the
    // string's own terminator. An empty argument has len 1, skips this call and stays in the list
    // as an empty string.
    if (len > 1) WideCharToMultiByte(CP_UTF8, 0, w[i], -1, s.data(), len, nullptr, nullptr);
    out.push_back(std::move(s));
  }
  if (w) LocalFree(w);
  return out;
#else
  return std::vector<std::string>(argv, argv + argc);
#endif
}

std::string unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    char c = s[++i];
    if (c == 'n')
      out += '\n';
    else if (c == 'r')
      out += '\r';
    else if (c == 't')
      out += '\t';
    else if (c == '\\')
      out += '\\';
    else if (c == 'x' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
             std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else
      scriptError("bad escape in: " + std::string(s));
  }
  return out;
}

long long number(std::string_view s) {
  try {
    std::size_t used = 0;
    long long v = std::stoll(std::string(s), &used);
    // stoll stops quietly at the first character it cannot use, so "12ms" would pass as 12.
    // Comparing used (2) with the size (4) rejects it. Empty or out-of-range text throws and
    // reaches the same error below.
    if (used == s.size()) return v;
  } catch (const std::exception&) {
  }
  scriptError("not a number: " + std::string(s));
}

bool hasArg(const Run& r, std::string_view v) {
  return std::find(r.Args.begin(), r.Args.end(), v) != r.Args.end();
}

fs::path beside(const Run& r, std::string_view name) {
  fs::path p = pathOf(name);
  return p.is_absolute() ? p : r.ScriptDir / p;
}

std::string lastArg(const Run& r) {
  if (r.Args.empty()) scriptError("no arguments");
  return r.Args.back();
}

// priorityLine says how the system schedules this process: "nice N" on POSIX, the
// priority class on Windows.
std::string priorityLine() {
#ifdef _WIN32
  DWORD c = GetPriorityClass(GetCurrentProcess());
  if (c == BELOW_NORMAL_PRIORITY_CLASS) return "priority below-normal";
  if (c == NORMAL_PRIORITY_CLASS) return "priority normal";
  return "priority class " + std::to_string(c);
#else
  return "nice " + std::to_string(getpriority(PRIO_PROCESS, 0));
#endif
}

// jobLine says whether this process is in a job object (Windows): "job yes" or
// "job no"; "job none" elsewhere.
std::string jobLine() {
#ifdef _WIN32
  BOOL in = FALSE;
  if (!IsProcessInJob(GetCurrentProcess(), nullptr, &in)) return "job unknown";
  return in ? "job yes" : "job no";
#else
  return "job none";
#endif
}

long processId() {
#ifdef _WIN32
  return static_cast<long>(GetCurrentProcessId());
#else
  return static_cast<long>(getpid());
#endif
}

// The directory iterator holds a descriptor of its own while it reads, and that one is listed too:
// with only 0, 1 and 2 open before, the line is "fds 0 1 2 3". Sorting as integers puts 10 after
// 9.
void listFds() {
  std::string line = "fds";
#ifdef __linux__
  std::vector<int> fds;
  for (const auto& e : fs::directory_iterator("/proc/self/fd"))
    fds.push_back(std::stoi(e.path().filename().string()));
  std::sort(fds.begin(), fds.end());
  for (int fd : fds) line += " " + std::to_string(fd);
#else
  line += " unsupported";
#endif
  put(stdout, line + "\n");
}

void runDirective(std::string_view line, Run& r) {
  std::size_t sp = line.find(' ');
  std::string_view name = line.substr(0, sp);
  std::string_view rest = sp == std::string_view::npos ? "" : line.substr(sp + 1);
  auto split = [&](std::string_view s) {
    std::size_t at = s.find(' ');
    if (at == std::string_view::npos) scriptError("missing operand: " + std::string(line));
    return std::pair(s.substr(0, at), s.substr(at + 1));
  };

  if (name == "log") {
    // Handled before the script runs.
  } else if (name == "stdout") {
    put(stdout, unescape(rest) + "\n");
  } else if (name == "print") {
    put(stdout, unescape(rest));
  } else if (name == "stdout-fill") {
    put(stdout, fakeFillText(static_cast<std::size_t>(number(rest))));
  } else if (name == "progress") {
    put(stdout, "out_time_us=" + std::string(rest) + "\nprogress=continue\n");
  } else if (name == "progress-end") {
    put(stdout, "progress=end\n");
  } else if (name == "stderr") {
    put(stderr, fakeFillText(static_cast<std::size_t>(number(rest))));
  } else if (name == "stderr-text") {
    put(stderr, unescape(rest) + "\n");
  } else if (name == "sleep") {
    std::this_thread::sleep_for(std::chrono::milliseconds(number(rest)));
  } else if (name == "spin") {
    // Busy on the processor, without output: the time is counted by the clock, so a
    // loaded machine gives less work but the same length.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(number(rest));
    volatile std::uint64_t work = 0;
    while (std::chrono::steady_clock::now() < until) {
      for (int i = 0; i < 10000; ++i) work = work + 1;
    }
  } else if (name == "wake") {
    // As a hung ffmpeg does: no output, but awake a hundred times a second, each time
    // for a moment of work, so the processor time creeps up.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(number(rest));
    volatile std::uint64_t work = 0;
    while (std::chrono::steady_clock::now() < until) {
      for (int i = 0; i < 2000; ++i) work = work + 1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  } else if (name == "wait-for") {
    fs::path p = beside(r, rest);
    auto giveUp = std::chrono::steady_clock::now() + waitForGiveUp;
    while (!fs::exists(p)) {
      if (std::chrono::steady_clock::now() > giveUp) scriptError("gave up waiting for " + p.string());
      std::this_thread::sleep_for(waitForPoll);
    }
  } else if (name == "exit") {
    finish(static_cast<int>(number(rest)));
  } else if (name == "abort") {
    std::fflush(stdout);
    std::fflush(stderr);
    std::abort();
  } else if (name == "fail-if-arg") {
    auto [value, code] = split(rest);
    if (hasArg(r, value)) finish(static_cast<int>(number(code)));
  } else if (name == "if-arg" || name == "if-no-arg") {
    auto [value, directive] = split(rest);
    if (hasArg(r, value) == (name == "if-arg")) runDirective(directive, r);
  } else if (name == "touch-last-arg") {
    // An option ("-version") or standard output ("-") is no file to make.
    if (lastArg(r).rfind('-', 0) != 0) std::ofstream(pathOf(lastArg(r)), std::ios::binary) << touchedContent;
  } else if (name == "copy-input") {
    auto it = std::find(r.Args.begin(), r.Args.end(), "-i");
    if (it == r.Args.end() || it + 1 == r.Args.end()) scriptError("copy-input: no -i");
    std::error_code ec;
    fs::copy_file(pathOf(*(it + 1)), pathOf(lastArg(r)), fs::copy_options::overwrite_existing, ec);
    if (ec) scriptError("copy-input: " + ec.message());
  } else if (name == "keep-folder") {
    // Job folders are flat: their files alone are copied.
    const fs::path folder = pathOf(lastArg(r)).parent_path();
    const fs::path into = beside(r, rest) / folder.filename();
    std::error_code ec;
    fs::create_directories(into, ec);
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_regular_file())
        fs::copy_file(it->path(), into / it->path().filename(), fs::copy_options::overwrite_existing, ec);
      if (ec) break;
    }
    if (ec) scriptError("keep-folder: " + ec.message());
  } else if (name == "echo-args") {
    for (const std::string& a : r.Args) put(stdout, fakeJsonString(a) + "\n");
  } else if (name == "read-stdin") {
    std::size_t total = 0;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, stdin)) total += n;
    put(stdout, "stdin " + std::to_string(total) + "\n");
  } else if (name == "list-fds") {
    listFds();
  } else if (name == "priority") {
    put(stdout, priorityLine() + "\n");
  } else if (name == "job") {
    put(stdout, jobLine() + "\n");
  } else if (name == "pid") {
    put(stdout, "pid " + std::to_string(processId()) + "\n");
  } else {
    scriptError("unknown directive: " + std::string(line));
  }
}

fs::path findScript(const fs::path& exe) {
  if (const char* env = std::getenv("FAKE_SCRIPT"); env && *env) return fs::path(env);
  return exe.parent_path() / "fake-script";
}

// scriptFor reads the script and keeps the lines that role runs, in order.
std::vector<std::string> scriptFor(const fs::path& file, const std::string& role) {
  std::ifstream in(file, std::ios::binary);
  if (!in) scriptError("cannot read script " + file.string());
  std::vector<std::string> lines;
  // Lines ahead of the first section header belong to every role.
  bool mine = true;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    // A lone "[" fails the second test, so the size below is at least 2 and size() - 2 cannot
    // wrap.
    if (line.front() == '[' && line.back() == ']') {
      std::string section = line.substr(1, line.size() - 2);
      mine = section == "*" || section == role;
      continue;
    }
    if (mine) lines.push_back(line);
  }
  return lines;
}

// appendLog adds the entry in one append-only write, so that fakes running side by side
// (a render's probes) do not write into each other's lines, as a stream opened for
// appending may: it seeks to the end and then writes.
void appendLog(const fs::path& file, const std::vector<std::string>& args) {
  std::string entry = "[";
  for (std::size_t i = 0; i < args.size(); ++i) entry += (i ? "," : "") + fakeJsonString(args[i]);
  entry += "]\n";
#ifdef _WIN32
  // Append access without general write access makes the system place each write at the end of the
  // file. Full sharing lets other processes open the log meanwhile.
  HANDLE h = CreateFileW(file.wstring().c_str(), FILE_APPEND_DATA,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD written = 0;
  const bool ok = h != INVALID_HANDLE_VALUE &&
                  WriteFile(h, entry.data(), static_cast<DWORD>(entry.size()), &written, nullptr) &&
                  written == entry.size();
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
#else
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  // A short write counts as failure and is not continued, since another process could append
  // between the two pieces.
  const bool ok = fd >= 0 && ::write(fd, entry.data(), entry.size()) == static_cast<ssize_t>(entry.size());
  if (fd >= 0) ::close(fd);
#endif
  if (!ok) scriptError("cannot write log " + file.string());
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  std::vector<std::string> all = programArgs(argc, argv);
  if (all.empty()) scriptError("no program name");
  fs::path exe = fs::absolute(pathOf(all.front()));
  Run r{std::vector<std::string>(all.begin() + 1, all.end()), {}};

  const char* roleEnv = std::getenv("FAKE_ROLE");
  std::string role = roleEnv && *roleEnv ? roleEnv : exe.stem().string();
  fs::path script = findScript(exe);
  r.ScriptDir = script.parent_path();

  std::vector<std::string> lines = scriptFor(script, role);
  for (const std::string& line : lines)
    if (line.starts_with("log ")) appendLog(beside(r, line.substr(4)), r.Args);
  for (const std::string& line : lines) {
    runDirective(line, r);
    std::fflush(stdout);
    std::fflush(stderr);
  }
  finish(0);
}
