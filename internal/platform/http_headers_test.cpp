/*
 * Runs one Headers object through adding, replacing and deleting under differently cased names,
 * then checks EqualFold against a table of pairs.
 */
#include "internal/platform/http_headers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace platform {
namespace {

// The steps share h, so their order matters: each expectation builds on the changes before it.
TEST(HeadersTest, NamesIgnoreCaseAndFieldsKeepTheirOrder) {
  Headers h{{"Set-Cookie", "a=1"}, {"Content-Type", "text/plain"}};
  h.Add("set-cookie", "b=2");
  EXPECT_EQ(h.Get("SET-COOKIE"), "a=1");
  EXPECT_THAT(h.Values("Set-cookie"), testing::ElementsAre("a=1", "b=2"));
  EXPECT_EQ(h.Get("X-Missing"), "");
  EXPECT_FALSE(h.Has("X-Missing"));
  EXPECT_TRUE(h.Has("content-type"));

  h.Set("SET-COOKIE", "c=3");
  EXPECT_THAT(h.Values("set-cookie"), testing::ElementsAre("c=3"));
  // Set removed both cookie fields and appended one, so three fields become two and Content-Type
  // moves to index 0. ASSERT stops the test before All()[0] could read an empty vector.
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h.All()[0].first, "Content-Type");

  h.Del("Content-TYPE");
  EXPECT_FALSE(h.Has("Content-Type"));
  EXPECT_EQ(h.size(), 1u);
}

TEST(HeadersTest, EqualFoldComparesASCIILettersOnly) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"Content-Length", "content-length", true},
      {"", "", true},
      {"Host", "Hos", false},
      {"\xc3\x84", "\xc3\xa4", false},  // no case folding beyond ASCII
      {"[", "{", false},                    // 0x5b and 0x7b differ by the case bit only
  };
  // The pair is printed on failure, since the cases share one source line.
  for (const auto& c : cases) EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

}  // namespace
}  // namespace platform
