/*
 * Runs a table of texts through ParseInt64 and compares each result with the expected number, or
 * with nullopt where the text must be refused. The rows cover signs, leading zeros, both ends of
 * int64 and one step past each, and stray characters.
 */
#include "internal/platform/numbers.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

namespace platform {
namespace {

TEST(ParseInt64Test, Table) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const struct {
    std::string in;
    std::optional<int64_t> want;
  } cases[] = {
      {"0", 0},
      {"7", 7},
      {"+7", 7},
      {"007", 7},
      {"-3", -3},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1x", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
      {"\xd9\xa3", std::nullopt},  // an Arabic-Indic digit is no decimal digit here
  };
  // The brackets make an empty input or a space at either end visible in a failure message.
  for (const auto& c : cases) EXPECT_EQ(ParseInt64(c.in), c.want) << "[" << c.in << "]";
}

}  // namespace
}  // namespace platform
