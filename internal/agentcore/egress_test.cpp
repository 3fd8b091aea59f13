#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/agentcore/agent.h"
#include "internal/agentcore/agent_testutil.h"
#include "internal/agentcore/stub.h"
#include "internal/platform/fake_clock.h"
#include "internal/platform/json.h"
#include "internal/platform/mutex.h"
#include "internal/platform/thread_annotations.h"
#include "internal/platform/timetext.h"
#include "internal/platform/wait_testutil.h"

namespace agentcore {
namespace {

using namespace std::chrono_literals;
using platform::Context;
using platform::ContextPtr;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;
using testutil::Eventually;
using testutil::Gate;
using testutil::Harness;
using testutil::Recorded;

Assignment assignment(std::vector<CheckConfig> checks) {
  return Assignment{7, "203.0.113.10", "checking", std::move(checks)};
}

// The results posts tolvane got, each as its list of results.
std::vector<nlohmann::json> resultPosts(const Harness& h) {
  std::vector<nlohmann::json> out;
  for (const Recorded& r : h.tolvane.Requests()) {
    if (r.path == "/api/v1/agents/v1/results") out.push_back((*platform::ParseJSON(r.body))["results"]);
  }
  return out;
}

// The routes of tolvane's requests in order ("results", "events", "complete").
std::vector<std::string> routes(const Harness& h) {
  std::vector<std::string> out;
  for (const Recorded& r : h.tolvane.Requests()) out.push_back(r.path.substr(r.path.rfind('/') + 1));
  return out;
}

TEST(EgressHostTest, Rule) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://h.example/x", "h.example"}, {"http://10.0.0.1:8080/", "10.0.0.1"}, {"h.example:2222", "h.example"},
      {"198.18.0.10", "198.18.0.10"},       {"https://", "https"},               {"http://", "http"},
      {"h/x:1", "h"},                        {"", ""},
  };
  for (const auto& [target, host] : cases) EXPECT_EQ(egressHost(target), host) << target;
}

TEST(EgressTest, EmptyConfigPostsOnlyTheCompletion) {
  Harness h;
  auto agent = h.Make();
  agent->runChecks(Context::Background(), assignment({}));
  EXPECT_THAT(h.Calls(), ElementsAre(R"(POST /api/v1/agents/v1/complete {"ip_id":7})"));
  EXPECT_EQ(agent->lastHandledIPID(), 7);
}

// Results in one final post with the targets as configured: an SSH target
// with a port checks the SSH port, disabled and unknown types give nothing.
TEST(EgressTest, ResultsAsConfigured) {
  Harness h;
  h.echo.Reply("GET", "/ok", 200, "");
  platform::ContextPtr ctx = Context::Background();
  const int sshPort = testutil::FreePort();
  StubListeners ssh(ctx, std::to_string(sshPort), *h.logs.logger(), "127.0.0.1");
  h.opts.checks.ssh_port = sshPort;
  h.cfg.Checks.SSH.Enabled = true;
  auto agent = h.Make();
  agent->runChecks(ctx, assignment({
                            {"https", {h.EchoURL("/ok")}},
                            {"dns", {"a", "b"}},
                            {"ssh", {"127.0.0.1:2222"}},
                        }));
  auto posts = resultPosts(h);
  ASSERT_EQ(posts.size(), 1u);
  ASSERT_EQ(posts[0].size(), 2u);
  const nlohmann::json& https = posts[0][0];
  EXPECT_EQ(https["ip_id"], 7);
  EXPECT_EQ(https["check_type"], "https");
  EXPECT_EQ(https["target"], h.EchoURL("/ok"));
  EXPECT_EQ(https["success"], true);
  EXPECT_EQ(https["detail"], "ok (attempt 1/1)");
  EXPECT_TRUE(https["checked_at"].get<std::string>().ends_with("Z"));
  const nlohmann::json& sshResult = posts[0][1];
  EXPECT_EQ(sshResult["check_type"], "ssh");
  EXPECT_EQ(sshResult["target"], "127.0.0.1:2222");
  EXPECT_EQ(sshResult["detail"], "read banner: EOF") << "it reached the SSH port, not 2222";
  EXPECT_EQ(h.logs.Matching("unknown check type").size(), 2u);
  EXPECT_THAT(routes(h), ElementsAre("results", "complete"));

  h.cfg.Checks.SSH.Enabled = false;
  auto quiet = h.Make();
  quiet->runChecks(ctx, assignment({{"ssh", {"127.0.0.1:2222"}}}));
  EXPECT_EQ(resultPosts(h).size(), 1u) << "disabled SSH checks give no result";
}

// The posted target of an ICMP check is the whole configured text; the
// check itself ran against the host in it.
TEST(EgressTest, ICMPTargetIsTheConfiguredText) {
  Harness h;
  auto agent = h.Make();
  agent->runChecks(Context::Background(), assignment({{"icmp", {"https://127.0.0.1/x"}}}));
  auto posts = resultPosts(h);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0][0]["check_type"], "icmp");
  EXPECT_EQ(posts[0][0]["target"], "https://127.0.0.1/x");
}

TEST(EgressTest, TracerouteOfAFailedHTTPSTarget) {
  for (bool enabled : {true, false}) {
    SCOPED_TRACE(enabled ? "traceroutes on" : "traceroutes off");
    Harness h;
    h.opts.traceroute_program = h.Script("traceroute", "echo \"args $*\"; echo ' 1  127.0.0.1  0.1 ms'");
    h.cfg.Checks.Traceroute.Enabled = enabled;
    const std::string refused = h.RefusedURL("/x");
    auto agent = h.Make();
    agent->runChecks(Context::Background(), assignment({{"https", {refused}}}));
    if (!enabled) {
      EXPECT_THAT(routes(h), ElementsAre("results", "complete"));
      continue;
    }
    // The run waits for its traceroutes before its final post.
    EXPECT_THAT(routes(h), ElementsAre("events", "results", "complete"));
    const Recorded event = h.tolvane.Requests()[0];
    auto body = *platform::ParseJSON(event.body);
    EXPECT_EQ(body["event_type"], "traceroute_result");
    EXPECT_EQ(body["ip_id"], 7);
    EXPECT_FALSE(body.contains("attempt")) << "tolvane named none";
    const std::string payload = body["payload"];
    EXPECT_THAT(payload, StartsWith(R"({"target":")" + refused + R"(","host":"127.0.0.1","ip":"127.0.0.1","status":"completed","duration_ms":)"));
    EXPECT_THAT(payload, HasSubstr(R"("output":"args -4 -n -q 1 -w 2 -m 30 127.0.0.1\n 1  127.0.0.1  0.1 ms\n"})"));
    EXPECT_EQ(h.logs.Matching("traceroute start").size(), 1u);
    EXPECT_EQ(h.logs.Matching("traceroute finish").size(), 1u);
  }
}

// Checks whose replies the test holds back, and the flusher on a fake clock.
class FlushTest : public testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 2; i++) {
      h.echo.Handle("GET", "/slow" + std::to_string(i), [this, i](platform::ResponseWriter& w, const Recorded&) {
        gates[i].Wait();
        w.Write("ok");
      });
    }
    h.cfg.Checks.ResultsFlushSeconds = 1;
  }

  // Runs two checks: the first ends, a flush period passes while the second
  // runs, then the second ends. `between` runs before the second ends.
  void runTwo(const std::function<void()>& between = {}) {
    auto agent = h.Make();
    ContextPtr ctx = Context::Background(clock);
    platform::TestThread run([&] {
      agent->runChecks(ctx, assignment({{"https", {h.EchoURL("/slow0"), h.EchoURL("/slow1")}}}));
    });
    ASSERT_TRUE(gates[0].WaitForArrivals(1));
    gates[0].Open();
    ASSERT_TRUE(gates[1].WaitForArrivals(1));
    clock.Advance(1s);
    ASSERT_TRUE(Eventually([&] { return !resultPosts(h).empty(); }));
    if (between) between();
    gates[1].Open();
    run.join("the run of the checks");
  }

  Harness h;
  Gate gates[2];
  platform::FakeClock clock{platform::WallTime{}};
};

TEST_F(FlushTest, BatchesWhileTheRunGoesOn) {
  runTwo();
  auto posts = resultPosts(h);
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].size(), 1u);
  EXPECT_EQ(posts[0][0]["target"], h.EchoURL("/slow0"));
  EXPECT_EQ(posts[1].size(), 1u);
  EXPECT_EQ(posts[1][0]["target"], h.EchoURL("/slow1"));
  EXPECT_THAT(routes(h), ElementsAre("results", "results", "complete"));
}

TEST_F(FlushTest, RefusedBatchIsDropped) {
  int calls = 0;
  h.tolvane.Handle("POST", "/api/v1/agents/v1/results", [&calls](platform::ResponseWriter& w, const Recorded&) {
    w.WriteHeader(++calls == 1 ? 404 : 200);
    w.Write(calls == 1 ? R"({"error":"unknown ip_id"})" : "{}");
  });
  runTwo();
  auto posts = resultPosts(h);
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[1].size(), 1u) << "the refused result is not sent again";
  EXPECT_EQ(posts[1][0]["target"], h.EchoURL("/slow1"));
  EXPECT_THAT(routes(h), ElementsAre("results", "results", "complete"));
  EXPECT_EQ(h.logs.Matching("post results").size(), 1u);
}

// Results tolvane answers it did not take are logged with why, once per
// batch, and are not sent again: tolvane answered.
TEST_F(FlushTest, RefusedResultsAreLoggedWithWhy) {
  int calls = 0;
  h.tolvane.Handle("POST", "/api/v1/agents/v1/results", [&calls](platform::ResponseWriter& w, const Recorded&) {
    w.Write(++calls == 1 ? R"({"ok":true,"ignored":1,"refused":[{"ip_id":7,"attempt":1,"results":1,)"
                           R"("reason":"the address is awaiting_self_check, not checking"}]})"
                         : R"({"ok":true})");
  });
  runTwo();
  EXPECT_EQ(resultPosts(h).size(), 2u);
  EXPECT_THAT(h.logs.Matching("level=WARN"),
              ElementsAre(HasSubstr("msg=\"tolvane refused results\" ip_id=7 attempt=1 results=1 "
                                    "reason=\"the address is awaiting_self_check, not checking\"")));
}

TEST_F(FlushTest, FailedBatchIsSentAgain) {
  int calls = 0;
  h.tolvane.Handle("POST", "/api/v1/agents/v1/results", [&calls](platform::ResponseWriter& w, const Recorded&) {
    w.WriteHeader(++calls == 1 ? 503 : 200);
  });
  runTwo();
  auto posts = resultPosts(h);
  ASSERT_EQ(posts.size(), 2u);
  ASSERT_EQ(posts[1].size(), 2u) << "the failed batch goes first, then the rest";
  EXPECT_EQ(posts[1][0]["target"], h.EchoURL("/slow0"));
  EXPECT_EQ(posts[1][1]["target"], h.EchoURL("/slow1"));
  EXPECT_THAT(routes(h), ElementsAre("results", "results", "complete"));
}

// The final post starts only after the flusher's post in flight has ended.
TEST_F(FlushTest, FinalPostWaitsForTheFlushInFlight) {
  Gate held;
  std::atomic<int> calls{0};
  std::atomic<bool> firstDone{false};
  std::atomic<bool> finalSawFirstDone{false};
  h.tolvane.Handle("POST", "/api/v1/agents/v1/results", [&](platform::ResponseWriter& w, const Recorded&) {
    if (++calls == 1) {
      held.Wait();
      firstDone = true;
    } else {
      finalSawFirstDone = firstDone.load();
    }
    w.Write("{}");
  });
  platform::TestThread opener([&] {
    held.WaitForArrivals(1);
    // The second check ends meanwhile (see below); give the run time to
    // reach its final post if it were not waiting.
    std::this_thread::sleep_for(200ms);
    held.Open();
  });
  runTwo();
  opener.join("the thread that opens the gate");
  EXPECT_EQ(calls.load(), 2);
  EXPECT_TRUE(finalSawFirstDone.load());
  EXPECT_THAT(routes(h), ElementsAre("results", "results", "complete"));
}

// ---- tolvane out of reach when a run ends ----

constexpr const char* kChecking7 = R"({"ip_id":7,"ip_address":"203.0.113.10","phase":"checking"})";

// tolvane's side of an outage: while it lasts, the report routes answer 503
// (kind ServerError) or tolvane is gone altogether (kind Closed). The
// reports it took are kept in arrival order.
class Outage {
 public:
  enum class Kind { ServerError, Closed };

  Outage(Harness& h, Kind kind) : h_(h), kind_(kind) {
    for (std::string route : {"results", "events", "complete"}) {
      h.tolvane.Handle("POST", "/api/v1/agents/v1/" + route, [this, route](platform::ResponseWriter& w,
                                                                            const Recorded& r) {
        if (down_) {
          w.WriteHeader(503);
          w.Write("{\"error\":\"database is locked\"}\n");
          return;
        }
        platform::MutexLock lk(mu_);
        taken_.push_back({route, *platform::ParseJSON(r.body)});
        w.Write(R"({"ok":true})");
      });
    }
  }

  void Begin() {
    if (kind_ == Kind::Closed) h_.tolvane.Stop();
    down_ = true;
  }
  void End() {
    down_ = false;
    if (kind_ == Kind::Closed) h_.tolvane.Restart();
  }

  // The routes of the reports taken ("results", "events", "complete").
  std::vector<std::string> Routes() const {
    platform::MutexLock lk(mu_);
    std::vector<std::string> out;
    for (const auto& [route, body] : taken_) out.push_back(route);
    return out;
  }
  // The body of the n-th report taken.
  nlohmann::json Body(size_t n) const {
    platform::MutexLock lk(mu_);
    return n < taken_.size() ? taken_[n].second : nlohmann::json();
  }

 private:
  Harness& h_;
  const Kind kind_;
  std::atomic<bool> down_{false};
  mutable platform::Mutex mu_;
  std::vector<std::pair<std::string, nlohmann::json>> taken_ GUARDED_BY(mu_);
};

// An outage over the end of a run: its results, its traceroute event and its
// completion wait, and go to tolvane, in that order and once, at the first
// poll after tolvane is back that still hands out the address for its
// checks. The checks are not run again.
TEST(UnsentReportsTest, GoAgainWhileTheAssignmentIsHandedOut) {
  for (Outage::Kind kind : {Outage::Kind::ServerError, Outage::Kind::Closed}) {
    SCOPED_TRACE(kind == Outage::Kind::Closed ? "tolvane gone" : "tolvane answers 503");
    Harness h;
    h.echo.Reply("GET", "/ok", 200, "");
    h.opts.traceroute_program = h.Script("traceroute", "echo ' 1  127.0.0.1  0.1 ms'");
    const std::string refused = h.RefusedURL("/x");
    h.Assign(kChecking7);
    Outage outage(h, kind);
    auto agent = h.Make();
    ContextPtr ctx = Context::Background();

    outage.Begin();
    agent->runChecks(ctx, assignment({{"https", {h.EchoURL("/ok"), refused}}}));
    agent->pollOnce(ctx);  // still out: nothing is lost
    EXPECT_TRUE(outage.Routes().empty());
    outage.End();
    agent->pollOnce(ctx);
    agent->pollOnce(ctx);

    ASSERT_THAT(outage.Routes(), ElementsAre("results", "events", "complete"));
    const nlohmann::json results = outage.Body(0)["results"];
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0]["target"], h.EchoURL("/ok"));
    EXPECT_EQ(results[1]["target"], refused);
    EXPECT_EQ(outage.Body(1)["event_type"], "traceroute_result");
    EXPECT_EQ(outage.Body(1)["ip_id"], 7);
    EXPECT_EQ(outage.Body(2), nlohmann::json({{"ip_id", 7}}));
    EXPECT_EQ(h.echo.Requests().size(), 1u) << "the checks ran once";
    EXPECT_EQ(h.logs.Matching("traceroute start").size(), 1u);
    EXPECT_EQ(h.logs.Matching("kept reports sent").size(), 1u);
  }
}

// Once tolvane hands out something else, what was kept for the address is
// dropped, said so, and reported to tolvane once.
TEST(UnsentReportsTest, DroppedWhenTheAssignmentChanges) {
  struct Case {
    std::string name;
    int status;        // of the assignment poll
    std::string body;  // its reply
  };
  const std::vector<Case> cases = {
      {"no work", 204, ""},
      {"another address", 200, R"({"ip_id":8,"ip_address":"203.0.113.11","phase":"checking"})"},
      {"the address again for a self-check",
       200,
       R"({"ip_id":7,"ip_address":"203.0.113.10","phase":"awaiting_self_check"})"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Harness h;
    h.echo.Reply("GET", "/ok", 200, "");
    Outage outage(h, Outage::Kind::ServerError);
    auto agent = h.Make();
    ContextPtr ctx = Context::Background();
    outage.Begin();
    agent->runChecks(ctx, assignment({{"https", {h.EchoURL("/ok")}}}));
    outage.End();
    h.tolvane.Reply("GET", "/api/v1/agents/v1/assignment", tc.status, tc.body);
    agent->pollOnce(ctx);
    h.Assign(kChecking7);
    agent->pollOnce(ctx);
    // The one results post after the outage is the report, not the results.
    const auto report = nlohmann::json::parse(R"({"results":[],"dropped":[{"ip_id":7,"results":1,"events":0,)"
                                              R"("complete":true}]})");
    size_t posts = 0;
    for (size_t i = 0; i < outage.Routes().size(); i++) {
      if (outage.Routes()[i] != "results") continue;
      posts++;
      EXPECT_EQ(outage.Body(i), report) << "the kept results went after all";
    }
    EXPECT_EQ(posts, 1u);
    auto dropped = h.logs.Matching("kept reports dropped");
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_THAT(dropped[0], HasSubstr("ip_id=7 attempt=0 results=1 events=0 complete=true"));
  }
}

// The final step tries a post that found a failing tolvane three times and
// keeps it for the next polls; the completion waits behind the results. A
// refusal is final, and the completion follows it.
TEST(UnsentReportsTest, FinalPostTries) {
  struct Case {
    std::string route;  // the route that fails during the run
    int status;
    size_t results_in_run, completes_in_run;    // posts of each route during the run
    size_t results_later, completes_later;      // at the next poll, tolvane answering again
  };
  const std::vector<Case> cases = {
      {"results", 503, 3, 0, 1, 1}, {"results", 500, 3, 0, 1, 1}, {"results", 400, 1, 1, 0, 0},
      {"results", 404, 1, 1, 0, 0}, {"complete", 503, 1, 3, 0, 1}, {"complete", 404, 1, 1, 0, 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.route + " " + std::to_string(tc.status));
    Harness h;
    h.echo.Reply("GET", "/ok", 200, "");
    std::atomic<bool> failing{true};
    h.tolvane.Handle("POST", "/api/v1/agents/v1/" + tc.route, [&](platform::ResponseWriter& w, const Recorded&) {
      w.WriteHeader(failing ? tc.status : 200);
      w.Write(failing ? R"({"error":"x"})" : R"({"ok":true})");
    });
    h.Assign(kChecking7);
    auto agent = h.Make();
    auto count = [&](const std::string& route) {
      size_t n = 0;
      for (const std::string& r : routes(h)) n += r == route;
      return n;
    };
    agent->runChecks(Context::Background(), assignment({{"https", {h.EchoURL("/ok")}}}));
    EXPECT_EQ(count("results"), tc.results_in_run);
    EXPECT_EQ(count("complete"), tc.completes_in_run);
    EXPECT_EQ(agent->lastHandledIPID(), 7);
    failing = false;
    agent->pollOnce(Context::Background());
    EXPECT_EQ(count("results"), tc.results_in_run + tc.results_later);
    EXPECT_EQ(count("complete"), tc.completes_in_run + tc.completes_later);
    EXPECT_EQ(routes(h).back(), tc.completes_later > 0 ? "complete" : "assignment");
  }
}

// tolvane's answer when its store cannot write (a full disk: 500 with the
// store's text) takes nothing: the results and the completion are kept and
// go again, unchanged, until tolvane takes them.
TEST(UnsentReportsTest, AStoreFailureAnswerKeepsEverythingUntilTaken) {
  for (const std::string route : {"results", "complete"}) {
    SCOPED_TRACE(route);
    Harness h;
    h.echo.Reply("GET", "/ok", 200, "");
    std::atomic<bool> full{true};
    std::vector<std::string> bodies;
    std::mutex mu;
    h.tolvane.Handle("POST", "/api/v1/agents/v1/" + route, [&](platform::ResponseWriter& w, const Recorded& r) {
      {
        std::lock_guard lk(mu);
        bodies.push_back(r.body);
      }
      w.WriteHeader(full ? 500 : 200);
      w.Write(full ? R"({"error":"database or disk is full"})" : R"({"ok":true})");
    });
    h.Assign(kChecking7);
    auto agent = h.Make();
    agent->runChecks(Context::Background(), assignment({{"https", {h.EchoURL("/ok")}}}));
    agent->pollOnce(Context::Background());  // still full: kept again
    full = false;
    agent->pollOnce(Context::Background());
    auto got = [&] {
      std::lock_guard lk(mu);
      return bodies;
    };
    const std::vector<std::string> sent = got();
    ASSERT_GE(sent.size(), 3u);
    for (const auto& b : sent) EXPECT_EQ(b, sent.front()) << "sent again as it was";
    agent->pollOnce(Context::Background());
    EXPECT_EQ(got().size(), sent.size()) << "once taken, not sent again";
    EXPECT_EQ(resultPosts(h).back().size(), 1u);
    EXPECT_EQ(routes(h).back(), "assignment") << "the completion went after the results";
    size_t completes = 0;
    for (const std::string& r : routes(h)) completes += r == "complete";
    EXPECT_GE(completes, 1u);
  }
}

// A traceroute event that found a failing tolvane is posted again before the
// completion, and only once taken.
TEST(UnsentReportsTest, TracerouteEventRetriedBeforeTheCompletion) {
  Harness h;
  h.opts.traceroute_program = h.Script("traceroute", "echo ' 1  127.0.0.1  0.1 ms'");
  std::atomic<int> events{0};
  h.tolvane.Handle("POST", "/api/v1/agents/v1/events", [&](platform::ResponseWriter& w, const Recorded&) {
    w.WriteHeader(++events <= 2 ? 502 : 200);
    w.Write("{}");
  });
  const std::string refused = h.RefusedURL("/x");
  auto agent = h.Make();
  agent->runChecks(Context::Background(), assignment({{"https", {refused}}}));
  EXPECT_THAT(routes(h), ElementsAre("events", "results", "events", "events", "complete"));
  EXPECT_EQ(h.logs.Matching("msg=\"post event\" type=traceroute_result").size(), 2u);
}

// While the run goes on, the flusher posts a traceroute event again whose
// first post found a failing tolvane, before the run reaches its final step.
TEST(UnsentReportsTest, FlusherRetriesATracerouteEvent) {
  Harness h;
  Gate gate;
  h.echo.Handle("GET", "/slow", [&gate](platform::ResponseWriter& w, const Recorded&) {
    gate.Wait();
    w.Write("ok");
  });
  h.opts.traceroute_program = h.Script("traceroute", "echo ' 1  127.0.0.1  0.1 ms'");
  h.cfg.Checks.ResultsFlushSeconds = 1;
  // Far beyond the fake time this test moves.
  h.cfg.Checks.HTTPSTimeoutSeconds = 600;
  h.cfg.Checks.Traceroute.TimeoutSeconds = 600;
  std::atomic<int> events{0};
  std::atomic<int> taken{0};
  h.tolvane.Handle("POST", "/api/v1/agents/v1/events", [&](platform::ResponseWriter& w, const Recorded&) {
    const bool fail = ++events == 1;
    w.WriteHeader(fail ? 503 : 200);
    w.Write("{}");
    if (!fail) taken++;
  });
  const std::string refused = h.RefusedURL("/x");
  platform::FakeClock clock{platform::WallTime{}};
  auto agent = h.Make();
  ContextPtr ctx = Context::Background(clock);
  platform::TestThread run([&] { agent->runChecks(ctx, assignment({{"https", {refused, h.EchoURL("/slow")}}})); });
  ASSERT_TRUE(gate.WaitForArrivals(1));
  // Each second of fake time is a flusher tick and a look at the
  // traceroute; real time goes by for the posts in between.
  const auto until = std::chrono::steady_clock::now() + 30s;
  for (int s = 0; s < 300 && taken == 0 && std::chrono::steady_clock::now() < until; s++) {
    clock.Advance(1s);
    const auto step = std::chrono::steady_clock::now() + 100ms;
    while (taken == 0 && std::chrono::steady_clock::now() < step) std::this_thread::sleep_for(2ms);
  }
  const bool retried_during_run = taken == 1;
  gate.Open();
  run.join("the run of the checks");
  EXPECT_TRUE(retried_during_run) << "the event was not posted again while the run went on";
  EXPECT_EQ(events.load(), 2);
  EXPECT_EQ(routes(h).back(), "complete");
}

// tolvane hands out the same address again under another attempt (it was
// cancelled and submitted again, or its lease ran out) while the agent held
// reports of attempt 1: they are not sent to attempt 2 but dropped, with one
// report of them; attempt 2 is checked, and each of its reports names it.
TEST(UnsentReportsTest, NeverSentToAnotherAttempt) {
  Harness h;
  h.opts.traceroute_program = h.Script("traceroute", "echo ' 1  127.0.0.1  0.1 ms'");
  const std::string refused = h.RefusedURL("/x");
  Outage outage(h, Outage::Kind::ServerError);
  auto agent = h.Make();
  ContextPtr ctx = Context::Background();
  Assignment first{7, "203.0.113.10", "checking", {{"https", {refused}}}, 1};
  outage.Begin();
  agent->runChecks(ctx, first);
  outage.End();
  h.Assign(R"({"ip_id":7,"ip_address":"203.0.113.10","phase":"checking","attempt":2,)"
           R"("check_config":[{"type":"https","targets":[")" +
           refused + R"("]}]})");
  agent->pollOnce(ctx);
  agent->pollOnce(ctx);  // attempt 2 again: its run is done

  ASSERT_THAT(outage.Routes(), ElementsAre("results", "events", "results", "complete"));
  EXPECT_EQ(outage.Body(0), nlohmann::json::parse(R"({"results":[],"dropped":[{"ip_id":7,"attempt":1,"results":1,)"
                                                   R"("events":1,"complete":true}]})"));
  EXPECT_EQ(outage.Body(1)["event_type"], "traceroute_result");
  EXPECT_EQ(outage.Body(1)["attempt"], 2);
  EXPECT_EQ(outage.Body(2)["results"][0]["attempt"], 2);
  EXPECT_EQ(outage.Body(3), nlohmann::json::parse(R"({"ip_id":7,"attempt":2})"));
  EXPECT_EQ(h.logs.Matching("traceroute start").size(), 2u) << "one run per attempt";
  EXPECT_THAT(h.logs.Matching("kept reports dropped"),
              ElementsAre(HasSubstr("ip_id=7 attempt=1 results=1 events=1 complete=true")));
}

// A reply lost after tolvane took a report (the request timed out): the
// agent sends the report again unchanged, so that tolvane knows it for the
// same one (a traceroute by its address, cycle and target; results by their
// check key; the completion is a mark).
TEST(UnsentReportsTest, AReportWhoseReplyWasLostGoesAgainUnchanged) {
  Harness h;
  h.opts.traceroute_program = h.Script("traceroute", "echo ' 1  127.0.0.1  0.1 ms'");
  const std::string refused = h.RefusedURL("/x");
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::atomic<int> events{0};
  h.tolvane.Handle("POST", "/api/v1/agents/v1/events", [&](platform::ResponseWriter& w, const Recorded&) {
    if (++events == 1) {
      // Taken, but the reply comes only after the agent gave up on it.
      std::unique_lock lk(mu);
      cv.wait_for(lk, 5s, [&] { return done; });
    }
    w.Write(R"({"ok":true})");
  });
  apiclient::Client client{h.tolvane.URL(), std::make_shared<platform::HTTPClient>(), 300ms, "agent-token"};
  Agent agent(h.cfg, std::move(client), h.logs.logger(), h.opts);
  agent.runChecks(Context::Background(), Assignment{7, "203.0.113.10", "checking", {{"https", {refused}}}, 3});
  {
    std::lock_guard lk(mu);
    done = true;
  }
  cv.notify_all();
  std::vector<std::string> bodies;
  for (const Recorded& r : h.tolvane.Requests()) {
    if (r.path.ends_with("/events")) bodies.push_back(r.body);
  }
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0], bodies[1]);
  auto body = *platform::ParseJSON(bodies[0]);
  EXPECT_EQ(body["attempt"], 3);
  EXPECT_EQ(routes(h).back(), "complete");
}

// tolvane back under another agent token: its 401 is one ERROR naming the
// token's variable; reports wait (the poll interval, then twice as long each
// time, at most a minute) and are dropped once tolvane hands out the
// address no more, with their report sent once the token is accepted
// again; no self-check runs while the token is refused, and a passed
// self-check whose report was refused starts no run.
TEST(UnsentReportsTest, ARefusedTokenBacksOffAndRecoversWithoutARestart) {
  Harness h;
  h.echo.Reply("GET", "/ok", 200, "");
  h.opts.final_post_waits = {};
  std::atomic<bool> refuse{true};
  for (std::string route : {"results", "events", "complete", "self-check"}) {
    h.tolvane.RefuseTokenWhile("POST", "/api/v1/agents/v1/" + route, refuse);
  }
  platform::FakeClock clock{platform::WallTime{} + std::chrono::hours(24 * 365 * 50)};
  ContextPtr ctx = Context::Background(clock);
  auto agent = h.Make();
  auto posts = [&] {
    size_t n = 0;
    for (const std::string& r : routes(h)) n += r == "results" || r == "events" || r == "complete" || r == "self-check";
    return n;
  };

  agent->runChecks(ctx, assignment({{"https", {h.EchoURL("/ok")}}}));
  EXPECT_EQ(posts(), 1u) << "the results were refused; the completion waits behind them";
  auto errors = h.logs.Matching("level=ERROR");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], HasSubstr("msg=\"tolvane refused the agent token: check the token variable\" "
                                   "env=TOLVANE_AGENT_TOKEN retry_in=5s err=\"POST /api/v1/agents/v1/results: status 401"));
  h.Assign(kChecking7);
  clock.Advance(5s - 1ms);
  agent->pollOnce(ctx);
  EXPECT_EQ(posts(), 1u) << "within the wait";
  clock.Advance(1ms);
  agent->pollOnce(ctx);
  EXPECT_EQ(posts(), 2u) << "the wait is over: refused again, the next wait is 10 s";
  // The window runs out: tolvane hands the address out no more.
  h.tolvane.Reply("GET", "/api/v1/agents/v1/assignment", 204);
  clock.Advance(10s);
  agent->pollOnce(ctx);
  EXPECT_EQ(posts(), 3u) << "the report of the dropped reports, refused too";
  refuse = false;  // the operator puts the right token back
  clock.Advance(20s);
  agent->pollOnce(ctx);
  ASSERT_EQ(posts(), 4u);
  const Recorded last = h.tolvane.Requests().back();
  EXPECT_EQ(*platform::ParseJSON(last.body),
            nlohmann::json::parse(R"({"results":[],"dropped":[{"ip_id":7,"results":1,"events":0,"complete":true}]})"));
  agent->pollOnce(ctx);
  EXPECT_EQ(posts(), 4u) << "taken: not sent again";
  EXPECT_EQ(h.logs.Matching("msg=\"tolvane accepts the agent token again\" env=TOLVANE_AGENT_TOKEN").size(), 1u);
  EXPECT_EQ(h.logs.Matching("level=ERROR").size(), 1u) << "one ERROR for the whole refusal";

  // Refused again at a self-check: it passed, but no run follows its
  // refused report, and no self-check runs again before the wait is over.
  refuse = true;
  h.Assign(R"({"ip_id":8,"ip_address":"203.0.113.10","phase":"awaiting_self_check",)"
           R"("check_config":[{"type":"https","targets":[")" +
           h.EchoURL("/ok") + R"("]}]})");
  agent->pollOnce(ctx);
  EXPECT_THAT(h.logs.Matching("self-check report not answered: no egress run"), ElementsAre(HasSubstr("ip_id=8")));
  agent->pollOnce(ctx);
  size_t echoes = 0, checks = 0;
  for (const Recorded& r : h.echo.Requests()) {
    echoes += r.path == "/ip";
    checks += r.path == "/ok";
  }
  EXPECT_EQ(echoes, 1u) << "one self-check";
  EXPECT_EQ(checks, 1u) << "only the first run's check";
  EXPECT_EQ(h.logs.Matching("level=ERROR").size(), 2u) << "a new refusal, said once";
}

// A stop in the middle: the running check ends, the rest end at once, the
// traceroutes are cancelled, the final posts fail without an ERROR, and every
// thread of the run has ended when runChecks returns.
TEST(EgressTest, StopDuringRun) {
  Harness h;
  Gate gate;
  h.echo.Handle("GET", "/hang", [&gate](platform::ResponseWriter& w, const Recorded&) {
    gate.Wait();
    w.Write("late");
  });
  h.opts.traceroute_program = h.Script("traceroute", "echo start; exec sleep 30");
  h.cfg.Checks.ResultsFlushSeconds = 1;
  const std::string refused = h.RefusedURL("/");
  auto agent = h.Make();
  ContextPtr ctx = Context::WithCancel(Context::Background());
  platform::TestThread run([&] {
    agent->runChecks(ctx, assignment({{"https", {refused, h.EchoURL("/hang"), h.EchoURL("/hang")}}}));
  });
  ASSERT_TRUE(gate.WaitForArrivals(1));
  ASSERT_TRUE(Eventually([&] { return !h.logs.Matching("traceroute start").empty(); }));
  ctx->Cancel();
  run.join("the run of the checks");
  gate.Open();
  // One traceroute per failed target, the cancelled ones included.
  auto finish = h.logs.Matching("traceroute finish");
  ASSERT_EQ(finish.size(), 3u);
  for (const std::string& line : finish) EXPECT_THAT(line, HasSubstr("status=error"));
  // The posts the stop cut short are no failure to log (the program is
  // ending), and the completion, which would go after them, is not tried.
  EXPECT_EQ(h.logs.Matching("msg=\"post results\"").size(), 0u);
  EXPECT_EQ(h.logs.Matching("msg=\"post complete\"").size(), 0u);
  EXPECT_EQ(h.logs.Matching("msg=\"post event\"").size(), 0u);
  EXPECT_EQ(agent->lastHandledIPID(), 7);
  EXPECT_EQ(gate.WaitForArrivals(1), true);
  // Only the first slow check reached the service: the last one ended at once.
  int hangs = 0;
  for (const Recorded& r : h.echo.Requests()) hangs += r.path == "/hang";
  EXPECT_EQ(hangs, 1);
}

}  // namespace
}  // namespace agentcore
