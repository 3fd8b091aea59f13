/*
 * Runs a daemon from its command line to its exit status, and gives start-up code a thread whose
 * end it can wait for. A task's thread and its owner share one State, in which the thread marks
 * its end. RunMain turns the outcome of its steps into a status and hands it to ExitNow.
 */
#include "internal/platform/task.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "internal/platform/signals.h"

namespace platform {

BackgroundTask::BackgroundTask(std::function<void()> fn) : state_(std::make_shared<State>()) {
  // The thread holds its own reference to the state, so after a detach it can still lock `mu` and
  // set `done` when the owner is gone.
  thread_ = std::thread([st = state_, fn = std::move(fn)] {
    fn();
    {
      MutexLock lk(st->mu);
      st->done = true;
    }
    st->cv.NotifyAll();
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
    MutexLock lk(state_->mu);
    done = state_->cv.WaitFor(state_->mu, bound, [&]() REQUIRES(state_->mu) { return state_->done; });
  }
  if (done) {
    // `fn` has returned by now, so this waits only for the thread's last steps.
    thread_.join();
  } else {
    thread_.detach();
  }
  return done;
}

void ErrorSlot::Put(Error e) {
  {
    MutexLock lk(mu);
    // A later error is dropped without a wake-up: the waiters were notified of the first.
    if (err) return;
    err = std::move(e);
  }
  cv.NotifyAll();
}

void ExitNow(int status) {
  // _Exit need not flush stdio buffers, so text still held there could be lost without these two
  // calls.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

void RunMain(int argc, char** argv, std::string_view fallbackName, const MainSteps& steps) {
  IgnoreBrokenPipe();
  const std::string program = argc > 0 ? argv[0] : std::string(fallbackName);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::string message;
  switch (steps.parse(args, message)) {
    case FlagOutcome::Help:
      std::fputs(steps.usage(program).c_str(), stderr);
      ExitNow(0);
    case FlagOutcome::Bad:
      std::fprintf(stderr, "%s\n%s", message.c_str(), steps.usage(program).c_str());
      ExitNow(2);
    case FlagOutcome::Run:
      break;
  }

  auto log = std::make_shared<Logger>(Level::Info);
  Status result;
  try {
    result = steps.run(log);
  } catch (const std::exception& e) {
    // An exception becomes an ordinary failure and so takes the same path to the log and status 1.
    result = Fail(Error(std::string("unexpected exception: ") + e.what()));
  } catch (...) {
    result = Fail(Error("unexpected exception"));
  }
  if (!result) {
    log->Error("fatal", {ErrAttr(result.error())});
    ExitNow(1);
  }
  ExitNow(0);
}

}  // namespace platform
