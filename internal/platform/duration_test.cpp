/*
 * Checks the text of durations and the arithmetic that stops at a limit instead of wrapping. The
 * format cases sit on both sides of each change of unit, and the capping cases use the ends of
 * int64, where a plain multiplication, negation or addition would overflow.
 */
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
  // 999999999 ns stays in milliseconds, as 999.999999ms, and one more gives 1s. From a minute up
  // the smaller units are written even when zero, as in 1h0m0s. The last case has a magnitude one
  // above the int64 maximum, so it holds only if the sign is removed in unsigned arithmetic.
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

// Configured seconds at the limits of int64: the duration is held at 200
// years and a time point moved by any amount stays on the side it moved to.
TEST(CappedSecondsTest, HoldsAtTheLimitsInsteadOfWrapping) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const Duration cap = seconds(int64_t{200} * 365 * 24 * 3600);
  EXPECT_EQ(CappedSeconds(kMax), cap);
  EXPECT_EQ(CappedSeconds(kMin), -cap);
  // The cap is 6,307,200,000 seconds, so ten billion is cut down to it.
  EXPECT_EQ(CappedSeconds(10'000'000'000), cap);
  EXPECT_EQ(CappedSeconds(604800), seconds(604800));
  EXPECT_EQ(CappedSeconds(-5), seconds(-5));
  // The minutes must be capped before they are multiplied by 60, or this product would overflow.
  EXPECT_EQ(CappedMinutes(kMax), cap);
  EXPECT_EQ(CappedMinutes(kMin), -cap);
  EXPECT_EQ(CappedMinutes(480), hours(8));

  const WallTime now = WallTime{} + seconds(1'800'000'000);  // 2027
  for (int64_t s : {kMax, kMax / 2, int64_t{10'000'000'000}, int64_t{1}}) {
    EXPECT_GT(SecondsAfter(now, s), now) << s;
    EXPECT_LT(SecondsBefore(now, s), now) << s;
  }
  // A negative count reverses the direction. It is capped before SecondsBefore negates it, since
  // the int64 minimum has no positive counterpart.
  EXPECT_LT(SecondsAfter(now, kMin), now);
  EXPECT_GT(SecondsBefore(now, kMin), now);
  EXPECT_EQ(SecondsAfter(now, 180), now + seconds(180));
  EXPECT_EQ(SecondsBefore(now, 120), now - seconds(120));

  // Only one second is left before the limit, so a move of an hour stops at the limit.
  EXPECT_EQ(AddCapped(WallTime::max() - seconds(1), hours(1)), WallTime::max());
  EXPECT_EQ(AddCapped(WallTime::min() + seconds(1), -hours(1)), WallTime::min());
  // Adding values of opposite sign cannot overflow, so the exact sum is expected here, not a
  // limit.
  EXPECT_EQ(AddCapped(WallTime::max(), Duration::min()), WallTime::max() + Duration::min());
  const MonoTime mono = MonoTime{} + hours(1);
  EXPECT_EQ(AddCapped(mono, Duration::max()), MonoTime::max());
  EXPECT_EQ(AddCapped(mono, -hours(2)), MonoTime{} - hours(1));
}

}  // namespace
}  // namespace platform
