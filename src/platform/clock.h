// The local calendar time.
//
// Thread-safe; text that crosses into these functions is UTF-8 and is turned into the
// platform's wide form only in platform/*.cpp, where <windows.h> stays.
#pragma once

#include <ctime>

namespace quarn {

// localTime converts t to the local calendar time.
std::tm localTime(std::time_t t);

}  // namespace quarn
