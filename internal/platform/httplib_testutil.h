// Test helper: a cpp-httplib server, bound already, served on a thread of
// its own from construction until destruction.
#pragma once

#include <atomic>
#include <chrono>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "internal/platform/wait_testutil.h"

namespace platform {

// Serves `server` (bound with bind_to_any_port or bind_to_port first) on a
// thread and returns once its accept loop runs: cpp-httplib's stop() does
// nothing to a server whose loop has not begun, so a stop that came first
// would be lost and the loop would run for ever. There is no signal for the
// loop's start but is_running(), so it is polled. The destructor stops the
// server and joins its thread, both bounded; `what` names the server in the
// messages of a wait that runs out.
class HttplibServing {
 public:
  explicit HttplibServing(httplib::Server& server, std::string what = "the test's cpp-httplib server",
                          std::source_location where = std::source_location::current())
      : server_(server), what_(std::move(what)), where_(where) {
    thread_ = TestThread([this] {
      server_.listen_after_bind();
      ended_ = true;
    });
    const auto until = std::chrono::steady_clock::now() + kTestWaitBound;
    while (!server_.is_running() && !ended_) {
      if (std::chrono::steady_clock::now() >= until) AbortTestWait(what_ + " did not start", kTestWaitBound, where_);
      std::this_thread::yield();
    }
    // A loop that ended at once never served (the socket was not bound).
    EXPECT_FALSE(ended_ && !server_.is_running()) << what_ << " ended before it served";
  }
  ~HttplibServing() { Stop(); }
  HttplibServing(const HttplibServing&) = delete;
  HttplibServing& operator=(const HttplibServing&) = delete;

  // Stops the server and joins its thread (once; later calls do nothing).
  void Stop() {
    if (!thread_.joinable()) return;
    server_.stop();
    thread_.join(what_ + "'s accept loop", kTestWaitBound, where_);
  }

 private:
  httplib::Server& server_;
  std::string what_;
  std::source_location where_;  // where the server was started
  std::atomic<bool> ended_{false};
  TestThread thread_;
};

}  // namespace platform
