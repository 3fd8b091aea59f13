#include "internal/platform/mutex.h"

#include <chrono>
#include <functional>
#include <future>
#include <stop_token>
#include <string>

#include <gtest/gtest.h>

#include "internal/platform/context.h"
#include "internal/platform/fake_clock.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

// Every wait of these tests on another thread is bounded by this much real time.
constexpr auto kBound = 60s;

const WallTime kStart = WallTime(std::chrono::sys_days(std::chrono::year(2024) / 5 / 1));

// The predicate a Waiter waits for, called with the Waiter's mutex held.
using Ready = std::function<bool()>;

// A thread that waits with the wait under test until MakeReady, and says when
// it has begun to wait.
class Waiter {
 public:
  // `ready`: whether the predicate holds from the start.
  explicit Waiter(std::function<Status(CondVar&, Mutex&, Ready)> wait, bool ready = false)
      : ready_(ready),
        result_(std::async(std::launch::async, [this, wait = std::move(wait)] {
          MutexLock lk(mu_);
          waiting_ = true;
          cv_.NotifyAll();
          return wait(cv_, mu_, [this]() REQUIRES(mu_) { return ready_; });
        })) {}

  // Once this returns the waiter is inside its wait: it let go of the mutex,
  // and it does so only there.
  void AwaitWaiting() {
    MutexLock lk(mu_);
    ASSERT_TRUE(cv_.WaitFor(mu_, kBound, [&]() REQUIRES(mu_) { return waiting_; })) << "the waiter never began";
  }

  // The wait's result, or a failure naming `what` if it has not ended within
  // the bound (then it is released through its predicate, so that the test
  // still ends).
  Status Result(const std::string& what) {
    if (result_.wait_for(kBound) != std::future_status::ready) {
      ADD_FAILURE() << "the wait did not end on " << what;
      MutexLock lk(mu_);
      ready_ = true;
      cv_.NotifyAll();
    }
    return result_.get();
  }

  // Makes the predicate hold and wakes the waiter.
  void MakeReady() {
    MutexLock lk(mu_);
    ready_ = true;
    cv_.NotifyAll();
  }

 private:
  Mutex mu_;
  CondVar cv_;
  bool waiting_ GUARDED_BY(mu_) = false;
  bool ready_ GUARDED_BY(mu_);
  std::future<Status> result_;
};

// A wait on a context ends as soon as the context does, with no notify on the
// condition variable: the end itself must wake it.
TEST(MutexTest, ContextWaitEndsWhenTheContextEnds) {
  struct Case {
    std::string name;
    std::function<void(FakeClock&, const ContextPtr&)> end;
    const ErrorKind& want;
  };
  const Case cases[] = {
      {"cancel", [](FakeClock&, const ContextPtr& ctx) { ctx->Cancel(); }, ErrCanceled},
      {"deadline on the context's clock", [](FakeClock& clock, const ContextPtr&) { clock.Advance(1s); },
       ErrDeadlineExceeded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock(kStart);
    ContextPtr ctx = Context::WithTimeout(Context::Background(clock), 1s);
    Waiter w([&](CondVar& cv, Mutex& mu, Ready ready) REQUIRES(mu) {
      return WaitFor(ctx, cv, mu, std::move(ready));
    });
    w.AwaitWaiting();
    c.end(clock, ctx);
    Status s = w.Result(c.name);
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(Is(s.error(), c.want)) << s.error().text();
  }
}

TEST(MutexTest, ContextWaitReturnsWhenThePredicateHolds) {
  ContextPtr ctx = Context::WithCancel(Context::Background());
  auto wait = [&](CondVar& cv, Mutex& mu, Ready ready) REQUIRES(mu) { return WaitFor(ctx, cv, mu, std::move(ready)); };
  Waiter w(wait);
  w.AwaitWaiting();
  w.MakeReady();
  EXPECT_TRUE(w.Result("a notify").has_value());

  // On an ended context: OK if the predicate already holds, else the error
  // at once.
  ctx->Cancel();
  EXPECT_TRUE(Waiter(wait, true).Result("an ended context").has_value());
  Status s = Waiter(wait).Result("an ended context");
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(Is(s.error(), ErrCanceled));
}

// A stop request wakes the token waits at once, the timed one long before its time.
TEST(MutexTest, StopRequestEndsTokenWaits) {
  struct Case {
    std::string name;
    std::function<bool(CondVar&, Mutex&, std::stop_token, Ready)> wait;
  };
  const Case cases[] = {
      {"Wait", [](CondVar& cv, Mutex& mu, std::stop_token st, Ready ready) REQUIRES(mu) {
         return cv.Wait(mu, std::move(st), std::move(ready));
       }},
      {"WaitUntil", [](CondVar& cv, Mutex& mu, std::stop_token st, Ready ready) REQUIRES(mu) {
         return cv.WaitUntil(mu, std::move(st), std::chrono::steady_clock::now() + 24h, std::move(ready));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::stop_source stop;
    Waiter w([&](CondVar& cv, Mutex& mu, Ready ready) REQUIRES(mu) -> Status {
      if (c.wait(cv, mu, stop.get_token(), std::move(ready))) return OK();
      return Fail(Error(ErrCanceled));
    });
    w.AwaitWaiting();
    stop.request_stop();
    Status s = w.Result("a stop request");
    EXPECT_FALSE(s.has_value());
  }
}

TEST(MutexTest, TimedWaitEndsWithThePredicatesValue) {
  struct {
    Mutex mu;
    CondVar cv;
    bool ready GUARDED_BY(mu) = false;
  } s;
  MutexLock lk(s.mu);
  EXPECT_FALSE(s.cv.WaitFor(s.mu, 10ms, [&]() REQUIRES(s.mu) { return s.ready; }));
  s.ready = true;
  EXPECT_TRUE(s.cv.WaitFor(s.mu, 10ms, [&]() REQUIRES(s.mu) { return s.ready; }));
  // Unlock and Lock hand the mutex over and back within one scope.
  lk.Unlock();
  EXPECT_TRUE(std::async(std::launch::async, [&] {
                if (!s.mu.TryLock()) return false;
                s.mu.Unlock();
                return true;
              }).get());
  lk.Lock();
  EXPECT_TRUE(s.ready);
}

}  // namespace
}  // namespace platform
