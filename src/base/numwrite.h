// Number formats of the filter-graph text: fixed-point decimals as the graph writes
// times, speeds and gains, and decimal integers; and time limits as messages name them.
//
// Pure functions, safe on any thread. The digits come from std::to_chars, which
// rounds the exact binary value to the nearest decimal and sends an exact tie to the
// even digit, the same on every platform (C runtimes' printf do not agree on this).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace quarn {

// Decimals used in the graph: times, durations, offsets and the frame rate; gains;
// speed factors.
inline constexpr int timeDecimals = 3;
inline constexpr int gainDecimals = 4;
inline constexpr int speedDecimals = 6;

// appendFixed appends v with exactly `decimals` digits after the point (none and no
// point when decimals is 0). A negative value keeps its minus sign also when it
// rounds to zero ("-0.000"), and so does negative zero. Non-finite values are written
// "inf", "-inf" and "nan" (without a sign): ffmpeg refuses them all the same, and the
// text stays readable in its error message.
void appendFixed(std::string& out, double v, int decimals);

// fixed returns what appendFixed appends.
std::string fixed(double v, int decimals);

// appendInt appends v in decimal, with a minus sign when negative.
void appendInt(std::string& out, std::int64_t v);

// durationInWords is a time limit as an error or a log line names it: whole seconds as
// "10 s", anything else in milliseconds ("1500 ms").
std::string durationInWords(std::chrono::milliseconds d);

}  // namespace quarn
