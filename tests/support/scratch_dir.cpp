/*
 * Makes a directory named with a fresh id, lists its entries, and removes the whole tree on
 * destruction.
 */
#include "support/scratch_dir.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "core/ids.h"
#include "platform/paths.h"

namespace quarn {

namespace fs = std::filesystem;

ScratchDir::ScratchDir() {
  auto id = newID();
  if (!id) throw std::runtime_error(id.error());
  path_ = tempDir() / ("quarn-test-" + *id);
  fs::create_directory(path_);
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(path_, ec);
}

std::vector<std::string> ScratchDir::names() const {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(path_)) out.push_back(e.path().filename().string());
  // Directory iteration has no set order, so sorting makes the result comparable.
  std::sort(out.begin(), out.end());
  return out;
}

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace quarn
