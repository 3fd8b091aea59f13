#include "internal/platform/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>

#include "internal/platform/fake_clock.h"
#include "internal/platform/wait_testutil.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

// The delays that reach a clock from a deadline held at the end of time
// (AddCapped), or from a caller's "never": the timer's due time is held
// there too, not wrapped round into the past.
struct FarCase {
  std::string name;
  Duration (*after)(const Clock& c);
};
const FarCase kFar[] = {
    {"the largest duration", [](const Clock&) { return Duration::max(); }},
    {"up to the end of time, from a moment ago", [](const Clock& c) { return MonoTime::max() - c.Mono() + 1ms; }},
};

// The real clock runs its timers in due order on one thread: a far timer
// whose due time wrapped would run before a near one set after it.
TEST(ClockTest, ARealTimerFarOffDoesNotFireAtOnce) {
  Clock& clock = RealClock();
  for (const FarCase& c : kFar) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> far_fired{false};
    auto far = clock.AfterFunc(c.after(clock), [&] { far_fired = true; });
    std::promise<void> near_fired;
    auto near = clock.AfterFunc(1ms, [&] { near_fired.set_value(); });
    WaitReady(near_fired.get_future(), "the near timer");
    EXPECT_FALSE(far_fired.load());
    EXPECT_TRUE(far->Stop()) << "still pending";
  }
}

TEST(ClockTest, AFakeTimerFarOffDoesNotFireAtOnce) {
  for (const FarCase& c : kFar) {
    SCOPED_TRACE(c.name);
    FakeClock clock(WallTime{});
    bool fired = false;
    auto far = clock.AfterFunc(c.after(clock), [&] { fired = true; });
    clock.Advance(24h);
    EXPECT_FALSE(fired);
    EXPECT_EQ(clock.PendingTimers(), 1u);
    EXPECT_TRUE(far->Stop());
  }
}

}  // namespace
}  // namespace platform
