/*
 * Implements the real clock on the standard clocks and runs its timers on a single thread.
 * AfterFunc turns a delay into a due time and files the function in a map ordered by that time;
 * loop() sleeps until the first entry is due, takes it out and calls it. A timer object holds just
 * the id and due time, which together are the map key that Stop needs.
 */
#include "internal/platform/clock.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "internal/platform/duration.h"

namespace platform {
namespace {

// One thread that runs every timer of the real clock in due order.
class TimerService {
 public:
  TimerService() : thread_([this] { loop(); }) {}
  // Functions still pending are dropped uncalled; one that is running is waited for by the join.
  ~TimerService() {
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  uint64_t add(MonoTime due, std::function<void()> fn) {
    std::lock_guard lk(mu_);
    uint64_t id = ++next_id_;
    queue_.emplace(Key{due, id}, std::move(fn));
    // The new timer may be due before the one loop() sleeps for, so it has to look at the front
    // again.
    cv_.notify_all();
    return id;
  }

  bool stop(uint64_t id, MonoTime due) {
    std::unique_lock lk(mu_);
    if (queue_.erase(Key{due, id}) > 0) return true;
    // On the timer thread itself the wait would never end, as running_ is reset only after the
    // function returns.
    if (running_ == id && std::this_thread::get_id() != thread_.get_id()) {
      done_cv_.wait(lk, [&] { return running_ != id; });
    }
    return false;
  }

 private:
  struct Key {
    MonoTime due;
    uint64_t id;
    // Timers due at the same time run in the order they were added, since ids grow; the id also
    // keeps their keys distinct.
    bool operator<(const Key& o) const { return due != o.due ? due < o.due : id < o.id; }
  };

  void loop() {
    std::unique_lock lk(mu_);
    while (!stopping_) {
      if (queue_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto it = queue_.begin();
      auto now = MonoTime(std::chrono::steady_clock::now().time_since_epoch());
      if (it->first.due > now) {
        cv_.wait_until(lk, std::chrono::steady_clock::time_point(
                               std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                   it->first.due.time_since_epoch())));
        continue;
      }
      auto fn = std::move(it->second);
      // Set under the same lock as the erase, so stop() finds a timer either pending or running,
      // with no gap between. Ids start at 1, which leaves 0 for none.
      running_ = it->first.id;
      queue_.erase(it);
      // Released so that the function can itself add or stop timers.
      lk.unlock();
      fn();
      lk.lock();
      running_ = 0;
      done_cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable done_cv_;
  std::map<Key, std::function<void()>> queue_;
  uint64_t next_id_ = 0;
  uint64_t running_ = 0;
  bool stopping_ = false;
  // Declared last: loop() starts at once and uses the members above.
  std::thread thread_;
};

TimerService& service() {
  static TimerService s;
  return s;
}

class RealTimer : public Timer {
 public:
  RealTimer(uint64_t id, MonoTime due) : id_(id), due_(due) {}
  bool Stop() override { return service().stop(id_, due_); }

 private:
  uint64_t id_;
  MonoTime due_;
};

class Real : public Clock {
 public:
  WallTime Now() const override {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  }
  MonoTime Mono() const override {
    return MonoTime(std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch()));
  }
  std::unique_ptr<Timer> AfterFunc(Duration after, std::function<void()> fn) override {
    // Held at the end of time: a timer that far off never fires.
    MonoTime due = AddCapped(Mono(), std::max(after, Duration::zero()));
    uint64_t id = service().add(due, std::move(fn));
    return std::make_unique<RealTimer>(id, due);
  }
};

}  // namespace

Clock& RealClock() {
  // The timer service is made first so that it outlives every user of the clock.
  service();
  static Real clock;
  return clock;
}

}  // namespace platform
