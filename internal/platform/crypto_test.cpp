/*
 * Checks the hashes against known answers, base64url in both directions, and the comparisons and
 * random bytes by their visible results. Results are dereferenced directly where failure is not
 * expected, while the random draws are asserted first. Timing is not measured here: the comparison
 * tests cover only the answers.
 */
#include "internal/platform/crypto.h"

#include <gtest/gtest.h>

#include <set>

namespace {

// Views the digest's unsigned bytes as chars without a copy; the view lasts only for the call,
// which is enough because HexEncode returns its own string.
std::string hex(const platform::SHA256Digest& d) {
  return platform::HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

TEST(Crypto, KnownAnswers) {
  EXPECT_EQ(*platform::SHA256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(*platform::SHA256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 4231, test cases 1 and 2.
  EXPECT_EQ(hex(*platform::HMACSHA256(std::string(20, '\x0b'), "Hi There")),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(hex(*platform::HMACSHA256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // The length is given because the first byte is zero: a view built from the bare literal would
  // stop there and be empty.
  EXPECT_EQ(platform::HexEncode(std::string_view("\x00\x7f\xff", 3)), "007fff");
}

TEST(Crypto, Base64URLRoundTripsEveryLengthAndByte) {
  struct Case {
    std::string bytes, text;
  };
  const Case cases[] = {
      {"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"foob", "Zm9vYg"},
      {"\xfb\xff", "-_8"}, {std::string("\x00\x00\x00", 3), "AAAA"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(platform::Base64URLEncode(c.bytes), c.text);
    EXPECT_EQ(platform::Base64URLDecode(c.text), c.bytes);
  }
  std::string all;
  for (int i = 0; i < 256; i++) all.push_back(static_cast<char>(i));
  // Steps of 7 give lengths 0, 7, 14 and so on, which leave 0, 1 and 2 bytes after the last group
  // of three, so each kind of ending is met.
  for (size_t n = 0; n <= all.size(); n += 7) {
    auto part = all.substr(0, n);
    EXPECT_EQ(platform::Base64URLDecode(platform::Base64URLEncode(part)), part);
  }
}

TEST(Crypto, Base64URLDecodeIsStrict) {
  // "Z" and "Zm9vY" leave one character over, and its six bits cannot make a byte.
  for (std::string_view bad : {"Zg==", "Zm9v=", "Z", "Zm9vY", "Zh", "Zm9", "Zm+v", "Zm/v", "Zm 9v", "Zm9v\n", "Zm9\xc3\xa9"}) {
    SCOPED_TRACE(std::string(bad));
    // "Zh" and "Zm9" differ from "Zg" and "Zm8" only in bits that the last character does not
    // carry: accepting them would give one byte string two texts.
    EXPECT_EQ(platform::Base64URLDecode(bad), std::nullopt);
  }
}

TEST(Crypto, RandomBytesAndComparisons) {
  auto a = platform::RandomBytes(32);
  auto b = platform::RandomBytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(platform::RandomBytes(0)->size(), 0u);

  EXPECT_TRUE(platform::ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(platform::ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(platform::ConstantTimeEqual("abc", "abcd"));
  EXPECT_TRUE(platform::SecretsEqual("token", "token"));
  EXPECT_FALSE(platform::SecretsEqual("token", "token "));
  EXPECT_FALSE(platform::SecretsEqual("", "x"));
}

}  // namespace
