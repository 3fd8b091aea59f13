// Inside HTTPServer: the pool of threads that run handlers.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/platform/thread_annotations.h"

namespace platform {

// Runs handlers: a thread starts only when every thread is busy, up to the
// bound; jobs beyond that wait in order.
class WorkerPool {
 public:
  explicit WorkerPool(size_t max) : max_(std::max<size_t>(max, 1)) {}
  ~WorkerPool() { shutdown(); }

  void enqueue(std::function<void()> fn) {
    std::lock_guard lk(mu_);
    jobs_.push_back(std::move(fn));
    if (jobs_.size() > idle_ && threads_.size() < max_) {
      threads_.emplace_back([this] { run(); });
    } else {
      cv_.notify_one();
    }
  }

  // Runs the jobs still queued, then joins every thread. Nothing may be
  // enqueued once this has been called.
  void shutdown() {
    {
      std::lock_guard lk(mu_);
      if (stopped_) return;
      stopped_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }

 private:
  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      idle_++;
      cv_.wait(lk, [&] { return !jobs_.empty() || stopped_; });
      idle_--;
      if (jobs_.empty()) return;  // stopped with nothing left to do
      auto fn = std::move(jobs_.front());
      jobs_.pop_front();
      lk.unlock();
      fn();
      lk.lock();
    }
  }

  const size_t max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_ GUARDED_BY(mu_);
  std::vector<std::thread> threads_ GUARDED_BY(mu_);
  size_t idle_ GUARDED_BY(mu_) = 0;
  bool stopped_ GUARDED_BY(mu_) = false;
};

}  // namespace platform
