// Helpers of a program's start-up and shut-down: a background thread whose
// end can be awaited with a bound, a one-slot error queue that a serving
// thread reports into, and a process exit that skips static destructors.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/platform/clock.h"
#include "internal/platform/errors.h"
#include "internal/platform/flags.h"
#include "internal/platform/log.h"
#include "internal/platform/mutex.h"
#include "internal/platform/thread_annotations.h"

namespace platform {

// A thread of start-up's own (a loop, a worker, a server) whose end can be
// awaited with a bound. The function must hold what it uses by value or by
// shared pointer: a task that outlives its bound is left running.
class BackgroundTask {
 public:
  explicit BackgroundTask(std::function<void()> fn);
  // Detaches a task that was not joined.
  ~BackgroundTask();
  BackgroundTask(const BackgroundTask&) = delete;
  BackgroundTask& operator=(const BackgroundTask&) = delete;

  // Waits for the end of the task.
  void Join();
  // Waits at most `bound` (real time). Joins the task when it ended; leaves
  // it running otherwise. Returns whether it ended.
  bool Join(Duration bound);

 private:
  struct State {
    Mutex mu;
    CondVar cv;
    bool done GUARDED_BY(mu) = false;
  };
  std::shared_ptr<State> state_;
  std::thread thread_;
};

// A one-slot error queue: Put never blocks the sender, and the first error
// stays. Waiters use `cv` with `mu` held.
struct ErrorSlot {
  Mutex mu;
  CondVar cv;
  std::optional<Error> err GUARDED_BY(mu);

  void Put(Error e);
};

// Ends the process with `status` without running static destructors, after
// flushing stdout and stderr: background work that may still be in flight
// (cut off on purpose) never meets a destroyed logger, clock or library.
[[noreturn]] void ExitNow(int status);

// The main of a daemon: ignores SIGPIPE (IgnoreBrokenPipe), reads the
// command line with `parse` (help prints `usage` and exits 0; a malformed one
// prints the message and the usage to standard error and exits 2), then
// calls `run` with a logger writing text records to standard output at INFO. A failure (or an exception) is logged
// as ERROR "fatal" with `err` and ends the process with status 1; otherwise
// it ends with 0.
struct MainSteps {
  std::function<FlagOutcome(const std::vector<std::string>& args, std::string& message)> parse;
  std::function<std::string(std::string_view program)> usage;
  std::function<Status(const std::shared_ptr<Logger>& log)> run;
};
[[noreturn]] void RunMain(int argc, char** argv, std::string_view fallbackName, const MainSteps& steps);

}  // namespace platform
