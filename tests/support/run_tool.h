// runTool: run a program to completion for a test and capture both of its output
// streams. Tests only; the agent starts its children through platform/process.h.
//
// POSIX only: on Windows it starts nothing and fails, and the tests that need it
// skip themselves there.
#pragma once

#include <string>
#include <vector>

namespace quarn {

struct ToolRun {
  int Status = -1;  // exit status; -1 when it could not start, 128 + signal if killed
  std::string Out;
  std::string Err;  // standard error, or why it could not start
};

// runTool runs program (a path) with args, with an empty standard input.
ToolRun runTool(const std::string& program, const std::vector<std::string>& args);

}  // namespace quarn
