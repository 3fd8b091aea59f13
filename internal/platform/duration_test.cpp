#include "internal/platform/duration.h"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace platform {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Expected texts are those of Go's time.Duration.String.
TEST(FormatDurationTest, MatchesGoDurationString) {
  struct Case {
    Duration d;
    std::string_view want;
  };
  const Case cases[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(999), "999ns"},
      {nanoseconds(1000), "1µs"},
      {nanoseconds(1500), "1.5µs"},
      {nanoseconds(1001), "1.001µs"},
      {microseconds(999), "999µs"},
      {microseconds(1000), "1ms"},
      {microseconds(1500), "1.5ms"},
      {nanoseconds(1000001), "1.000001ms"},
      {milliseconds(250), "250ms"},
      {nanoseconds(999999999), "999.999999ms"},
      {seconds(1), "1s"},
      {milliseconds(1500), "1.5s"},
      {nanoseconds(1000000001), "1.000000001s"},
      {seconds(59), "59s"},
      {seconds(60), "1m0s"},
      {seconds(90), "1m30s"},
      {minutes(59) + seconds(59), "59m59s"},
      {hours(1), "1h0m0s"},
      {hours(1) + seconds(1), "1h0m1s"},
      {hours(1) + minutes(2) + milliseconds(3004), "1h2m3.004s"},
      {hours(100), "100h0m0s"},
      {nanoseconds(-1), "-1ns"},
      {nanoseconds(-1500), "-1.5µs"},
      {milliseconds(-250), "-250ms"},
      {seconds(-90), "-1m30s"},
      {-(hours(1) + minutes(2) + milliseconds(3004)), "-1h2m3.004s"},
      {nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count() << "ns";
  }
}

}  // namespace
}  // namespace platform
