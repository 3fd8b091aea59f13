/*
 * Runs the end of a check cycle against an SQL store, a mock cloud and a clock that moves when a
 * test advances it. A typical test brings an address to checking with the fixture's helpers, adds
 * checks or alters the store by raw SQL, advances the clock and then calls Tick, so that the
 * pass's sweeps act on it. The outcome is read back from the row, its events, the validator's
 * holder, the floating IP's port and the log. Races are staged with SQL triggers, a gate in the
 * cloud call, or by handing an engine method a row that was listed earlier.
 */
#include <atomic>

#include <gtest/gtest.h>

#include "internal/orchestrator/testutil.h"

namespace orchestrator {
namespace {

using namespace std::chrono_literals;
using testing::EngineTest;
using testing::Ev;
using testing::Gate;

// Taken from a block reserved for documentation, so it belongs to no real host.
constexpr const char* kAddr = "203.0.113.60";

// Shared by the aggregation and lease tests below. The helpers leave sites alone: a test that adds
// none needs just the egress part of a row to be complete before it is aggregated.
class AggregateTest : public EngineTest {
 public:
  // Check types: "https" with `targets` targets (none: no check type at all).
  void Types(int targets) {
    // Types go before the groups they refer to. Both are cleared even for zero targets, so the
    // expected count then has no egress part at all.
    Exec("DELETE FROM check_types");
    Exec("DELETE FROM target_groups");
    if (targets == 0) return;
    std::vector<std::string> list;
    for (int i = 0; i < targets; i++) list.push_back(fmt::format("https://t{}.example", i));
    ASSERT_TRUE(db_->UpsertTargetGroup(ctx_, "web", list).has_value());
    ASSERT_TRUE(db_->UpsertCheckType(ctx_, "https", true, std::vector<std::string>{"web"}).has_value());
  }
  // A failed count gives -1, which no case expects, so the comparison fails as well as the check
  // on the error.
  int64_t Expected() {
    auto n = o_->expectedCheckCount(ctx_);
    EXPECT_TRUE(n.has_value()) << (n ? "" : n.error().text());
    return n.value_or(-1);
  }
  // A row in checking whose egress is complete (with no sites: ready).
  int64_t ReadyRow(const std::string& addr) {
    int64_t id = Checking(addr);
    // With no sites in the table the test for site completion holds trivially, so this mark alone
    // makes the next pass aggregate the row without waiting for its window.
    EXPECT_TRUE(MarkEgress(id).has_value());
    return id;
  }
};

TEST_F(AggregateTest, ExpectedCheckCount) {
  using inbound::TLSCheck;
  struct Case {
    std::string name;
    std::vector<std::vector<std::string>> types;  // enabled types, each with its target list
    bool disabled_type;                           // plus a disabled type with 5 targets
    int sites;
    bool unreachable_site;
    std::vector<int64_t> ports;
    bool icmp;
    db::TLSChecksArg tls;
    int64_t want;
  };
  // The count is targets + sites * (ports + TLS checks + ICMP + 1 if port 22 is listed). With a
  // null TLS list, 443 brings one TLS check: 4 targets and 2 sites give 4 + 2 * (2 + 1 + 1 + 1) =
  // 14. An empty list is not the same as null and brings none: 4 + 2 * (2 + 0 + 1 + 1) = 12. An
  // explicit entry counts although its port is not in the port list: 1 * (1 + 1) = 2.
  const std::vector<Case> cases = {
      {"nothing configured", {}, false, 0, false, {}, false, db::TLSChecksArg::Null(), 0},
      {"no sites: egress targets only", {{"a", "b"}}, false, 0, false, {22, 443}, true, db::TLSChecksArg::Null(), 2},
      {"null TLS list with 443", {{"a", "b", "c"}, {"d"}}, false, 2, false, {22, 443}, true, db::TLSChecksArg::Null(), 14},
      {"empty TLS list", {{"a", "b", "c"}, {"d"}}, false, 2, false, {22, 443}, true,
       db::TLSChecksArg::List({}), 12},
      {"explicit TLS list on a port outside the list", {}, false, 1, false, {80}, false,
       db::TLSChecksArg::List({TLSCheck{8443, "1.3"}}), 2},
      {"null TLS list without 443", {}, false, 1, false, {80, 8080}, false, db::TLSChecksArg::Null(), 2},
      {"disabled type not counted, unreachable site counted", {{"a"}}, true, 2, true, {443}, false,
       db::TLSChecksArg::Null(), 1 + 2 * (1 + 1)},
      {"duplicate targets counted", {{"a", "a"}}, false, 0, false, {}, false, db::TLSChecksArg::Null(), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one store, so types, groups and sites of the case before would add to this
    // count. The inbound settings need no clearing because each case overwrites them.
    Exec("DELETE FROM check_types");
    Exec("DELETE FROM target_groups");
    Exec("DELETE FROM sites");
    for (size_t i = 0; i < c.types.size(); i++) {
      const std::string group = fmt::format("g{}", i);
      ASSERT_TRUE(db_->UpsertTargetGroup(ctx_, group, c.types[i]).has_value());
      ASSERT_TRUE(db_->UpsertCheckType(ctx_, fmt::format("type{}", i), true, std::vector<std::string>{group}).has_value());
    }
    if (c.disabled_type) {
      ASSERT_TRUE(db_->UpsertTargetGroup(ctx_, "off", {"1", "2", "3", "4", "5"}).has_value());
      ASSERT_TRUE(db_->UpsertCheckType(ctx_, "off-type", false, std::vector<std::string>{"off"}).has_value());
    }
    for (int s = 1; s <= c.sites; s++) ASSERT_TRUE(db_->UpsertSite(ctx_, s, fmt::format("site-{}", s)).has_value());
    // Being unreachable does not take a site out of the count: checks it fails to deliver are to
    // show up as missing, not to lower what is expected.
    if (c.unreachable_site) {
      ASSERT_TRUE(db_->MarkSiteUnreachable(ctx_, "site-1").has_value());
    }
    ASSERT_TRUE(db_->SetInboundChecks(ctx_, c.ports, c.icmp, c.tls).has_value());
    EXPECT_EQ(Expected(), c.want);
  }
}

TEST_F(AggregateTest, VerdictAndItsEvent) {
  struct Check {
    std::string source;
    bool ok;
  };
  struct Case {
    std::string name;
    int targets;  // expected checks (no sites)
    std::vector<Check> checks;
    std::string state;
    std::string payload;
  };
  // A pass needs at least one check and no failed or missing one. Missing is the expected count
  // less what came in, floored at zero: 2 expected and 1 in gives 1 missing and a partial verdict,
  // while 3 in gives 0, not -1. A partial verdict still ends the row as done; only a fail ends it
  // as failed, and nothing expected with nothing in is a fail.
  const std::vector<Case> cases = {
      {"nothing expected, nothing in", 0, {}, "failed",
       R"({"result":"fail","checks":0,"passed":0,"missing":0,"egress":0,"ingress":0})"},
      {"nothing expected, one pass", 0, {{"egress", true}}, "done",
       R"({"result":"pass","checks":1,"passed":1,"missing":0,"egress":1,"ingress":0})"},
      {"all in and passing", 2, {{"egress", true}, {"inbound-site-1", true}}, "done",
       R"({"result":"pass","checks":2,"passed":2,"missing":0,"egress":1,"ingress":1})"},
      {"one missing", 2, {{"egress", true}}, "done",
       R"({"result":"partial","checks":1,"passed":1,"missing":1,"egress":1,"ingress":0})"},
      {"one failing", 2, {{"egress", true}, {"egress", false}}, "done",
       R"({"result":"partial","checks":2,"passed":1,"missing":0,"egress":2,"ingress":0})"},
      {"all failing", 2, {{"egress", false}, {"inbound-site-3", false}}, "failed",
       R"({"result":"fail","checks":2,"passed":0,"missing":0,"egress":1,"ingress":1})"},
      {"more than expected", 2, {{"egress", true}, {"egress", true}, {"inbound-site-1", true}}, "done",
       R"({"result":"pass","checks":3,"passed":3,"missing":0,"egress":2,"ingress":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)o_->ClearQueue(ctx_);
    // There are no sites in this test, so whatever the inbound settings hold is multiplied by zero
    // and the expected count equals the number of targets.
    Types(c.targets);
    int64_t id = Checking(kAddr);
    for (size_t i = 0; i < c.checks.size(); i++) {
      AddCheck(id, c.checks[i].source, "https", fmt::format("t{}", i), c.checks[i].ok);
    }
    ASSERT_TRUE(MarkEgress(id).has_value());
    Tick();
    auto row = Row(id);
    EXPECT_EQ(row.State, c.state);
    // The event has to be the last one: detaching and releasing come after it and add no event of
    // their own.
    EXPECT_EQ(Events(id).back(), (Ev{"aggregated", c.payload}));
    EXPECT_TRUE(row.FIPReleasedAt.has_value());
    EXPECT_EQ(Holder("v1"), "idle/none");
    EXPECT_EQ(PortOf(FIP(kAddr)), "");
    // The stored figure is what was expected, not what arrived: with 3 checks in and 2 targets it
    // stays 2.
    EXPECT_EQ(Int("SELECT expected_checks FROM run_results WHERE registry_id = ? AND cycle_id = ?",
                  {row.RegistryID, row.CycleID}),
              c.targets);
  }
}

TEST_F(AggregateTest, Readiness) {
  ASSERT_TRUE(db_->UpsertSite(ctx_, 1, "site-1").has_value());
  ASSERT_TRUE(db_->UpsertSite(ctx_, 2, "site-2").has_value());
  int64_t id = Checking(kAddr);
  auto sites = *db_->ListSites(ctx_);
  // Matches a window of 120 s. The deadline is passed in by hand, so the cases can place a start
  // on it or 1 ms to either side without moving the clock.
  const auto deadline = db_->Now() - 120s;
  const auto attempt = Row(id).AttemptNumber;
  // Slot 1 is done for the current attempt throughout, which leaves slot 2 as the one that decides
  // whether the sites are complete.
  ASSERT_TRUE(o_->MarkSiteComplete(ctx_, id, Row(id).AttemptNumber, 1).has_value());
  // Slot 2 completed an earlier attempt only.
  Exec("INSERT INTO ip_site_checks (ip_id, attempt_number, site_idx, complete, completed_at) VALUES (?, ?, 2, 1, ?)",
       {id, attempt - 1, db::timeToDB(db_->Now())});

  struct Case {
    std::string name;
    std::optional<platform::WallTime> checking_started;
    std::optional<platform::WallTime> assigned;
    bool egress;
    bool slot2_now;
    bool ready;
  };
  const auto now = db_->Now();
  // The two rules are tried apart. Cases that turn on the window keep egress pending, so
  // completeness cannot make them ready. The start of checking takes precedence over the claim:
  // started 1 ms before the deadline is ready although the claim is recent. The comparison is
  // strict, so a start equal to the deadline is still inside the window.
  const std::vector<Case> cases = {
      {"window open, egress pending", now, now, false, false, false},
      {"slot 2 only from an earlier attempt", now, now, true, false, false},
      {"every site done", now, now, true, true, true},
      {"started exactly at the deadline", deadline, deadline, false, false, false},
      {"started 1 ms before the deadline", deadline - 1ms, now, false, false, true},
      {"no checking start: the claim time counts", std::nullopt, deadline - 1ms, false, false, true},
      {"no checking start, recent claim", std::nullopt, now, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes slot 2 for the current attempt and keeps the entry of the earlier one, so each case
    // also shows that an old completion does not count.
    Exec("DELETE FROM ip_site_checks WHERE ip_id = ? AND site_idx = 2 AND attempt_number = ?", {id, attempt});
    if (c.slot2_now) {
      ASSERT_TRUE(o_->MarkSiteComplete(ctx_, id, Row(id).AttemptNumber, 2).has_value());
    }
    auto row = Row(id);
    // These fields are changed in the copy alone. The readiness check takes them from the row it
    // is given and reads just the completed slots from the store, by row id and attempt number.
    row.CheckingStartedAt = c.checking_started;
    row.AssignedAt = c.assigned;
    row.EgressComplete = c.egress;
    auto r = o_->isReadyToAggregate(ctx_, row, deadline, sites);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, c.ready);
  }
}

TEST_F(AggregateTest, WindowRunsOutWithoutTheSites) {
  ASSERT_TRUE(db_->UpsertSite(ctx_, 1, "site-1").has_value());
  int64_t id = ReadyRow(kAddr);
  Tick();
  EXPECT_EQ(State(id), "checking") << "site 1 has not reported";
  // Now minus the 120 s window equals the start of checking, and an equal time is not before the
  // deadline. One more millisecond makes it so.
  clock_.Advance(120s);
  Tick();
  EXPECT_EQ(State(id), "checking") << "exactly at the deadline";
  clock_.Advance(1ms);
  Tick();
  // Failed because no check was ever recorded: the window rule aggregates with what is there, and
  // zero passes give a fail.
  EXPECT_EQ(State(id), "failed");
  EXPECT_EQ(EventTypes(id).back(), "aggregated");
}

// tolvane down for longer than the checking window: right after the start
// the agents have not had a poll to post what they held yet, so a row whose
// window ran out meanwhile waits out one poll interval and the agents' retry
// interval before the window rule takes it. A row whose checks are all in
// does not wait.
TEST_F(AggregateTest, AfterAStartTheWindowRuleWaitsForTheAgents) {
  ASSERT_TRUE(db_->UpsertSite(ctx_, 1, "site-1").has_value());
  const int64_t late = ReadyRow("203.0.113.61");  // site 1 never reported
  const int64_t complete = ReadyRow("203.0.113.62");
  ASSERT_TRUE(o_->MarkSiteComplete(ctx_, complete, Row(complete).AttemptNumber, 1).has_value());
  // The engine is stopped before its first pass over them, and comes back
  // after 90 s, when both windows (60 s) have run out.
  o_->waitPassTasks();
  // The old engine must be fully stopped before a new one is built on the same store and cloud,
  // otherwise two engines would work on the same rows.
  ASSERT_TRUE(o_->Shutdown(30s));
  cfg_.Orchestrator.CheckingWindowSeconds = 60;
  // Longer than the 60 s window but shorter than the 180 s lease, so the lease sweep does not
  // requeue the rows first.
  clock_.Advance(90s);
  o_ = Orchestrator::New(db_, cloud_, cfg_, logs_.Logger());
  // Worked out from the configuration as the engine does it, and compared with the engine's own
  // value before the test relies on it for its steps of the clock.
  const Duration grace = std::chrono::seconds(cfg_.Orchestrator.PollIntervalSeconds) + agentRetryInterval;
  ASSERT_EQ(o_->windowGrace(), grace);

  Tick();
  EXPECT_EQ(State(late), "checking") << "the agents get their grace";
  // The grace suspends the window rule and nothing else: with egress and site 1 both complete this
  // row is taken in the first pass.
  EXPECT_EQ(EventTypes(complete).back(), "aggregated") << "nothing to wait for";
  auto waiting = logs_.With("checking window ran out while tolvane was down: waiting for the agents after start");
  ASSERT_EQ(waiting.size(), 1u);
  // One address, not two: the complete row's window ran out as well, but it was ready and so is
  // not counted as waiting.
  EXPECT_NE(waiting[0].find("addresses=1 grace=8s"), std::string::npos) << waiting[0];
  // The last moment inside the grace. The grace ends when the time since the start equals it, so
  // the further 1 ms below is enough to bring the window rule back.
  clock_.Advance(grace - 1ms);
  Tick();
  EXPECT_EQ(State(late), "checking");
  // What the site reports in the grace still counts.
  AddCheck(late, "inbound-site-1", "icmp", "203.0.113.61", true);
  clock_.Advance(1ms);
  Tick();
  EXPECT_NE(State(late), "checking") << "the window rule again";
  auto agg = Events(late).back();
  EXPECT_EQ(agg.Type, "aggregated");
  EXPECT_NE(agg.Payload.find(R"("ingress":1)"), std::string::npos) << agg.Payload;
}

TEST_F(AggregateTest, HistoryRetentionKeepsTheNewestCycles) {
  ASSERT_TRUE(db_->SetHistoryRetentionCycles(ctx_, 2).has_value());
  int64_t id = 0;
  // Each round ends with a verdict, and pruning follows the verdict inside the same task. After
  // the third round the first cycle is therefore already gone, without a separate clean-up pass.
  for (int cycle = 0; cycle < 3; cycle++) {
    id = ReadyRow(kAddr);
    AddCheck(id, "egress", "https", "t", true);
    Tick();
    ASSERT_EQ(State(id), "done");
  }
  // Counted by registry id, which ties together the cycles of one address across its submissions.
  EXPECT_EQ(Int("SELECT COUNT(DISTINCT cycle_id) FROM checks WHERE registry_id = ?", {Row(id).RegistryID}), 2);
}

TEST_F(AggregateTest, FailuresAfterTheVerdictAreLoggedAndTheReleaseStillHappens) {
  // An older checked cycle that pruning will try to delete, and cannot.
  int64_t id = ReadyRow(kAddr);
  AddCheck(id, "egress", "https", "t", true);
  Tick();
  ASSERT_EQ(State(id), "done");
  // Set after the first cycle has finished, so that the second one is the first to have something
  // to prune and runs into the trigger.
  ASSERT_TRUE(db_->SetHistoryRetentionCycles(ctx_, 1).has_value());
  Exec("CREATE TRIGGER no_prune BEFORE DELETE ON checks BEGIN SELECT RAISE(FAIL, 'locked'); END");
  id = ReadyRow(kAddr);
  AddCheck(id, "egress", "https", "t", true);
  // Makes the detach fail too, so one release meets both failures. Neither may turn the task into
  // an error, since the verdict is already stored.
  mock_->SetDisassociateFailure(FIP(kAddr), platform::Error("unexpected status 502"));
  Tick();
  EXPECT_EQ(State(id), "done");
  EXPECT_EQ(logs_.Count("prune registry history"), 1u);
  auto lines = logs_.With("disassociate fip");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(fmt::format("ip_id={} fip_id={} err=\"unexpected status 502\"", id, FIP(kAddr))),
            std::string::npos)
      << lines[0];
  EXPECT_TRUE(Row(id).FIPReleasedAt.has_value());
  // The store frees the validator even though the cloud still has the floating IP on its port.
  // That mismatch is what the rest of the test follows.
  EXPECT_EQ(Holder("v1"), "idle/none");
  // The floating IP still on v1's port is cleared (one pass) before v1
  // takes new work (the next one).
  Exec("UPDATE validators SET state = 'unreachable' WHERE validator_id = 'v2'");
  // With v2 out of reach, v1 is the validator left to take this address, so a row still queued
  // after the first pass shows that v1 was held back.
  int64_t next = Submit("203.0.113.61");
  Tick();
  EXPECT_EQ(PortOf(FIP(kAddr)), "");
  EXPECT_EQ(State(next), "queued");
  Tick();
  EXPECT_EQ(Row(next).OwnerValidatorID, "v1");
}

TEST_F(AggregateTest, FailingReadLeavesTheRowAggregatingUntilItsLease) {
  int64_t id = ReadyRow(kAddr);
  // Breaks the read of the inbound settings inside the expected count. By then the row has already
  // moved to aggregating, and the error ends the task before any verdict is written.
  Exec("ALTER TABLE inbound_checks_settings RENAME TO inbound_away");
  Tick();
  EXPECT_EQ(State(id), "aggregating");
  auto lines = logs_.With("aggregate and release");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("err=\"expected check count: "), std::string::npos) << lines[0];
  // The store is whole again, yet the next pass does not pick the row up, because the checking
  // sweep lists rows in checking. Recovery is left to the lease.
  Exec("ALTER TABLE inbound_away RENAME TO inbound_checks_settings");

  Tick();
  EXPECT_EQ(State(id), "aggregating") << "not listed by the checking sweep again";
  // Just past the 180 s lease, which makes the lease sweep the one to requeue the row.
  clock_.Advance(181s);
  Tick();
  EXPECT_EQ(State(id), "queued");
  auto types = EventTypes(id);
  ASSERT_GE(types.size(), 2u);
  // The expiry is written before the retry so that it belongs to the cycle whose lease ran out;
  // swapping the two would break this order.
  EXPECT_EQ(types[types.size() - 2], "lease_expired");
  EXPECT_EQ(types.back(), "retry_or_fail");
}

TEST_F(AggregateTest, CancelWhileAggregatingWinsAndTheTaskStopsQuietly) {
  int64_t id = ReadyRow(kAddr);
  // The cancel lands right after the row moved to aggregating.
  Exec("CREATE TRIGGER cancel_now AFTER UPDATE OF state ON ip_queue WHEN NEW.state = 'aggregating' BEGIN "
       "UPDATE ip_queue SET state = 'failed', overall_result = 'cancelled' WHERE id = NEW.id; END");
  cloud_->ClearCalls();
  // The task gets past its first move, then its verdict is refused because the row is no longer
  // aggregating. It must return at that point, before the event, the pruning and the detach.
  Tick();
  auto row = Row(id);
  EXPECT_EQ(row.State, "failed");
  EXPECT_EQ(row.OverallResult, "cancelled");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM events WHERE event_type = 'aggregated'"), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM run_results WHERE verdict <> 'cancelled'"), 0);
  EXPECT_EQ(cloud_->CountCalls("disassociate"), 0u) << "no cloud call after losing";
  // Losing the race is reported as success by the task, so the sweep's error line must not appear.
  EXPECT_EQ(logs_.Count("aggregate and release"), 0u);
}

// A validator is free once its release has finished. While the finished
// row's floating IP is still being detached, the passes leave the validator
// holding that row, and when the address is submitted again meanwhile (which
// ends the old hold in the store), the validator still claims nothing until
// the detach is done: its next attempt gets the floating IP on v1's port
// after the old detach, not under it.
TEST_F(AggregateTest, AValidatorIsFreeOnlyOnceItsReleaseHasFinished) {
  Exec("UPDATE validators SET state = 'unreachable' WHERE validator_id = 'v2'");
  const int64_t id = ReadyRow(kAddr);
  const std::string fip = FIP(kAddr);
  Gate gate;
  // The exchange lets just the first read of this floating IP stop at the gate; later reads, such
  // as those for the next attempt, go through. It is atomic because cloud calls may come from
  // several tasks at once.
  std::atomic<bool> armed{true};
  cloud_->failCall = [&](const std::string& call) -> std::optional<platform::Error> {
    if (call == "get " + fip && armed.exchange(false)) gate.Pass();
    // No error is returned, so the held call is delayed and not failed.
    return std::nullopt;
  };
  // Lets Tick return while the release is still waiting at the gate; otherwise the passes below
  // could not run alongside it.
  o_->Async = true;
  Tick();
  ASSERT_TRUE(gate.WaitForWaiters(1)) << "the release never came to its detach";
  EXPECT_EQ(State(id), "failed") << "the verdict is recorded before the detach";

  Tick();
  Tick();
  // The release in the store comes after the detach, so the validator still points at a row that
  // has its verdict. The passes must accept this and not repair it as a disagreement.
  EXPECT_EQ(Holder("v1"), fmt::format("assigned/{}", id)) << "freed while its floating IP was being detached";
  EXPECT_EQ(logs_.Count("repaired validators that disagreed with the queue"), 0u);

  EXPECT_TRUE(db_->SubmitIPs(ctx_, {kAddr}).has_value());
  Tick();
  // Submitting again has ended the hold in the store, so what keeps v1 from claiming now is the
  // hold in memory that the aggregation task took at its beginning and drops when it returns.
  EXPECT_EQ(State(id), "queued") << "claimed by a validator whose release is still running";

  gate.Open();
  // Waits for the release to end, and with it the hold on v1; the claim is then up to the next
  // Tick.
  o_->waitPassTasks();
  EXPECT_EQ(Holder("v1"), "idle/none");
  EXPECT_EQ(PortOf(fip), "");
  Tick();
  o_->waitPassTasks();
  EXPECT_EQ(State(id), "awaiting_self_check");
  EXPECT_EQ(Row(id).AttemptNumber, 2);
  // The port is set by the new attempt. Had the old detach come after the new association, it
  // would have been cleared.
  EXPECT_EQ(PortOf(fip), "port-v1");
  EXPECT_EQ(logs_.Count("repaired validators that disagreed with the queue"), 0u);
}

TEST_F(AggregateTest, ForceCancelOfAnAggregatingRowGivesOneRunResult) {
  int64_t id = ReadyRow(kAddr);
  Exec("UPDATE ip_queue SET state = 'aggregating' WHERE id = ?", {id});
  // A copy from before the cancel, with the state still aggregating, as a sweep would have handed
  // it to its task.
  const auto listed = Row(id);
  ASSERT_TRUE(o_->ForceCancel(ctx_, kAddr).has_value());
  // The aggregation task of the row as listed before the cancel.
  ASSERT_TRUE(o_->aggregateAndRelease(ctx_, listed).has_value());
  EXPECT_EQ(Row(id).OverallResult, "cancelled");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM run_results WHERE registry_id = ?", {listed.RegistryID}), 1);
  EXPECT_EQ(Text("SELECT verdict FROM run_results WHERE registry_id = ?", {listed.RegistryID}), "cancelled");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM events WHERE event_type = 'aggregated'"), 0);
}

TEST_F(AggregateTest, ReadyAndExpiredInOnePassGivesOneOutcome) {
  int64_t id = Checking(kAddr);
  clock_.Advance(181s);  // window (120 s) and lease (180 s) both ran out
  Tick();
  EXPECT_EQ(State(id), "failed");
  auto types = EventTypes(id);
  EXPECT_EQ(types.back(), "aggregated");
  // The aggregation settles the row, so the lease must not add a second outcome such as a new
  // attempt.
  EXPECT_EQ(std::count(types.begin(), types.end(), "lease_expired"), 0);
  EXPECT_EQ(std::count(types.begin(), types.end(), "retry_or_fail"), 0);
}

TEST_F(AggregateTest, StaleLeaseListingReclaimsNothing) {
  int64_t id = Checking(kAddr);
  clock_.Advance(181s);
  auto listed = db_->ListExpiredLeases(ctx_, db_->Now());
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  Tick();  // aggregated meanwhile
  ASSERT_EQ(State(id), "failed");
  cloud_->ClearCalls();
  // The row is read again and compared with the listing in state, attempt, owner and lease.
  // Checking no longer matches failed, so it returns before the detach, which is why no cloud call
  // may show up.
  o_->reclaimLease(ctx_, (*listed)[0]);
  EXPECT_EQ(State(id), "failed");
  EXPECT_EQ(Row(id).AttemptNumber, listed->front().AttemptNumber);
  EXPECT_TRUE(cloud_->Calls().empty());
  EXPECT_EQ(EventTypes(id).back(), "aggregated");
}

// ---- Durations at the edge of 64 bits -------------------------------------------------------

// The loader refuses such values; should one reach the engine all the same,
// it is held far in the future instead of wrapping into the past: the lease
// does not expire and the window does not close at the first pass.
class HugeDurationTest : public AggregateTest {
 public:
  // The heartbeat timeout is raised along with the other two, so the 30 minutes the test lets pass
  // do not go beyond it either.
  void Configure(config::Tolvane& c) override {
    c.Orchestrator.LeaseTTLSeconds = INT64_MAX;
    c.Orchestrator.CheckingWindowSeconds = INT64_MAX;
    c.Orchestrator.HeartbeatTimeoutSeconds = INT64_MAX;
  }
};

TEST_F(HugeDurationTest, LeaseAndWindowStayInTheFuture) {
  Types(1);
  const int64_t id = Checking(kAddr);
  auto row = Row(id);
  const int64_t attempt = row.AttemptNumber;
  ASSERT_TRUE(row.LeaseExpiresAt.has_value());
  // About a hundred years ahead: far beyond any ordinary lease, and a bound that a value wrapped
  // into the past would miss.
  EXPECT_GT(*row.LeaseExpiresAt, db_->Now() + 24h * 365 * 100) << "the lease wrapped";
  for (int i = 0; i < 3; i++) {
    // Three steps of 600 s exceed both the usual 120 s window and the 180 s lease many times over.
    // Egress is never marked complete, so only a closed window could aggregate the row.
    clock_.Advance(600s);
    Tick();
  }
  row = Row(id);
  EXPECT_EQ(row.State, "checking") << "neither expired nor aggregated";
  EXPECT_EQ(row.AttemptNumber, attempt);
  EXPECT_TRUE(logs_.With("lease expired, reclaiming").empty());
}

// ---- Lease expiry ------------------------------------------------------------------------

class LeaseTest : public AggregateTest {
 public:
  // Keeps the window open well past the 181 s used below. With the usual 120 s the window rule
  // would give a row in checking its verdict before its lease is reclaimed.
  void Configure(config::Tolvane& c) override { c.Orchestrator.CheckingWindowSeconds = 1000; }
};

TEST_F(LeaseTest, ExpiredLeaseInEachActiveStateGivesANewAttempt) {
  struct Case {
    std::string state;
    bool owner;
  };
  const std::vector<Case> cases = {
      {"assigning_fip", true}, {"awaiting_self_check", true}, {"checking", true}, {"aggregating", true},
      {"checking", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state + (c.owner ? "" : " without owner"));
    (void)o_->ClearQueue(ctx_);
    int64_t id = Checking(kAddr);
    const auto before = Row(id);
    // Just the state is replaced; the lease, owner and floating IP stay as the helper left them,
    // so the states differ in nothing else.
    Exec("UPDATE ip_queue SET state = ? WHERE id = ?", {c.state, id});
    if (!c.owner) {
      Exec("UPDATE ip_queue SET owner_validator_id = NULL WHERE id = ?", {id});
      // The validator has to let go of the row as well, or the store would hold a validator
      // assigned to a row that does not name it.
      Exec("UPDATE validators SET state = 'idle', current_ip_id = NULL WHERE validator_id = 'v1'");
    }
    Exec("UPDATE validators SET state = 'unreachable' WHERE validator_id = 'v2'");
    clock_.Advance(181s);
    Tick();
    auto row = Row(id);
    EXPECT_EQ(row.State, "queued");
    EXPECT_EQ(row.AttemptNumber, before.AttemptNumber + 1);
    EXPECT_EQ(row.RetryCount, 1);
    // Holds without an owner too: the detach depends on the row having a floating IP, not on it
    // having a validator.
    EXPECT_EQ(PortOf(FIP(kAddr)), "");
    EXPECT_EQ(Holder("v1"), "idle/none");
    auto evs = Events(id);
    ASSERT_GE(evs.size(), 2u);
    // Read from the end, because the earlier events of the row differ from case to case. A row
    // without an owner gives an empty validator id in the payload, not a missing key.
    EXPECT_EQ(evs[evs.size() - 2],
              (Ev{"lease_expired", c.owner ? R"({"validator_id":"v1"})" : R"({"validator_id":""})"}));
    EXPECT_EQ(evs.back(), (Ev{"retry_or_fail", R"({"reason":"lease expired"})"}));
    auto lines = logs_.With("lease expired, reclaiming");
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find(fmt::format("ip_id={} ip={} validator={}", id, kAddr, c.owner ? "v1" : "\"\"")),
              std::string::npos)
        << lines.back();
    Exec("UPDATE validators SET state = 'idle' WHERE validator_id = 'v2'");
  }
}

TEST_F(LeaseTest, FailedDetachOnReclaimIsLoggedAndTheRetryStillRuns) {
  int64_t id = Checking(kAddr);
  mock_->SetDisassociateFailure(FIP(kAddr), platform::Error("connection reset"));
  Exec("UPDATE validators SET state = 'unreachable' WHERE validator_id = 'v2'");
  clock_.Advance(181s);
  Tick();
  // The requeue does not depend on the detach: a cloud error is logged and the address still gets
  // its new attempt.
  EXPECT_EQ(State(id), "queued");
  auto lines = logs_.With("disassociate fip on lease reclaim");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(fmt::format("ip_id={} err=\"connection reset\"", id)), std::string::npos) << lines[0];
  // Unlike the line logged by the release after a verdict, this one carries the row id alone.
  EXPECT_EQ(lines[0].find("fip_id="), std::string::npos);
}

TEST_F(LeaseTest, LeasesRunOutAfterTheirFullTime) {
  int64_t id = Associated(kAddr);
  clock_.Advance(180s);
  Tick();
  // Still in its lease at exactly 180 s; the 1 ms that follows is what ends it.
  EXPECT_EQ(State(id), "awaiting_self_check") << "a lease ending exactly now has not run out";
  clock_.Advance(1ms);
  Tick();
  EXPECT_NE(State(id), "awaiting_self_check");
  // Shows that the row left its state through the reclaim, which counts as a retry.
  EXPECT_EQ(Row(id).RetryCount, 1);
}

}  // namespace
}  // namespace orchestrator
