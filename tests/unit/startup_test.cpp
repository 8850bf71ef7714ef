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

namespace {

#ifdef _WIN32
const std::string pathSep = ";";
#else
const std::string pathSep = ":";
#endif

// PathSetting sets PATH for one test and puts the caller's back when it goes.
class PathSetting {
 public:
  explicit PathSetting(const std::string& value) {
    const char* old = std::getenv("PATH");
    saved_ = old ? old : "";
    setTestEnv("PATH", value);
  }
  ~PathSetting() { setTestEnv("PATH", saved_); }

 private:
  std::string saved_;
};

void makeExe(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "#!/bin/sh\n";
  fs::permissions(p, fs::perms::owner_all);
}

// The order of the places a tool is looked for: beside the executable, then the
// search path, then the packages' own folder. A copy the user placed (beside or on
// the search path) wins over the bundled one, and a folder of the tool's name beside
// the executable is no tool.
TEST(FindBin, UsersCopyBeforeTheBundledOne) {
  const std::string name = "quarn-test-tool";
  const std::string file = name + std::string(exeSuffix);
  enum Where { none, beside, onPath, bundled };
  struct Case {
    const char* Name;
    bool Beside, BesideIsFolder, OnPath, Bundled;
    Where Want;
  };
  const Case cases[] = {
      {"all three", true, false, true, true, beside},
      {"beside and bundled", true, false, false, true, beside},
      {"beside alone", true, false, false, false, beside},
      {"on the search path and bundled", false, false, true, true, onPath},
      {"on the search path alone", false, false, true, false, onPath},
      {"bundled alone", false, false, false, true, bundled},
      {"a folder beside, bundled", false, true, false, true, bundled},
      {"a folder beside, on the search path", false, true, true, false, onPath},
      {"a folder beside alone", false, true, false, false, none},
      {"nowhere", false, false, false, false, none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ScratchDir exeDir, binDir;
    const fs::path places[] = {
        {}, exeDir.path() / file, binDir.path() / file, exeDir.path() / std::string(bundledToolsDir) / file};
    if (c.Beside) makeExe(places[beside]);
    if (c.BesideIsFolder) fs::create_directories(places[beside]);
    if (c.OnPath) makeExe(places[onPath]);
    if (c.Bundled) makeExe(places[bundled]);
    PathSetting path(pathToUtf8(binDir.path()));
    const std::string found = findBin(name, exeDir.path());
    if (c.Want == none) {
      EXPECT_EQ(found, "");
    } else {
      EXPECT_EQ(fs::path(found), places[c.Want]);
    }
  }
}

// Where tools have no suffix (Linux), the bundled folder has the name ffmpeg's own
// copy beside the executable would have: found beside, it is no ffmpeg, and the one
// inside it is.
TEST(FindBin, TheBundledFolderIsNotTakenForTheToolOfItsName) {
  ScratchDir exeDir, emptyBin;
  const std::string name(bundledToolsDir);
  const fs::path inside = exeDir.path() / name / (name + std::string(exeSuffix));
  makeExe(inside);
  PathSetting path(pathToUtf8(emptyBin.path()));
  EXPECT_EQ(fs::path(findBin(name, exeDir.path())), inside);
}

// Any entry beside the executable counts, executable or not: Windows has no such bit.
TEST(FindBin, BesideNeedsNoExecutableBit) {
  ScratchDir dir, emptyBin;
  std::string name = "quarn-test-tool";
  fs::path beside = dir.path() / (name + std::string(exeSuffix));
  std::ofstream(beside) << "x";
  PathSetting path(pathToUtf8(emptyBin.path()));
  EXPECT_EQ(fs::path(findBin(name, dir.path())), beside);
}

TEST(FindBin, SearchPathRefusesTheCurrentDirectory) {
  ScratchDir exeDir, binDir, cwd;
  std::string name = "quarn-test-tool";
  std::string file = name + std::string(exeSuffix);
  const std::string& sep = pathSep;
  makeExe(binDir.path() / file);
  makeExe(cwd.path() / file);
  PathSetting restore("");
  fs::path oldCwd = fs::current_path();
  fs::current_path(cwd.path());

  struct Case {
    std::string Path;
    std::string Want;
  };
  const std::string found = pathToUtf8(binDir.path() / file);
  const Case cases[] = {
      {pathToUtf8(binDir.path()), found}, {sep + pathToUtf8(binDir.path()), found}, {".", ""}, {"", ""},
      {"relative/dir" + sep + ".", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("PATH=" + c.Path);
    setTestEnv("PATH", c.Path);
    EXPECT_EQ(findBin(name, exeDir.path()), c.Want);
  }
  fs::current_path(oldCwd);
}

}  // namespace

}  // namespace quarn
