#include "platform/cmdline.h"

namespace quarn {

namespace {

// Characters that end an unquoted argument or change how it is read. The runtime
// splits only at blanks and tabs; the line breaks are quoted too because some
// readers of a command line (a batch file, a log) treat them as separators.
constexpr std::string_view needsQuotes = " \t\n\v\"";

}  // namespace

std::string quoteWindowsArg(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(needsQuotes) == std::string_view::npos) {
    return std::string(arg);
  }
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are literal unless a quote follows them: then each one must be
    // doubled and the quote escaped by one more.
    out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  // The closing quote follows: trailing backslashes would escape it unless doubled.
  out.append(2 * backslashes, '\\');
  out += '"';
  return out;
}

std::string windowsCommandLine(std::string_view program, const std::vector<std::string>& args) {
  std::string line = "\"";
  line += program;
  line += '"';
  for (const std::string& a : args) {
    line += ' ';
    line += quoteWindowsArg(a);
  }
  return line;
}

}  // namespace quarn
