// The scripted stand-in for ffmpeg and ffprobe (tests/fakes/fake_tool.cpp, built as
// FAKE_TOOL_BIN): its script language, the encodings it writes, and test helpers.
//
// Finding the script: the environment variable FAKE_SCRIPT names it; else the file
// "fake-script" beside the executable (so a copy of the fake placed beside the agent
// as "ffmpeg"/"ffprobe" brings its script along; the agent passes its environment on).
// The role is the executable's file name without extension ("ffmpeg", "ffprobe",
// "fake-tool"), or FAKE_ROLE when set.
//
// Script: one directive per line; empty lines and lines starting with '#' are skipped.
// A line "[NAME]" starts a section that only the role NAME runs; "[*]" starts one that
// every role runs, as do the lines before the first section. Directives run in order;
// the end of the script is "exit 0". TEXT takes escapes \n \r \t \\ \xHH.
//   log FILE             append the argument list to FILE (relative: beside the
//                        script), one JSON array of strings per call, before any
//                        other directive runs; every applicable log line is honoured
//   stdout TEXT          write TEXT and a line feed to standard output
//   print TEXT           write TEXT alone to standard output
//   stdout-fill N        write fakeFillText(N) to standard output
//   progress US          write "out_time_us=US\nprogress=continue\n"
//   progress-end         write "progress=end\n"
//   stderr N             write fakeFillText(N) to standard error
//   stderr-text TEXT     write TEXT and a line feed to standard error
//   sleep MS             pause
//   spin MS              keep the processor busy for MS milliseconds, writing nothing
//   wake MS              for MS milliseconds, wake a hundred times a second for a
//                        moment of work, writing nothing (as a hung ffmpeg does)
//   wait-for FILE        pause until FILE exists (relative: beside the script)
//   exit CODE            end now with CODE
//   abort                end by std::abort (a signal death on POSIX)
//   fail-if-arg V CODE   end now with CODE when an argument equals V
//   if-arg V DIRECTIVE   run DIRECTIVE only when an argument equals V
//   if-no-arg V DIRECTIVE  run DIRECTIVE only when no argument equals V
//   touch-last-arg       create the last argument as a file of a few bytes, unless it
//                        starts with '-' (an option, or "-" for standard output)
//   copy-input           copy the file after "-i" to the last argument
//   keep-folder DIR      copy the folder that holds the last argument, as it is now,
//                        into DIR (relative: beside the script) under its own name
//   echo-args            write each argument on a line of its own as a JSON string
//   read-stdin           read standard input to its end, write "stdin N" (N bytes)
//   list-fds             write "fds" and the open descriptor numbers (Linux), one
//                        line, the one used for the listing included
//   priority             write how the fake is scheduled: "nice N" (POSIX), or
//                        "priority below-normal" / "priority normal" (Windows)
//   pid                  write "pid N", the fake's process id
//   job                  write "job yes" or "job no": whether the fake is in a job
//                        object (Windows); "job none" elsewhere
// Standard output and error are flushed after every directive. A script error ends
// the fake with status fakeScriptError and a message on standard error.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quarn {

inline constexpr int fakeScriptError = 90;

// fakeJsonString encodes bytes as a JSON string: '"' and '\\' escaped, control bytes
// as \u00XX, everything else (UTF-8 included) as it is.
inline std::string fakeJsonString(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

// fakeFillText is n bytes of 8-byte records "%07zu\n" counting up from 0 (the last
// one cut short), so any stretch of it tells where in the stream it came from.
inline std::string fakeFillText(std::size_t n) {
  std::string out;
  out.reserve(n + 8);
  char rec[16];
  for (std::size_t k = 0; out.size() < n; ++k) {
    std::snprintf(rec, sizeof rec, "%07zu\n", k % 10000000);
    out += rec;
  }
  out.resize(n);
  return out;
}

// parseFakeArgs reads lines of JSON strings (echo-args output) into their values.
std::vector<std::string> parseFakeArgs(const std::string& text);
// readFakeLog reads a log file: one argument list per call, oldest first, leaving out a
// last line still being written; empty when the file does not exist.
std::vector<std::vector<std::string>> readFakeLog(const std::filesystem::path& file);

// setTestEnv / unsetTestEnv change this process's environment, which children inherit.
void setTestEnv(const char* name, const std::string& value);
void unsetTestEnv(const char* name);

// hasArg: whether one of a logged call's arguments is exactly a.
inline bool hasArg(const std::vector<std::string>& args, const std::string& a) {
  return std::find(args.begin(), args.end(), a) != args.end();
}

// FakeScript writes a script into a fresh folder, with "log calls.log" in front, and
// points FAKE_SCRIPT at it; the destructor undoes both.
class FakeScript {
 public:
  explicit FakeScript(const std::string& script);
  ~FakeScript();
  FakeScript(const FakeScript&) = delete;
  FakeScript& operator=(const FakeScript&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  std::vector<std::vector<std::string>> calls() const { return readFakeLog(dir_ / "calls.log"); }

 private:
  std::filesystem::path dir_;
};

}  // namespace quarn
