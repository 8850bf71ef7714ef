// The fake tool (support/fake_script.h) installed as both ffmpeg and ffprobe, so that
// one script beside them drives both roles through its [ffmpeg] and [ffprobe] sections.
#pragma once

#include <filesystem>

#include "render/running/toolkit.h"

namespace quarn {

// installFakeTools copies the fake into dir as ffmpeg and ffprobe (with the platform's
// executable suffix), replacing any there, and returns their paths.
Toolkit installFakeTools(const std::filesystem::path& dir);

}  // namespace quarn
