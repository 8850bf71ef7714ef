#include "support/plans.h"

#include "render/running/runner.h"

namespace quarn {

ProbeFiles answerAll(MediaProbe answer) {
  return [answer](const std::vector<std::string>& paths) {
    std::map<std::string, MediaProbe> out;
    for (const auto& p : paths) out[p] = answer;
    return out;
  };
}

std::map<std::string, std::string> storeAt(Timeline& t, const std::vector<std::string>& paths) {
  std::map<std::string, std::string> stored;
  std::size_t k = 0;
  auto name = [&](std::string& file) {
    file = k < paths.size() ? paths[k] : std::string();
    ++k;
    stored[file] = file;
  };
  for (Clip& c : t.Clips) name(c.File);
  for (AudioClip& a : t.Audio) name(a.File);
  return stored;
}

void runJobAt(const Toolkit& tools, const JobPtr& j, Timeline t, const std::vector<std::string>& paths) {
  auto stored = storeAt(t, paths);
  runJob(tools, j, t, stored);
}

Timeline oneClipOf(double seconds) {
  Timeline t;
  t.Width = 320;
  t.Height = 240;
  Clip c;
  c.File = "a";
  c.OutPt = seconds;
  t.Clips.push_back(c);
  return t;
}

}  // namespace quarn
