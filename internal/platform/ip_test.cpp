/*
 * Checks address and prefix parsing, printing, masking, containment and ordering, mostly by
 * walking tables of input and expected result. Rows for refusal are recognised by a null or
 * flagged expectation, and accepted values are often printed and parsed again to show that the
 * canonical text is stable. The table tests name the current row through a trace or a message,
 * because one loop body serves many inputs. Two helpers turn literals into values for tests whose
 * subject is not parsing. The tests share only constant tables and helpers, so they can run in any
 * order.
 */
#include "internal/platform/ip.h"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/platform/quote.h"

namespace platform {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A failed parse is recorded with EXPECT, which lets the function go on and return a value; the
// ASSERT macros need a function returning void. The caller then works on with the zero value, so
// one bad literal can cause further failures after this first message.
IPAddr mustAddr(std::string_view s) {
  auto a = IPAddr::Parse(s);
  EXPECT_TRUE(a.has_value()) << s << ": " << (a ? "" : a.error().text());
  return a ? *a : IPAddr();
}

// The fallback is the zero prefix, which contains nothing. A caller that expects Contains to be
// false would therefore pass its own check on a mistyped literal, and the EXPECT here is what
// still fails the test.
IPPrefix mustPrefix(std::string_view s) {
  auto p = IPPrefix::Parse(s);
  EXPECT_TRUE(p.has_value()) << s << ": " << (p ? "" : p.error().text());
  return p ? *p : IPPrefix();
}

// Rows to be refused leave out `bits`; the loop in ParseTable moves on to the next row before it
// would read that field.
struct AddrCase {
  std::string in;
  const char* want;  // canonical text; nullptr when the text must be refused
  int bits = 0;      // 32 or 128 for valid cases
};

// The printed form follows the zero runs, not the spelling of the input. In 1:0:0:2:0:0:0:3 the
// run of three beats the run of two, giving 1:0:0:2::3; in 1:0:0:0:1:0:0:0 the runs tie and the
// first is shortened. A trailing "::" that stands for one group is accepted but printed as 0. A
// dotted tail becomes two hex groups, so 1.2 is 0x0102 and prints as 102, unless the address is
// IPv4-mapped.
const std::vector<AddrCase> kAddrCases = {
    // IPv4.
    {"1.2.3.4", "1.2.3.4", 32},
    {"0.0.0.0", "0.0.0.0", 32},
    {"255.255.255.255", "255.255.255.255", 32},
    {"10.0.0.10", "10.0.0.10", 32},
    {"256.1.1.1", nullptr},
    {"1.2.3.256", nullptr},
    {"1.2.3.04", nullptr},
    {"01.2.3.4", nullptr},
    {"1.2.3.00", nullptr},
    {"1.2.3", nullptr},
    {"1", nullptr},
    {"1.2.3.4.5", nullptr},
    {"1.2.3.", nullptr},
    {".1.2.3", nullptr},
    {"1..2.3", nullptr},
    {"1.2.3.a", nullptr},
    {"0x1.2.3.4", nullptr},
    {"+1.2.3.4", nullptr},
    {"1.2.3.-4", nullptr},
    {"1.2.3.4%eth0", nullptr},
    {"1.2.3.4/24", nullptr},
    {" 1.2.3.4", nullptr},
    {"1.2.3.4 ", nullptr},
    {"1.2.3.4\n", nullptr},
    {"", nullptr},
    {"x", nullptr},
    // IPv6.
    {"::", "::", 128},
    {"::1", "::1", 128},
    {"1::", "1::", 128},
    {"2001:db8::1", "2001:db8::1", 128},
    {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1", 128},
    {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", 128},
    {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1", 128},
    {"1:0:0:2:0:0:0:3", "1:0:0:2::3", 128},
    {"1:0:0:0:1:0:0:0", "1::1:0:0:0", 128},
    {"0:0:1:0:0:0:0:0", "0:0:1::", 128},
    {"0:0:0:0:0:0:0:0", "::", 128},
    {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0", 128},
    {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8", 128},
    {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8", 128},
    {"FFFF:ffff:FfFf:ffff:ffff:ffff:ffff:ffff", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 128},
    {"::ffff:1.2.3.4", "::ffff:1.2.3.4", 128},
    {"::FFFF:1.2.3.4", "::ffff:1.2.3.4", 128},
    {"::ffff:102:304", "::ffff:1.2.3.4", 128},
    {"0:0:0:0:0:ffff:1.2.3.4", "::ffff:1.2.3.4", 128},
    {"::ffff:0:0", "::ffff:0.0.0.0", 128},
    {"::1.2.3.4", "::102:304", 128},
    {"64:ff9b::1.2.3.4", "64:ff9b::102:304", 128},
    {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304", 128},
    {":::", nullptr},
    {"1::2::3", nullptr},
    {"12345::", nullptr},
    {"::12345", nullptr},
    {"g::1", nullptr},
    {"1:2:3:4:5:6:7", nullptr},
    {"1:2:3:4:5:6:7:8:9", nullptr},
    {"1:2:3:4:5:6:7:8::", nullptr},
    {"::1:2:3:4:5:6:7:8", nullptr},
    {"1:2:3:4::5:6:7:8", nullptr},
    {"1:", nullptr},
    {":1", nullptr},
    {"1:::2", nullptr},
    {"fe80::1%eth0", nullptr},
    {"fe80::1%", nullptr},
    {"%eth0", nullptr},
    {"::ffff:1.2.3.4%eth0", nullptr},
    {"[::1]", nullptr},
    {" ::1", nullptr},
    {"::1 ", nullptr},
    {"::ffff:1.2.3", nullptr},
    {"::ffff:01.2.3.4", nullptr},
    {"::ffff:1.2.3.4.5", nullptr},
    {"::1.2.3.4:5", nullptr},
    {"::ffff:1.2.3.4::", nullptr},
    {"1:2:3:4:5:6:7:1.2.3.4", nullptr},
    {"1:2:3:4:5:1.2.3.4", nullptr},
    {"1::2:3:4:5:6:1.2.3.4", nullptr},
    {"::ffff:abc.1.2.3", nullptr},
};

TEST(IPAddrTest, ParseTable) {
  for (const auto& c : kAddrCases) {
    // Quoting keeps rows such as the empty text, a leading blank or a trailing newline
    // recognisable in a failure message.
    SCOPED_TRACE(Quote(c.in));
    auto a = IPAddr::Parse(c.in);
    if (c.want == nullptr) {
      // The assertion has to come before error() is read, since a result that holds an address has
      // no error to show. ASSERT also leaves the whole test, so the rows after a wrongly accepted
      // one are not run.
      ASSERT_FALSE(a.has_value()) << "accepted as " << a->String();
      EXPECT_THAT(a.error().text(), StartsWith("invalid address " + Quote(c.in) + ": "));
      continue;
    }
    ASSERT_TRUE(a.has_value()) << a.error().text();
    EXPECT_EQ(a->String(), c.want);
    EXPECT_EQ(a->BitLen(), c.bits);
    // The family is derived from the expected length, so each valid row checks that exactly one of
    // Is4 and Is6 holds.
    EXPECT_EQ(a->Is4(), c.bits == 32);
    EXPECT_EQ(a->Is6(), c.bits == 128);
    // The canonical text reads back as the same address and prints the same.
    auto again = IPAddr::Parse(a->String());
    // Reading the canonical text back guards both directions: a printer that lost a group or
    // shortened the wrong run would give a different address or a text that does not parse.
    ASSERT_TRUE(again.has_value()) << again.error().text();
    EXPECT_EQ(*again, *a);
    EXPECT_EQ(again->String(), c.want);
  }
}

// These are exact comparisons, while ParseTable checks only the start of the message. Changing the
// wording of a reason in the parser means changing the row here too.
TEST(IPAddrTest, ParseErrorTexts) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The expected texts are raw strings, so \n in them is a backslash and an n, while the input in
  // the same row holds a real newline: the message must show it escaped. The "at" part is the
  // unread rest of the input. For 1::2::3 it is ":3", because the first colon of the second pair
  // has already been taken.
  const Case cases[] = {
      {"x", R"(invalid address "x": unable to parse IP)"},
      {"", R"(invalid address "": unable to parse IP)"},
      {"256.1.1.1", R"(invalid address "256.1.1.1": IPv4 field has value >255)"},
      {"1.2.3.04", R"(invalid address "1.2.3.04": IPv4 field has octet with leading zero)"},
      {"1.2.3", R"(invalid address "1.2.3": IPv4 address too short)"},
      {" 1.2.3.4", R"(invalid address " 1.2.3.4": unexpected character (at " 1.2.3.4"))"},
      {"1.2.3.4\n", R"(invalid address "1.2.3.4\n": unexpected character (at "\n"))"},
      {"1::2::3", R"(invalid address "1::2::3": multiple :: in address (at ":3"))"},
      {"fe80::1%eth0", R"(invalid address "fe80::1%eth0": IPv6 zones cannot be present)"},
      {"::ffff:01.2.3.4", R"(invalid address "::ffff:01.2.3.4": IPv4 field has octet with leading zero)"},
  };
  for (const auto& c : cases) {
    auto a = IPAddr::Parse(c.in);
    ASSERT_FALSE(a.has_value()) << c.in;
    EXPECT_EQ(a.error().text(), c.want);
  }
}

// Every pattern of zero and non-zero groups: the printed text reads back as
// the same address, with at most one "::" and never one standing for a
// single group.
TEST(IPAddrTest, ZeroGroupPatternsRoundTrip) {
  // Each of the 256 masks describes the eight groups, bit g set meaning that group g is non-zero.
  // Such a group gets g + 1 in its low byte, at index 2 * g + 1, so a swapped or shifted group
  // changes the value. Mask 0x81 sets groups 0 and 7 to 1 and 8 and prints as "1::8".
  for (unsigned mask = 0; mask < 256; mask++) {
    std::array<uint8_t, 16> b{};
    for (int g = 0; g < 8; g++) {
      if (mask & (1u << g)) b[2 * g + 1] = static_cast<uint8_t>(g + 1);
    }
    // Keep clear of the IPv4-mapped form, which prints differently.
    IPAddr a = IPAddr::From16(b);
    if (a.Is4In6()) continue;
    std::string text = a.String();
    SCOPED_TRACE(text);
    auto back = IPAddr::Parse(text);
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(*back, a);
    size_t first = text.find("::");
    if (first != std::string::npos) {
      // The second search starts one character after the first match, not two, so an overlapping
      // ":::" would be found as well.
      EXPECT_EQ(text.find("::", first + 1), std::string::npos);
    }
    // A group starts at a character other than a colon that is first in the text or follows a
    // colon. In "1::8" those are the 1 and the 8, so two groups are counted and "::" stands for
    // the other six.
    size_t written = 0;  // hex groups spelled out
    for (size_t i = 0; i < text.size(); i++) {
      if (text[i] != ':' && (i == 0 || text[i - 1] == ':')) written++;
    }
    // "::" stands for at least two zero groups; without it all eight are written.
    EXPECT_EQ(written == 8, first == std::string::npos);
    // With "::" present at most six groups may be spelled out. Seven would mean that it replaced a
    // single zero group, which canonical text writes as 0.
    EXPECT_LE(written, first == std::string::npos ? 8u : 6u);
  }
}

TEST(IPAddrTest, FamiliesAndBytes) {
  IPAddr v4 = mustAddr("1.2.3.4");
  IPAddr mapped = mustAddr("::ffff:1.2.3.4");
  IPAddr v6 = mustAddr("2001:db8::1");

  EXPECT_EQ(IPAddr::From4({1, 2, 3, 4}), v4);
  EXPECT_EQ(v4.As4(), (std::array<uint8_t, 4>{1, 2, 3, 4}));
  // An IPv4 address keeps its bytes in the IPv4-mapped layout: ten zeros, two 0xff, then the four
  // address bytes. As16 therefore gives the same bytes for both forms, and only the family tells
  // them apart.
  EXPECT_EQ(v4.As16(), (std::array<uint8_t, 16>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4}));

  EXPECT_TRUE(mapped.Is6());
  EXPECT_TRUE(mapped.Is4In6());
  EXPECT_FALSE(v4.Is4In6());
  EXPECT_FALSE(v6.Is4In6());
  // The dotted tail alone does not make an address IPv4-mapped; the group before it must be ffff,
  // and here it is zero.
  EXPECT_FALSE(mustAddr("::1.2.3.4").Is4In6());
  EXPECT_EQ(mapped.BitLen(), 128);
  EXPECT_EQ(mapped.As4(), v4.As4());
  // From16 does not look for the mapped pattern, so passing an IPv4 address through As16 and
  // From16 changes its family. Unmap is the way back to IPv4.
  EXPECT_EQ(IPAddr::From16(v4.As16()), mapped);

  // The mapped form and the plain form are different addresses until unmapped.
  EXPECT_NE(mapped, v4);
  EXPECT_EQ(mapped.Unmap(), v4);
  EXPECT_TRUE(mapped.Unmap().Is4());
  EXPECT_EQ(mapped.Unmap().String(), "1.2.3.4");
  EXPECT_EQ(v4.Unmap(), v4);
  EXPECT_EQ(v6.Unmap(), v6);

  // Spells out 2001:db8::1 byte by byte, high byte of each group first, which ties the byte order
  // of From16 and As16 to the text form.
  std::array<uint8_t, 16> b{};
  b[0] = 0x20;
  b[1] = 0x01;
  b[2] = 0x0d;
  b[3] = 0xb8;
  b[15] = 1;
  EXPECT_EQ(IPAddr::From16(b), v6);
  EXPECT_EQ(v6.As16(), b);
}

TEST(IPAddrTest, ZeroValue) {
  IPAddr z;
  EXPECT_FALSE(z.IsValid());
  EXPECT_FALSE(z.Is4());
  EXPECT_FALSE(z.Is6());
  EXPECT_FALSE(z.Is4In6());
  EXPECT_EQ(z.BitLen(), 0);
  EXPECT_EQ(z.String(), "invalid IP");
  EXPECT_EQ(z.Unmap(), z);
  EXPECT_LT(z, mustAddr("0.0.0.0"));
  EXPECT_NE(z, mustAddr("::"));
  // Zero bits does lie within the BitLen() of 0, so a range check alone would let this through;
  // the zero value has to be refused in its own right.
  EXPECT_FALSE(z.Prefix(0).has_value());
}

TEST(IPAddrTest, Order) {
  // Already in order: IPv4 first, then IPv6 (mapped included), each numeric.
  const std::vector<std::string> sorted = {
      "0.0.0.0",
      "1.2.3.4",
      "10.0.0.9",
      "10.0.0.10",
      "10.0.1.0",
      "192.0.2.1",
      "255.255.255.255",
      "::",
      "::1",
      "::102:304",  // ::1.2.3.4, not a mapped address
      "::ffff:0.0.0.0",
      "::ffff:1.2.3.4",
      "::ffff:255.255.255.255",
      "::1:0:0:0",
      "2001:db8::1",
      "2001:db8::10",
      "2001:db8:0:1::",
      "fe80::1",
      "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
  };
  std::vector<IPAddr> want;
  for (const auto& s : sorted) want.push_back(mustAddr(s));

  std::vector<IPAddr> got = want;
  // Reversing and then rotating by seven gives a start that is neither ascending nor simply
  // descending, so the sort has real work to do.
  std::reverse(got.begin(), got.end());
  std::rotate(got.begin(), got.begin() + 7, got.end());
  std::sort(got.begin(), got.end());
  std::vector<std::string> gotText;
  for (const auto& a : got) gotText.push_back(a.String());
  EXPECT_EQ(gotText, sorted);

  // Checking neighbours in both directions shows that the order is strict. Sorting alone could
  // leave two entries that compare as equal in the right places by chance.
  for (size_t i = 0; i + 1 < want.size(); i++) {
    EXPECT_LT(want[i], want[i + 1]) << sorted[i] << " < " << sorted[i + 1];
    EXPECT_FALSE(want[i + 1] < want[i]);
    EXPECT_NE(want[i], want[i + 1]);
  }
  EXPECT_LT(mustAddr("255.255.255.255"), mustAddr("::"));
  EXPECT_LT(mustAddr("1.2.3.4"), mustAddr("::ffff:1.2.3.4"));
  EXPECT_EQ(mustAddr("2001:db8::1"), mustAddr("2001:DB8:0:0:0:0:0:1"));
}

// The texts of "10.0.0.9", "10.0.0.10" and "10.0.0.1x" form a cycle when
// addresses compare numerically and the rest by bytes; the address order
// must stay a strict total order over such a mix.
TEST(IPAddrTest, AddressTextOrder) {
  const std::vector<std::string> sorted = {
      "10.0.0.9", "10.0.0.10", "2001:DB8::1", "2001:db8::1", "", " 10.0.0.1", "10.0.0.1x", "10.0.0.9/24", "abc",
  };
  for (size_t i = 0; i < sorted.size(); i++) {
    EXPECT_FALSE(AddressTextLess(sorted[i], sorted[i])) << sorted[i];
    // Every pair is compared, not just neighbours, because a cycle can hide behind neighbours that
    // are each in order.
    for (size_t j = i + 1; j < sorted.size(); j++) {
      EXPECT_TRUE(AddressTextLess(sorted[i], sorted[j])) << sorted[i] << " < " << sorted[j];
      EXPECT_FALSE(AddressTextLess(sorted[j], sorted[i])) << sorted[j] << " < " << sorted[i];
    }
  }
  // Forty texts, addresses and others mixed, sort to one order from any start.
  std::vector<std::string> many;
  // The numbers i * 7 run from 0 to 133, so all twenty stay within an IPv4 field and parse, while
  // the trailing x makes the other twenty plain text.
  for (int i = 0; i < 20; i++) {
    many.push_back(fmt::format("10.0.0.{}", i * 7));
    many.push_back(fmt::format("10.0.0.{}x", i));
  }
  auto want = many;
  std::sort(want.begin(), want.end(), [](const auto& a, const auto& b) { return AddressTextLess(a, b); });
  // Gives three starting arrangements, rotated by 1, 14 and 27 and then reversed. std::sort
  // requires a consistent ordering, and as the forty texts are all different, a strict total order
  // allows just one result.
  for (int rot = 1; rot < 40; rot += 13) {
    auto got = many;
    std::rotate(got.begin(), got.begin() + rot, got.end());
    std::reverse(got.begin(), got.end());
    std::sort(got.begin(), got.end(), [](const auto& a, const auto& b) { return AddressTextLess(a, b); });
    EXPECT_EQ(got, want);
  }
  EXPECT_EQ(want.front(), "10.0.0.0");
  // Index 19 is the last of the twenty addresses, 19 * 7 = 133, and index 20 is the first text
  // that is no address.
  EXPECT_EQ(want[19], "10.0.0.133");
  EXPECT_EQ(want[20], "10.0.0.0x");
}

TEST(IPPrefixTest, ParseTable) {
  struct Case {
    std::string in;
    const char* want;  // String() of the parsed prefix; nullptr when refused
    int bits = 0;
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.0.0.0/8", 8},
      {"10.1.2.3/8", "10.1.2.3/8", 8},
      {"0.0.0.0/0", "0.0.0.0/0", 0},
      {"1.2.3.4/0", "1.2.3.4/0", 0},
      {"1.2.3.4/32", "1.2.3.4/32", 32},
      {"::/0", "::/0", 0},
      {"::1/128", "::1/128", 128},
      {"2001:DB8::1/64", "2001:db8::1/64", 64},
      {"2001:db8:0:0:1:0:0:1/127", "2001:db8::1:0:0:1/127", 127},
      {"::ffff:1.2.3.4/96", "::ffff:1.2.3.4/96", 96},
      {"::ffff:1.2.3.4/120", "::ffff:1.2.3.4/120", 120},
      {"1.2.3.4/33", nullptr},
      {"::1/129", nullptr},
      {"::ffff:1.2.3.4/129", nullptr},
      {"1.2.3.4/", nullptr},
      {"1.2.3.4/-1", nullptr},
      {"1.2.3.4/+8", nullptr},
      {"1.2.3.4/08", nullptr},
      {"1.2.3.4/00", nullptr},
      {"1.2.3.4/ 8", nullptr},
      {"1.2.3.4/8 ", nullptr},
      {"1.2.3.4/8a", nullptr},
      {"1.2.3.4/0x8", nullptr},
      {"1.2.3.4/99999999999999999999999", nullptr},
      {"1.2.3.4/8/8", nullptr},
      {"1.2.3.4", nullptr},
      {"/8", nullptr},
      {"", nullptr},
      {"1.2.3/8", nullptr},
      {"01.2.3.4/8", nullptr},
      {" 10.0.0.0/8", nullptr},
      {"fe80::1%eth0/64", nullptr},
      {"%eth0/64", nullptr},
      {"[::1]/128", nullptr},
      {"[::1/128]", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Quote(c.in));
    auto p = IPPrefix::Parse(c.in);
    if (c.want == nullptr) {
      ASSERT_FALSE(p.has_value()) << "accepted as " << p->String();
      EXPECT_THAT(p.error().text(), StartsWith("invalid prefix " + Quote(c.in) + ": "));
      continue;
    }
    ASSERT_TRUE(p.has_value()) << p.error().text();
    EXPECT_TRUE(p->IsValid());
    EXPECT_EQ(p->String(), c.want);
    EXPECT_EQ(p->Bits(), c.bits);
    auto again = IPPrefix::Parse(p->String());
    ASSERT_TRUE(again.has_value());
    // Prefix equality compares the address with its host bits, so this also shows that printing
    // did not mask anything.
    EXPECT_EQ(*again, *p);
  }
}

TEST(IPPrefixTest, ParseErrorTexts) {
  struct Case {
    std::string in;
    std::string want;
  };
  // An address error is carried whole inside the prefix error, so x/8 quotes first the full input
  // and then just the address. A zone is reported with its own wording, which differs from the one
  // IPAddr::Parse gives.
  const Case cases[] = {
      {"1.2.3.4", R"(invalid prefix "1.2.3.4": no '/')"},
      {"1.2.3.4/33", R"(invalid prefix "1.2.3.4/33": prefix length out of range)"},
      {"::/129", R"(invalid prefix "::/129": prefix length out of range)"},
      {"1.2.3.4/08", R"(invalid prefix "1.2.3.4/08": bad bits after slash: "08")"},
      {"1.2.3.4/", R"(invalid prefix "1.2.3.4/": bad bits after slash: "")"},
      {"x/8", R"(invalid prefix "x/8": invalid address "x": unable to parse IP)"},
      {"fe80::1%eth0/64", R"(invalid prefix "fe80::1%eth0/64": IPv6 zones cannot be present in a prefix)"},
  };
  for (const auto& c : cases) {
    auto p = IPPrefix::Parse(c.in);
    ASSERT_FALSE(p.has_value()) << c.in;
    EXPECT_EQ(p.error().text(), c.want);
  }
}

TEST(IPPrefixTest, Masked) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Lengths inside a byte keep only its top bits. With /23 the third byte keeps seven bits, so 1
  // becomes 0; with /9 the second byte keeps one, so 255 becomes 128; with /66 the group ffff
  // keeps two and becomes c000. For IPv4-mapped addresses the length counts from the start of all
  // 128 bits, so /96 clears the whole dotted part.
  const Case cases[] = {
      {"10.1.2.3/8", "10.0.0.0/8"},
      {"10.0.0.0/8", "10.0.0.0/8"},
      {"203.0.113.77/24", "203.0.113.0/24"},
      {"192.168.1.255/23", "192.168.0.0/23"},
      {"10.255.255.255/9", "10.128.0.0/9"},
      {"10.1.2.3/31", "10.1.2.2/31"},
      {"1.2.3.4/32", "1.2.3.4/32"},
      {"255.255.255.255/0", "0.0.0.0/0"},
      {"255.255.255.255/1", "128.0.0.0/1"},
      {"2001:db8::ffff/127", "2001:db8::fffe/127"},
      {"2001:db8:1:2:3:4:5:6/64", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:3:4:5:6/65", "2001:db8:1:2::/65"},
      {"2001:db8:1:2:ffff:4:5:6/66", "2001:db8:1:2:c000::/66"},
      {"ffff::1/0", "::/0"},
      {"ffff::1/1", "8000::/1"},
      {"::1/128", "::1/128"},
      {"::ffff:1.2.3.4/120", "::ffff:1.2.3.0/120"},
      {"::ffff:1.2.3.4/96", "::ffff:0.0.0.0/96"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    IPPrefix p = mustPrefix(c.in);
    IPPrefix m = p.Masked();
    EXPECT_EQ(m.String(), c.want);
    EXPECT_EQ(m.Bits(), p.Bits());
    EXPECT_EQ(m.Addr().Is4(), p.Addr().Is4());
    // Masking a network again must change nothing, which lets callers compare masked prefixes with
    // ==.
    EXPECT_EQ(m.Masked(), m);
    // Masking does not change what the prefix holds.
    EXPECT_TRUE(m.Contains(p.Addr()));
    EXPECT_TRUE(p.Contains(m.Addr()));
  }
}

TEST(IPPrefixTest, Contains) {
  struct Case {
    const char* prefix;
    const char* addr;
    bool want;
  };
  const Case cases[] = {
      // The boundaries of a /24.
      {"192.0.2.0/24", "192.0.2.0", true},
      {"192.0.2.0/24", "192.0.2.255", true},
      {"192.0.2.0/24", "192.0.1.255", false},
      {"192.0.2.0/24", "192.0.3.0", false},
      // Host bits in the prefix play no part.
      {"192.0.2.77/24", "192.0.2.1", true},
      {"192.0.2.77/24", "192.0.3.77", false},
      // A length that is not a whole number of bytes.
      {"10.0.0.0/9", "10.127.255.255", true},
      {"10.0.0.0/9", "10.128.0.0", false},
      {"1.2.3.4/32", "1.2.3.4", true},
      {"1.2.3.4/32", "1.2.3.5", false},
      // The boundaries of a /127.
      {"2001:db8::/127", "2001:db8::", true},
      {"2001:db8::/127", "2001:db8::1", true},
      {"2001:db8::/127", "2001:db8::2", false},
      {"2001:db8::/127", "2001:db7:ffff:ffff:ffff:ffff:ffff:ffff", false},
      {"2001:db8::1/127", "2001:db8::", true},
      {"2001:db8::/64", "2001:db8::ffff:ffff:ffff:ffff", true},
      {"2001:db8::/64", "2001:db8:0:1::", false},
      {"::1/128", "::1", true},
      {"::1/128", "::", false},
      // /0 holds its whole family and nothing else.
      {"0.0.0.0/0", "0.0.0.0", true},
      {"0.0.0.0/0", "255.255.255.255", true},
      {"0.0.0.0/0", "::", false},
      {"0.0.0.0/0", "::ffff:1.2.3.4", false},
      {"1.2.3.4/0", "9.9.9.9", true},
      {"::/0", "::", true},
      {"::/0", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
      {"::/0", "::ffff:1.2.3.4", true},
      {"::/0", "1.2.3.4", false},
      {"::/0", "0.0.0.0", false},
      // IPv4-mapped addresses are IPv6 addresses.
      {"1.2.3.0/24", "::ffff:1.2.3.4", false},
      {"::ffff:0:0/96", "::ffff:1.2.3.4", true},
      {"::ffff:0:0/96", "1.2.3.4", false},
      {"::ffff:0:0/96", "0.0.0.0", false},
      {"::ffff:1.2.3.4/128", "1.2.3.4", false},
      {"1.2.3.4/32", "::ffff:1.2.3.4", false},
      {"::ffff:1.2.3.0/120", "::ffff:1.2.3.255", true},
      {"::ffff:1.2.3.0/120", "1.2.3.255", false},
      {"::/96", "::1.2.3.4", true},
      {"::/96", "::ffff:1.2.3.4", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.prefix) + " holds " + c.addr);
    EXPECT_EQ(mustPrefix(c.prefix).Contains(mustAddr(c.addr)), c.want);
  }
}

TEST(IPPrefixTest, ZeroValues) {
  IPPrefix z;
  EXPECT_FALSE(z.IsValid());
  EXPECT_EQ(z.Bits(), -1);
  EXPECT_FALSE(z.Addr().IsValid());
  EXPECT_EQ(z.String(), "invalid Prefix");
  EXPECT_FALSE(z.Masked().IsValid());
  EXPECT_FALSE(z.Contains(mustAddr("0.0.0.0")));
  // Both sides hold the same zero address here, so validity must be checked before any comparison
  // of family or bits.
  EXPECT_FALSE(z.Contains(IPAddr()));
  EXPECT_FALSE(mustPrefix("0.0.0.0/0").Contains(IPAddr()));
  EXPECT_FALSE(mustPrefix("::/0").Contains(IPAddr()));
}

TEST(IPPrefixTest, FromAndAddrPrefix) {
  IPAddr v4 = mustAddr("203.0.113.77");
  IPAddr v6 = mustAddr("2001:db8:1:2:3:4:5:6");

  auto p24 = v4.Prefix(24);
  ASSERT_TRUE(p24.has_value());
  EXPECT_EQ(p24->String(), "203.0.113.0/24");
  auto p64 = v6.Prefix(64);
  ASSERT_TRUE(p64.has_value());
  EXPECT_EQ(p64->String(), "2001:db8:1:2::/64");
  EXPECT_EQ(v4.Prefix(0)->String(), "0.0.0.0/0");
  EXPECT_EQ(v4.Prefix(32)->String(), "203.0.113.77/32");

  EXPECT_FALSE(v4.Prefix(33).has_value());
  EXPECT_FALSE(v4.Prefix(-1).has_value());
  EXPECT_TRUE(v6.Prefix(128).has_value());
  EXPECT_FALSE(v6.Prefix(129).has_value());

  auto kept = IPPrefix::From(v4, 24);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->String(), "203.0.113.77/24");
  EXPECT_EQ(kept->Addr(), v4);
  EXPECT_FALSE(IPPrefix::From(IPAddr(), 0).has_value());
  // Only the refused length is looked for in the message, which leaves the rest of its wording
  // free to change.
  EXPECT_THAT(IPPrefix::From(v4, 40).error().text(), HasSubstr("40"));
}

TEST(IPPrefixTest, Order) {
  std::vector<std::string> sorted = {"10.0.0.0/8", "10.0.0.0/16", "10.1.0.0/16", "192.0.2.0/24",
                                     "::/0", "::ffff:10.0.0.0/104", "2001:db8::/32"};
  std::vector<IPPrefix> got;
  for (auto it = sorted.rbegin(); it != sorted.rend(); ++it) got.push_back(mustPrefix(*it));
  std::sort(got.begin(), got.end());
  std::vector<std::string> gotText;
  for (const auto& p : got) gotText.push_back(p.String());
  EXPECT_EQ(gotText, sorted);
}

}  // namespace
}  // namespace platform

namespace platform {
namespace {

TEST(CanonicalAddressTextTest, TrimsAndWritesTheCanonicalForm) {
  // Blanks are trimmed only at the ends, and the rest must be a bare address: a prefix length, a
  // leading zero or trailing text is refused. Input of blanks alone is trimmed to the empty text,
  // which is refused too.
  const struct {
    std::string_view in;
    std::string want;  // the canonical text, or for a refusal the trimmed text
    bool ok;
  } cases[] = {
      {"10.0.0.1", "10.0.0.1", true},
      {"  10.0.0.1\t", "10.0.0.1", true},
      {"2001:DB8:0:0::1", "2001:db8::1", true},
      {"::ffff:10.0.0.1", "::ffff:10.0.0.1", true},
      {"10.0.0.1;x", "10.0.0.1;x", false},
      {"  ", "", false},
      {" =HYPERLINK(1) ", "=HYPERLINK(1)", false},
      {"10.0.0.1/24", "10.0.0.1/24", false},
      {"010.0.0.1", "010.0.0.1", false},
  };
  for (const auto& c : cases) {
    auto got = CanonicalAddressText(c.in);
    ASSERT_EQ(got.has_value(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
      continue;
    }
    // The refusal quotes the trimmed text and carries the parser's reason.
    EXPECT_EQ(got.error().text(), "address " + Quote(c.want) + ": " + IPAddr::Parse(c.want).error().text());
  }
}

TEST(SplitHostPortTest, HostAndPortOrTheReason) {
  // An empty `err` marks a row that must succeed. The brackets are dropped from the host, and
  // "host:" succeeds with an empty port. An IPv6 address without brackets is refused for its
  // colons, since nothing shows where the host ends. Unlike the parse errors, these messages carry
  // the input without quotes.
  const struct {
    std::string_view in;
    std::string host, port, err;
  } cases[] = {
      {"127.0.0.1:4000", "127.0.0.1", "4000", ""},
      {"[::ffff:203.0.113.5]:4000", "::ffff:203.0.113.5", "4000", ""},
      {"[2001:db8::5]:80", "2001:db8::5", "80", ""},
      {"host:", "host", "", ""},
      {"bogus", "", "", "address bogus: missing port in address"},
      {"2001:db8::5", "", "", "address 2001:db8::5: too many colons in address"},
      {"[2001:db8::5]", "", "", "address [2001:db8::5]: missing port in address"},
      {"[2001:db8::5:80", "", "", "address [2001:db8::5:80: missing ']' in address"},
      {"[::1]::80", "", "", "address [::1]::80: too many colons in address"},
  };
  for (const auto& c : cases) {
    auto got = SplitHostPort(c.in);
    if (!c.err.empty()) {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error().text(), c.err);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().text();
    EXPECT_EQ(got->first, c.host);
    EXPECT_EQ(got->second, c.port);
  }
}

}  // namespace
}  // namespace platform
