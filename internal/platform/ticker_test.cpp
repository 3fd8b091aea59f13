#include "internal/platform/ticker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/platform/fake_clock.h"
#include "internal/platform/wait_testutil.h"

namespace platform {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

WallTime epoch() { return WallTime(std::chrono::hours(24 * 365 * 54)); }

TEST(Ticker, FirstTickOnePeriodAfterStart) {
  FakeClock clock(epoch());
  Ticker t(clock, seconds(5));
  clock.Advance(seconds(5) - nanoseconds(1));
  EXPECT_FALSE(t.Ready());
  EXPECT_FALSE(t.Take());
  clock.Advance(nanoseconds(1));
  EXPECT_TRUE(t.Ready());
  EXPECT_TRUE(t.Take());
  EXPECT_FALSE(t.Ready()) << "taking a tick clears it";
  EXPECT_FALSE(t.Take());
}

TEST(Ticker, MissedTicksCollapseIntoOne) {
  // Each case advances the clock in the given steps without taking, then
  // counts how many ticks can be taken.
  struct Case {
    const char* name;
    std::vector<milliseconds> steps;
    int pending;
  };
  const Case cases[] = {
      {"nothing due", {milliseconds(999)}, 0},
      {"one period", {milliseconds(1000)}, 1},
      {"five periods at once", {milliseconds(5000)}, 1},
      {"five periods one by one", {seconds(1), seconds(1), seconds(1), seconds(1), seconds(1)}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock(epoch());
    Ticker t(clock, seconds(1));
    for (auto s : c.steps) clock.Advance(s);
    int taken = 0;
    while (t.Take()) taken++;
    EXPECT_EQ(taken, c.pending);
  }
}

TEST(Ticker, StaysOnTheGridOfItsStart) {
  FakeClock clock(epoch());
  Ticker t(clock, seconds(10));
  clock.Advance(seconds(25));  // ticks at 10 and 20, one kept
  ASSERT_TRUE(t.Take());
  clock.Advance(seconds(4));  // 29 s: the next point is 30, not 25 + 10
  EXPECT_FALSE(t.Ready());
  clock.Advance(seconds(1));  // 30 s
  EXPECT_TRUE(t.Take());
  clock.Advance(seconds(9));  // 39 s
  EXPECT_FALSE(t.Ready());
  clock.Advance(seconds(1));  // 40 s
  EXPECT_TRUE(t.Take());
}

TEST(Ticker, CallsOnTickForEveryTickItMakesPending) {
  FakeClock clock(epoch());
  std::atomic<int> calls{0};
  std::atomic<bool> readyInCallback{false};
  Ticker* self = nullptr;
  Ticker t(clock, seconds(1), [&] {
    calls++;
    if (self && self->Ready()) readyInCallback = true;
  });
  self = &t;
  clock.Advance(seconds(3));
  EXPECT_EQ(calls.load(), 3) << "one call per grid point, even while a tick is pending";
  EXPECT_TRUE(readyInCallback.load()) << "the tick is pending before the callback runs";
}

TEST(Ticker, StopEndsTicksAndKeepsNoTimer) {
  FakeClock clock(epoch());
  int calls = 0;
  {
    Ticker t(clock, seconds(1), [&] { calls++; });
    clock.Advance(seconds(1));
    EXPECT_EQ(clock.PendingTimers(), 1u);
    t.Stop();
    EXPECT_EQ(clock.PendingTimers(), 0u);
    EXPECT_TRUE(t.Ready()) << "a pending tick stays pending after Stop";
    clock.Advance(seconds(5));
    EXPECT_EQ(calls, 1);
    t.Stop();  // twice is harmless
  }
  // The destructor of a ticker that was never stopped leaves no timer behind.
  { Ticker t(clock, seconds(1)); }
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(Ticker, NonPositivePeriodNeverTicks) {
  for (Duration p : {Duration::zero(), Duration(-seconds(1))}) {
    FakeClock clock(epoch());
    Ticker t(clock, p);
    clock.Advance(seconds(100));
    EXPECT_FALSE(t.Ready());
    EXPECT_EQ(clock.PendingTimers(), 0u);
  }
}

TEST(Ticker, StopWaitsForACallbackRunningOnTheRealClock) {
  // The callback blocks until the test has called Stop on another thread;
  // Stop must not return while the callback still runs.
  std::mutex mu;
  std::condition_variable cv;
  bool inCallback = false;
  bool release = false;
  std::atomic<bool> callbackDone{false};
  auto t = std::make_unique<Ticker>(RealClock(), milliseconds(1), [&] {
    std::unique_lock lk(mu);
    if (inCallback) return;  // only the first tick waits
    inCallback = true;
    cv.notify_all();
    // Bounded, so that a test that fails before releasing it still stops.
    cv.wait_for(lk, kTestWaitBound, [&] { return release; });
    callbackDone = true;
  });
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, seconds(30), [&] { return inCallback; }));
  }
  // The stopper records whether the callback had ended when Stop returned;
  // the test lets the callback end only after Stop has been called.
  bool stopCalled = false;
  std::atomic<bool> doneWhenStopReturned{false};
  TestThread stopper([&] {
    {
      std::lock_guard lk(mu);
      stopCalled = true;
    }
    cv.notify_all();
    t->Stop();
    doneWhenStopReturned = callbackDone.load();
  });
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, seconds(30), [&] { return stopCalled; }));
    release = true;
  }
  cv.notify_all();
  stopper.join("the thread that stops the ticker");
  EXPECT_TRUE(doneWhenStopReturned.load()) << "Stop returned while the callback still ran";
}

}  // namespace
}  // namespace platform
