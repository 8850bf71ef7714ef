// The agent's fixed values: its name, version, listen address, token file and the
// hosted editor's origin. What start-up finds (the tools, the token) is made in main
// and handed to the routes (api/endpoints.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quarn {

#ifndef QUARN_TRUSTED_ORIGIN
#define QUARN_TRUSTED_ORIGIN "https://editor.quarn.app"
#endif

inline constexpr std::string_view agentName = "Quarn Render Agent";
// The CMake project's version (QUARN_VERSION, set by the build).
inline constexpr std::string_view version = QUARN_VERSION;
inline constexpr std::string_view listenHost = "127.0.0.1";
inline constexpr std::uint16_t listenPort = 47701;
inline constexpr std::string_view tokenFileName = "agent-token.txt";
inline constexpr std::size_t minTokenBytes = 16;

// The hosted editor's exact origin: a build setting.
inline constexpr std::string_view trustedOrigin = QUARN_TRUSTED_ORIGIN;

}  // namespace quarn
