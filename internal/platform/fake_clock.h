// A clock for tests: time stands still until the test moves it.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "internal/platform/clock.h"

namespace platform {

class FakeClock : public Clock {
 public:
  // Starts at `wall` (UTC) and at an arbitrary monotonic origin.
  explicit FakeClock(WallTime wall);
  ~FakeClock() override;

  WallTime Now() const override;
  MonoTime Mono() const override;
  // The function runs on the thread that calls Advance, once the clock has
  // been moved to or past its due time. A timer due at once (after <= 0) runs
  // on the next Advance, including Advance(0).
  std::unique_ptr<Timer> AfterFunc(Duration after, std::function<void()> fn) override;

  // Moves both clocks forward by d, running due timers in due order, each
  // with the clock set to its due time. Calls from several threads at once
  // interleave: a timer that one call's function arms after another thread
  // moved the clock on is due relative to the new time, and runs only on a
  // later Advance. Tests that need every re-armed timer in place move the
  // clock from one thread.
  void Advance(Duration d);
  // Moves the wall clock alone; the monotonic clock and timers are unaffected.
  void SetWall(WallTime wall);
  // Waits (in real time, at most `limit`) until at least n timers are pending,
  // so that a test can advance only once its sleepers are waiting. Returns
  // whether they were.
  bool WaitForTimers(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30));
  size_t PendingTimers() const;

 private:
  class FakeTimer;
  struct Key {
    MonoTime due;
    uint64_t id;
    bool operator<(const Key& o) const { return due != o.due ? due < o.due : id < o.id; }
  };
  bool stop(const Key& key);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  WallTime wall_;
  MonoTime mono_;
  uint64_t next_id_ = 0;
  std::map<Key, std::function<void()>> timers_;
  uint64_t running_ = 0;  // id of the timer whose function runs now, 0 when none
  std::thread::id runner_;
};

}  // namespace platform
