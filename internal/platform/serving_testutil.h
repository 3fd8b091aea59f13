// Test helper: an HTTPServer, listening already, served on a thread of the
// test until the helper is closed or destroyed.
#pragma once

#include <future>
#include <source_location>
#include <string>

#include "internal/platform/http_server.h"
#include "internal/platform/wait_testutil.h"

namespace platform {

// Runs `server.Serve()` on a thread. Close (or the destructor, so that a
// test that returns early from a failed ASSERT stops the server too, rather
// than waiting for ever on a Serve nobody ends) closes the server and waits
// for Serve to return, bounded; `what` names the server in the message of a
// wait that runs out. A Close before Serve has begun is not lost: Serve then
// returns at once.
class Serving {
 public:
  explicit Serving(HTTPServer& server, std::string what = "the test's HTTP server",
                   std::source_location where = std::source_location::current())
      : server_(server), what_(std::move(what)), where_(where) {
    served_ = std::async(std::launch::async, [this] { return server_.Serve(); });
  }
  ~Serving() { (void)Close(); }
  Serving(const Serving&) = delete;
  Serving& operator=(const Serving&) = delete;

  // Closes the server and returns what Serve returned (the first call; later
  // ones return the same).
  Status Close() {
    if (served_.valid()) {
      server_.Close();
      WaitReady(served_, what_ + "'s Serve after Close", kTestWaitBound, where_);
      result_ = served_.get();
    }
    return result_;
  }

 private:
  HTTPServer& server_;
  std::string what_;
  std::source_location where_;
  std::future<Status> served_;
  Status result_ = OK();
};

}  // namespace platform
