#include "internal/platform/ticker.h"

namespace platform {

Ticker::Ticker(Clock& clock, Duration period, std::function<void()> on_tick)
    : clock_(clock), period_(period), start_(clock.Mono()), on_tick_(std::move(on_tick)) {
  if (period_ <= Duration::zero()) return;
  MutexLock lk(mu_);
  schedule();
}

Ticker::~Ticker() { Stop(); }

void Ticker::Stop() {
  std::unique_ptr<Timer> t;
  {
    MutexLock lk(mu_);
    stopped_ = true;
    t = std::move(timer_);
  }
  // timer_ is only replaced once a tick's on_tick has returned, so stopping
  // the timer we took here also waits for a tick that is running right now.
  if (t) t->Stop();
}

bool Ticker::Ready() const {
  MutexLock lk(mu_);
  return pending_;
}

bool Ticker::Take() {
  MutexLock lk(mu_);
  bool was = pending_;
  pending_ = false;
  return was;
}

void Ticker::schedule() {
  // The next point of the grid strictly after now: points missed while the
  // timer thread was late are skipped, not made up for.
  const MonoTime now = clock_.Mono();
  const int64_t k = now < start_ ? 1 : (now - start_) / period_ + 1;
  const MonoTime next = start_ + k * period_;
  timer_ = clock_.AfterFunc(next - now, [this] { fire(); });
}

void Ticker::fire() {
  {
    MutexLock lk(mu_);
    if (stopped_) return;
    pending_ = true;
  }
  if (on_tick_) on_tick_();
  MutexLock lk(mu_);
  if (!stopped_) schedule();
}

}  // namespace platform
