// The fake tolvane every console test talks to: a real HTTP server on
// 127.0.0.1 port 0 that answers each route as the test scripted it (status,
// body, delay) and logs every request it received.
#pragma once

#include <functional>
#include <string_view>
#include <utility>
#include <memory>
#include <string>
#include <vector>

#include "internal/apiclient/faketolvane/fake_tolvane.h"
#include "internal/dashboard/server.h"
#include "internal/platform/clock.h"
#include "internal/platform/context.h"
#include "internal/platform/fake_clock.h"
#include "internal/platform/http_server.h"
#include "internal/platform/log.h"
#include "internal/platform/mutex.h"
#include "internal/platform/thread_annotations.h"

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

  // Answers `method` on `path` with `responder`, run on the fake's worker.
  void Handle(const std::string& method, const std::string& path,
              apiclient::faketolvane::FakeTolvane::Responder responder);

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
  mutable platform::Mutex mu_;
  platform::CondVar cv_;
  bool stopping_ GUARDED_BY(mu_) = false;
};

// A console Server in front of a FakeTolvane, on a fake clock, with its log
// captured. Requests go straight to the root handler (no sockets); `Get` and
// the others send a valid session cookie and a same-origin Origin.
class ServerFixture {
 public:
  static constexpr std::string_view kHost = "console:8090";
  static constexpr std::string_view kUser = "admin";
  static constexpr std::string_view kPassword = "secret-pass";

  // `edit` may change the settings before the server is built.
  explicit ServerFixture(const std::function<void(Config&)>& edit = {});
  // The server first: its log of clients' records writes into the lines
  // until it ends.
  ~ServerFixture() {
    handler = nullptr;
    server.reset();
  }

  FakeTolvane tolvane;
  platform::FakeClock clock;
  std::unique_ptr<Server> server;
  platform::Handler handler;

  // A request through the whole chain. Unless `signedIn` is false it carries
  // the session cookie; unsafe methods carry Origin http://console:8090.
  platform::ResponseWriter Do(const std::string& method, const std::string& target, std::string body = {},
                              std::vector<std::pair<std::string, std::string>> headers = {}, bool signedIn = true);
  platform::ResponseWriter Get(const std::string& target) { return Do("GET", target); }
  // A GET as htmx sends it (HX-Request: true).
  platform::ResponseWriter Fragment(const std::string& target) {
    return Do("GET", target, {}, {{"HX-Request", "true"}});
  }
  // A form POST (application/x-www-form-urlencoded).
  platform::ResponseWriter PostForm(const std::string& target, std::string form) {
    return Do("POST", target, std::move(form), {{"Content-Type", "application/x-www-form-urlencoded"}});
  }

  // The log lines so far, and how many contain `needle`.
  std::vector<std::string> Lines() const;
  size_t Count(std::string_view needle) const;

 private:
  mutable platform::Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
  std::shared_ptr<platform::Logger> log_;
};

// The number of times `needle` occurs in `text`.
size_t Occurrences(std::string_view text, std::string_view needle);

}  // namespace dashboard::testutil
