// A stand-in for tolvane's API in agent tests: an HTTP server on 127.0.0.1
// port 0 that records every request in arrival order and answers each route
// as the test scripted it.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/http_server.h"
#include "internal/platform/json.h"
#include "internal/platform/mutex.h"
#include "internal/platform/thread_annotations.h"
#include "internal/platform/wait_testutil.h"
#include "internal/wire/fields.h"

namespace apiclient::faketolvane {

// One request as it arrived.
struct Recorded {
  std::string method;
  std::string path;   // raw, escapes kept
  std::string query;  // raw, without "?"
  platform::Headers headers;
  std::string body;
  std::string remote;  // "127.0.0.1:<port>": one port per connection
};

class FakeTolvane {
 public:
  // Writes the reply to one request. Runs on a worker of the server, outside
  // the fake's lock, so it may block (a reply held back).
  using Responder = std::function<void(platform::ResponseWriter& w, const Recorded& r)>;

  // Listens on a port of 127.0.0.1 below the kernel's ephemeral range (see
  // platform::FreeLoopbackPort), which Restart takes up again, and serves
  // until destroyed.
  FakeTolvane();
  ~FakeTolvane();
  FakeTolvane(const FakeTolvane&) = delete;
  FakeTolvane& operator=(const FakeTolvane&) = delete;

  // "http://127.0.0.1:<port>", without a trailing slash.
  std::string URL() const;

  // Answers `method` on exactly the raw `path` (query left aside) through
  // `responder`, replacing an earlier one. Unscripted routes get the router's
  // 404 "404 page not found".
  void Handle(const std::string& method, const std::string& path, Responder responder);
  // Answers with `status` and `body` (as JSON when not empty).
  void Reply(const std::string& method, const std::string& path, int status, std::string body = "");
  // Answers with `body` in its wire form (internal/wire), as tolvane writes it.
  template <typename T>
  void ReplyWith(const std::string& method, const std::string& path, int status, const T& body) {
    Reply(method, path, status, platform::DumpJSON(wire::Encode(body)));
  }
  // From now on, every body posted to an agent or prober route must be its
  // route's body in the one form the wire definition writes
  // (internal/wire/agent_bodies.h, prober_bodies.h): decoded and encoded
  // again, it gives the same bytes. A key renamed, added or left out on the
  // agents' side fails so. Such a body is answered 400 "invalid body: ..."
  // and kept for BodyMismatches (the prober's heartbeat, which has no body,
  // is left alone).
  void CheckBodies();
  // "METHOD path: <why>" for each body that failed CheckBodies.
  std::vector<std::string> BodyMismatches() const;

  // Answers as tolvane does a request whose token it does not take (401
  // "unauthorized" with WWW-Authenticate: Bearer) while `refuse` holds, and
  // with 200 {"ok":true} otherwise. `refuse` must outlive the route.
  void RefuseTokenWhile(const std::string& method, const std::string& path, const std::atomic<bool>& refuse);

  // An outage: stops listening and closes every connection, so that requests
  // fail with no answer ("connection refused") until Restart. The port stays
  // bound meanwhile (not listening), so that no other test takes it.
  void Stop();
  // Listens again on the same port, with the same routes and records.
  void Restart();

  // Every request so far, in arrival order.
  std::vector<Recorded> Requests() const;

 private:
  void serve(platform::ResponseWriter& w, platform::Request& r);

  mutable platform::Mutex mu_;
  std::map<std::string, Responder> routes_ GUARDED_BY(mu_);  // key "METHOD path"
  std::vector<Recorded> requests_ GUARDED_BY(mu_);
  bool checkBodies_ GUARDED_BY(mu_) = false;
  std::vector<std::string> mismatches_ GUARDED_BY(mu_);
  // Listens on port_ and serves; false (and no server) when Listen failed.
  bool start(std::string* why);

  std::unique_ptr<platform::HTTPServer> server_;  // null while stopped
  platform::TestThread serving_;
  int port_ = 0;
  int held_ = -1;  // while stopped: a socket bound to port_, not listening
};

}  // namespace apiclient::faketolvane
