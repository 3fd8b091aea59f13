/*
 * Acts as the probers of two sites, calling the routes for registration, heartbeat, assignments
 * and results and checking replies against the rows and events left behind. Most tests put an
 * address into checking, post a batch for one site and ask for the assignments again: an address
 * that is gone from the list has been completed for that site. Completion is kept per site slot
 * and attempt, and a refused result holds it back for its item. Time moves only through the fake
 * clock, which decides when a silent site counts as unreachable.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/httpapi/testutil.h"

namespace httpapi {
namespace {

using namespace std::chrono_literals;
using orchestrator::testing::Ev;

// Two sites, site-1 in slot 1 and site-2 in slot 2.
class ProberRoutesTest : public testing::RouteTest {
 protected:
  void SetUp() override {
    RouteTest::SetUp();
    // A failed ASSERT in the base SetUp only returns from that function. Without this check the
    // calls below would go on with a store that may not have been set up.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(db_->UpsertSite(ctx_, 1, "site-1").has_value());
    ASSERT_TRUE(db_->UpsertSite(ctx_, 2, "site-2").has_value());
  }

  // Names no attempt, so the result counts for the item's current one. The address is only what
  // the prober claims and may differ from the item's own. Doubled braces are fmt's way to print a
  // single one, and a bool prints as true or false, just as JSON needs.
  static std::string Result(int64_t ip_id, const std::string& type, bool complete = false,
                            const std::string& address = "203.0.113.5") {
    return fmt::format(R"({{"ip_id":{},"ip_address":"{}","check_type":"{}","success":true,"latency_ms":3,)"
                       R"("detail":"ok","checked_at":"2024-05-01T12:00:00Z","complete":{}}})",
                       ip_id, address, type, complete);
  }
  // An empty list gives {"results":[]}, which is a valid post.
  static std::string Batch(const std::vector<std::string>& results) {
    std::string out = R"({"results":[)";
    for (size_t i = 0; i < results.size(); i++) out += (i ? "," : "") + results[i];
    return out + "]}";
  }
  // The ids a site is asked to probe, in order.
  std::vector<int64_t> Listed(const std::string& site) {
    auto w = Agent("GET", "/api/v1/probers/" + site + "/assignments");
    EXPECT_EQ(w.Status(), 200);
    std::vector<int64_t> out;
    auto list = nlohmann::json::parse(w.Body(), nullptr, false);
    for (const auto& a : list) out.push_back(a["ip_id"].get<int64_t>());
    return out;
  }
};

// An unknown site is answered with 400 here because its id comes from the body; the routes with
// the id in their path answer 404. An empty id is treated as just another unknown site.
TEST_F(ProberRoutesTest, RegisterNeedsAConfiguredSite) {
  for (const auto& [id, want] : std::vector<std::pair<std::string, std::string>>{
           {"", "{\"error\":\"unknown site_id: \"}\n"}, {"site-9", "{\"error\":\"unknown site_id: site-9\"}\n"}}) {
    auto w = Agent("POST", "/api/v1/probers/register", fmt::format(R"({{"site_id":"{}"}})", id));
    EXPECT_EQ(w.Status(), 400) << id;
    EXPECT_EQ(w.Body(), want);
  }
  // This is valid JSON but not an object, so it fails when the body is read, before any site is
  // looked up.
  EXPECT_EQ(Agent("POST", "/api/v1/probers/register", std::string("[1]")).Status(), 400);

  auto w = Agent("POST", "/api/v1/probers/register", std::string(R"({"site_id":"site-2","hostname":"p2"})"));
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Body(), "{\"ok\":true,\"poll_interval_seconds\":5}\n");
  // Registering stores the hostname and turns the site idle, in the slot that its id maps to.
  EXPECT_EQ(Text("SELECT state || '/' || hostname FROM sites WHERE idx = 2"), "idle/p2");
  EXPECT_EQ(Text("SELECT source_type || '/' || source_id || '/' || event_type FROM events"), "prober/site-2/registered");
}

TEST_F(ProberRoutesTest, HeartbeatOfAKnownSiteOnly) {
  auto ok = Agent("POST", "/api/v1/probers/site-1/heartbeat");
  EXPECT_EQ(ok.Status(), 200);
  EXPECT_EQ(ok.Body(), "{\"ok\":true}\n");
  // The heartbeat's body is not used, so even text that is not JSON does not make it fail.
  EXPECT_EQ(Agent("POST", "/api/v1/probers/site-1/heartbeat", std::string("garbage")).Status(), 200);
  auto unknown = Agent("POST", "/api/v1/probers/x/heartbeat");
  EXPECT_EQ(unknown.Status(), 404);
  EXPECT_EQ(unknown.Body(), "{\"error\":\"unknown site_id: x\"}\n");
}

// A prober probes its list one address after another and posts each one's
// results as it goes: those posts keep its site alive as heartbeats do, so
// a site working through a long list is not marked unreachable.
TEST_F(ProberRoutesTest, AResultsPostIsProofOfLife) {
  const int64_t id = Checking("203.0.113.5");
  ASSERT_EQ(Agent("POST", "/api/v1/probers/site-1/heartbeat").Status(), 200);
  ASSERT_EQ(Agent("POST", "/api/v1/probers/site-2/heartbeat").Status(), 200);
  clock_.Advance(25s);
  ASSERT_EQ(Agent("POST", "/api/v1/probers/site-1/results", Batch({Result(id, "tcp-80")})).Status(), 200);
  // Splitting the wait in two puts the post in the middle, so the sweep finds the two sites with
  // different ages.
  clock_.Advance(25s);  // the heartbeats are 50 s old, site-1's post 25 s
  ASSERT_TRUE(o_->SweepStaleSiteHeartbeats(ctx_).has_value());
  // The state is still "unregistered": heartbeats and posts prove life but do not replace a
  // registration. What counts is that the sweep left site-1 alone.
  EXPECT_EQ(Text("SELECT state FROM sites WHERE idx = 1"), "unregistered");
  // Site-2 was last heard 50 s ago, which the sweep takes as too long.
  EXPECT_EQ(Text("SELECT state FROM sites WHERE idx = 2"), "unreachable");

  // The post of an unreachable site brings it back at once, as its
  // heartbeat would; a post to an unknown site is no sign of any.
  ASSERT_EQ(Agent("POST", "/api/v1/probers/site-2/results", std::string(R"({"results":[]})")).Status(), 200);
  EXPECT_EQ(Text("SELECT state FROM sites WHERE idx = 2"), "idle");
  EXPECT_EQ(Agent("POST", "/api/v1/probers/site-9/results", std::string(R"({"results":[]})")).Status(), 404);
}

// The settings are stored anew before each request, so the replies also show that they are read
// for every request. Both listed items carry the same settings and differ only in id, address and
// attempt.
TEST_F(ProberRoutesTest, AssignmentsCarryTheStoredSettingsUnexpanded) {
  auto none = Agent("GET", "/api/v1/probers/site-1/assignments");
  EXPECT_EQ(none.Status(), 200);
  EXPECT_EQ(none.Body(), "[]\n");
  auto unknown = Agent("GET", "/api/v1/probers/x/assignments");
  EXPECT_EQ(unknown.Status(), 404);
  EXPECT_EQ(unknown.Body(), "{\"error\":\"unknown site_id: x\"}\n");

  int64_t a = Checking("203.0.113.5");
  // Cancelled and checked again: each element names its item's attempt.
  int64_t b = Checking("203.0.113.6");
  // Checking an address again keeps its queue item and raises the attempt, so b stays valid and is
  // listed with attempt 2.
  ASSERT_EQ(Rechecked("203.0.113.6").ID, b);
  Submit("203.0.113.7");  // not checking: not listed
  struct Case {
    std::vector<int64_t> ports;
    bool icmp;
    db::TLSChecksArg tls;
    std::string settings;  // as every element carries them
  };
  // Null and an empty TLS list mean different things to the prober and must stay apart: null goes
  // out as null, and an empty list as [].
  const std::vector<Case> cases = {
      {{22, 443}, true, db::TLSChecksArg::Null(), R"("ports":[22,443],"icmp":true,"tls_checks":null)"},
      {{443}, false, db::TLSChecksArg::List({}), R"("ports":[443],"icmp":false,"tls_checks":[])"},
      {{}, false, db::TLSChecksArg::List({{8443, "1.3"}}),
       R"("ports":[],"icmp":false,"tls_checks":[{"port":8443,"version":"1.3"}])"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(db_->SetInboundChecks(ctx_, c.ports, c.icmp, c.tls).has_value());
    auto w = Agent("GET", "/api/v1/probers/site-1/assignments");
    EXPECT_EQ(w.Body(), fmt::format(R"([{{"ip_id":{},"ip_address":"203.0.113.5",{},"attempt":1}},)"
                                    R"({{"ip_id":{},"ip_address":"203.0.113.6",{},"attempt":2}}])",
                                    a, c.settings, b, c.settings) +
                            "\n");
  }
}

// The body is broken JSON, which would be answered with 400 if it were parsed. The 404 therefore
// shows that the site was judged first.
TEST_F(ProberRoutesTest, ResultsToAnUnknownSiteAreRefusedBeforeTheBodyIsRead) {
  // Receives the request as it was served, so that the test can ask afterwards whether its body
  // was read.
  platform::Request seen("", "/");
  auto w = testing::serve(h_, {"POST", "/api/v1/probers/x/results", {testing::bearer(testing::kAgentToken)},
                               std::string("{{{")},
                          &seen);
  EXPECT_EQ(w.Status(), 404);
  EXPECT_EQ(w.Body(), "{\"error\":\"unknown site_id: x\"}\n");
  EXPECT_FALSE(seen.BodyRead());
  // The same body sent to a known site gets past the site check and fails in the parser.
  EXPECT_EQ(Agent("POST", "/api/v1/probers/site-1/results", std::string("{{{")).Status(), 400);
}

// Only the last of the three results is marked complete, and that is enough to complete the
// address for the site that posted it.
TEST_F(ProberRoutesTest, AWrittenCompleteResultMarksItsSlotOnly) {
  int64_t a = Checking("203.0.113.5");
  auto w = Agent("POST", "/api/v1/probers/site-2/results",
                 Batch({Result(a, "tcp-22"), Result(a, "icmp", false, "198.51.100.9"), Result(a, "tcp-443", true)}));
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Body(), "{\"ok\":true}\n");
  // The address has left site-2's list but is still asked of site-1, because each slot is
  // completed separately.
  EXPECT_EQ(Listed("site-2"), std::vector<int64_t>{});
  EXPECT_EQ(Listed("site-1"), std::vector<int64_t>{a});
  // The check's address is the item's; its target is the address as sent.
  EXPECT_EQ(Text("SELECT ip_address || ' ' || target || ' ' || source || ' ' || validator_id || ' ' || checked_at "
                 "FROM checks WHERE check_type = 'icmp'"),
            "203.0.113.5 198.51.100.9 inbound-site-2 v1 2024-05-01T12:00:00Z");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM checks"), 3);
}

// One batch mixes an address still in checking with one that has moved on. Refusals are weighed
// per item, so b's do not stop a from being completed.
TEST_F(ProberRoutesTest, RefusedResultsCountAndNeverComplete) {
  int64_t a = Checking("203.0.113.5");
  int64_t b = Checking("203.0.113.6");
  // Takes b out of checking while its attempt stays 1, so the refusal has to name the state rather
  // than the attempt.
  ASSERT_TRUE(db_->SetAggregating(ctx_, b).has_value());
  auto w = Agent("POST", "/api/v1/probers/site-2/results",
                 Batch({Result(a, "tcp-22"), Result(b, "tcp-22"), Result(b, "tcp-443", true), Result(a, "icmp", true)}));
  // Both results of b share one item and attempt, so they form a single group. The number under
  // "ignored" counts results and is 2.
  EXPECT_EQ(w.Body(), fmt::format(R"({{"ok":true,"ignored":2,"refused":[{{"ip_id":{},"attempt":1,"results":2,)"
                                  R"("reason":"the address is aggregating, not checking"}}]}})",
                                  b) +
                          "\n");
  EXPECT_EQ(Listed("site-2"), std::vector<int64_t>{}) << "a is complete for slot 2";
  EXPECT_EQ(Events(b).back(), (Ev{"result_dropped", R"({"source":"inbound-site-2","dropped":2})"}));
  // Nothing of a was refused, so no drop may be filed against it.
  EXPECT_NE(EventTypes(a).back(), "result_dropped");
  EXPECT_EQ(Text("SELECT source_type || '/' || source_id FROM events WHERE event_type = 'result_dropped'"),
            "prober/site-2");
  // One of b's results was marked complete, but it was never written and so may not mark the site.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM ip_site_checks WHERE ip_id = ?", {b}), 0);

  // The same batch once a is aggregating too: everything refused, nothing marked.
  ASSERT_TRUE(db_->SetAggregating(ctx_, a).has_value());
  // This goes to site-1 because site-2 has already completed a, and its mark would hide whether
  // this batch set one.
  w = Agent("POST", "/api/v1/probers/site-1/results", Batch({Result(a, "tcp-22"), Result(a, "icmp", true)}));
  EXPECT_EQ(w.Body(), fmt::format(R"({{"ok":true,"ignored":2,"refused":[{{"ip_id":{},"attempt":1,"results":2,)"
                                  R"("reason":"the address is aggregating, not checking"}}]}})",
                                  a) +
                          "\n");
  EXPECT_EQ(Events(a).back(), (Ev{"result_dropped", R"({"source":"inbound-site-1","dropped":2})"}));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM ip_site_checks WHERE ip_id = ? AND site_idx = 1", {a}), 0);
}

// A prober's results for an address cancelled and submitted again: those
// that name attempt 1 neither land in attempt 2 nor complete the site for
// it; those that name attempt 2, or no attempt as older probers send them,
// land whatever time the prober's clock gave them. A batch of which some
// results were refused completes nothing.
TEST_F(ProberRoutesTest, ResultsAreJudgedByTheAttemptTheyName) {
  const std::string addr = "203.0.113.5";
  const int64_t id = Checking(addr);
  // Read before the address is checked again, because the item then moves on to a new cycle and no
  // longer shows the old one.
  const int64_t cycle1 = Row(id).CycleID;
  const db::IPQueueItem second = Rechecked(addr);
  ASSERT_EQ(second.AttemptNumber, 2);
  clock_.Advance(1s);
  const platform::WallTime start = *second.CheckingStartedAt;
  // The two times lie 60 s before and 180 s after the start of attempt 2. If time decided, results
  // of attempt 1 stamped ahead would be taken, and those of attempt 2 stamped behind would be
  // refused.
  const std::string behind = db::timeToDB(start - 60s), ahead = db::timeToDB(start + 180s);
  auto result = [&](const std::string& attempt, const std::string& type, const std::string& checked_at,
                    bool complete) {
    // The attempt is passed as text so that an empty one leaves the key out altogether, as older
    // probers do.
    std::string a = attempt.empty() ? "" : R"("attempt":)" + attempt + ",";
    return fmt::format(R"({{"ip_id":{},{}"ip_address":"{}","check_type":"{}","success":true,"latency_ms":1,)"
                       R"("checked_at":"{}","complete":{}}})",
                       id, a, addr, type, checked_at, complete);
  };
  // Two results of one attempt, of which the second is marked complete.
  auto both = [&](const std::string& attempt, const std::string& checked_at) {
    return Batch({result(attempt, "tcp-22", checked_at, false), result(attempt, "icmp", checked_at, true)});
  };
  const std::string refusedOf1 =
      fmt::format(R"({{"ok":true,"ignored":2,"refused":[{{"ip_id":{},"attempt":1,"results":2,)"
                  R"("reason":"attempt 1 is over: the address is in attempt 2"}}]}})",
                  id) +
      "\n";
  struct Case {
    std::string name;
    std::string body;
    std::string reply;
    int64_t stored;  // checks of attempt 2 afterwards
    bool listed;     // attempt 2 still asked of site-1
  };
  // In the last case tcp-22 names attempt 1 and is refused, while icmp names attempt 2 and is
  // stored. That leaves one check, and the address stays listed although icmp was marked complete.
  const std::vector<Case> cases = {
      {"of attempt 1", both("1", ahead), refusedOf1, 0, true},
      {"of attempt 2, from a clock behind", both("2", behind), "{\"ok\":true}\n", 2, false},
      {"of attempt 2, from a clock ahead", both("2", ahead), "{\"ok\":true}\n", 2, false},
      {"no attempt, from a clock behind", both("", behind), "{\"ok\":true}\n", 2, false},
      {"half of attempt 1, the marked half of attempt 2",
       Batch({result("1", "tcp-22", behind, false), result("2", "icmp", behind, true)}),
       fmt::format(R"({{"ok":true,"ignored":1,"refused":[{{"ip_id":{},"attempt":1,"results":1,)"
                   R"("reason":"attempt 1 is over: the address is in attempt 2"}}]}})",
                   id) +
           "\n",
       1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("DELETE FROM checks");
    // Clearing the completion marks puts the address back on site-1's list, so each case starts
    // with it still to be probed.
    Exec("DELETE FROM ip_site_checks");
    Exec("DELETE FROM events WHERE event_type = 'result_dropped'");
    auto w = Agent("POST", "/api/v1/probers/site-1/results", c.body);
    EXPECT_EQ(w.Status(), 200);
    EXPECT_EQ(w.Body(), c.reply);
    // Checks are counted by cycle, so one wrongly stored under attempt 1 would not be counted for
    // attempt 2.
    EXPECT_EQ(Int("SELECT COUNT(*) FROM checks WHERE ip_id = ? AND cycle_id = ?", {id, second.CycleID}), c.stored);
    // Compares whether the list is exactly this item with whether it should be, so one line covers
    // both outcomes.
    EXPECT_EQ(Listed("site-1") == std::vector<int64_t>{id}, c.listed);
    // What was refused counts where it was made: attempt 1's cycle.
    EXPECT_EQ(Int("SELECT COUNT(*) FROM events WHERE event_type = 'result_dropped' AND cycle_id = ?", {cycle1}),
              c.reply.find("ignored") != std::string::npos ? 1 : 0);
    // A drop filed under the current cycle would blame attempt 2 for results of attempt 1.
    EXPECT_EQ(Int("SELECT COUNT(*) FROM events WHERE event_type = 'result_dropped' AND cycle_id = ?",
                  {second.CycleID}),
              0);
  }
}

// The body has only a report of results the prober dropped itself, with null in place of results.
TEST_F(ProberRoutesTest, ADroppedReportNamesTheSitesSource) {
  int64_t a = Checking("203.0.113.5");
  // The report leaves out "events" and "complete", which then appear in the event as 0 and false.
  auto w = Agent("POST", "/api/v1/probers/site-2/results",
                 fmt::format(R"({{"results":null,"dropped":[{{"ip_id":{},"attempt":1,"results":6}}]}})", a));
  // Dropped reports are not refused results, so the reply has no "ignored" count.
  EXPECT_EQ(w.Body(), "{\"ok\":true}\n");
  EXPECT_EQ(Events(a).back(), (Ev{"result_dropped",
                                  R"({"source":"inbound-site-2","dropped":6,"events":0,"complete":false,"attempt":1})"}));
  EXPECT_EQ(Text("SELECT source_type || '/' || source_id FROM events WHERE event_type = 'result_dropped'"),
            "prober/site-2");
}

TEST_F(ProberRoutesTest, ABatchWithAnUnknownItemWritesNothing) {
  int64_t a = Checking("203.0.113.5");
  // The first result is valid and marked complete, and id 77 is unknown. Since the items are read
  // before anything is written, the valid result is lost with the batch, and the address remains
  // on the list.
  auto w = Agent("POST", "/api/v1/probers/site-1/results", Batch({Result(a, "tcp-22", true), Result(77, "icmp")}));
  EXPECT_EQ(w.Status(), 404);
  EXPECT_EQ(w.Body(), "{\"error\":\"unknown ip_id\"}\n");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM checks"), 0);
  EXPECT_EQ(Listed("site-1"), std::vector<int64_t>{a});
  // Null and a missing key both count as no results, so nothing is looked up and the post
  // succeeds.
  for (const char* body : {R"({"results":null})", "{}"}) {
    EXPECT_EQ(Agent("POST", "/api/v1/probers/site-1/results", std::string(body)).Body(), "{\"ok\":true}\n");
  }
}

}  // namespace
}  // namespace httpapi
