// ScratchDir: a private, uniquely named directory in the system's temporary folder
// for one test, removed with everything in it when the test ends. Tests point spill
// files and job directories here, so they can check that nothing was left behind
// without racing other tests that share the temporary folder.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace quarn {

class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // names lists the entries directly inside, sorted.
  std::vector<std::string> names() const;

 private:
  std::filesystem::path path_;
};

// readAll reads a whole file; "" when it cannot be read.
std::string readAll(const std::filesystem::path& p);

}  // namespace quarn
