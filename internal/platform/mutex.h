// A mutex, its scoped lock and a condition variable that clang's thread-safety
// analysis understands (see thread_annotations.h). The standard types carry no
// annotations, so a member guarded by a std::mutex is checked by nobody: guard
// members with Mutex, take it with MutexLock, wait with CondVar (or, for a
// wait that must end with a context, platform::WaitFor in context.h).
//
//   Mutex mu_;
//   CondVar cv_;
//   bool done_ GUARDED_BY(mu_) = false;
//
//   MutexLock lk(mu_);
//   cv_.Wait(mu_, [&]() REQUIRES(mu_) { return done_; });
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <utility>

#include "internal/platform/thread_annotations.h"

namespace platform {

class CondVar;

// A non-recursive mutex. Take it with MutexLock; Lock/Unlock are for the rare
// hand-over that no scope expresses.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  // Takes the mutex if no one holds it: true. Never waits.
  bool TryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds a Mutex from construction to the end of its scope. Unlock lets go of
// it early (for a call that must not run under it) and Lock takes it again;
// the destructor releases it only if it is held.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mu_.Unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() RELEASE() {
    mu_.Unlock();
    held_ = false;
  }
  void Lock() ACQUIRE() {
    mu_.Lock();
    held_ = true;
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

// A condition variable waited on with a Mutex held. Every wait takes the mutex
// it waits with (the analysis checks that it is held), lets go of it while it
// sleeps, and holds it again whenever the predicate runs and when it returns.
// Predicates that read guarded members say so: `[&]() REQUIRES(mu_) {...}`.
// Spurious wake-ups are absorbed: each wait returns only when the predicate
// holds, or its time or its stop token has run out.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void NotifyOne() noexcept { cv_.notify_one(); }
  void NotifyAll() noexcept { cv_.notify_all(); }

  // Until pred() holds.
  template <typename Pred>
  void Wait(Mutex& mu, Pred pred) REQUIRES(mu) {
    Relock lk{mu.mu_};
    cv_.wait(lk, std::move(pred));
  }

  // Until pred() holds or `stop` is requested (at once if it already was):
  // pred()'s last value. A request wakes the wait at once.
  template <typename Pred>
  bool Wait(Mutex& mu, std::stop_token stop, Pred pred) REQUIRES(mu) {
    Relock lk{mu.mu_};
    return cv_.wait(lk, std::move(stop), std::move(pred));
  }

  // Until pred() holds or `timeout` has passed on the steady clock: pred()'s
  // last value. For bounds on real time (a test's bound); a wait that a test
  // should control through the injectable clock waits on a context instead.
  template <typename Rep, typename Period, typename Pred>
  bool WaitFor(Mutex& mu, std::chrono::duration<Rep, Period> timeout, Pred pred) REQUIRES(mu) {
    Relock lk{mu.mu_};
    return cv_.wait_for(lk, timeout, std::move(pred));
  }

  // Until pred() holds, `timeout` has passed, or `stop` is requested.
  template <typename Rep, typename Period, typename Pred>
  bool WaitFor(Mutex& mu, std::stop_token stop, std::chrono::duration<Rep, Period> timeout, Pred pred)
      REQUIRES(mu) {
    Relock lk{mu.mu_};
    return cv_.wait_for(lk, std::move(stop), timeout, std::move(pred));
  }

  // Until pred() holds or `deadline` has come: pred()'s last value.
  template <typename Clock, typename Dur, typename Pred>
  bool WaitUntil(Mutex& mu, std::chrono::time_point<Clock, Dur> deadline, Pred pred) REQUIRES(mu) {
    Relock lk{mu.mu_};
    return cv_.wait_until(lk, deadline, std::move(pred));
  }

  // Until pred() holds, `deadline` has come, or `stop` is requested.
  template <typename Clock, typename Dur, typename Pred>
  bool WaitUntil(Mutex& mu, std::stop_token stop, std::chrono::time_point<Clock, Dur> deadline, Pred pred)
      REQUIRES(mu) {
    Relock lk{mu.mu_};
    return cv_.wait_until(lk, std::move(stop), deadline, std::move(pred));
  }

 private:
  // The lock the standard wait releases while it sleeps and takes again
  // before it returns (also when the predicate throws). It works on the
  // mutex underneath, so that to the analysis the caller's hold on the
  // Mutex lasts through the wait, as it does for the caller's code.
  struct Relock {
    std::mutex& mu;
    void lock() { mu.lock(); }
    void unlock() { mu.unlock(); }
  };
  // The _any kind, for its waits that a stop request wakes without a race.
  std::condition_variable_any cv_;
};

}  // namespace platform
