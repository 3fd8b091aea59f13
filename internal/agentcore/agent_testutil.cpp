/*
 * Gives the agent tests their surroundings and the means to wait on threads without hanging. The
 * harness scripts both fakes first, then points the configuration at their URLs, so an agent built
 * by Make talks only to them. A test changes the configuration, the options or the scripted
 * replies, runs the agent, and then reads back the recorded requests and log lines. Log lines and
 * gate state are touched from several threads, so each sits behind its own mutex.
 */
#include "internal/agentcore/agent_testutil.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/platform/free_port_testutil.h"
#include "internal/platform/wait_testutil.h"

namespace agentcore::testutil {

using namespace std::chrono_literals;

// The logger's sink writes into this object through the captured pointer, so the capture must
// outlive everyone who still logs through the shared logger.
LogCapture::LogCapture()
    : logger_(std::make_shared<platform::Logger>(
          [this](std::string_view line) {
            platform::MutexLock lk(mu_);
            lines_.emplace_back(line);
          },
          platform::Level::Debug)) {}

std::vector<std::string> LogCapture::Lines() const {
  platform::MutexLock lk(mu_);
  return lines_;
}

std::vector<std::string> LogCapture::Matching(const std::string& part) const {
  std::vector<std::string> out;
  // Lines takes the lock and returns a copy, so the search runs without the mutex and must not be
  // called with it held.
  for (const std::string& l : Lines()) {
    if (l.find(part) != std::string::npos) out.push_back(l);
  }
  return out;
}

void Gate::Wait() {
  platform::MutexLock lk(mu_);
  // The arrival is counted and announced before blocking, which lets WaitForArrivals return while
  // the caller is still held here. The count never goes down, so it also includes callers that
  // have gone on.
  arrivals_++;
  cv_.NotifyAll();
  // Bounded, so that a test that failed before opening the gate still gets
  // its server stopped: the held handler goes on after the bound.
  cv_.WaitFor(mu_, platform::kTestWaitBound, [&]() REQUIRES(mu_) { return open_; });
}

void Gate::Open() {
  // The gate stays open once opened: a later Wait still counts its arrival but returns at once.
  platform::MutexLock lk(mu_);
  open_ = true;
  cv_.NotifyAll();
}

bool Gate::WaitForArrivals(int n) {
  platform::MutexLock lk(mu_);
  return cv_.WaitFor(mu_, platform::kTestWaitBound, [&]() REQUIRES(mu_) { return arrivals_ >= n; });
}

bool Eventually(const std::function<bool()>& pred) {
  const auto until = std::chrono::steady_clock::now() + platform::kTestWaitBound;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last look after the deadline, for a condition that came true during the final sleep.
  return pred();
}

int FreePort() { return platform::FreeLoopbackPort(); }

Harness::Harness() {
  tolvane.CheckBodies();
  // These routes share one plain reply; results and register get typed replies of their own below.
  for (const char* route : {"heartbeat", "events", "self-check", "complete"}) {
    tolvane.Reply("POST", std::string("/api/v1/agents/v1/") + route, 200, R"({"ok":true})");
  }
  tolvane.ReplyWith("POST", "/api/v1/agents/v1/results", 200, wire::ResultsReply{true, 0, {}});
  tolvane.ReplyWith("POST", "/api/v1/agents/register", 200, wire::RegisteredReply{true, 5});
  tolvane.Reply("GET", "/api/v1/agents/v1/assignment", 204);
  echo.Handle("GET", "/ip", [](platform::ResponseWriter& w, const Recorded&) { w.Write("203.0.113.10\n"); });

  cfg.ValidatorID = "v1";
  cfg.TolvaneURL = tolvane.URL();
  cfg.TolvaneTokenEnv = "TOLVANE_AGENT_TOKEN";
  cfg.PollIntervalSeconds = 5;
  cfg.SelfCheck.TimeoutSeconds = 10;
  cfg.SelfCheck.Methods = {"ip_echo"};
  cfg.SelfCheck.IPEchoURLs = {EchoURL("/ip")};
  config::AgentChecks& c = cfg.Checks;
  c.HTTPSTimeoutSeconds = 5;
  c.ICMPTimeoutSeconds = 1;
  c.ICMPCount = 1;
  c.SSH = {false, 2};
  c.HTTPSAttempts = 1;
  c.HTTPSRetryDelaySeconds = 1;
  // A flush period this long leaves a short run's results to the final post, so tests see them in
  // one batch.
  c.ResultsFlushSeconds = 60;
  c.Traceroute = {true, 5, 30, 1};

  opts.hostname = [] { return platform::Result<std::string>("validator-host"); };
  // Two waits allow three tries of the final post, with hardly any real time spent between them.
  opts.final_post_waits = {1ms, 2ms};

  std::string pattern = testing::TempDir() + "agentcore_test_XXXXXX";
  // mkdtemp fills in the pattern in place. On failure dir_ stays empty, and the destructor then
  // removes nothing.
  if (::mkdtemp(pattern.data()) != nullptr) dir_ = pattern;
  // No test may run the real traceroute: a program that is not there.
  opts.traceroute_program = dir_ + "/no-traceroute";
}

Harness::~Harness() {
  // Checked at the end of every test that owns a harness, so a malformed body fails the test even
  // if it never looks at the requests.
  EXPECT_THAT(tolvane.BodyMismatches(), testing::IsEmpty()) << "pellick sent a body not of its wire definition";
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

std::unique_ptr<Agent> Harness::Make(const std::string& token) {
  apiclient::Client client{tolvane.URL(), std::make_shared<platform::HTTPClient>(), 10s, token};
  return std::make_unique<Agent>(cfg, std::move(client), logs.logger(), opts);
}

void Harness::Assign(const std::string& json) { tolvane.Reply("GET", "/api/v1/agents/v1/assignment", 200, json); }

std::vector<std::string> Harness::Calls(bool heartbeats) const {
  std::vector<std::string> out;
  for (const Recorded& r : tolvane.Requests()) {
    if (!heartbeats && r.path.ends_with("/heartbeat")) continue;
    std::string line = r.method + " " + r.path;
    // A request without a body gets no trailing space, as in "GET /api/v1/agents/v1/assignment".
    if (!r.body.empty()) line += " " + r.body;
    out.push_back(std::move(line));
  }
  return out;
}

std::string Harness::Script(const std::string& name, const std::string& body) {
  const std::string path = dir_ + "/" + name;
  // The temporary stream is closed at the end of this statement, so the script is fully written
  // before it is made executable and run.
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

}  // namespace agentcore::testutil
