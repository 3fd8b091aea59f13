#include "internal/platform/free_port_testutil.h"
#include "internal/platform/wait_testutil.h"
#include "internal/probercore/prober.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/apiclient/faketolvane/fake_tolvane.h"
#include "internal/checkrunner/check_testutil.h"
#include "internal/platform/fake_clock.h"
#include "internal/platform/http_client.h"
#include "internal/platform/json.h"
#include "internal/platform/timetext.h"

namespace probercore {
namespace {

using namespace std::chrono_literals;
using apiclient::faketolvane::FakeTolvane;
using apiclient::faketolvane::Recorded;
using checkrunner::testutil::ScriptServer;
using checkrunner::testutil::TestPKI;
using checkrunner::testutil::TLSServer;
using platform::Context;
using platform::ContextPtr;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;
using Kind = PlannedCheck::Kind;

constexpr const char* kSite = "site-1";
constexpr const char* kHeartbeat = "/api/v1/probers/site-1/heartbeat";
constexpr const char* kAssignments = "/api/v1/probers/site-1/assignments";
constexpr const char* kResults = "/api/v1/probers/site-1/results";
constexpr const char* kRegister = "/api/v1/probers/register";

// ---- what an assignment asks for ----

// An assignment list as the prober reads tolvane's reply.
platform::Result<std::vector<Assignment>> decodeList(const nlohmann::json& v) {
  std::vector<Assignment> list;
  PLATFORM_RETURN_IF_ERROR(wire::Decode(v, list));
  return list;
}

TEST(PlanChecks, FollowsPortsTLSListAndICMP) {
  const PlannedCheck tcp80{Kind::TCP, 80, ""}, tcp22{Kind::TCP, 22, ""}, ssh{Kind::SSH, 22, ""},
      tcp443{Kind::TCP, 443, ""}, icmp{Kind::ICMP, 0, ""};
  struct Case {
    std::string name;
    std::string json;  // one assignment as tolvane sends it
    std::vector<PlannedCheck> want;
  };
  const std::vector<Case> cases = {
      {"default TLS on 443, ssh after 22, icmp last",
       R"({"ports":[80,22,443],"tls_checks":null,"icmp":true})",
       {tcp80, tcp22, ssh, tcp443, {Kind::TLS, 443, ""}, icmp}},
      {"absent list applies the default too", R"({"ports":[443]})", {tcp443, {Kind::TLS, 443, ""}}},
      {"no 443, no default TLS", R"({"ports":[80,8080],"tls_checks":null})", {tcp80, {Kind::TCP, 8080, ""}}},
      {"empty list means no TLS", R"({"ports":[443],"tls_checks":[]})", {tcp443}},
      {"listed checks run as listed, also off the ports",
       R"({"ports":[443],"tls_checks":[{"port":443,"version":"1.3"},{"port":8443,"version":"1.2"}]})",
       {tcp443, {Kind::TLS, 443, "1.3"}, {Kind::TLS, 8443, "1.2"}}},
      {"nothing at all", R"({"ports":[],"tls_checks":null,"icmp":false})", {}},
      {"null ports", R"({"ports":null,"icmp":true})", {icmp}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto v = platform::ParseJSON("[" + tc.json + "]");
    ASSERT_TRUE(v) << v.error().text();
    auto list = decodeList(*v);
    ASSERT_TRUE(list) << list.error().text();
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ(PlanChecks(list->front()), tc.want);
  }
}

TEST(DecodeAssignments, KeepsTheThreeTLSFormsAndRefusesWrongTypes) {
  auto decode = [](const std::string& text) {
    auto v = platform::ParseJSON(text);
    EXPECT_TRUE(v) << text;
    return decodeList(v ? *v : nlohmann::json());
  };
  auto one = decode(R"([{"ip_id":7,"ip_address":"198.51.100.7","ports":[22],"icmp":true,"tls_checks":[],"x":1}])");
  ASSERT_TRUE(one) << one.error().text();
  EXPECT_EQ(one->front(), (Assignment{7, "198.51.100.7", {22}, true, std::vector<inbound::TLSCheck>{}}));
  auto null = decode(R"([{"ip_id":8,"tls_checks":null}])");
  ASSERT_TRUE(null);
  EXPECT_EQ(null->front().TLSChecks, std::nullopt);

  auto none = decode("null");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  const std::vector<std::pair<std::string, std::string>> bad = {
      {R"({"ip_id":1})", "json: cannot unmarshal object into value of type []assignment"},
      {R"([1])", "json: cannot unmarshal number 1 into field [0] of type assignment"},
      {R"([{"ip_id":"1"}])", "json: cannot unmarshal string into field [0].ip_id of type int64"},
      {R"([{"ip_id":1.5}])", "json: cannot unmarshal number 1.5 into field [0].ip_id of type int64"},
      {R"([{"ip_address":3}])", "json: cannot unmarshal number 3 into field [0].ip_address of type string"},
      {R"([{"ports":[80,"22"]}])", "json: cannot unmarshal string into field [0].ports[1] of type int64"},
      {R"([{"icmp":"yes"}])", "json: cannot unmarshal string into field [0].icmp of type bool"},
      {R"([{"tls_checks":{"port":443}}])", "json: cannot unmarshal object into field [0].tls_checks of type []object"},
      {R"([{"tls_checks":[{"port":"443"}]}])",
       "json: cannot unmarshal string into field [0].tls_checks[0].port of type int64"},
  };
  for (const auto& [text, want] : bad) {
    auto got = decode(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().text(), want) << text;
  }
}

TEST(ClientTimeout, AddsFiveSecondsToAPositiveTCPTimeout) {
  config::Prober cfg;
  const std::vector<std::pair<int64_t, platform::Duration>> cases = {{5, 10s}, {1, 6s}, {0, 15s}, {-3, 15s}};
  for (const auto& [tcp, want] : cases) {
    cfg.Checks.TCPTimeoutSeconds = tcp;
    EXPECT_EQ(ClientTimeout(cfg), want) << tcp;
  }
}

// ---- against a fake tolvane and real peers on 127.0.0.1 ----

// Log lines of one test.
class LogLines {
 public:
  std::shared_ptr<platform::Logger> Logger() {
    return std::make_shared<platform::Logger>([this](std::string_view line) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(line);
    });
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  // The lines at `level` ("ERROR", "WARN").
  std::vector<std::string> At(const std::string& level) const {
    std::vector<std::string> out;
    for (const auto& l : Lines()) {
      if (l.find(" level=" + level + " ") != std::string::npos) out.push_back(l);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

class ProberTest : public testing::Test {
 protected:
  ProberTest() {
    cfg_.SiteID = kSite;
    cfg_.TolvaneURL = fake_.URL();
    cfg_.TolvaneTokenEnv = "TOLVANE_AGENT_TOKEN";
    cfg_.PollIntervalSeconds = 5;
    cfg_.Checks = {2, 1, 1};
    fake_.Reply("POST", kHeartbeat, 200, R"({"ok":true})");
    fake_.CheckBodies();
  }
  ~ProberTest() override {
    EXPECT_THAT(fake_.BodyMismatches(), testing::IsEmpty()) << "the prober sent a body not of its wire definition";
  }

  Prober prober(Options opts = {}) {
    auto client = std::make_shared<apiclient::Client>(
        apiclient::Client{fake_.URL(), std::make_shared<platform::HTTPClient>(), 10s, "agent-token"});
    return Prober(cfg_, client, logs_.Logger(), std::move(opts));
  }

  // The requests so far as "METHOD path".
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    for (const auto& r : fake_.Requests()) out.push_back(r.method + " " + r.path);
    return out;
  }
  // The bodies of the results POSTs, parsed.
  std::vector<nlohmann::json> posted() const {
    std::vector<nlohmann::json> out;
    for (const auto& r : fake_.Requests()) {
      if (r.path == kResults) out.push_back(platform::ParseJSON(r.body).value_or(nullptr));
    }
    return out;
  }

  FakeTolvane fake_;
  config::Prober cfg_;
  LogLines logs_;
};

// The bodies of the results posts `fake` got.
std::vector<std::string> posted_to(const FakeTolvane& fake) {
  std::vector<std::string> out;
  for (const auto& r : fake.Requests()) {
    if (r.path == kResults) out.push_back(r.body);
  }
  return out;
}

// A peer that accepts and closes: a TCP connect passes.
ScriptServer::Script acceptAndClose() {
  return [](int, const std::atomic<bool>&) {};
}

// The bytes of every body the prober sends, as a peer of an earlier build
// reads them: the attempt only when tolvane named one, a null list for an
// address without checks, and no body on a heartbeat.
TEST_F(ProberTest, EveryRequestGoesOutInItsOneForm) {
  ScriptServer open(acceptAndClose());
  ASSERT_TRUE(open.ok());
  const std::string port = std::to_string(open.port());
  fake_.Reply("GET", kAssignments, 200,
              R"([{"ip_id":11,"ip_address":"127.0.0.1","ports":[)" + port +
                  R"(],"icmp":false,"tls_checks":[],"attempt":3},)"
                  R"({"ip_id":12,"ip_address":"127.0.0.1","ports":[],"icmp":false,"tls_checks":[],"attempt":4},)"
                  R"({"ip_id":13,"ip_address":"127.0.0.1","ports":[)" + port + R"(],"icmp":false,"tls_checks":null}])");
  fake_.Reply("POST", kResults, 200, R"({"ok":true})");
  // A fake clock: every check takes 0 ms and is made at one time.
  platform::FakeClock clock{platform::WallTime{} + std::chrono::seconds(1714557600)};

  prober().PollOnce(Context::Background(clock));

  std::vector<std::string> got;
  for (const auto& r : fake_.Requests()) got.push_back(r.method + " " + r.path + " " + r.body);
  const std::string result = R"("ip_address":"127.0.0.1","check_type":"tcp-)" + port +
                             R"(","success":true,"latency_ms":0,"detail":"ok","checked_at":"2024-05-01T10:00:00Z",)"
                             R"("complete":true}]})";
  EXPECT_THAT(got, ElementsAre("POST " + std::string(kHeartbeat) + " ", "GET " + std::string(kAssignments) + " ",
                               "POST " + std::string(kResults) + R"( {"results":[{"ip_id":11,"attempt":3,)" + result,
                               "POST " + std::string(kResults) + R"( {"results":null})",
                               "POST " + std::string(kResults) + R"( {"results":[{"ip_id":13,)" + result));
}

TEST_F(ProberTest, PostsEachAddressInReplyOrderWithTheMarkOnTheLastResult) {
  TestPKI pki;
  ASSERT_TRUE(pki.ok);
  ScriptServer open(acceptAndClose());
  TLSServer tls13(pki, TLS1_3_VERSION, TLS1_3_VERSION);
  TLSServer tls12(pki, TLS1_2_VERSION, TLS1_2_VERSION);
  ASSERT_TRUE(open.ok());
  const platform::RefusedPort refused;
  const int closed_port = refused.port();
  // The second TLS check's port is not among the ports; the second address
  // (127.0.0.2) has no listener at all.
  const std::string settings = fmt::format(
      R"("ports":[{},{}],"icmp":false,"tls_checks":[{{"port":{},"version":"1.3"}},{{"port":{},"version":"1.2"}}])",
      open.port(), closed_port, tls13.port(), tls12.port());
  fake_.Reply("GET", kAssignments, 200,
              fmt::format(R"([{{"ip_id":11,"ip_address":"127.0.0.1",{0}}},{{"ip_id":12,"ip_address":"127.0.0.2",{0}}}])",
                          settings));
  fake_.Reply("POST", kResults, 200, R"({"accepted":6,"ignored":0})");

  prober().PollOnce(Context::Background());

  EXPECT_THAT(calls(), ElementsAre("POST " + std::string(kHeartbeat), "GET " + std::string(kAssignments),
                                   "POST " + std::string(kResults), "POST " + std::string(kResults)));
  auto bodies = posted();
  ASSERT_EQ(bodies.size(), 2u);
  const std::vector<std::string> types = {fmt::format("tcp-{}", open.port()), fmt::format("tcp-{}", closed_port),
                                          fmt::format("tls-{}", tls13.port()), fmt::format("tls-{}", tls12.port())};
  for (size_t b = 0; b < 2; b++) {
    SCOPED_TRACE(b);
    const auto& results = bodies[b]["results"];
    ASSERT_TRUE(results.is_array());
    ASSERT_EQ(results.size(), types.size());
    for (size_t i = 0; i < results.size(); i++) {
      const auto& r = results[i];
      std::vector<std::string> keys;
      for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
      // nlohmann sorts keys: the check is on the set, the order on the raw body below.
      EXPECT_THAT(keys, ElementsAre("check_type", "checked_at", "complete", "detail", "ip_address", "ip_id",
                                    "latency_ms", "success"));
      EXPECT_EQ(r["ip_id"], b == 0 ? 11 : 12);
      EXPECT_EQ(r["ip_address"], b == 0 ? "127.0.0.1" : "127.0.0.2");
      EXPECT_EQ(r["check_type"], types[i]);
      EXPECT_EQ(r["complete"], i + 1 == results.size());
      EXPECT_TRUE(platform::ParseTimeText(r["checked_at"].get<std::string>())) << r["checked_at"];
    }
    if (b == 0) {
      EXPECT_EQ(results[0]["detail"], "ok");
      EXPECT_EQ(results[0]["success"], true);
      EXPECT_THAT(results[1]["detail"].get<std::string>(), HasSubstr("connection refused"));
      EXPECT_EQ(results[1]["success"], false);
      EXPECT_EQ(results[2]["detail"], "TLS 1.3: ok");
      EXPECT_EQ(results[3]["detail"], "TLS 1.2: ok");
    } else {
      for (const auto& r : results) {
        EXPECT_EQ(r["success"], false);
        EXPECT_THAT(r["detail"].get<std::string>(), HasSubstr("connection refused"));
      }
    }
  }
  const std::string raw = fake_.Requests()[2].body;
  EXPECT_THAT(raw, StartsWith(R"({"results":[{"ip_id":11,"ip_address":"127.0.0.1","check_type":"tcp-)"));
  EXPECT_THAT(raw, HasSubstr(R"("success":true,"latency_ms":)"));
  EXPECT_THAT(raw, HasSubstr(R"(,"detail":"ok","checked_at":")"));
  for (const auto& r : fake_.Requests()) {
    if (r.path == kResults) {
      EXPECT_EQ(r.headers.Get("Authorization"), "Bearer agent-token");
    }
  }
  EXPECT_TRUE(logs_.At("ERROR").empty());
}

TEST_F(ProberTest, RepliesWithoutWorkAndFailedCalls) {
  struct Case {
    std::string name;
    int heartbeat_status;
    int list_status;
    std::string list_body;
    int results_status;
    std::vector<std::string> want_calls;
    std::vector<std::string> want_results;  // raw bodies
    std::vector<std::string> want_errors;   // msg=... of ERROR lines, in order
  };
  const std::string hb = "POST " + std::string(kHeartbeat), get = "GET " + std::string(kAssignments),
                    post = "POST " + std::string(kResults);
  const std::string nothing = R"([{"ip_id":5,"ip_address":"127.0.0.1","ports":[],"icmp":false,"tls_checks":null}])";
  const std::vector<Case> cases = {
      {"no content", 200, 204, "", 200, {hb, get}, {}, {}},
      {"empty list", 200, 200, "[]", 200, {hb, get}, {}, {}},
      {"null list", 200, 200, "null", 200, {hb, get}, {}, {}},
      {"nothing to probe still posts", 200, 200, nothing, 200, {hb, get, post}, {R"({"results":null})"}, {}},
      {"heartbeat fails: no fetch", 500, 200, nothing, 200, {hb}, {}, {"msg=heartbeat"}},
      {"fetch fails", 200, 500, "", 200, {hb, get}, {}, {"msg=\"get assignments\""}},
      {"undecodable list", 200, 200, R"({"ip_id":5})", 200, {hb, get}, {}, {"msg=\"get assignments\""}},
      {"two addresses, both posts fail",
       200,
       200,
       R"([{"ip_id":5,"ip_address":"127.0.0.1"},{"ip_id":6,"ip_address":"127.0.0.3"}])",
       404,
       {hb, get, post, post},
       {R"({"results":null})", R"({"results":null})"},
       {"msg=\"post results\" ip=127.0.0.1", "msg=\"post results\" ip=127.0.0.3"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeTolvane fake;
    cfg_.TolvaneURL = fake.URL();
    fake.Reply("POST", kHeartbeat, tc.heartbeat_status, R"({"ok":true})");
    fake.Reply("GET", kAssignments, tc.list_status, tc.list_body);
    fake.Reply("POST", kResults, tc.results_status, R"({"error":"unknown ip_id"})");
    LogLines logs;
    auto client = std::make_shared<apiclient::Client>(
        apiclient::Client{fake.URL(), std::make_shared<platform::HTTPClient>(), 10s, ""});
    Prober(cfg_, client, logs.Logger()).PollOnce(Context::Background());

    std::vector<std::string> got_calls, got_results;
    for (const auto& r : fake.Requests()) {
      got_calls.push_back(r.method + " " + r.path);
      if (r.path == kResults) got_results.push_back(r.body);
    }
    EXPECT_EQ(got_calls, tc.want_calls);
    EXPECT_EQ(got_results, tc.want_results);
    auto errors = logs.At("ERROR");
    ASSERT_EQ(errors.size(), tc.want_errors.size());
    for (size_t i = 0; i < errors.size(); i++) {
      EXPECT_THAT(errors[i], HasSubstr("level=ERROR " + tc.want_errors[i] + " err=")) << errors[i];
    }
    EXPECT_TRUE(logs.At("WARN").empty());
  }
}

// ---- results that found tolvane out of reach ----

// One address whose only check is a TLS handshake with `peer`, so that the
// peer's accept count is the number of probes; listed in attempt 1, or with
// no attempt (0) as older services list it.
std::string tlsOnly(int64_t ip_id, int port, const std::string& version = "1.3", int64_t attempt = 1) {
  return fmt::format(R"([{{"ip_id":{},"ip_address":"127.0.0.1","ports":[],"icmp":false,)"
                     R"("tls_checks":[{{"port":{},"version":"{}"}}]{}}}])",
                     ip_id, port, version, attempt == 0 ? "" : fmt::format(R"(,"attempt":{})", attempt));
}

// Results whose post found tolvane failing (503) or gone are posted again,
// as they were and without probing again, by the polls that still list the
// address; while tolvane is gone its heartbeat fails and those polls end
// early. Once taken, nothing is kept.
TEST_F(ProberTest, KeptResultsGoAgainWhileTheAddressIsListed) {
  struct Case {
    const char* name;
    bool gone;
    int status;        // tolvane's answer while failing
    const char* body;
  } cases[] = {
      {"tolvane answers 503", false, 503, "{\"error\":\"database is locked\"}\n"},
      // What tolvane answers when its store cannot write.
      {"tolvane's store is full", false, 500, "{\"error\":\"database or disk is full\"}\n"},
      {"tolvane gone", true, 503, ""},
  };
  for (const Case& c : cases) {
    const bool gone = c.gone;
    SCOPED_TRACE(c.name);
    FakeTolvane fake;
    std::atomic<bool> failing{true};
    std::atomic<bool> stop_on_accept{gone};
    // The peer takes tolvane away while the address is probed, then closes:
    // the handshake fails, and the post finds nobody.
    ScriptServer peer([&](int, const std::atomic<bool>&) {
      if (stop_on_accept.exchange(false)) fake.Stop();
    });
    ASSERT_TRUE(peer.ok());
    cfg_.TolvaneURL = fake.URL();
    fake.Reply("POST", kHeartbeat, 200, R"({"ok":true})");
    fake.Reply("GET", kAssignments, 200, tlsOnly(5, peer.port()));
    std::vector<std::string> taken;
    fake.Handle("POST", kResults, [&](platform::ResponseWriter& w, const Recorded& r) {
      if (failing) {
        w.WriteHeader(c.status);
        w.Write(c.body);
        return;
      }
      taken.push_back(r.body);
      w.Write(R"({"ok":true})");
    });
    auto client = std::make_shared<apiclient::Client>(
        apiclient::Client{fake.URL(), std::make_shared<platform::HTTPClient>(), 10s, ""});
    Prober p(cfg_, client, logs_.Logger());
    ContextPtr ctx = Context::Background();

    p.PollOnce(ctx);
    p.PollOnce(ctx);  // still out
    EXPECT_EQ(peer.accepted(), 1);
    failing = false;
    if (gone) fake.Restart();
    p.PollOnce(ctx);
    EXPECT_EQ(peer.accepted(), 1) << "the address was probed again";
    ASSERT_EQ(taken.size(), 1u);
    auto body = platform::ParseJSON(taken[0]);
    ASSERT_TRUE(body);
    ASSERT_EQ((*body)["results"].size(), 1u);
    EXPECT_EQ((*body)["results"][0]["check_type"], fmt::format("tls-{}", peer.port()));
    EXPECT_EQ((*body)["results"][0]["complete"], true);
    for (const auto& r : fake.Requests()) {
      if (r.path == kResults) {
        EXPECT_EQ(r.body, taken[0]) << "a post went again changed";
      }
    }
    // Taken: a later listing of the address probes it again.
    p.PollOnce(ctx);
    EXPECT_EQ(peer.accepted(), 2);
  }
}

// What is kept goes only while tolvane lists the same assignment: a list
// without it, or with it under other settings, drops it (and says so). A
// refusal (4xx) keeps nothing, and neither does a post for an attempt
// tolvane did not name: a later list could not tell that attempt from the
// next, so the address is probed again.
TEST_F(ProberTest, KeptResultsAreDroppedWhenTheListChanges) {
  ScriptServer peer(acceptAndClose());
  ASSERT_TRUE(peer.ok());
  struct Case {
    std::string name;
    int first_status;  // of the first results post
    std::string later_list;
    int probes;             // in both polls
    size_t later_posts;     // in the second poll
    bool dropped;           // logged as dropped
  };
  const std::string same = tlsOnly(5, peer.port());
  const std::vector<Case> cases = {
      {"not listed any more: a report of what was dropped", 503, "[]", 1, 1, true},
      {"listed under other settings", 503, tlsOnly(5, peer.port(), "1.2"), 2, 1, true},
      {"refused: nothing kept", 404, same, 2, 1, false},
      {"no attempt named: nothing kept", 503, tlsOnly(5, peer.port(), "1.3", 0), 2, 1, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeTolvane fake;
    cfg_.TolvaneURL = fake.URL();
    fake.Reply("POST", kHeartbeat, 200, R"({"ok":true})");
    fake.Reply("GET", kAssignments, 200, tc.name.starts_with("no attempt") ? tc.later_list : same);
    fake.Reply("POST", kResults, tc.first_status, R"({"error":"x"})");
    LogLines logs;
    auto client = std::make_shared<apiclient::Client>(
        apiclient::Client{fake.URL(), std::make_shared<platform::HTTPClient>(), 10s, ""});
    Prober p(cfg_, client, logs.Logger());
    const int before = peer.accepted();
    p.PollOnce(Context::Background());
    fake.Reply("GET", kAssignments, 200, tc.later_list);
    fake.Reply("POST", kResults, 200, R"({"ok":true})");
    const size_t posts_before = posted_to(fake).size();
    p.PollOnce(Context::Background());
    EXPECT_EQ(peer.accepted() - before, tc.probes);
    EXPECT_EQ(posted_to(fake).size() - posts_before, tc.later_posts);
    auto warns = logs.At("WARN");
    EXPECT_EQ(warns.size(), tc.dropped ? 1u : 0u);
    if (tc.dropped && !warns.empty()) {
      EXPECT_THAT(warns[0], HasSubstr("msg=\"kept results dropped\" ip=127.0.0.1 ip_id=5"));
    }
  }
}

// One address whose only check is a TLS handshake with the peer on `port`,
// listed under `attempt`.
std::string tlsOnlyInAttempt(int64_t ip_id, int port, int64_t attempt) {
  return fmt::format(R"([{{"ip_id":{},"ip_address":"127.0.0.1","ports":[],"icmp":false,)"
                     R"("tls_checks":[{{"port":{},"version":"1.3"}}],"attempt":{}}}])",
                     ip_id, port, attempt);
}

// Results kept from attempt 1 of an address are not posted to attempt 2:
// tolvane lists the address again under attempt 2 (cancelled and submitted
// again, or its lease ran out) while the prober held them. It probes the
// address for attempt 2, and tells tolvane once what it dropped, again at
// later polls while that report is not taken.
TEST_F(ProberTest, ResultsKeptFromAnEarlierAttemptAreDroppedAndReported) {
  ScriptServer peer(acceptAndClose());
  ASSERT_TRUE(peer.ok());
  std::atomic<int> failing{1};  // posts to fail with 503 before tolvane takes them
  std::vector<nlohmann::json> taken;
  std::mutex mu;
  fake_.Handle("POST", kResults, [&](platform::ResponseWriter& w, const Recorded& r) {
    if (failing.fetch_sub(1) > 0) {
      w.WriteHeader(503);
      w.Write("{\"error\":\"database is locked\"}\n");
      return;
    }
    std::lock_guard lk(mu);
    taken.push_back(platform::ParseJSON(r.body).value_or(nullptr));
    w.Write(R"({"ok":true})");
  });
  fake_.Reply("GET", kAssignments, 200, tlsOnlyInAttempt(5, peer.port(), 1));
  Prober p = prober();
  ContextPtr ctx = Context::Background();
  p.PollOnce(ctx);  // attempt 1 probed, its post fails: kept
  ASSERT_EQ(peer.accepted(), 1);

  fake_.Reply("GET", kAssignments, 200, tlsOnlyInAttempt(5, peer.port(), 2));
  failing = 1;  // the report of what was dropped fails the first time
  p.PollOnce(ctx);
  EXPECT_EQ(peer.accepted(), 2) << "attempt 2 is probed";
  p.PollOnce(ctx);  // attempt 2 is still listed (its post was taken): probed again
  std::lock_guard lk(mu);
  ASSERT_EQ(taken.size(), 3u);
  // The first poll of attempt 2: the report failed, the results went.
  const auto& results = taken[0]["results"];
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["attempt"], 2);
  EXPECT_EQ(results[0]["complete"], true);
  EXPECT_FALSE(taken[0].contains("dropped"));
  // The next poll: the report first, then attempt 2's results again.
  EXPECT_EQ(taken[1], nlohmann::json::parse(R"({"results":[],"dropped":[{"ip_id":5,"attempt":1,"results":1,)"
                                            R"("events":0,"complete":true}]})"));
  EXPECT_EQ(taken[2]["results"][0]["attempt"], 2);
  // The first post, attempt 1's own, never went again.
  const auto all = posted();
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[0]["results"][0]["attempt"], 1);
  for (size_t i = 1; i < all.size(); i++) {
    for (const auto& r : all[i]["results"]) EXPECT_EQ(r["attempt"], 2) << "a post of attempt 1 went again: " << all[i];
  }
  auto warns = logs_.At("WARN");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_THAT(warns[0], HasSubstr("msg=\"kept results dropped\" ip=127.0.0.1 ip_id=5 attempt=1"));
}

// A 401 means the prober's token is not tolvane's: one ERROR naming the
// token's variable, then posts wait (the poll interval, doubling, at most a
// minute) while heartbeats and lists go on; what is kept is dropped once the
// address is not listed any more, and its report goes as soon as tolvane
// takes the token again, with no restart.
TEST_F(ProberTest, ARefusedTokenBacksOffAndRecoversWithoutARestart) {
  ScriptServer peer(acceptAndClose());
  ASSERT_TRUE(peer.ok());
  platform::FakeClock clock(platform::WallTime{} + std::chrono::hours(24 * 365 * 50));
  ContextPtr ctx = Context::Background(clock);
  std::atomic<bool> refuse{true};
  fake_.RefuseTokenWhile("POST", kResults, refuse);
  fake_.Reply("GET", kAssignments, 200, tlsOnlyInAttempt(5, peer.port(), 1));
  Prober p = prober();
  auto posts = [&] { return posted().size(); };

  p.PollOnce(ctx);
  EXPECT_EQ(posts(), 1u);
  EXPECT_EQ(peer.accepted(), 1);
  auto errors = logs_.At("ERROR");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], HasSubstr("msg=\"tolvane refused the agent token: check the token variable\" "
                                   "env=TOLVANE_AGENT_TOKEN retry_in=5s err=\"POST /api/v1/probers/site-1/results: "
                                   "status 401"));
  // Waits of 5 s, then 10 s, 20 s, 40 s, and then a minute each: a poll in a
  // wait posts nothing and probes nothing; the first after it posts what is kept.
  const std::vector<std::chrono::seconds> waits = {5s, 10s, 20s, 40s, 60s, 60s};
  size_t want_posts = 1;
  for (auto wait : waits) {
    SCOPED_TRACE(wait.count());
    clock.Advance(wait - 1ms);
    p.PollOnce(ctx);
    EXPECT_EQ(posts(), want_posts) << "within the wait";
    clock.Advance(1ms);
    p.PollOnce(ctx);
    EXPECT_EQ(posts(), ++want_posts) << "the wait is over";
    EXPECT_EQ(peer.accepted(), 1) << "kept results are not probed again";
  }
  EXPECT_EQ(logs_.At("ERROR").size(), 1u) << "one ERROR for the whole refusal";
  for (const auto& body : posted()) EXPECT_EQ(body, posted().front()) << "the kept post, unchanged";

  // The window runs out meanwhile: the address leaves the list, what was
  // kept is dropped, and its report waits for the token.
  fake_.Reply("GET", kAssignments, 200, "[]");
  p.PollOnce(ctx);
  EXPECT_EQ(posts(), want_posts) << "still in the wait";
  refuse = false;  // the operator puts the right token in place
  clock.Advance(60s);
  p.PollOnce(ctx);
  ASSERT_EQ(posts(), want_posts + 1);
  EXPECT_EQ(posted().back(), nlohmann::json::parse(R"({"results":[],"dropped":[{"ip_id":5,"attempt":1,"results":1,)"
                                                   R"("events":0,"complete":true}]})"));
  p.PollOnce(ctx);
  EXPECT_EQ(posts(), want_posts + 1) << "taken: not sent again";
  auto infos = logs_.Lines();
  EXPECT_EQ(std::count_if(infos.begin(), infos.end(),
                          [](const std::string& l) {
                            return l.find("msg=\"tolvane accepts the agent token again\" env=TOLVANE_AGENT_TOKEN") !=
                                   std::string::npos;
                          }),
            1);
  // Probing goes on as before.
  fake_.Reply("GET", kAssignments, 200, tlsOnlyInAttempt(6, peer.port(), 1));
  p.PollOnce(ctx);
  EXPECT_EQ(peer.accepted(), 2);
}

// tolvane refusing the token on the heartbeat and the list too: one ERROR
// for the whole refusal, however many polls meet it, and one INFO when the
// token is taken again.
TEST_F(ProberTest, ARefusedTokenIsSaidOnceForEveryRoute) {
  std::atomic<bool> refuse{true};
  fake_.RefuseTokenWhile("POST", kHeartbeat, refuse);
  fake_.RefuseTokenWhile("GET", kAssignments, refuse);
  Prober p = prober();
  ContextPtr ctx = Context::Background();
  for (int i = 0; i < 4; i++) p.PollOnce(ctx);
  refuse = false;
  fake_.Reply("GET", kAssignments, 200, "[]");
  p.PollOnce(ctx);
  p.PollOnce(ctx);
  auto errors = logs_.At("ERROR");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], HasSubstr("msg=\"tolvane refused the agent token: check the token variable\""));
  EXPECT_THAT(errors[0], HasSubstr("POST /api/v1/probers/site-1/heartbeat: status 401"));
  EXPECT_EQ(logs_.At("INFO").size(), 1u);
  EXPECT_THAT(logs_.At("INFO")[0], HasSubstr("msg=\"tolvane accepts the agent token again\""));
}

// Results tolvane answers it did not take are logged with why, and are not
// posted again: tolvane answered.
TEST_F(ProberTest, RefusedResultsAreLoggedWithWhy) {
  ScriptServer peer(acceptAndClose());
  ASSERT_TRUE(peer.ok());
  fake_.Reply("GET", kAssignments, 200, tlsOnly(5, peer.port()));
  fake_.Reply("POST", kResults, 200,
              R"({"ok":true,"ignored":1,"refused":[{"ip_id":5,"attempt":1,"results":1,)"
              R"("reason":"attempt 1 is over: the address is in attempt 2"}]})");
  Prober p = prober();
  p.PollOnce(Context::Background());
  fake_.Reply("GET", kAssignments, 200, "[]");
  p.PollOnce(Context::Background());
  auto warns = logs_.At("WARN");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_THAT(warns[0], HasSubstr("msg=\"tolvane refused results\" ip_id=5 attempt=1 results=1 "
                                  "reason=\"attempt 1 is over: the address is in attempt 2\""));
  EXPECT_EQ(posted().size(), 1u) << "taken as answered: nothing kept, nothing reported dropped";
}

// The fake clock moves only when the fake tolvane receives the first
// address's results, as if probing it had taken one poll interval.
TEST_F(ProberTest, ALongPollHeartbeatsBetweenAddresses) {
  platform::FakeClock clock(platform::WallTime{} + std::chrono::hours(24 * 365 * 50));
  fake_.Reply("GET", kAssignments, 200,
              R"([{"ip_id":1,"ip_address":"127.0.0.1"},{"ip_id":2,"ip_address":"127.0.0.1"},)"
              R"({"ip_id":3,"ip_address":"127.0.0.1"},{"ip_id":4,"ip_address":"127.0.0.1"}])");
  std::atomic<int> heartbeats{0};
  fake_.Handle("POST", kHeartbeat, [&](platform::ResponseWriter& w, const Recorded&) {
    // The one in the middle of the poll fails: the poll goes on.
    w.WriteHeader(++heartbeats == 2 ? 503 : 200);
    w.Write(R"({"ok":true})");
  });
  std::atomic<int> posts{0};
  fake_.Handle("POST", kResults, [&](platform::ResponseWriter& w, const Recorded&) {
    const int n = ++posts;
    if (n == 1) clock.Advance(5s);                  // a whole interval: heartbeat before #2
    if (n == 2) clock.Advance(4s);                  // less: none before #3
    if (n == 3) clock.Advance(1s + 1ms);            // 5 s since the last one: heartbeat before #4
    w.Write(R"({"accepted":0,"ignored":0})");
  });

  prober().PollOnce(Context::Background(clock));

  const std::string hb = "POST " + std::string(kHeartbeat), post = "POST " + std::string(kResults);
  EXPECT_THAT(calls(), ElementsAre(hb, "GET " + std::string(kAssignments), post, hb, post, post, hb, post));
  auto errors = logs_.At("ERROR");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], HasSubstr("level=ERROR msg=heartbeat err=\"POST /api/v1/probers/site-1/heartbeat: status 503"));
}

TEST_F(ProberTest, AStopInTheMiddleOfAnAddressEndsRunWithoutPosting) {
  ScriptServer silent([](int, const std::atomic<bool>& stopping) {
    checkrunner::testutil::Linger(stopping, 30'000);
  });
  ASSERT_TRUE(silent.ok());
  cfg_.Checks.TCPTimeoutSeconds = 60;
  fake_.Reply("POST", kRegister, 200, R"({"status":"registered"})");
  fake_.Reply("GET", kAssignments, 200,
              fmt::format(R"([{{"ip_id":1,"ip_address":"127.0.0.1","ports":[{0}],)"
                          R"("tls_checks":[{{"port":{0},"version":"1.3"}}],"icmp":true}}])",
                          silent.port()));
  fake_.Reply("POST", kResults, 200, R"({"accepted":0,"ignored":0})");

  ContextPtr ctx = Context::WithCancel(Context::Background());
  Prober p = prober();
  platform::Status result;
  platform::TestThread run([&] { result = p.Run(ctx); });
  // The TLS handshake waits on a peer that never answers.
  ASSERT_TRUE(platform::WaitUntil([&] { return silent.accepted() >= 2; }, "both connections to the silent peer"));
  ASSERT_EQ(silent.accepted(), 2);
  const auto stopped = std::chrono::steady_clock::now();
  ctx->Cancel();
  run.join("the prober's run");
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 2s);
  ASSERT_FALSE(result);
  EXPECT_TRUE(platform::Is(result.error(), platform::ErrCanceled)) << result.error().text();
  EXPECT_TRUE(posted().empty());
  EXPECT_TRUE(logs_.At("ERROR").empty());
}

TEST_F(ProberTest, RegistrationRetriesWithAGrowingWaitThenPolls) {
  platform::FakeClock clock(platform::WallTime{});
  std::atomic<int> attempts{0};
  fake_.Handle("POST", kRegister, [&](platform::ResponseWriter& w, const Recorded&) {
    if (++attempts <= 7) {
      w.WriteHeader(500);
      w.Write("{\"error\":\"store busy\"}\n");
      return;
    }
    w.Write(R"({"status":"registered"})");
  });
  fake_.Reply("GET", kAssignments, 204);
  Options opts;
  opts.hostname = [] { return platform::Result<std::string>(platform::Fail(platform::Error("no name"))); };

  ContextPtr ctx = Context::WithCancel(Context::Background(clock));
  Prober p = prober(opts);
  platform::Status result;
  platform::TestThread run([&] { result = p.Run(ctx); });
  const std::vector<std::string> waits = {"3s", "6s", "12s", "24s", "30s", "30s", "30s"};
  for (size_t i = 0; i < waits.size(); i++) {
    ASSERT_TRUE(clock.WaitForTimers(1));
    auto warns = logs_.At("WARN");
    ASSERT_EQ(warns.size(), i + 1);
    EXPECT_THAT(warns.back(), HasSubstr("msg=\"registration failed, will retry\" err=\"POST " + std::string(kRegister) +
                                        ": status 500: {\\\"error\\\":\\\"store busy\\\"}\\n\" retry_in=" + waits[i]));
    // A moment short of the wait does not retry.
    clock.Advance(std::chrono::seconds(std::stoi(waits[i])) - 1ms);
    EXPECT_EQ(attempts.load(), static_cast<int>(i + 1));
    clock.Advance(1ms);
  }
  // Registered: the first poll follows at once, the next one a period later.
  auto heartbeats = [&] {
    int n = 0;
    for (const auto& c : calls()) n += c == "POST " + std::string(kHeartbeat);
    return n;
  };
  ASSERT_TRUE(platform::WaitUntil([&] { return heartbeats() >= 1; }, "the first heartbeat"));
  ASSERT_TRUE(clock.WaitForTimers(1));  // the ticker
  clock.Advance(5s);
  EXPECT_TRUE(platform::WaitUntil([&] { return heartbeats() >= 2; }, "the second heartbeat"));
  EXPECT_EQ(heartbeats(), 2);
  ctx->Cancel();
  run.join("the prober's run");
  ASSERT_FALSE(result);
  EXPECT_TRUE(platform::Is(result.error(), platform::ErrCanceled));

  auto reqs = fake_.Requests();
  ASSERT_GE(reqs.size(), 8u);
  for (size_t i = 0; i < 8; i++) {
    EXPECT_EQ(reqs[i].path, kRegister);
    EXPECT_EQ(reqs[i].body, R"({"site_id":"site-1","hostname":""})");
  }
  auto infos = logs_.Lines();
  EXPECT_EQ(std::count_if(infos.begin(), infos.end(),
                          [](const std::string& l) { return l.find("level=INFO msg=registered site_id=site-1") != std::string::npos; }),
            1);
}

TEST_F(ProberTest, AStopWhileWaitingToRegisterAgainReturnsTheCancellation) {
  platform::FakeClock clock(platform::WallTime{});
  fake_.Reply("POST", kRegister, 503);
  ContextPtr ctx = Context::WithCancel(Context::Background(clock));
  Prober p = prober();
  platform::Status result;
  platform::TestThread run([&] { result = p.Run(ctx); });
  ASSERT_TRUE(clock.WaitForTimers(1));
  ctx->Cancel();
  run.join("the prober's run");
  ASSERT_FALSE(result);
  EXPECT_TRUE(platform::Is(result.error(), platform::ErrCanceled));
  EXPECT_THAT(calls(), ElementsAre("POST " + std::string(kRegister)));
}

// ---- the well-known ports, with ICMP, in a network namespace of the test ----

TEST_F(ProberTest, WellKnownPortsInOrderInANamespace) {
  if (!checkrunner::testutil::CanMakeNamespaces()) {
    GTEST_SKIP() << "needs root with CAP_NET_ADMIN to make network namespaces";
  }
  checkrunner::testutil::Netns net;
  const std::string ns = net.Add("site");
  ASSERT_FALSE(ns.empty());
  TestPKI pki;
  ASSERT_TRUE(pki.ok);
  net.In(ns, [&] {
    // Everything lives in the namespace: the fake tolvane, the peers on the
    // well-known ports and the prober's sockets.
    FakeTolvane fake;
    fake.Reply("POST", kHeartbeat, 200, R"({"ok":true})");
    fake.Reply("GET", kAssignments, 200,
               R"([{"ip_id":9,"ip_address":"127.0.0.1","ports":[80,22,443],"tls_checks":null,"icmp":true}])");
    fake.Reply("POST", kResults, 200, R"({"accepted":6,"ignored":0})");
    ScriptServer http(acceptAndClose(), "127.0.0.1", 80);
    ScriptServer ssh([](int fd, const std::atomic<bool>&) { checkrunner::testutil::SendAll(fd, "SSH-2.0-test\r\n"); },
                     "127.0.0.1", 22);
    TLSServer tls(pki, TLS1_2_VERSION, TLS1_3_VERSION, "127.0.0.1", 443);
    ASSERT_TRUE(http.ok() && ssh.ok());
    ASSERT_EQ(tls.port(), 443);
    cfg_.TolvaneURL = fake.URL();
    auto client = std::make_shared<apiclient::Client>(
        apiclient::Client{fake.URL(), std::make_shared<platform::HTTPClient>(), 10s, ""});
    Prober(cfg_, client, logs_.Logger()).PollOnce(Context::Background());

    std::vector<nlohmann::json> bodies;
    for (const auto& r : fake.Requests()) {
      if (r.path == kResults) bodies.push_back(platform::ParseJSON(r.body).value_or(nullptr));
    }
    ASSERT_EQ(bodies.size(), 1u);
    const auto& results = bodies[0]["results"];
    ASSERT_TRUE(results.is_array());
    std::vector<std::string> types, details;
    std::vector<bool> complete;
    for (const auto& r : results) {
      types.push_back(r["check_type"]);
      details.push_back(r["detail"]);
      complete.push_back(r["complete"]);
    }
    EXPECT_THAT(types, ElementsAre("tcp-80", "tcp-22", "ssh", "tcp-443", "tls-443", "icmp"));
    EXPECT_THAT(details, ElementsAre("ok", "ok", "ok", "ok", "ok", "ok"));
    EXPECT_THAT(complete, ElementsAre(false, false, false, false, false, true));
  });
}

}  // namespace
}  // namespace probercore
