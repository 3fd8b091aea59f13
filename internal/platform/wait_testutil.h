// Test helpers: bounded waits for what a test starts (threads, futures,
// child processes, conditions polled), each failing with a message that
// names what it waited for.
//
// A thread or a task that has not ended may still use what the test owns
// (its stack, its fixture), so a join or a future's wait that runs out of
// time cannot just fail the test and go on: it reports and aborts the test
// program (CTest runs each case as its own program, so only that case
// fails, at once, with the message, instead of hanging until CTest's bound).
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include <gtest/gtest.h>

namespace platform {

// The bound of a wait for something that should end at once or nearly so
// (a thread asked to stop, a server closed, a child signalled). Wide: on a
// busy machine a sanitized program can stall for many seconds, and a wait
// that runs out fails the test.
inline constexpr std::chrono::seconds kTestWaitBound{60};

// "60s", "1500ms": a bound as the messages of these waits write it.
inline std::string BoundText(std::chrono::nanoseconds bound) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(bound).count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms";
}

// Reports `failed` ("the server's thread did not end") with `bound` and
// aborts the test program (see the file's comment for why it cannot go on).
[[noreturn]] inline void AbortTestWait(std::string_view failed, std::chrono::nanoseconds bound,
                                       std::source_location where) {
  std::string msg = std::string(where.file_name()) + ":" + std::to_string(where.line()) + ": ";
  if (const testing::TestInfo* t = testing::UnitTest::GetInstance()->current_test_info()) {
    msg += std::string(t->test_suite_name()) + "." + t->name() + ": ";
  }
  msg += std::string(failed) + " within " + BoundText(bound) + "; aborting, since it may still use the test's state\n";
  std::fputs(msg.c_str(), stderr);
  std::fflush(stderr);
  std::abort();
}

// A std::thread whose join is bounded: join() waits at most the bound for
// the function to return, then joins; past it the test program aborts with
// a message naming what was joined. The destructor joins too (a std::thread
// left joinable terminates the program with no word of what was running).
class TestThread {
 public:
  TestThread() = default;
  template <typename F, typename... Args>
    requires(!std::is_same_v<std::remove_cvref_t<F>, TestThread>)
  explicit TestThread(F&& f, Args&&... args) {
    auto ended = std::make_shared<std::promise<void>>();
    ended_ = ended->get_future();
    thread_ = std::thread(
        [ended = std::move(ended)](auto fn) {
          // Set however the function ends.
          struct Signal {
            std::promise<void>& p;
            ~Signal() { p.set_value(); }
          } signal{*ended};
          fn();
        },
        std::bind_front(std::forward<F>(f), std::forward<Args>(args)...));
  }
  TestThread(TestThread&&) = default;
  TestThread& operator=(TestThread&& other) {
    if (this != &other) {
      if (joinable()) join();
      thread_ = std::move(other.thread_);
      ended_ = std::move(other.ended_);
    }
    return *this;
  }
  // A thread still running here was left by an early return, a failed
  // ASSERT most likely, and what would have stopped it may never come: the
  // bound is short then.
  ~TestThread() {
    if (!joinable()) return;
    join("a thread still running when the test left its scope",
         testing::Test::HasFailure() ? std::chrono::seconds(10) : kTestWaitBound);
  }

  bool joinable() const { return thread_.joinable(); }

  // Joins the thread once its function has returned; aborts the test
  // program, naming `what`, if that takes longer than `bound`.
  void join(std::string_view what = "a thread of the test", std::chrono::nanoseconds bound = kTestWaitBound,
            std::source_location where = std::source_location::current()) {
    if (ended_.wait_for(bound) != std::future_status::ready) {
      AbortTestWait(std::string(what) + " did not end", bound, where);
    }
    thread_.join();
  }

 private:
  std::thread thread_;
  std::future<void> ended_;
};

// A one-way signal: Open once (later calls do nothing), Wait any number of
// times. A wait ends once the gate is open, or after its bound (false then),
// so that what a gate holds (a handler, a hook) still ends when the test
// fails before opening it, and the server or thread it holds can stop.
class TestGate {
 public:
  void Open() {
    if (!opened_.exchange(true)) promise_.set_value();
  }
  bool Wait(std::chrono::nanoseconds bound = kTestWaitBound) const {
    return open_.wait_for(bound) == std::future_status::ready;
  }
  bool IsOpen() const { return open_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

 private:
  std::promise<void> promise_;
  std::shared_future<void> open_ = promise_.get_future().share();
  std::atomic<bool> opened_{false};
};

// Waits for `f` to be ready; aborts the test program, naming `what`, if that
// takes longer than `bound` (a future of std::async blocks in its destructor
// too, so a test cannot just fail and go on).
template <typename T>
void WaitReady(const std::future<T>& f, std::string_view what, std::chrono::nanoseconds bound = kTestWaitBound,
               std::source_location where = std::source_location::current()) {
  if (f.wait_for(bound) != std::future_status::ready) AbortTestWait(std::string(what) + " did not end", bound, where);
}

// The value of `f` once it is ready (see WaitReady).
template <typename T>
T GetReady(std::future<T>& f, std::string_view what, std::chrono::nanoseconds bound = kTestWaitBound,
           std::source_location where = std::source_location::current()) {
  WaitReady(f, what, bound, where);
  return f.get();
}

// Polls `pred` (every 2 ms) until it holds or `bound` has passed; false,
// with a test failure naming `what`, when it never held.
template <typename Pred>
bool WaitUntil(Pred pred, std::string_view what, std::chrono::nanoseconds bound = kTestWaitBound,
               std::source_location where = std::source_location::current()) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) {
      if (pred()) return true;
      ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line()))
          << what << " did not happen within " << BoundText(bound);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Reaps child `pid`, waiting at most `bound` for it to end; past the bound
// it is killed (SIGKILL) and reaped, and the test fails naming `what`.
// Returns the wait status, or -1 when the child was killed for running over
// the bound or could not be waited for.
inline int WaitChild(pid_t pid, std::string_view what, std::chrono::nanoseconds bound = kTestWaitBound,
                     std::source_location where = std::source_location::current()) {
  const auto until = std::chrono::steady_clock::now() + bound;
  int status = 0;
  for (;;) {
    pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) return status;
    if (got < 0 && errno != EINTR) {
      ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line())) << "waiting for " << what << ": errno " << errno;
      return -1;
    }
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line()))
      << what << " did not end within " << BoundText(bound) << "; killed";
  return -1;
}

}  // namespace platform
