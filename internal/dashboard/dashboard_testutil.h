// The fake tolvane every console test talks to: a real HTTP server on
// 127.0.0.1 port 0 that answers each route as the test scripted it (status,
// body, delay) and logs every request it received.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/apiclient/faketolvane/fake_tolvane.h"
#include "internal/platform/clock.h"
#include "internal/platform/context.h"

namespace dashboard::testutil {

using Recorded = apiclient::faketolvane::Recorded;

// One scripted answer.
struct Scripted {
  int status = 200;
  std::string body{};
  // Held back this long before the reply is written (for time-limit tests);
  // the wait ends early when the fake stops.
  platform::Duration delay{0};
  // Sent when the body is not empty.
  std::string content_type = "application/json";
  // Further reply header fields.
  std::vector<std::pair<std::string, std::string>> headers{};
};

class FakeTolvane {
 public:
  FakeTolvane();
  ~FakeTolvane();
  FakeTolvane(const FakeTolvane&) = delete;
  FakeTolvane& operator=(const FakeTolvane&) = delete;

  // "http://127.0.0.1:<port>"; stays the same after Stop.
  const std::string& URL() const { return url_; }

  // Answers `method` on the raw `path` (the query is not matched) with
  // `reply`. Unscripted routes answer the router's plain "404 page not found".
  void Script(const std::string& method, const std::string& path, Scripted reply);

  // Every request so far, in arrival order.
  std::vector<Recorded> Requests() const;
  // "METHOD path[?query]" of every request so far.
  std::vector<std::string> Targets() const;
  // The last request; fails the test when there is none.
  Recorded Last() const;

  // Closes the server: later calls find nothing listening.
  void Stop();

 private:
  std::string url_;
  std::unique_ptr<apiclient::faketolvane::FakeTolvane> fake_;
  std::vector<Recorded> before_stop_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;  // guarded by mu_
};

}  // namespace dashboard::testutil
