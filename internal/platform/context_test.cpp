#include "internal/platform/context.h"

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/platform/fake_clock.h"
#include "internal/platform/wait_testutil.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

const WallTime kStart = WallTime(std::chrono::sys_days(std::chrono::year(2024) / 5 / 1)) + 10h;

// The error a context ended with, as text ("" while it runs).
std::string reason(const ContextPtr& ctx) {
  auto e = ctx->Err();
  return e ? e->text() : "";
}

class ContextTest : public testing::Test {
 protected:
  FakeClock clock{kStart};
  ContextPtr root = Context::Background(clock);
};

TEST_F(ContextTest, BackgroundNeverEnds) {
  root->Cancel();
  EXPECT_FALSE(root->Done());
  EXPECT_FALSE(root->Err().has_value());
  EXPECT_TRUE(root->Check().has_value());
  EXPECT_FALSE(root->Deadline().has_value());
  EXPECT_FALSE(root->Token().stop_requested());
  clock.Advance(1000h);
  EXPECT_FALSE(root->Done());
  EXPECT_EQ(&root->clock(), &clock);

  ContextPtr real = Context::Background();
  EXPECT_EQ(real, Context::Background());
  EXPECT_EQ(&real->clock(), &RealClock());
  real->Cancel();
  EXPECT_FALSE(real->Done());
}

TEST_F(ContextTest, CancelEndsContextAndAllDescendants) {
  ContextPtr ctx = Context::WithCancel(root);
  ContextPtr child = Context::WithCancel(ctx);
  ContextPtr grandchild = Context::WithTimeout(child, 1h);
  EXPECT_FALSE(ctx->Done());
  EXPECT_TRUE(ctx->Check().has_value());
  EXPECT_EQ(&grandchild->clock(), &clock);

  ctx->Cancel();
  for (const ContextPtr& c : {ctx, child, grandchild}) {
    EXPECT_TRUE(c->Done());
    EXPECT_TRUE(c->Token().stop_requested());
    ASSERT_TRUE(c->Err().has_value());
    EXPECT_EQ(c->Err()->text(), "context canceled");
    EXPECT_TRUE(Is(*c->Err(), ErrCanceled));
    EXPECT_FALSE(Is(*c->Err(), ErrDeadlineExceeded));
    Status s = c->Check();
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(Is(s.error(), ErrCanceled));
  }
  EXPECT_FALSE(root->Done());
  // The grandchild's deadline passing later does not change why it ended.
  clock.Advance(2h);
  EXPECT_EQ(reason(grandchild), "context canceled");
  ctx->Cancel();  // a second cancel changes nothing
  EXPECT_EQ(reason(ctx), "context canceled");
}

TEST_F(ContextTest, CancellingAChildLeavesParentAndSiblingsRunning) {
  ContextPtr parent = Context::WithCancel(root);
  ContextPtr a = Context::WithCancel(parent);
  ContextPtr b = Context::WithCancel(parent);
  ContextPtr a1 = Context::WithCancel(a);
  a->Cancel();
  EXPECT_TRUE(a->Done());
  EXPECT_TRUE(a1->Done());
  EXPECT_FALSE(parent->Done());
  EXPECT_FALSE(b->Done());
  EXPECT_FALSE(parent->Err().has_value());
}

TEST_F(ContextTest, TimeoutEndsWhenDeadlinePassesOnTheClock) {
  ContextPtr ctx = Context::WithTimeout(root, 5s);
  ContextPtr child = Context::WithCancel(ctx);
  ASSERT_TRUE(ctx->Deadline().has_value());
  EXPECT_EQ(*ctx->Deadline(), clock.Mono() + 5s);
  EXPECT_EQ(child->Deadline(), ctx->Deadline());

  clock.Advance(5s - 1ns);
  EXPECT_FALSE(ctx->Done());
  EXPECT_FALSE(child->Done());
  clock.Advance(1ns);
  EXPECT_TRUE(ctx->Done());
  EXPECT_EQ(reason(ctx), "context deadline exceeded");
  EXPECT_TRUE(Is(*ctx->Err(), ErrDeadlineExceeded));
  EXPECT_FALSE(Is(*ctx->Err(), ErrCanceled));
  // A child without its own deadline ends with the parent's reason.
  EXPECT_EQ(reason(child), "context deadline exceeded");
  // A cancel after the deadline does not change the reason.
  ctx->Cancel();
  EXPECT_EQ(reason(ctx), "context deadline exceeded");
  EXPECT_FALSE(root->Done());
}

TEST_F(ContextTest, DeadlineIsMonotonicTime) {
  clock.Advance(1s);
  const MonoTime deadline = clock.Mono() + 2s;
  ContextPtr ctx = Context::WithTimeout(root, 2s);
  EXPECT_EQ(ctx->Deadline(), deadline);
  // Moving the wall clock has no effect on deadlines.
  clock.SetWall(kStart + 100h);
  EXPECT_FALSE(ctx->Done());
  clock.Advance(2s - 1ns);
  EXPECT_FALSE(ctx->Done());
  clock.Advance(1ns);
  EXPECT_EQ(reason(ctx), "context deadline exceeded");
}

TEST_F(ContextTest, DeadlineAlreadyPassedEndsAtOnce) {
  ContextPtr zero = Context::WithTimeout(root, 0s);
  ContextPtr negative = Context::WithTimeout(root, -1s);
  ContextPtr past = Context::WithTimeout(root, -1h);
  for (const ContextPtr& c : {zero, negative, past}) {
    EXPECT_TRUE(c->Done());
    EXPECT_EQ(reason(c), "context deadline exceeded");
  }
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST_F(ContextTest, ChildTakesTheEarlierDeadline) {
  ContextPtr parent = Context::WithTimeout(root, 10s);
  ContextPtr later = Context::WithTimeout(parent, 20s);
  ContextPtr sooner = Context::WithTimeout(parent, 4s);
  ContextPtr sooner_child = Context::WithTimeout(sooner, 1h);
  EXPECT_EQ(later->Deadline(), parent->Deadline());
  EXPECT_EQ(*sooner->Deadline(), clock.Mono() + 4s);
  EXPECT_EQ(sooner_child->Deadline(), sooner->Deadline());

  clock.Advance(4s);
  EXPECT_EQ(reason(sooner), "context deadline exceeded");
  EXPECT_EQ(reason(sooner_child), "context deadline exceeded");
  EXPECT_FALSE(parent->Done());
  EXPECT_FALSE(later->Done());

  clock.Advance(6s);
  EXPECT_EQ(reason(parent), "context deadline exceeded");
  EXPECT_EQ(reason(later), "context deadline exceeded");
}

TEST_F(ContextTest, ChildOfEndedParentStartsEndedWithParentsReason) {
  ContextPtr cancelled = Context::WithCancel(root);
  cancelled->Cancel();
  ContextPtr expired = Context::WithTimeout(root, 1s);
  clock.Advance(1s);
  ASSERT_TRUE(expired->Done());

  struct Case {
    ContextPtr child;
    std::string want;
  };
  const Case cases[] = {
      {Context::WithCancel(cancelled), "context canceled"},
      {Context::WithTimeout(cancelled, 1h), "context canceled"},
      {Context::WithTimeout(cancelled, -1s), "context canceled"},
      {Context::WithCancel(expired), "context deadline exceeded"},
      {Context::WithTimeout(expired, 1h), "context deadline exceeded"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(c.child->Done());
    EXPECT_TRUE(c.child->Token().stop_requested());
    EXPECT_EQ(reason(c.child), c.want);
  }
}

TEST_F(ContextTest, DroppingAContextReleasesItsTimerAndParentLink) {
  ContextPtr parent = Context::WithCancel(root);
  {
    ContextPtr child = Context::WithTimeout(parent, 1h);
    EXPECT_EQ(clock.PendingTimers(), 1u);
  }
  EXPECT_EQ(clock.PendingTimers(), 0u);
  // The dropped child's link must not be called on cancel (ASan would see it).
  parent->Cancel();
  clock.Advance(2h);
  EXPECT_TRUE(parent->Done());
}

TEST_F(ContextTest, SleepReturnsAfterTheDurationOnTheClock) {
  ContextPtr ctx = Context::WithCancel(root);
  std::atomic<bool> returned{false};
  auto result = std::async(std::launch::async, [&] {
    Status s = Sleep(ctx, 3s);
    returned = true;
    return s;
  });
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(3s - 1ns);
  EXPECT_EQ(clock.PendingTimers(), 1u);
  EXPECT_FALSE(returned);
  clock.Advance(1ns);
  Status s = GetReady(result, "the wait");
  EXPECT_TRUE(s.has_value());
  EXPECT_EQ(clock.PendingTimers(), 0u);
  EXPECT_FALSE(ctx->Done());
}

TEST_F(ContextTest, SleepReturnsTheContextsErrorWhenCancelled) {
  ContextPtr ctx = Context::WithCancel(root);
  auto result = std::async(std::launch::async, [&] { return Sleep(ctx, 1h); });
  ASSERT_TRUE(clock.WaitForTimers(1));
  ctx->Cancel();
  Status s = GetReady(result, "the wait");
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(Is(s.error(), ErrCanceled));
  // The sleep's timer is gone once it returns.
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST_F(ContextTest, SleepEndsAtTheContextsDeadline) {
  ContextPtr ctx = Context::WithTimeout(root, 2s);
  auto result = std::async(std::launch::async, [&] { return Sleep(ctx, 1h); });
  ASSERT_TRUE(clock.WaitForTimers(2));  // the deadline and the sleep
  clock.Advance(2s);
  Status s = GetReady(result, "the wait");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().text(), "context deadline exceeded");
  EXPECT_TRUE(Is(s.error(), ErrDeadlineExceeded));
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST_F(ContextTest, SleepWithoutWaiting) {
  ContextPtr ctx = Context::WithCancel(root);
  EXPECT_TRUE(Sleep(ctx, 0s).has_value());
  EXPECT_TRUE(Sleep(ctx, -5s).has_value());
  EXPECT_EQ(clock.PendingTimers(), 0u);
  ctx->Cancel();
  for (Duration d : {Duration(0s), Duration(1h)}) {
    Status s = Sleep(ctx, d);
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(Is(s.error(), ErrCanceled));
  }
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST_F(ContextTest, WaitForWakesWhenTheContextEnds) {
  ContextPtr ctx = Context::WithTimeout(root, 1s);
  std::mutex mu;
  std::condition_variable_any cv;
  std::atomic<bool> waiting{false};
  auto result = std::async(std::launch::async, [&] {
    std::unique_lock lk(mu);
    waiting = true;
    return WaitFor(ctx, cv, lk, [] { return false; });
  });
  WaitUntil([&] { return waiting.load(); }, "the waiter");
  clock.Advance(1s);
  Status s = GetReady(result, "the wait");
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(Is(s.error(), ErrDeadlineExceeded));
}

TEST_F(ContextTest, WaitForReturnsOkWhenThePredicateHolds) {
  ContextPtr ctx = Context::WithCancel(root);
  std::mutex mu;
  std::condition_variable_any cv;
  bool ready = false;
  auto result = std::async(std::launch::async, [&] {
    std::unique_lock lk(mu);
    return WaitFor(ctx, cv, lk, [&] { return ready; });
  });
  {
    std::lock_guard lk(mu);
    ready = true;
  }
  cv.notify_all();
  EXPECT_TRUE(GetReady(result, "the wait").has_value());

  // An ended context still reports OK when the predicate already holds.
  ctx->Cancel();
  std::unique_lock lk(mu);
  EXPECT_TRUE(WaitFor(ctx, cv, lk, [&] { return ready; }).has_value());
  Status s = WaitFor(ctx, cv, lk, [] { return false; });
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(Is(s.error(), ErrCanceled));
}

TEST_F(ContextTest, CancelFromManyThreadsAtOnce) {
  ContextPtr ctx = Context::WithCancel(root);
  std::vector<ContextPtr> children;
  for (int i = 0; i < 20; i++) children.push_back(Context::WithTimeout(ctx, 1s));
  std::vector<TestThread> threads;
  for (int i = 0; i < 4; i++) threads.emplace_back([&] { ctx->Cancel(); });
  threads.emplace_back([&] { clock.Advance(1s); });
  for (auto& t : threads) t.join("a thread that cancels or moves the clock");
  EXPECT_EQ(reason(ctx), "context canceled");
  for (const auto& c : children) {
    EXPECT_TRUE(c->Done());
    // Each child ended once, by whichever came first.
    std::string r = reason(c);
    EXPECT_TRUE(r == "context canceled" || r == "context deadline exceeded") << r;
  }
}

// The real clock, with short waits only, each bounded.
TEST(RealClockTest, TimeoutEndsAndStoppedTimerNeverRuns) {
  ContextPtr ctx = Context::WithTimeout(Context::Background(), 20ms);
  std::mutex mu;
  std::condition_variable_any cv;
  {
    std::unique_lock lk(mu);
    // Bounded: the deadline's stop token wakes it long before the limit.
    cv.wait_for(lk, ctx->Token(), 10s, [] { return false; });
  }
  ASSERT_TRUE(ctx->Done());
  EXPECT_EQ(reason(ctx), "context deadline exceeded");

  // Timers run in due order on one thread. A first timer holds that thread
  // until the test lets it go, so the stop cannot lose a race against the
  // clock however late the test thread runs: the stopped timer falls due while
  // it is held. Once the later one has run, the earlier stopped one would have
  // run too.
  // Everything the timers touch is shared with them, so that a failed
  // assertion cannot leave a timer writing to this frame after it is gone.
  struct Gate {
    std::promise<void> entered, open;
  };
  auto gate = std::make_shared<Gate>();
  std::future<void> entered = gate->entered.get_future();
  std::shared_future<void> open = gate->open.get_future().share();
  // Opens the gate on every way out of the test, so the clock's thread is
  // never held longer than the test runs.
  struct Opener {
    std::shared_ptr<Gate> gate;
    void Open() {
      if (gate) gate->open.set_value();
      gate.reset();
    }
    ~Opener() { Open(); }
  } opener{gate};
  auto hold = RealClock().AfterFunc(0ms, [gate, open] {
    gate->entered.set_value();
    // A guard only: the opener lets it go on every way out of the test.
    open.wait_for(5min);
  });
  auto stopped_ran = std::make_shared<std::atomic<bool>>(false);
  auto later_ran = std::make_shared<std::promise<void>>();
  auto later_done = later_ran->get_future();
  auto stopped = RealClock().AfterFunc(1ms, [stopped_ran] { *stopped_ran = true; });
  auto later = RealClock().AfterFunc(2ms, [later_ran] { later_ran->set_value(); });
  ASSERT_EQ(entered.wait_for(2min), std::future_status::ready);
  // Both fall due behind the gate; only the stop keeps the first from running.
  std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(stopped->Stop());
  opener.Open();
  ASSERT_EQ(later_done.wait_for(2min), std::future_status::ready);
  EXPECT_FALSE(*stopped_ran);
  EXPECT_FALSE(later->Stop());  // already ran
  EXPECT_FALSE(stopped->Stop());
}

TEST(RealClockTest, SleepOnTheRealClock) {
  ContextPtr ctx = Context::WithCancel(Context::Background());
  MonoTime start = RealClock().Mono();
  EXPECT_TRUE(Sleep(ctx, 5ms).has_value());
  EXPECT_GE(RealClock().Mono() - start, 5ms);
}

// The fake clock itself.
TEST(FakeClockTest, AdvanceRunsDueTimersInOrderAtTheirDueTimes) {
  FakeClock clock(kStart);
  MonoTime m0 = clock.Mono();
  struct Seen {
    int id;
    Duration mono;
    Duration wall;
  };
  std::vector<Seen> seen;
  auto record = [&](int id) {
    return [&, id] { seen.push_back({id, clock.Mono() - m0, clock.Now() - kStart}); };
  };
  auto t3 = clock.AfterFunc(3s, record(3));
  auto t1 = clock.AfterFunc(1s, record(1));
  auto t2a = clock.AfterFunc(2s, record(20));
  auto t2b = clock.AfterFunc(2s, record(21));  // same due time: order of creation
  auto t5 = clock.AfterFunc(5s, record(5));
  EXPECT_EQ(clock.PendingTimers(), 5u);

  clock.Advance(4s);
  ASSERT_EQ(seen.size(), 4u);
  const int ids[] = {1, 20, 21, 3};
  const Duration at[] = {1s, 2s, 2s, 3s};
  for (size_t i = 0; i < 4; i++) {
    EXPECT_EQ(seen[i].id, ids[i]);
    EXPECT_EQ(seen[i].mono, at[i]);
    EXPECT_EQ(seen[i].wall, at[i]);
  }
  EXPECT_EQ(clock.Mono() - m0, 4s);
  EXPECT_EQ(clock.Now(), kStart + 4s);
  EXPECT_EQ(clock.PendingTimers(), 1u);

  clock.Advance(1s);
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[4].id, 5);
  EXPECT_EQ(seen[4].mono, 5s);
}

TEST(FakeClockTest, TimerAddedByATimerRunsInTheSameAdvanceWhenDue) {
  FakeClock clock(kStart);
  MonoTime m0 = clock.Mono();
  std::vector<Duration> ran;
  std::unique_ptr<Timer> inner;
  auto outer = clock.AfterFunc(1s, [&] {
    ran.push_back(clock.Mono() - m0);
    inner = clock.AfterFunc(2s, [&] { ran.push_back(clock.Mono() - m0); });
  });
  clock.Advance(5s);
  ASSERT_EQ(ran.size(), 2u);
  EXPECT_EQ(ran[0], 1s);
  EXPECT_EQ(ran[1], 3s);
  EXPECT_EQ(clock.Mono() - m0, 5s);
}

TEST(FakeClockTest, AnAdvanceInsideATimerNeverMovesTheClockBack) {
  // A timer function that moves the clock further than the Advance that ran
  // it (a step under test that takes a while): the outer Advance must not
  // pull the clock back to its own target afterwards.
  FakeClock clock(kStart);
  MonoTime m0 = clock.Mono();
  WallTime w0 = clock.Now();
  auto t = clock.AfterFunc(1s, [&] { clock.Advance(10s); });
  clock.Advance(2s);
  EXPECT_EQ(clock.Mono() - m0, 11s);
  EXPECT_EQ(clock.Now() - w0, 11s);
}

TEST(FakeClockTest, ImmediateTimersRunOnTheNextAdvance) {
  FakeClock clock(kStart);
  int runs = 0;
  auto zero = clock.AfterFunc(0s, [&] { runs++; });
  auto negative = clock.AfterFunc(-1s, [&] { runs++; });
  EXPECT_EQ(runs, 0);
  clock.Advance(0s);
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(clock.Now(), kStart);
}

TEST(FakeClockTest, SetWallMovesOnlyTheWallClock) {
  FakeClock clock(kStart);
  MonoTime m0 = clock.Mono();
  bool ran = false;
  auto t = clock.AfterFunc(1s, [&] { ran = true; });
  clock.SetWall(kStart + 24h);
  EXPECT_EQ(clock.Now(), kStart + 24h);
  EXPECT_EQ(clock.Mono(), m0);
  EXPECT_FALSE(ran);
  clock.SetWall(kStart - 24h);  // backwards too
  EXPECT_EQ(clock.Now(), kStart - 24h);
  clock.Advance(1s);
  EXPECT_TRUE(ran);
  EXPECT_EQ(clock.Now(), kStart - 24h + 1s);
}

TEST(FakeClockTest, StopBeforeFiringPreventsTheCall) {
  FakeClock clock(kStart);
  int runs = 0;
  auto t = clock.AfterFunc(1s, [&] { runs++; });
  EXPECT_TRUE(t->Stop());
  EXPECT_EQ(clock.PendingTimers(), 0u);
  EXPECT_FALSE(t->Stop());
  clock.Advance(2s);
  EXPECT_EQ(runs, 0);

  auto fired = clock.AfterFunc(1s, [&] { runs++; });
  clock.Advance(1s);
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(fired->Stop());
}

TEST(FakeClockTest, StopFromInsideItsOwnFunctionDoesNotWait) {
  FakeClock clock(kStart);
  std::unique_ptr<Timer> t;
  std::optional<bool> stop_result;
  t = clock.AfterFunc(1s, [&] { stop_result = t->Stop(); });
  clock.Advance(1s);
  ASSERT_TRUE(stop_result.has_value());
  EXPECT_FALSE(*stop_result);
}

TEST(FakeClockTest, WaitForTimersGivesUpAfterItsLimit) {
  FakeClock clock(kStart);
  EXPECT_TRUE(clock.WaitForTimers(0, 1ms));
  EXPECT_FALSE(clock.WaitForTimers(1, 10ms));
  auto t = clock.AfterFunc(1s, [] {});
  EXPECT_TRUE(clock.WaitForTimers(1, 10ms));
}

}  // namespace
}  // namespace platform
