// Test helpers: bounded waits on a child process (platform::Process), and a
// program run by a test with its output collected.
#pragma once

#include <signal.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "internal/platform/mutex.h"
#include "internal/platform/process.h"
#include "internal/platform/thread_annotations.h"
#include "internal/platform/wait_testutil.h"

namespace platform {

// Waits for `p` to end as Process::Wait does, at most `bound`: past it the
// child's process group is killed (the wait then returns "signal: killed")
// and the test fails naming `what`.
inline ExitStatus WaitProcess(Process& p, std::string_view what, std::chrono::nanoseconds bound = kTestWaitBound,
                              std::source_location where = std::source_location::current()) {
  std::promise<void> ended;
  std::atomic<bool> killed{false};
  // Process::Wait blocks with no time-out of its own, so a second thread
  // kills the child once the bound has passed; Kill is safe during Wait.
  TestThread watchdog([&p, &killed, bound, f = ended.get_future()] {
    if (f.wait_for(bound) != std::future_status::ready) killed = p.Kill();
  });
  ExitStatus st = p.Wait();
  ended.set_value();
  watchdog.join("the watchdog of a child's wait");
  const bool late = killed.load();
  if (late) {
    ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line()))
        << what << " did not end within " << BoundText(bound) << "; killed";
  }
  return st;
}

// A program run by a test (see Process::Start) with its standard output and
// error collected; waits on it are bounded. `what` names the program in the
// messages of a wait that runs out. The destructor kills a program that was
// never waited for.
class TestProgram {
 public:
  TestProgram(std::string what, const std::string& program, const std::vector<std::string>& args,
              const std::optional<std::vector<std::string>>& env = std::nullopt)
      : what_(std::move(what)) {
    auto p = Process::Start(
        program, args,
        [this](std::string_view chunk) {
          MutexLock lk(mu_);
          out_.append(chunk);
          cv_.NotifyAll();
        },
        env);
    EXPECT_TRUE(p) << what_ << ": " << (p ? "" : p.error().text());
    if (p) proc_ = std::move(*p);
  }
  TestProgram(const TestProgram&) = delete;
  TestProgram& operator=(const TestProgram&) = delete;

  bool started() const { return proc_ != nullptr; }
  pid_t Pid() const { return proc_ ? proc_->Pid() : -1; }

  // Waits until the output holds `text`, at most `bound`; false, with a test
  // failure that shows the output so far, when it never did.
  bool WaitForOutput(std::string_view text, std::chrono::nanoseconds bound = kTestWaitBound,
                     std::source_location where = std::source_location::current()) {
    MutexLock lk(mu_);
    if (cv_.WaitFor(mu_, bound, [&]() REQUIRES(mu_) { return out_.find(text) != std::string::npos; })) return true;
    ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line()))
        << what_ << " did not write \"" << text << "\" within " << BoundText(bound) << "; its output:\n"
        << out_;
    return false;
  }

  std::string Output() {
    MutexLock lk(mu_);
    return out_;
  }

  // Sends `sig` to the program; false, failing the test, when it could not
  // be sent.
  bool Signal(int sig) {
    const bool sent = proc_ && ::kill(proc_->Pid(), sig) == 0;
    EXPECT_TRUE(sent) << "signal " << sig << " to " << what_;
    return sent;
  }

  // Waits for the program's end (see WaitProcess).
  ExitStatus Wait(std::chrono::nanoseconds bound = kTestWaitBound,
                  std::source_location where = std::source_location::current()) {
    if (!proc_) return ExitStatus{};
    return WaitProcess(*proc_, what_, bound, where);
  }

 private:
  std::string what_;
  Mutex mu_;
  CondVar cv_;
  std::string out_ GUARDED_BY(mu_);
  std::unique_ptr<Process> proc_;
};

}  // namespace platform
