// A periodic tick on the injectable clock, for loops that run work at a
// fixed period and must not pile up missed ticks.
//
// A Ticker started at time s with period p ticks at s + p, s + 2p, ... on the
// clock's monotonic time. It keeps at most one tick pending: ticks that come
// while one is still pending are dropped, so a loop that overran several
// periods runs once to catch up and then goes back on the grid.
#pragma once

#include <functional>
#include <memory>

#include "internal/platform/clock.h"
#include "internal/platform/mutex.h"
#include "internal/platform/thread_annotations.h"

namespace platform {

class Ticker {
 public:
  // Starts ticking: the first tick one period from now. `on_tick` (optional)
  // is called on the clock's timer thread after each tick has been made
  // pending, outside the ticker's lock; it must be short and must not call
  // Stop. A period of zero or less never ticks.
  Ticker(Clock& clock, Duration period, std::function<void()> on_tick = {});
  // Stops the ticker.
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // No tick comes after Stop returns, and no on_tick call is still running
  // (unless Stop is called from inside on_tick, which is not allowed). A
  // pending tick stays pending. Stopping twice is harmless.
  void Stop();

  // Whether a tick is pending.
  bool Ready() const;
  // Takes the pending tick: true when there was one, and none is pending then.
  bool Take();

  Duration Period() const { return period_; }

 private:
  void fire();
  void schedule() REQUIRES(mu_);

  Clock& clock_;
  const Duration period_;
  const MonoTime start_;
  const std::function<void()> on_tick_;

  mutable Mutex mu_;
  bool pending_ GUARDED_BY(mu_) = false;
  bool stopped_ GUARDED_BY(mu_) = false;
  std::unique_ptr<Timer> timer_ GUARDED_BY(mu_);  // the next (or running) tick
};

}  // namespace platform
