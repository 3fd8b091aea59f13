// Cancellation contexts: a tree of contexts where ending a parent ends every
// child. A context ends when it is cancelled ("context canceled") or when its
// deadline passes on its clock ("context deadline exceeded"). Every operation
// that can block takes one first and wakes promptly when it ends.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "internal/platform/clock.h"
#include "internal/platform/errors.h"
#include "internal/platform/mutex.h"
#include "internal/platform/thread_annotations.h"

namespace platform {

inline constexpr ErrorKind ErrCanceled{"context canceled"};
inline constexpr ErrorKind ErrDeadlineExceeded{"context deadline exceeded"};

class Context;
using ContextPtr = std::shared_ptr<Context>;

class Context {
 public:
  // A root that never ends, on the real clock.
  static ContextPtr Background();
  // A root that never ends, whose children's deadlines run on `clock`.
  static ContextPtr Background(Clock& clock);
  // A child that ends with its parent or when Cancel is called on it.
  static ContextPtr WithCancel(const ContextPtr& parent);
  // A child that also ends `timeout` from now on the parent's clock.
  static ContextPtr WithTimeout(const ContextPtr& parent, Duration timeout);

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Ends this context and its children with "context canceled". Does nothing
  // on a root or on a context that has already ended.
  void Cancel();

  bool Done() const { return source_.stop_requested(); }
  // Why the context ended: ErrCanceled or ErrDeadlineExceeded; empty while it runs.
  std::optional<Error> Err() const;
  // OK while the context runs, else its Err.
  Status Check() const;
  // Stop token that is requested when the context ends.
  std::stop_token Token() const { return source_.get_token(); }
  // The earliest deadline of this context and its ancestors, if any.
  std::optional<MonoTime> Deadline() const { return deadline_; }
  Clock& clock() const { return *clock_; }

 private:
  struct Private {};

 public:
  Context(Private, Clock& clock, ContextPtr parent, std::optional<MonoTime> deadline, bool root);

 private:
  void end(const ErrorKind& reason);
  static ContextPtr makeChild(const ContextPtr& parent, std::optional<MonoTime> deadline);

  Clock* clock_;
  ContextPtr parent_;
  std::optional<MonoTime> deadline_;
  bool root_;
  std::stop_source source_;
  mutable Mutex mu_;
  const ErrorKind* reason_ GUARDED_BY(mu_) = nullptr;
  std::unique_ptr<std::stop_callback<std::function<void()>>> parent_link_;
  std::unique_ptr<Timer> timer_;
};

// Waits `d` on the context's clock. Returns the context's error when it ends first.
Status Sleep(const ContextPtr& ctx, Duration d);

// Waits on `cv` until `pred` holds or the context ends, at once when it does.
// `mu` is held, as for every CondVar wait. Returns the context's error when it
// ended before `pred` held (OK if `pred` holds when it ends).
template <typename Pred>
Status WaitFor(const ContextPtr& ctx, CondVar& cv, Mutex& mu, Pred pred) REQUIRES(mu) {
  if (cv.Wait(mu, ctx->Token(), std::move(pred))) return OK();
  return Fail(*ctx->Err());
}

// The same for a lock the analysis does not know (a std::unique_lock on a
// std::mutex guarding nothing annotated). `lock` must hold the mutex that
// guards what `pred` reads.
template <typename Lock, typename Pred>
Status WaitFor(const ContextPtr& ctx, std::condition_variable_any& cv, Lock& lock, Pred pred) {
  if (cv.wait(lock, ctx->Token(), pred)) return OK();
  return Fail(*ctx->Err());
}

}  // namespace platform
