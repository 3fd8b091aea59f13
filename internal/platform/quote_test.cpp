#include "internal/platform/quote.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

struct QuoteCase {
  std::string_view in;
  std::string_view want;
};

// Expected texts are those of Go's strconv.Quote.
TEST(QuoteTest, MatchesGoQuote) {
  const QuoteCase cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"it's", R"("it's")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {R"(\\)", R"("\\\\")"},
      // Printable Unicode stays as it is.
      {"Привет, мир", "\"Привет, мир\""},
      {"日本語", "\"日本語\""},
      {"é", "\"é\""},
      {"\U0001F600", "\"\U0001F600\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD is valid text
      // Named escapes.
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"line1\nline2", R"("line1\nline2")"},
      // Other C0 controls and DEL in lower-case hex.
      {std::string_view("\x00", 1), R"("\x00")"},
      {"\x01", R"("\x01")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"\x1f", R"("\x1f")"},
      {"\x7f", R"("\x7f")"},
      // Non-printable code points below U+10000.
      {"\u0085", R"("\u0085")"},
      {"\u009f", R"("\u009f")"},
      {"a\u00a0b", R"("a\u00a0b")"},
      {"\u00ad", R"("\u00ad")"},
      {"\u200b", R"("\u200b")"},
      {"\u2028", R"("\u2028")"},
      {"\u2029", R"("\u2029")"},
      {"\u3000", R"("\u3000")"},
      {"\ufeff", R"("\ufeff")"},
      {"\ue000", R"("\ue000")"},
      // Format characters (bidi and joining controls among them) are not printable.
      {"\u0600", R"("\u0600")"},
      {"a\u061cb", R"("a\u061cb")"},
      {"\u06dd", R"("\u06dd")"},
      {"\u070f", R"("\u070f")"},
      {"\u180e", R"("\u180e")"},
      {"x\u200dy", R"("x\u200dy")"},
      {"\u2066", R"("\u2066")"},
      {"\ufff9", R"("\ufff9")"},
      // Non-printable code points above U+FFFF.
      {"\U000e0001", R"("\U000e0001")"},
      {"\U0010ffff", R"("\U0010ffff")"},
      {"\U000110bd", R"("\U000110bd")"},
      {"\U0001bca0", R"("\U0001bca0")"},
      {"\U0001d173", R"("\U0001d173")"},
      {"\U000e007f", R"("\U000e007f")"},
      // Invalid UTF-8, byte by byte.
      {"\xff", R"("\xff")"},
      {"a\xfe\xff" "b", R"("a\xfe\xffb")"},
      {"\xe4\xb8", R"("\xe4\xb8")"},     // truncated 3-byte sequence
      {"\xe4\xb8z", R"("\xe4\xb8z")"},   // truncated, then ASCII
      {"\x80", R"("\x80")"},             // lone continuation byte
      {std::string_view("\xc0\x80", 2), R"("\xc0\x80")"},  // overlong NUL
      {"\xe0\x80\xaf", R"("\xe0\x80\xaf")"},               // overlong '/'
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},               // encoded surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},       // above U+10FFFF
      {"\xf5\x80\x80\x80", R"("\xf5\x80\x80\x80")"},
      {"ok\xe4\xb8\xadok", "\"ok中ok\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << "input bytes: " << testing::PrintToString(std::string(c.in));
  }
}

TEST(DecodeRuneTest, ValidAndInvalidSequences) {
  struct Case {
    std::string_view in;
    char32_t rune;
    size_t size;
  };
  const Case cases[] = {
      {"", kRuneError, 0},
      {"A", 'A', 1},
      {"\u00e9x", 0xE9, 2},
      {"\u4e2d", 0x4E2D, 3},
      {"\U0001F600", 0x1F600, 4},
      {"\U0010FFFF", 0x10FFFF, 4},
      {"\xef\xbf\xbd", kRuneError, 3},
      {"\xc2", kRuneError, 1},
      {"\xc1\xbf", kRuneError, 1},
      {"\xe0\x9f\xbf", kRuneError, 1},
      {"\xed\xbf\xbf", kRuneError, 1},
      {"\xf0\x8f\xbf\xbf", kRuneError, 1},
      {"\xf4\x90\x80\x80", kRuneError, 1},
      {"\xf0\x9f\x98", kRuneError, 1},
  };
  for (const auto& c : cases) {
    DecodedRune d = DecodeRune(c.in);
    EXPECT_EQ(d.rune, c.rune) << testing::PrintToString(std::string(c.in));
    EXPECT_EQ(d.size, c.size) << testing::PrintToString(std::string(c.in));
  }
}

TEST(RuneClassTest, SpaceAndPrint) {
  EXPECT_TRUE(IsPrintRune(' '));
  EXPECT_FALSE(IsSpaceRune('x'));
  for (char32_t r : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00a0', U'\u1680',
                     U'\u2000', U'\u200a', U'\u2028', U'\u2029', U'\u202f', U'\u205f', U'\u3000'}) {
    EXPECT_TRUE(IsSpaceRune(r)) << static_cast<uint32_t>(r);
    EXPECT_EQ(IsPrintRune(r), r == U' ') << static_cast<uint32_t>(r);
  }
  EXPECT_FALSE(IsSpaceRune(U'\u200b'));  // zero width space is not white space
  EXPECT_FALSE(IsPrintRune(U'\u200b'));
  EXPECT_FALSE(IsPrintRune(0x110000));
}

TEST(TrimSpaceTest, UnicodeWhiteSpaceAtBothEnds) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"  a b  ", "a b"},
      {"\u00a0x\u3000", "x"},        // no-break space, ideographic space
      {"\u2028x\u0085", "x"},        // line separator, next line
      {"\xff ", "\xff"},             // invalid UTF-8 is no space
      {"x\u200b", "x\u200b"},        // zero width space is not white space
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(TrimSpace(in), want) << Quote(in);
}

}  // namespace
}  // namespace platform
