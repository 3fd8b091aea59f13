/*
 * Reads a small embedded folder through EmbeddedFS and checks exact names, exact bytes and sorted
 * listings.
 */
#include "internal/platform/embed.h"

#include <gtest/gtest.h>

namespace platform_test {
const platform::EmbeddedFS& EmbeddedTestData();
}

namespace {

TEST(EmbeddedFS, ServesEveryFileByItsRelativeNameWithExactBytes) {
  const auto& fs = platform_test::EmbeddedTestData();
  struct Case {
    std::string_view name;
    std::optional<std::string_view> want;
  };
  using namespace std::string_view_literals;
  // The sv suffix keeps the whole length, so the zero byte inside b.bin does not end the text. An
  // empty file gives an empty view, which differs from nullopt, the answer for a missing name or a
  // folder.
  const Case cases[] = {
      {"a.txt", "hello\n"sv},
      {"sub/b.bin", "x\0y\377"sv},
      {"sub/empty", ""sv},
      {"sub", std::nullopt},
      {"../a.txt", std::nullopt},
      {"./a.txt", std::nullopt},
      {"sub//b.bin", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(fs.Read(c.name), c.want);
  }
  EXPECT_EQ(fs.List(), (std::vector<std::string>{"a.txt", "sub/b.bin", "sub/empty"}));
  EXPECT_EQ(fs.List("sub/"), (std::vector<std::string>{"sub/b.bin", "sub/empty"}));
}

}  // namespace
