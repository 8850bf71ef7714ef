// The graph through a file, for a command line that would not fit what the platform
// starts: the file in the job directory, and the fitting of a run's arguments.
//
// Used on the runner's own thread only.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"
#include "render/planning/graph.h"
#include "render/running/toolkit.h"

namespace quarn {

// GraphFile holds a graph in the job directory for command lines that would not fit,
// written anew on each use and removed when the owner goes away.
class GraphFile {
 public:
  explicit GraphFile(std::filesystem::path p) : path_(std::move(p)) {}
  ~GraphFile();
  GraphFile(const GraphFile&) = delete;
  GraphFile& operator=(const GraphFile&) = delete;

  // write stores graph and returns the file's path as UTF-8.
  Result<std::string> write(const std::string& graph);

 private:
  std::filesystem::path path_;
  bool written_ = false;
};

// fitToCommandLine is args as they can start here: unchanged when they fit, else with
// g's graph read from file; an error that counts the inputs when even that does not
// fit.
Result<std::vector<std::string>> fitToCommandLine(const Toolkit& tools, GraphFile& file, const Graph& g,
                                                  std::vector<std::string> args, std::size_t inputs);

}  // namespace quarn
