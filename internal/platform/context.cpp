/*
 * Builds a tree of contexts in which an end travels from parent to child. Each way to end, by
 * Cancel, by a deadline's timer or by the parent, goes through end(), which stores the reason and
 * then requests stop on source_. Sleep builds on this to wait for a timer or the context's end.
 */
#include "internal/platform/context.h"

namespace platform {

Context::Context(Private, Clock& clock, ContextPtr parent, std::optional<MonoTime> deadline, bool root)
    : clock_(&clock), parent_(std::move(parent)), deadline_(deadline), root_(root) {}

Context::~Context() {
  // Both may call end() on this object; stop them before the members go.
  if (timer_) timer_->Stop();
  // Destroying a stop_callback waits for a call running on another thread, so the raw pointer it
  // captured stays valid throughout.
  parent_link_.reset();
}

ContextPtr Context::Background() {
  static ContextPtr root = Background(RealClock());
  return root;
}

ContextPtr Context::Background(Clock& clock) {
  return std::make_shared<Context>(Private{}, clock, nullptr, std::nullopt, true);
}

ContextPtr Context::makeChild(const ContextPtr& parent, std::optional<MonoTime> deadline) {
  std::optional<MonoTime> inherited = parent->deadline_;
  // A child sets a timer only for an earlier deadline: under a parent due at 10s, a child asking
  // for 30s takes over 10s and ends through the parent, while one asking for 5s gets its own
  // timer.
  bool own_deadline = deadline && (!inherited || *deadline < *inherited);
  auto child = std::make_shared<Context>(Private{}, *parent->clock_, parent,
                                         own_deadline ? deadline : inherited, false);
  // A shared pointer in the callbacks would make the child own itself and never be freed.
  Context* raw = child.get();
  child->parent_link_ = std::make_unique<std::stop_callback<std::function<void()>>>(
      parent->Token(), std::function<void()>([raw, p = parent.get()] {
        const ErrorKind* why;
        {
          MutexLock lk(p->mu_);
          why = p->reason_;
        }
        raw->end(why != nullptr ? *why : ErrCanceled);
      }));
  // With a parent that has already ended, the callback ran during its construction, so the child
  // needs no timer.
  if (own_deadline && !child->Done()) {
    Duration left = *deadline - child->clock_->Mono();
    if (left <= Duration::zero()) {
      child->end(ErrDeadlineExceeded);
    } else {
      child->timer_ = child->clock_->AfterFunc(left, [raw] { raw->end(ErrDeadlineExceeded); });
    }
  }
  return child;
}

ContextPtr Context::WithCancel(const ContextPtr& parent) { return makeChild(parent, std::nullopt); }

ContextPtr Context::WithTimeout(const ContextPtr& parent, Duration timeout) {
  return makeChild(parent, parent->clock_->Mono() + timeout);
}

void Context::Cancel() {
  if (!root_) end(ErrCanceled);
}

void Context::end(const ErrorKind& reason) {
  {
    MutexLock lk(mu_);
    // The first reason stays; a later cancel or timeout changes nothing.
    if (reason_ != nullptr) return;
    reason_ = &reason;
  }
  // Requested after mu_ is released, because the children's callbacks run inside this call and
  // lock mu_ to read the reason.
  source_.request_stop();
}

std::optional<Error> Context::Err() const {
  MutexLock lk(mu_);
  if (reason_ == nullptr) return std::nullopt;
  return Error(*reason_);
}

Status Context::Check() const {
  if (auto e = Err()) return Fail(*e);
  return OK();
}

Status Sleep(const ContextPtr& ctx, Duration d) {
  PLATFORM_RETURN_IF_ERROR(ctx->Check());
  if (d <= Duration::zero()) return OK();
  struct State {
    Mutex mu;
    CondVar cv;
    bool fired GUARDED_BY(mu) = false;
  };
  auto st = std::make_shared<State>();
  auto timer = ctx->clock().AfterFunc(d, [st] {
    {
      MutexLock lk(st->mu);
      st->fired = true;
    }
    st->cv.NotifyAll();
  });
  MutexLock lk(st->mu);
  Status s = WaitFor(ctx, st->cv, st->mu, [&]() REQUIRES(st->mu) { return st->fired; });
  // Stop may wait for the timer's function, which needs this mutex; holding it here would
  // deadlock.
  lk.Unlock();
  timer->Stop();
  return s;
}

}  // namespace platform
