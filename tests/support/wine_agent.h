// The Windows agent under Wine, for end-to-end tests that run on Linux: where the
// cross build puts it, the Wine prefix its tests share, the environment a Windows
// program gets there, and the job folders the agent leaves in the prefix. POSIX only,
// like the tests that use it.
#pragma once

#ifndef _WIN32

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/run_tool.h"

inline const std::filesystem::path windowsBuild = QUARN_WINDOWS_BUILD;
inline const std::filesystem::path winePrefix = windowsBuild / "wineprefix";
inline const std::filesystem::path windowsAgentExe = windowsBuild / "quarn-agent.exe";

struct WineTools {
  std::string wine, wineserver;
  std::string skipReason;  // set: the Windows tests cannot run here, and this says why
};

// findWine looks for the Windows agent and for wine, and makes the prefix when it is
// missing (about 20 s, through scripts/wine-init).
WineTools findWine();

// wineEnv is the whole environment of a Wine program in the prefix. Its locale is
// UTF-8 whatever the caller's: Wine turns names between the Linux and Windows forms
// through it, and a letter such as "é" would not survive another.
std::vector<std::string> wineEnv();

std::string shellQuoted(const std::filesystem::path& p);

// inWinePrefix runs a shell command line for the prefix; its exit status.
int inWinePrefix(const std::string& command);

// runUnderWine runs a Windows program to its end in the prefix. A Windows program
// that crashes under Wine never exits: past limit it is killed, status 124.
ToolRun runUnderWine(const WineTools& w, const std::filesystem::path& exe,
                     const std::vector<std::string>& args,
                     std::chrono::seconds limit = std::chrono::seconds(120));

// wineJobDirs are the job folders in the prefix's temporary folders.
std::set<std::filesystem::path> wineJobDirs();

#endif
