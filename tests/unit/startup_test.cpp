#include "core/startup.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "core/agent.h"
#include "support/fake_script.h"
#include "support/scratch_dir.h"
#include "platform/paths.h"

namespace quarn {

namespace fs = std::filesystem;

TEST(FindBin, BesideTheExecutableFirst) {
  ScratchDir dir;
  std::string name = "quarn-test-tool";
  fs::path beside = dir.path() / (name + std::string(exeSuffix));
  std::ofstream(beside) << "x";  // any entry counts, executable or not
  EXPECT_EQ(fs::path(findBin(name, dir.path())), beside);
}

TEST(FindBin, SearchPathRefusesTheCurrentDirectory) {
  ScratchDir exeDir, binDir, cwd;
  std::string name = "quarn-test-tool";
  std::string file = name + std::string(exeSuffix);
#ifdef _WIN32
  const std::string sep = ";";
#else
  const std::string sep = ":";
#endif
  auto makeExe = [&](const fs::path& p) {
    std::ofstream(p) << "#!/bin/sh\n";
    fs::permissions(p, fs::perms::owner_all);
  };
  makeExe(binDir.path() / file);
  makeExe(cwd.path() / file);
  const char* old = std::getenv("PATH");
  std::string saved = old ? old : "";
  fs::path oldCwd = fs::current_path();
  fs::current_path(cwd.path());

  struct Case {
    std::string path;
    std::string want;
  };
  const std::string found = pathToUtf8(binDir.path() / file);
  const Case cases[] = {
      {pathToUtf8(binDir.path()), found},
      {sep + pathToUtf8(binDir.path()), found},
      {".", ""},
      {"", ""},
      {"relative/dir" + sep + ".", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("PATH=" + c.path);
    setTestEnv("PATH", c.path);
    EXPECT_EQ(findBin(name, exeDir.path()), c.want);
  }
  setTestEnv("PATH", saved);
  fs::current_path(oldCwd);
}

}  // namespace quarn
