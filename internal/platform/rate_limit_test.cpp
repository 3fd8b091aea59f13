#include "internal/platform/rate_limit.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "internal/platform/fake_clock.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

int allowed(KeyedLimiter& l, const std::string& key, int tries) {
  int n = 0;
  for (int i = 0; i < tries; i++) n += l.Allow(key) ? 1 : 0;
  return n;
}

TEST(KeyedLimiterTest, EachKeyHasItsOwnAllowancePerWindow) {
  FakeClock clock(WallTime{});
  KeyedLimiter l(3, 10s, clock, /*max_keys=*/2);
  EXPECT_EQ(allowed(l, "a", 5), 3);
  clock.Advance(5s);
  EXPECT_EQ(allowed(l, "b", 5), 3);  // another key is not held back by the first
  clock.Advance(4s);
  EXPECT_EQ(allowed(l, "a", 1), 0);  // the window has not ended yet
  clock.Advance(1s);
  EXPECT_EQ(allowed(l, "a", 5), 3);  // a new window
  // The table is full and no window has ended: further keys share one
  // allowance.
  EXPECT_EQ(allowed(l, "c", 2), 2);
  EXPECT_EQ(allowed(l, "d", 5), 1);
  // Once windows end, their keys make room.
  clock.Advance(10s);
  EXPECT_EQ(allowed(l, "e", 5), 3);
  EXPECT_EQ(allowed(l, "f", 5), 3);
}

}  // namespace
}  // namespace platform

namespace platform {
namespace {

// A host is given a whole IPv6 /64: every address in it is the same client.
TEST(ClientKeyTest, IPv6AddressesOfOneSlash64AreOneClient) {
  struct Case {
    std::string ip, key;
  } cases[] = {
      {"10.0.0.7", "10.0.0.7"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"::ffff:10.0.0.7", "::ffff:10.0.0.7"},
      {"not an address", "not an address"},
  };
  for (const auto& c : cases) EXPECT_EQ(ClientKey(c.ip), c.key) << c.ip;
}

}  // namespace
}  // namespace platform
