#include "support/fake_script.h"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace quarn {

namespace fs = std::filesystem;

std::vector<std::string> parseFakeArgs(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    out.push_back(nlohmann::json::parse(line).get<std::string>());
  }
  return out;
}

std::vector<std::vector<std::string>> readFakeLog(const fs::path& file) {
  std::vector<std::vector<std::string>> calls;
  std::ifstream in(file, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Only whole lines: a fake may be writing a long one while a test polls the log.
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    if (end == start) continue;
    calls.push_back(nlohmann::json::parse(text.substr(start, end - start)).get<std::vector<std::string>>());
  }
  return calls;
}

void setTestEnv(const char* name, const std::string& value) {
#ifdef _WIN32
  _putenv_s(name, value.c_str());
#else
  ::setenv(name, value.c_str(), 1);
#endif
}

void unsetTestEnv(const char* name) {
#ifdef _WIN32
  _putenv_s(name, "");
#else
  ::unsetenv(name);
#endif
}

FakeScript::FakeScript(const std::string& script) {
  static std::atomic<unsigned> serial{0};
  unsigned stamp = std::random_device{}();
  dir_ = fs::temp_directory_path() / ("quarn-fake-" + std::to_string(stamp) + "-" + std::to_string(serial++));
  fs::create_directories(dir_);
  std::ofstream(dir_ / "fake-script", std::ios::binary) << "log calls.log\n" << script;
  setTestEnv("FAKE_SCRIPT", (dir_ / "fake-script").string());
}

FakeScript::~FakeScript() {
  unsetTestEnv("FAKE_SCRIPT");
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

}  // namespace quarn
