/*
 * Creates a randomly named folder, drawing up to 100 names, and removes it in the destructor.
 */
#include "support/temp_dir.h"

#include <array>
#include <string>
#include <system_error>

#include "tools/platform.h"

TempDir::TempDir() {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::array<unsigned char, 8> r{};
    (void)randomBytes(r);
    std::string name = "quarn-test-";
    // Takes the low four bits of each byte, so 0x3f adds "f".
    for (unsigned char b : r) name += "0123456789abcdef"[b & 15];
    path_ = tempDir() / name;
    std::error_code ec;
    // False for a directory that already exists, which leads to another draw.
    if (std::filesystem::create_directory(path_, ec)) return;
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}
