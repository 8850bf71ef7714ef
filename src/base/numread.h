// Reading numbers out of tool output: the white-space trim and the floating-point
// parse shared by the probes and the progress reader.
//
// Pure functions, safe on any thread; independent of the process locale.
#pragma once

#include <optional>
#include <string_view>

namespace quarn {

// trimSpace strips leading and trailing ASCII white space (space, tab, line feed,
// vertical tab, form feed, carriage return).
std::string_view trimSpace(std::string_view s);

// parseFloat reads the whole of s as a decimal floating-point number, with no white
// space allowed anywhere. Accepted: an optional sign ('-', or a single '+'), digits with
// an optional fraction and exponent, and "inf"/"infinity"/"nan" in any letter case.
// Not a number (nullopt): empty text, trailing bytes, hexadecimal forms, and values
// beyond the range of a double.
std::optional<double> parseFloat(std::string_view s);

}  // namespace quarn
