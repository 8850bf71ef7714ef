// HTTP dates (RFC 9110): always written as IMF-fixdate; read in all three forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarn {

// httpDate writes Unix time t as "Sun, 06 Nov 1994 08:49:37 GMT".
std::string httpDate(std::int64_t t);

// parseHttpDate reads IMF-fixdate, the obsolete RFC 850 form and asctime's form.
std::optional<std::int64_t> parseHttpDate(std::string_view s);

}  // namespace quarn
