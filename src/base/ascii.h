// ASCII text helpers shared by the parsers: letter case, HTTP token characters,
// blanks and hexadecimal digits. Pure functions, safe on any thread; bytes outside
// ASCII pass through unchanged and are never letters, blanks or token characters.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace quarn {

// asciiLower lowers A-Z and leaves every other byte as it is.
constexpr char asciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// asciiLowered is s with asciiLower applied to every byte.
std::string asciiLowered(std::string_view s);

// equalsIgnoringCase compares two texts with A-Z and a-z taken as equal.
bool equalsIgnoringCase(std::string_view a, std::string_view b);

// isTokenChar: a character of an HTTP token (RFC 9110 "tchar"): letters, digits and
// !#$%&'*+-.^_`|~.
bool isTokenChar(char c);

// isBlank: a space or a horizontal tab, the blanks of HTTP header values.
constexpr bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

// trimBlanks strips spaces and horizontal tabs from both ends.
std::string_view trimBlanks(std::string_view s);

// lowerHex writes each byte as two lowercase hexadecimal digits.
std::string lowerHex(std::span<const unsigned char> bytes);

}  // namespace quarn
