// The agent tests' set-up: a fake tolvane and a fake echo service on
// 127.0.0.1, a configuration pointing at them, captured log lines, and a
// gate that holds a scripted reply back until the test opens it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/agentcore/agent.h"
#include "internal/apiclient/faketolvane/fake_tolvane.h"
#include "internal/platform/free_port_testutil.h"
#include "internal/platform/log.h"
#include "internal/platform/mutex.h"
#include "internal/platform/thread_annotations.h"

namespace agentcore::testutil {

using apiclient::faketolvane::FakeTolvane;
using apiclient::faketolvane::Recorded;

// Log lines kept in order.
class LogCapture {
 public:
  LogCapture();
  std::shared_ptr<platform::Logger> logger() const { return logger_; }
  std::vector<std::string> Lines() const;
  // Lines that hold `part`.
  std::vector<std::string> Matching(const std::string& part) const;

 private:
  mutable platform::Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
  std::shared_ptr<platform::Logger> logger_;
};

// Holds callers in Wait until Open (or, should the test never open it, for
// the bound of a test's wait); remembers how many waited.
class Gate {
 public:
  void Wait();
  void Open();
  // Waits (real time, up to platform::kTestWaitBound) until n callers have
  // reached Wait.
  bool WaitForArrivals(int n);

 private:
  platform::Mutex mu_;
  platform::CondVar cv_;
  bool open_ GUARDED_BY(mu_) = false;
  int arrivals_ GUARDED_BY(mu_) = 0;
};

// Waits (real time, up to platform::kTestWaitBound) until `pred` holds;
// returns whether it did.
bool Eventually(const std::function<bool()>& pred);

// A port on 127.0.0.1 that nothing listened on when asked (see
// platform::FreeLoopbackPort).
int FreePort();

class Harness {
 public:
  // tolvane answers every agent route of validator "v1" with 200
  // {"ok":true}, and the assignment with 204; the echo service answers
  // GET /ip with "203.0.113.10\n".
  Harness();
  ~Harness();

  std::unique_ptr<Agent> Make(const std::string& token = "agent-token");
  // The assignment reply (200 with this JSON body).
  void Assign(const std::string& json);
  // The requests tolvane got, heartbeats left out unless asked for, each as
  // "METHOD path body".
  std::vector<std::string> Calls(bool heartbeats = false) const;
  // The echo service's URL for `path`.
  std::string EchoURL(const std::string& path) const { return echo.URL() + path; }
  // A URL on 127.0.0.1 whose port refuses connections while the harness
  // lives (see platform::RefusedPort).
  std::string RefusedURL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(refused_.port()) + path;
  }
  // A shell script in a temporary directory, for the traceroute seam.
  std::string Script(const std::string& name, const std::string& body);

  FakeTolvane tolvane;
  FakeTolvane echo;
  LogCapture logs;
  config::Pellick cfg;
  Options opts;

 private:
  std::string dir_;
  platform::RefusedPort refused_;
};

}  // namespace agentcore::testutil
