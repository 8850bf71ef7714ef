/*
 * Builds a timeline's JSON tree, one object per clip and track, then prints it as text; the
 * ordered JSON type keeps keys in insertion order.
 */
#include "render/document/timeline.h"

#include <nlohmann/json.hpp>
#include <string>

namespace quarn {

std::string encodeTimeline(const Timeline& t) {
  using Json = nlohmann::ordered_json;
  // Made an array explicitly, so a timeline without clips gives [] and not null.
  Json clips = Json::array();
  for (const Clip& c : t.Clips) {
    Json j = {{"file", c.File},     {"inPt", c.InPt},   {"outPt", c.OutPt},   {"speed", c.Speed},
              {"volume", c.Volume}, {"muted", c.Muted}, {"fadeIn", c.FadeIn}, {"fadeOut", c.FadeOut}};
    if (c.Transition) j["transition"] = {{"type", c.Transition->Type}, {"dur", c.Transition->Dur}};
    clips.push_back(j);
  }
  Json audio = Json::array();
  for (const AudioClip& a : t.Audio) {
    audio.push_back({{"file", a.File},
                     {"start", a.Start},
                     {"inPt", a.InPt},
                     {"outPt", a.OutPt},
                     {"speed", a.Speed},
                     {"volume", a.Volume},
                     {"muted", a.Muted},
                     {"fadeIn", a.FadeIn},
                     {"fadeOut", a.FadeOut}});
  }
  Json doc = {{"width", t.Width}, {"height", t.Height}, {"fps", t.FPS}, {"clips", clips}, {"audio", audio}};
  return doc.dump(-1, ' ', true);
}

}  // namespace quarn
