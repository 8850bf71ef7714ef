// Windows command lines: a program path and an argument list joined into the one
// string that CreateProcessW takes, quoted so that the child's C runtime (or
// CommandLineToArgvW) splits it back into exactly the same arguments.
//
// Pure text functions on UTF-8, portable, so their table of cases runs everywhere;
// only platform/process_win.cpp calls them to start a child. Thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quarn {

// quoteWindowsArg returns arg as the Microsoft C runtime reads it back: unchanged
// when it is not empty and holds no blank, tab, line break or quote; otherwise in
// quotes, with every quote escaped by a backslash and the backslashes that precede a
// quote (or the closing quote) doubled. Other backslashes stay single.
std::string quoteWindowsArg(std::string_view arg);

// windowsCommandLine is the whole command line: the program in quotes (the runtime
// reads the program name up to the next quote, taking backslashes as they are),
// then each argument quoted by quoteWindowsArg, separated by single blanks.
std::string windowsCommandLine(std::string_view program, const std::vector<std::string>& args);

}  // namespace quarn
