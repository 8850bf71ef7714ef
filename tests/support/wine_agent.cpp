#ifndef _WIN32

#include "support/wine_agent.h"

#include <cstdlib>

#include "core/jobstore.h"
#include "platform/paths.h"

namespace quarn {

namespace fs = std::filesystem;

WineTools findWine() {
  WineTools w;
  if (!fs::exists(windowsAgentExe)) {
    w.skipReason = "no Windows build at " + windowsBuild.string() +
                   " (cmake --preset windows && cmake --build --preset windows)";
    return w;
  }
  w.wine = pathToUtf8(lookPath("wine"));
  w.wineserver = pathToUtf8(lookPath("wineserver"));
  if (w.wine.empty() || w.wineserver.empty()) {
    w.skipReason = "wine is not installed";
    return w;
  }
  if (!fs::exists(winePrefix / "system.reg") && inWinePrefix(shellQuoted(wineInit)) != 0) {
    w.skipReason = "the Wine prefix could not be made by " + wineInit.string();
  }
  return w;
}

std::vector<std::string> wineEnv(const fs::path& prefix) {
  std::vector<std::string> env = {"WINEPREFIX=" + prefix.string(), "WINEDEBUG=-all",
                                  "WINEDLLOVERRIDES=mscoree,mshtml=;winemenubuilder.exe=d",
                                  "PATH=/usr/local/bin:/usr/bin:/bin", "LANG=C.UTF-8"};
  for (const char* name : {"HOME", "USER"}) {
    if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  }
  return env;
}

std::string shellQuoted(const fs::path& p) {
  std::string out = "'";
  for (char c : p.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

int inWinePrefix(const std::string& command, const fs::path& prefix) {
  std::string line = "env";
  for (const std::string& e : wineEnv(prefix)) line += " " + shellQuoted(e);
  return std::system((line + " " + command).c_str());
}

ToolRun runUnderWine(const WineTools& w, const fs::path& exe, const std::vector<std::string>& args,
                     std::chrono::seconds limit, const fs::path& prefix) {
  std::vector<std::string> all = {"-k", "5", std::to_string(limit.count()),
                                  pathToUtf8(lookPath("env")), "-i"};
  for (const std::string& e : wineEnv(prefix)) all.push_back(e);
  all.push_back(w.wine);
  all.push_back(pathToUtf8(exe));
  all.insert(all.end(), args.begin(), args.end());
  return runTool(pathToUtf8(lookPath("timeout")), all);
}

std::set<fs::path> wineJobDirs() {
  std::set<fs::path> out;
  std::error_code ec;
  for (const auto& user : fs::directory_iterator(winePrefix / "drive_c" / "users", ec)) {
    for (const fs::path& temp : {user.path() / "Temp", user.path() / "AppData/Local/Temp"}) {
      for (const auto& e : fs::directory_iterator(temp, ec)) {
        if (e.path().filename().string().rfind(jobDirPrefix, 0) == 0) out.insert(e.path());
      }
    }
  }
  return out;
}

}  // namespace quarn

#endif

