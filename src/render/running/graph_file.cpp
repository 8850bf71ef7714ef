/*
 * Moves the graph text into a file only when a run's arguments are too long to start; the
 * GraphFile must outlive that run, since its destructor deletes the file the new arguments read.
 */
#include "render/running/graph_file.h"

#include <system_error>

#include "platform/own_files.h"
#include "platform/paths.h"
#include "render/planning/commands.h"

namespace quarn {

namespace fs = std::filesystem;

GraphFile::~GraphFile() {
  std::error_code ec;
  // A failed removal goes into ec and is ignored, as a destructor must not throw.
  if (written_) fs::remove(path_, ec);
}

Result<std::string> GraphFile::write(const std::string& graph) {
  written_ = true;  // a file cut short by a failed write goes too
  if (auto w = writePrivateFile(path_, graph); !w) return w.failure();
  return pathToUtf8(path_);
}

Result<std::vector<std::string>> fitToCommandLine(const Toolkit& tools, GraphFile& file, const Graph& g,
                                                  std::vector<std::string> args, std::size_t inputs) {
  if (fitsCommandLine(tools.Ffmpeg, args)) return args;
  auto path = file.write(g.Text);
  if (!path) return path.failure();
  args = withGraphFile(std::move(args), *path, tools.FfmpegMajor);
  // Measured again because the other arguments, which grow with the inputs, can be too long by
  // themselves.
  if (fitsCommandLine(tools.Ffmpeg, args)) return args;
  return fail("the command line of " + std::to_string(inputs) + " inputs is too long to start");
}

}  // namespace quarn
