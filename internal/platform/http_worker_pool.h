// Inside HTTPServer: the pool of threads that run handlers.
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "internal/platform/mutex.h"
#include "internal/platform/thread_annotations.h"

namespace platform {

// Runs handlers, at most `max` at once: a thread starts only when every
// thread is busy, up to the bound; jobs beyond it wait in order, those
// enqueued `first` before the others. A job that waits for something no
// worker can hasten (a client taking a streamed reply) says so between
// BeginWait and EndWait: meanwhile it does not count against the bound, and
// another thread takes up a waiting job. Threads are kept until shutdown.
class WorkerPool {
 public:
  explicit WorkerPool(size_t max) : max_(std::max<size_t>(max, 1)) {}
  ~WorkerPool() { shutdown(); }

  void enqueue(std::function<void()> fn, bool first = false) {
    MutexLock lk(mu_);
    (first ? first_ : rest_).push_back(std::move(fn));
    wakeOrStart();
  }

  // The calling job waits for its client from now on, until EndWait.
  void BeginWait() {
    MutexLock lk(mu_);
    running_--;
    wakeOrStart();
  }
  void EndWait() {
    MutexLock lk(mu_);
    running_++;
  }

  // Runs the jobs still queued, then joins every thread. Nothing may be
  // enqueued once this has been called.
  void shutdown() {
    std::vector<std::thread> threads;
    {
      MutexLock lk(mu_);
      if (stopped_) return;
      stopped_ = true;
      // No thread starts once stopped (wakeOrStart).
      threads.swap(threads_);
    }
    cv_.NotifyAll();
    for (auto& t : threads) t.join();
  }

 private:
  size_t queued() const REQUIRES(mu_) { return first_.size() + rest_.size(); }
  // A job is queued or a slot freed: an idle thread takes it up, or a new
  // one starts, while fewer than max_ run.
  void wakeOrStart() REQUIRES(mu_) {
    if (queued() == 0 || running_ >= max_) return;
    if (idle_ > 0 || stopped_) {  // once stopped, shutdown has taken the threads
      cv_.NotifyOne();
    } else {
      threads_.emplace_back([this] { run(); });
    }
  }

  void run() {
    MutexLock lk(mu_);
    for (;;) {
      idle_++;
      cv_.Wait(mu_, [&]() REQUIRES(mu_) { return (queued() > 0 && running_ < max_) || stopped_; });
      idle_--;
      if (queued() == 0) return;  // stopped with nothing left to do
      auto& from = first_.empty() ? rest_ : first_;
      auto fn = std::move(from.front());
      from.pop_front();
      running_++;
      // Another job may be waiting for a thread of its own.
      wakeOrStart();
      lk.Unlock();
      fn();
      lk.Lock();
      running_--;
    }
  }

  const size_t max_;
  Mutex mu_;
  CondVar cv_;
  std::deque<std::function<void()>> first_ GUARDED_BY(mu_);
  std::deque<std::function<void()>> rest_ GUARDED_BY(mu_);
  std::vector<std::thread> threads_ GUARDED_BY(mu_);
  size_t idle_ GUARDED_BY(mu_) = 0;
  size_t running_ GUARDED_BY(mu_) = 0;  // jobs taken up and not waiting
  bool stopped_ GUARDED_BY(mu_) = false;
};

}  // namespace platform
