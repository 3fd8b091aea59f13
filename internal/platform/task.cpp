#include "internal/platform/task.h"

#include <cstdio>
#include <cstdlib>

namespace platform {

BackgroundTask::BackgroundTask(std::function<void()> fn) : state_(std::make_shared<State>()) {
  thread_ = std::thread([st = state_, fn = std::move(fn)] {
    fn();
    {
      std::lock_guard lk(st->mu);
      st->done = true;
    }
    st->cv.notify_all();
  });
}

BackgroundTask::~BackgroundTask() {
  if (thread_.joinable()) thread_.detach();
}

void BackgroundTask::Join() {
  if (thread_.joinable()) thread_.join();
}

bool BackgroundTask::Join(Duration bound) {
  if (!thread_.joinable()) return true;
  bool done = false;
  {
    std::unique_lock lk(state_->mu);
    done = state_->cv.wait_for(lk, bound, [&] { return state_->done; });
  }
  if (done) {
    thread_.join();
  } else {
    thread_.detach();
  }
  return done;
}

void ErrorSlot::Put(Error e) {
  {
    std::lock_guard lk(mu);
    if (err) return;
    err = std::move(e);
  }
  cv.notify_all();
}

void ExitNow(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace platform
