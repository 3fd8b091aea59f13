/*
 * Turns byte strings into quoted, printable text and trims white space from them, one UTF-8 code
 * point at a time. DecodeRune is the base: Quote and TrimSpace step through the text by the size
 * it returns, so that size must stay at least 1 on non-empty input, or Quote's loop would not end.
 * IsPrintRune and IsSpaceRune are plain range tests that decide what Quote escapes and what
 * TrimSpace drops. No state is kept between calls.
 */
#include "internal/platform/quote.h"

namespace platform {

DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  // Without the cast, a signed char would make bytes from 0x80 up negative and break the range
  // tests below.
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  // The bounds test comes first, so a truncated sequence is refused without reading past the end.
  auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  // 0xC0 and 0xC1 could only begin overlong forms, so starting at 0xC2 saves a check on the
  // result. C3 A9 gives (3 << 6) | 0x29 = 0xE9.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return {kRuneError, 1};
    return {static_cast<char32_t>(((c0 & 0x1F) << 6) | (b(1) & 0x3F)), 2};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return {kRuneError, 1};
    char32_t r = ((c0 & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    // E0 9F BF decodes to 0x7FF, which fits in two bytes, so it is refused as overlong. The size
    // is 1, not 3, so that a caller looks at the next byte on its own.
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return {kRuneError, 1};
    return {r, 3};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return {kRuneError, 1};
    char32_t r = ((c0 & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    // The lead byte alone does not bound the value: F4 90 80 80 gives 0x110000.
    if (r < 0x10000 || r > 0x10FFFF) return {kRuneError, 1};
    return {r, 4};
  }
  return {kRuneError, 1};
}

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
    case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

bool IsPrintRune(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r >= 0x80 && r <= 0x9F) return false;       // C1 controls
  if (r == 0xA0 || r == 0xAD) return false;       // no-break space, soft hyphen
  if (IsSpaceRune(r)) return false;               // spaces other than ' '
  // Other format characters (Unicode category Cf).
  if ((r >= 0x600 && r <= 0x605) || r == 0x61C || r == 0x6DD || r == 0x70F ||
      r == 0x890 || r == 0x891 || r == 0x8E2 || r == 0x180E || r == 0x110BD || r == 0x110CD ||
      (r >= 0x13430 && r <= 0x1343F) || (r >= 0x1BCA0 && r <= 0x1BCA3) ||
      (r >= 0x1D173 && r <= 0x1D17A)) {
    return false;
  }
  if (r >= 0x200B && r <= 0x200F) return false;   // zero-width and direction marks
  if (r >= 0x202A && r <= 0x202E) return false;   // embedding controls
  if (r >= 0x2060 && r <= 0x206F) return false;   // invisible operators, isolates
  if (r == 0xFEFF) return false;                  // byte order mark
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;   // interlinear annotation
  if (r >= 0xD800 && r <= 0xDFFF) return false;   // surrogates
  if (r >= 0xE000 && r <= 0xF8FF) return false;   // private use
  // The mask ignores the plane, so 0xFFFE and 0x1FFFF both match.
  if ((r & 0xFFFE) == 0xFFFE) return false;       // noncharacters U+xxFFFE/F
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;   // noncharacters
  if (r >= 0xE0000 && r <= 0xE007F) return false; // tags
  if (r >= 0xF0000) return false;                 // private use planes
  return r <= 0x10FFFF;
}

std::string Quote(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    DecodedRune d = DecodeRune(s.substr(i));
    // The size tells a bad byte from a real U+FFFD in the text, which decodes with size 3 and is
    // kept.
    if (d.rune == kRuneError && d.size == 1) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xF]);
      i += 1;
      continue;
    }
    char32_t r = d.rune;
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (IsPrintRune(r)) {
      out.append(s.substr(i, d.size));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out += "\\x";
            out.push_back(hex[(r >> 4) & 0xF]);
            out.push_back(hex[r & 0xF]);
          } else if (r < 0x10000) {
            out += "\\u";
            for (int sh = 12; sh >= 0; sh -= 4) out.push_back(hex[(r >> sh) & 0xF]);
          } else {
            out += "\\U";
            for (int sh = 28; sh >= 0; sh -= 4) out.push_back(hex[(r >> sh) & 0xF]);
          }
      }
    }
    i += d.size;
  }
  out.push_back('"');
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    auto r = DecodeRune(s);
    if (r.size == 0 || !IsSpaceRune(r.rune) || (r.rune == kRuneError && r.size == 1)) break;
    s.remove_prefix(r.size);
  }
  while (!s.empty()) {
    // Find the start of the last code point.
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) start--;
    auto r = DecodeRune(s.substr(start));
    // The decoded sequence must reach exactly to the end. For a space followed by a stray 0x80,
    // start moves back to the space, but size 1 is not 2, so trimming stops.
    if (r.size != s.size() - start || !IsSpaceRune(r.rune)) break;
    s.remove_suffix(r.size);
  }
  return s;
}

}  // namespace platform
