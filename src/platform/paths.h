// Paths: the running executable, the search path, the temporary folder, the user's
// local application data and the conversions between paths and UTF-8 text; and the
// platform's executable suffix and text line end.
//
// Thread-safe. Text that crosses into platform/ is UTF-8, and is turned into the
// platform's wide form only in platform/*.cpp, where <windows.h> stays.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quarn {

#ifdef _WIN32
inline constexpr std::string_view exeSuffix = ".exe";
// The line end of the text files people open themselves (the log file).
inline constexpr std::string_view textLineEnd = "\r\n";
#else
inline constexpr std::string_view exeSuffix = "";
inline constexpr std::string_view textLineEnd = "\n";
#endif

// executablePath is the full path of the running executable; empty when unknown.
std::filesystem::path executablePath();

// lookPath finds an executable along the search path (PATH, with the system's
// executable extensions on Windows). A match reached only through the current
// directory is refused. Empty when nothing is found.
std::filesystem::path lookPath(std::string_view name);

// tempDir is the system's temporary folder.
std::filesystem::path tempDir();

// localAppDataDir is the user's own folder for a program's local data on Windows
// (LOCALAPPDATA); empty on Linux and when unknown.
std::filesystem::path localAppDataDir();

// isPlainFileName: one element that joined to a directory names a plain file inside
// it on every platform: no separator, no root such as a Windows drive "C:", not "."
// or "..", and nothing Windows reads otherwise: ':' (a stream of another file), the
// characters it refuses, control characters, a trailing '.' or blank (dropped), or a
// device's name (CON, NUL, COM1, with any extension).
bool isPlainFileName(std::string_view name);

// pathFromUtf8 / pathToUtf8 convert between UTF-8 text and paths.
std::filesystem::path pathFromUtf8(std::string_view s);
std::string pathToUtf8(const std::filesystem::path& p);

}  // namespace quarn
