#include "core/agent.h"

std::string ffmpeg;
std::string ffprobe;
std::string token;
