// Go-style quoting of texts, as the system's messages and log lines use it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// A double-quoted text with Go's escapes (the `%q` verb): `"` and `\` are
// escaped, printable characters stay as they are, \a \b \f \n \r \t \v are
// written as such, other control characters as \xhh, other non-printable
// characters as \uhhhh or \Uhhhhhhhh, and each byte of invalid UTF-8 as \xhh.
std::string Quote(std::string_view s);

// Whether the code point is printable in Go's sense (letters, marks, numbers,
// punctuation, symbols and the ASCII space).
bool IsPrintRune(char32_t r);

// Whether the code point is white space in Unicode's sense.
bool IsSpaceRune(char32_t r);

// The text without the Unicode white space at both of its ends.
std::string_view TrimSpace(std::string_view s);

// Decodes one UTF-8 sequence at the start of s. Returns the code point and its
// length in bytes; an invalid sequence gives {0xFFFD, 1} (or {0xFFFD, 0} on an
// empty input). Overlong forms, surrogates and values above U+10FFFF are invalid.
struct DecodedRune {
  char32_t rune;
  size_t size;
};
DecodedRune DecodeRune(std::string_view s);
inline constexpr char32_t kRuneError = 0xFFFD;

}  // namespace platform
