/*
 * Keeps a wall time, a monotonic time and a map of timers sorted by due time and then id, all
 * under one mutex. AfterFunc adds an entry, stop removes it, and Advance takes due entries out and
 * runs them on its own thread with the mutex released. The condition variable wakes those waiting
 * for timers to be armed or for a running function to end.
 */
#include "internal/platform/fake_clock.h"

#include <algorithm>

#include "internal/platform/duration.h"

namespace platform {

class FakeClock::FakeTimer : public Timer {
 public:
  FakeTimer(FakeClock* clock, Key key) : clock_(clock), key_(key) {}
  bool Stop() override { return clock_->stop(key_); }

 private:
  // Not owned: the clock must outlive a timer on which Stop is called.
  FakeClock* clock_;
  Key key_;
};

FakeClock::FakeClock(WallTime wall) : wall_(wall), mono_(MonoTime(std::chrono::hours(1000))) {}

FakeClock::~FakeClock() = default;

WallTime FakeClock::Now() const {
  std::lock_guard lk(mu_);
  return wall_;
}

MonoTime FakeClock::Mono() const {
  std::lock_guard lk(mu_);
  return mono_;
}

std::unique_ptr<Timer> FakeClock::AfterFunc(Duration after, std::function<void()> fn) {
  std::lock_guard lk(mu_);
  // Ids start at 1, which leaves 0 free to mean that nothing runs. With equal due times the lower
  // id, armed first, runs first.
  Key key{AddCapped(mono_, std::max(after, Duration::zero())), ++next_id_};
  timers_.emplace(key, std::move(fn));
  cv_.notify_all();
  return std::make_unique<FakeTimer>(this, key);
}

bool FakeClock::stop(const Key& key) {
  std::unique_lock lk(mu_);
  if (timers_.erase(key) > 0) return true;
  // The function has already been taken out of the map, so wait until it returns. A function that
  // stops its own timer must not wait, or it would wait for itself.
  if (running_ == key.id && runner_ != std::this_thread::get_id()) {
    cv_.wait(lk, [&] { return running_ != key.id; });
  }
  return false;
}

void FakeClock::Advance(Duration d) {
  std::unique_lock lk(mu_);
  MonoTime target = AddCapped(mono_, d);
  // Looks at the map afresh on each round, so timers armed by a function count too: with
  // Advance(10s), one that re-arms itself every 4 s runs at 4 s and 8 s.
  while (!timers_.empty() && timers_.begin()->first.due <= target) {
    auto it = timers_.begin();
    Duration step = it->first.due - mono_;
    if (step > Duration::zero()) {
      mono_ += step;
      wall_ += step;
    }
    auto fn = std::move(it->second);
    running_ = it->first.id;
    runner_ = std::this_thread::get_id();
    // Erased before unlocking, as other threads may change the map while the function runs.
    timers_.erase(it);
    // The function may call Now, AfterFunc or Stop, which take this mutex.
    lk.unlock();
    fn();
    lk.lock();
    running_ = 0;
    cv_.notify_all();
  }
  // Another thread may have advanced the clock past target meanwhile (a timer
  // function that advances it, say): time never runs backwards.
  Duration rest = target - mono_;
  if (rest > Duration::zero()) {
    mono_ += rest;
    wall_ += rest;
  }
}

void FakeClock::SetWall(WallTime wall) {
  std::lock_guard lk(mu_);
  wall_ = wall;
}

bool FakeClock::WaitForTimers(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return timers_.size() >= n; });
}

size_t FakeClock::PendingTimers() const {
  std::lock_guard lk(mu_);
  return timers_.size();
}

}  // namespace platform
