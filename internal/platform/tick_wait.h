// Waiting for the ticks of a Ticker from a loop that must also end promptly
// when its context ends or when its owner tells it to stop.
#pragma once

#include "internal/platform/clock.h"
#include "internal/platform/context.h"
#include "internal/platform/mutex.h"
#include "internal/platform/thread_annotations.h"
#include "internal/platform/ticker.h"

namespace platform {

// A Ticker (fixed rate, at most one tick pending) with a blocking wait.
// Wait is for one thread; Stop may come from any thread.
class TickWait {
 public:
  // The first tick one period from now on `clock`.
  TickWait(Clock& clock, Duration period) : ticker_(clock, period, [this] { wake(); }) {}
  ~TickWait() { ticker_.Stop(); }
  TickWait(const TickWait&) = delete;
  TickWait& operator=(const TickWait&) = delete;

  // Waits for the next tick and takes it: true. False, without waiting, once
  // the context has ended or Stop was called, and as soon as either happens.
  bool Wait(const ContextPtr& ctx) {
    MutexLock lk(mu_);
    cv_.Wait(mu_, ctx->Token(), [&]() REQUIRES(mu_) { return stopped_ || ticker_.Ready(); });
    if (stopped_ || ctx->Done()) return false;
    return ticker_.Take();
  }

  // Ends the current and every later Wait.
  void Stop() {
    MutexLock lk(mu_);
    stopped_ = true;
    cv_.NotifyAll();
  }

 private:
  void wake() {
    MutexLock lk(mu_);
    cv_.NotifyAll();
  }

  // Declared before the ticker: its callback uses them until it is stopped.
  Mutex mu_;
  CondVar cv_;
  bool stopped_ GUARDED_BY(mu_) = false;
  Ticker ticker_;
};

}  // namespace platform
