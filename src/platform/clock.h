// The local calendar time.
//
// Thread-safe.
#pragma once

#include <ctime>

namespace quarn {

// localTime converts t to the local calendar time.
std::tm localTime(std::time_t t);

}  // namespace quarn
