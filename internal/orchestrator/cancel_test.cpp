/*
 * Runs the operator removals against the engine fixture's store and mock cloud, then reads back
 * rows, port attachments, recorded cloud calls, events and log lines. Helpers inherited from
 * EngineTest bring an address to a wanted stage, and the mock cloud's hooks run code in the middle
 * of an operation, so that a race happens at the same point on every run. Most assertions rest on
 * v1 owning the address under test. Tests that loop over cases share one fixture, so leftovers of
 * one round have to be removed before the next.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "internal/orchestrator/testutil.h"
#include "internal/platform/wait_testutil.h"

namespace orchestrator {
namespace {

using namespace std::chrono_literals;
using testing::EngineTest;
using testing::Ev;
using testing::WaitUntil;

constexpr const char* kAddr = "203.0.113.80";

// Adds two validators that the port sweep has to skip, one for its diagnostic state and one for
// its empty port, next to v1 and v2 of the base fixture.
class CancelTest : public EngineTest {
 public:
  // Appends to the list instead of replacing it, because the tests need v1 and v2 from the base as
  // well.
  void Configure(config::Tolvane& c) override {
    c.Validators.push_back({"v3-diag", "port-v3"});
    c.Validators.push_back({"v4-noport", ""});
  }
  void SetUp() override {
    // Has to come first: the updates below match validator rows by ID and would silently change
    // nothing if those rows did not exist yet.
    EngineTest::SetUp();
    Exec("UPDATE validators SET state = 'diagnostic' WHERE validator_id = 'v3-diag'");
    Exec("UPDATE validators SET state = 'unreachable' WHERE validator_id = 'v4-noport'");
  }
  // Addresses 198.51.100.<i> for i in [from, to).
  static std::vector<std::string> Range(int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i < to; i++) out.push_back(fmt::format("198.51.100.{}", i));
    return out;
  }
  // Delete and clear events are recorded without a row ID, so Events(id) cannot find them; they
  // are picked by type from all events, in recorded order.
  std::vector<Ev> Unbound() {
    std::vector<Ev> out;
    for (auto& e : AllEvents()) {
      if (e.Type == "ip_deleted" || e.Type == "ips_deleted" || e.Type == "queue_cleared") out.push_back(e);
    }
    return out;
  }
};

TEST_F(CancelTest, CancelOfACheckingAddress) {
  struct Case {
    std::string validator_state;  // of the owner when the cancel comes
    std::string after;
  };
  // Freeing an owner always drops its address, but only an assigned validator goes back to idle:
  // one that became unreachable must not look ready for work because of a cancel.
  const std::vector<Case> cases = {{"assigned", "idle/none"}, {"unreachable", "unreachable/none"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.validator_state);
    (void)o_->ClearQueue(ctx_);
    // Checking needs v1 ready to take the address, so its state is set here and not left to the
    // outcome of the previous round.
    Exec("UPDATE validators SET state = 'idle' WHERE validator_id = 'v1'");
    int64_t id = Checking(kAddr);
    // Changed only once v1 owns the row, so the cancel meets an owner that went unreachable in the
    // middle of its work.
    Exec("UPDATE validators SET state = ? WHERE validator_id = 'v1'", {c.validator_state});
    ASSERT_TRUE(o_->ForceCancel(ctx_, kAddr).has_value());
    auto row = Row(id);
    EXPECT_EQ(row.State, "failed");
    EXPECT_EQ(row.OverallResult, "cancelled");
    EXPECT_EQ(row.OwnerValidatorID, std::nullopt);
    EXPECT_EQ(row.FIPID, "");
    EXPECT_EQ(PortOf(FIP(kAddr)), "");
    EXPECT_EQ(Holder("v1"), c.after);
    EXPECT_EQ(Events(id).back(), (Ev{"force_cancel", ""}));
    // The cancel also has to leave exactly one verdict in the run history, under the registry
    // entry and cycle the row belonged to.
    EXPECT_EQ(Int("SELECT COUNT(*) FROM run_results WHERE verdict = 'cancelled' AND registry_id = ? AND cycle_id = ?",
                  {row.RegistryID, row.CycleID}),
              1);
  }
}

TEST_F(CancelTest, FinishedRowsGetNoCloudCall) {
  int64_t id = Checking(kAddr);
  AddCheck(id, "egress", "https", "t", true);
  ASSERT_TRUE(MarkEgress(id).has_value());
  Tick();
  ASSERT_EQ(State(id), "done");
  // A floating IP handed to someone after the verdict keeps its port.
  ASSERT_TRUE(mock_->AssociateFloatingIP(ctx_, FIP(kAddr), "port-v1").has_value());
  // Forgets the calls made by the setup, so that the empty list below speaks for the cancel and
  // the delete alone.
  cloud_->ClearCalls();

  auto cancel = o_->ForceCancel(ctx_, kAddr);
  ASSERT_FALSE(cancel.has_value());
  // The address lookup succeeds here; the refusal comes from the store's CancelIP, which runs
  // before the detach and the sweep, so the verdict stays "pass".
  EXPECT_TRUE(platform::Is(cancel.error(), db::ErrInvalidState));
  EXPECT_EQ(Row(id).OverallResult, "pass");

  // Unlike a cancel, a delete accepts a finished row. The terminal state the store reports back is
  // what makes it skip both the detach and the sweep.
  ASSERT_TRUE(o_->DeleteIP(ctx_, kAddr).has_value());
  EXPECT_TRUE(cloud_->Calls().empty());
  EXPECT_EQ(PortOf(FIP(kAddr)), "port-v1");
  EXPECT_EQ(Unbound(), (std::vector<Ev>{{"ip_deleted", R"({"ip_address":"203.0.113.80"})"}}));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM events WHERE event_type = 'force_cancel'"), 0);
}

TEST_F(CancelTest, UnknownAddressIsNotFoundBeforeAnythingIsTouched) {
  // Both methods have the same signature, so one loop can call them through a member pointer; both
  // fail in the lookup they share.
  for (auto op : {&Orchestrator::ForceCancel, &Orchestrator::DeleteIP}) {
    auto s = ((*o_).*op)(ctx_, "198.51.100.9");
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().text(), "ip \"198.51.100.9\": not found");
    EXPECT_TRUE(platform::Is(s.error(), db::ErrNotFound));
  }
  EXPECT_TRUE(cloud_->Calls().empty());
  EXPECT_TRUE(AllEvents().empty());
}

TEST_F(CancelTest, DeleteOfAnUnfinishedRowDetachesAndSweepsItsPort) {
  int64_t id = Associated(kAddr);
  // A leftover of another known address on the same port.
  Submit("203.0.113.81");
  // The second address is only queued, with no work in progress, so the sweep sees it as known but
  // not in use and takes it off v1's port.
  ASSERT_TRUE(mock_->AssociateFloatingIP(ctx_, FIP("203.0.113.81"), "port-v1").has_value());
  cloud_->ClearCalls();
  ASSERT_TRUE(o_->DeleteIP(ctx_, kAddr).has_value());
  EXPECT_EQ(db_->GetIP(ctx_, id).error().text(), "not found");
  EXPECT_EQ(PortOf(FIP(kAddr)), "");
  EXPECT_EQ(PortOf(FIP("203.0.113.81")), "");
  // DeleteIP makes no FreeValidator call of its own, unlike ForceCancel, so this checks that v1 is
  // released all the same.
  EXPECT_EQ(Holder("v1"), "idle/none");
  EXPECT_EQ(cloud_->CountCalls("by_port"), 1u);
  EXPECT_EQ(Unbound(), (std::vector<Ev>{{"ip_deleted", R"({"ip_address":"203.0.113.80"})"}}));
  // The deleted row's own floating IP is detached directly, before the sweep lists the port, so
  // only the leftover produces this line.
  EXPECT_EQ(logs_.Count("detached floating ip from validator port"), 1u);
}

TEST_F(CancelTest, ClearOfAnEmptyQueueStillSweepsEveryPort) {
  auto r = o_->ClearQueue(ctx_);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->Deleted.empty());
  EXPECT_TRUE(r->NotFound.empty());
  EXPECT_EQ(cloud_->CountCalls("disassociate"), 0u);
  auto calls = cloud_->Calls();
  // Each port is swept on its own thread, so the calls arrive in no fixed order.
  std::sort(calls.begin(), calls.end());
  // Not the diagnostic validator, nor the one without a port.
  EXPECT_EQ(calls, (std::vector<std::string>{"by_port port-v1", "by_port port-v2"}));
  EXPECT_EQ(Unbound(), (std::vector<Ev>{{"queue_cleared", R"({"count":0,"addresses":[]})"}}));
}

TEST_F(CancelTest, ClearDetachesUnfinishedRowsAndKeepsDiagnosticPorts) {
  int64_t a = Associated(kAddr);
  int64_t b = Submit("203.0.113.81");
  Submit("203.0.113.82");
  ASSERT_TRUE(mock_->AssociateFloatingIP(ctx_, FIP("203.0.113.82"), "port-v3").has_value());  // diagnostics
  auto r = o_->ClearQueue(ctx_);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Deleted, (std::vector<std::string>{kAddr, "203.0.113.81", "203.0.113.82"}));
  EXPECT_EQ(PortOf(FIP(kAddr)), "");
  // The address leaves the queue with the others, yet its attachment stays, because the port of a
  // diagnostic validator is not swept.
  EXPECT_EQ(PortOf(FIP("203.0.113.82")), "port-v3");
  EXPECT_EQ(Holder("v1"), "idle/none");
  EXPECT_EQ(Unbound(), (std::vector<Ev>{{"queue_cleared",
                                         R"({"count":3,"addresses":["203.0.113.80","203.0.113.81","203.0.113.82"]})"}}));
  EXPECT_EQ(db_->GetIP(ctx_, a).error().text(), "not found");
  EXPECT_EQ(db_->GetIP(ctx_, b).error().text(), "not found");
}

TEST_F(CancelTest, BulkDeletePayloadListsAtMostFifty) {
  struct Case {
    int rows;
    std::optional<bool> truncated;
  };
  // The two sides of the limit: 50 rows fit and the payload has no "truncated" key at all; with 60
  // the count still says 60, but only the first 50 addresses are listed.
  for (const Case& c : std::vector<Case>{{50, std::nullopt}, {60, true}}) {
    SCOPED_TRACE(c.rows);
    (void)o_->ClearQueue(ctx_);
    // The ClearQueue above records an event of its own, which Unbound would return along with the
    // one under test.
    Exec("DELETE FROM events");
    auto addrs = Range(1, c.rows + 1);
    ASSERT_TRUE(db_->SubmitIPs(ctx_, addrs).has_value());
    auto asked = addrs;
    asked.push_back("192.0.2.250");  // never queued
    auto r = o_->DeleteIPs(ctx_, asked);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->Deleted, addrs);
    EXPECT_EQ(r->NotFound, std::vector<std::string>{"192.0.2.250"});
    auto evs = Unbound();
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0].Type, "ips_deleted");
    auto j = platform::ParseJSON(evs[0].Payload);
    ASSERT_TRUE(j.has_value()) << evs[0].Payload;
    EXPECT_EQ((*j)["count"], c.rows);
    EXPECT_EQ((*j)["addresses"], nlohmann::json(std::vector<std::string>(addrs.begin(), addrs.begin() + 50)));
    EXPECT_EQ(j->contains("truncated"), c.truncated.has_value());
    if (c.truncated) {
      EXPECT_EQ((*j)["truncated"], true);
    }
  }
}

TEST_F(CancelTest, BulkDeleteSweepsOnlyTheValidatorsThatHeldListedRows) {
  int64_t a = Associated(kAddr);               // v1
  int64_t b = Associated("203.0.113.81");      // v2
  cloud_->ClearCalls();
  auto r = o_->DeleteIPs(ctx_, {kAddr});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(PortOf(FIP(kAddr)), "");
  EXPECT_EQ(PortOf(FIP("203.0.113.81")), "port-v2");
  EXPECT_EQ(State(b), "awaiting_self_check");
  auto calls = cloud_->Calls();
  // Only v1 owned a listed row, so only its port is listed; v2 keeps both its work and its
  // floating IP.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "by_port port-v1"), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "by_port port-v2"), 0);
  EXPECT_EQ(db_->GetIP(ctx_, a).error().text(), "not found");
}

TEST_F(CancelTest, AtMostEightDetachesRunAtOnceAndAllAreAwaited) {
  const auto addrs = Range(1, 21);
  ASSERT_TRUE(db_->SubmitIPs(ctx_, addrs).has_value());
  for (const auto& a : addrs) {
    mock_->Seed(FIP(a), a, openstack::kMockProjectID);
    // This port belongs to no validator, so the sweep that follows cannot reach it and each detach
    // has to come from disassociateAll.
    ASSERT_TRUE(mock_->AssociateFloatingIP(ctx_, FIP(a), "port-elsewhere").has_value());
    // Makes the row unfinished with a recorded floating IP, the two conditions disassociateAll
    // checks, without taking 20 addresses through real passes.
    Exec("UPDATE ip_queue SET state = 'awaiting_self_check', fip_id = ? WHERE ip_address = ?", {FIP(a), a});
  }
  std::mutex mu;
  std::condition_variable cv;
  // entered - passed is the number of detaches held right now, permits the releases not yet used,
  // and most the highest number held at once.
  int entered = 0, passed = 0, permits = 0, most = 0;  // guarded by mu
  cloud_->beforeDisassociate = [&](const std::string&) {
    std::unique_lock<std::mutex> lk(mu);
    entered++;
    // Measured on entry, the only moment the number can grow, so a short peak above the limit is
    // not missed.
    most = std::max(most, entered - passed);
    cv.notify_all();
    // Bounded, so that a test that fails before letting every detach go
    // still ends; it fails below.
    cv.wait_for(lk, platform::kTestWaitBound, [&] { return permits > 0; });
    permits--;
    passed++;
    cv.notify_all();
  };
  std::atomic<bool> returned{false};
  platform::TestThread clear([&] {
    auto r = o_->ClearQueue(ctx_);
    EXPECT_TRUE(r.has_value());
    returned = true;
  });
  // Each detach is held until the test lets one go; before each release the
  // held ones must fill every slot, and the clear must still be waiting.
  for (int released = 0; released < 20; released++) {
    // Eight stay held while enough remain, then the number falls: after 12 releases min(8, 8) = 8,
    // after 13 it is 7, after 19 it is 1.
    const int want = std::min(8, 20 - released);
    // Waiting for permits == 0 makes sure the last release was used; otherwise the old count of
    // eight could match before the released detach has left.
    if (!WaitUntil(mu, cv, [&] { return entered - passed == want && permits == 0; })) {
      ADD_FAILURE() << "expected " << want << " detaches held after " << released << " released";
      std::lock_guard<std::mutex> lk(mu);
      // Enough to let every remaining detach through, so that ClearQueue returns and the join
      // below does not hang.
      permits = 1000;
      cv.notify_all();
      break;
    }
    EXPECT_FALSE(returned.load());
    {
      std::lock_guard<std::mutex> lk(mu);
      permits++;
    }
    cv.notify_all();
  }
  // After the join no worker is left, so the counters can be read without the lock.
  clear.join("ClearQueue");
  EXPECT_EQ(most, 8);
  EXPECT_EQ(entered, 20);
  for (const auto& a : addrs) EXPECT_EQ(PortOf(FIP(a)), "") << a;
}

TEST_F(CancelTest, PortSweepLeavesWhatIsNotOurs) {
  // With a project set, the sweep passes over floating IPs of other projects; with an empty one it
  // would not compare projects at all.
  o_->FIPScope.ProjectID = openstack::kMockProjectID;
  int64_t id = Checking(kAddr);
  // On v1's port besides the row's own floating IP:
  mock_->Seed("fip-pinned-other", kAddr, openstack::kMockProjectID);  // another id for the cancelled address
  mock_->Seed(FIP(kAddr), kAddr, openstack::kMockProjectID);          // lookups keep finding the row's own
  ASSERT_TRUE(mock_->AssociateFloatingIP(ctx_, FIP(kAddr), "port-v1").has_value());
  ASSERT_TRUE(mock_->AssociateFloatingIP(ctx_, "fip-pinned-other", "port-v1").has_value());
  mock_->Seed("fip-stranger", "192.0.2.10", openstack::kMockProjectID);  // never submitted
  ASSERT_TRUE(mock_->AssociateFloatingIP(ctx_, "fip-stranger", "port-v1").has_value());
  Submit("203.0.113.90", /*cloud=*/false);                               // known, but another project
  mock_->Seed("fip-foreign-project", "203.0.113.90", "someone-else");
  ASSERT_TRUE(mock_->AssociateFloatingIP(ctx_, "fip-foreign-project", "port-v1").has_value());
  Submit("203.0.113.91");                                                // known leftover: detached
  ASSERT_TRUE(mock_->AssociateFloatingIP(ctx_, FIP("203.0.113.91"), "port-v1").has_value());
  // The row's floating IP id is what the sweep pins for the address.
  ASSERT_EQ(Row(id).FIPID, FIP(kAddr));

  ASSERT_TRUE(o_->ForceCancel(ctx_, kAddr).has_value());
  EXPECT_EQ(PortOf(FIP(kAddr)), "");
  // The cancelled address is pinned to the ID its row held, so another floating IP with the same
  // address is skipped.
  EXPECT_EQ(PortOf("fip-pinned-other"), "port-v1");
  EXPECT_EQ(PortOf("fip-stranger"), "port-v1");
  EXPECT_EQ(PortOf("fip-foreign-project"), "port-v1");
  EXPECT_EQ(PortOf(FIP("203.0.113.91")), "");
  auto warn = logs_.With("floating ip on validator port was not queued by this system, left attached");
  // Only the stranger gets as far as the known-address check; the foreign-project and pinned ones
  // are passed over earlier, without a warning.
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_NE(warn[0].find("validator=v1 ip=192.0.2.10"), std::string::npos) << warn[0];
  EXPECT_EQ(logs_.Count("detached floating ip from validator port"), 1u);
}

TEST_F(CancelTest, FailedFreeOfTheValidatorLeavesTheRowCancelledWithoutEvent) {
  int64_t id = Checking(kAddr);
  // Every update of v1's validator row now fails, which breaks FreeValidator while the cancel of
  // the queue row before it goes through.
  Exec("CREATE TRIGGER stuck BEFORE UPDATE ON validators WHEN OLD.validator_id = 'v1' "
       "BEGIN SELECT RAISE(FAIL, 'stuck'); END");
  auto s = o_->ForceCancel(ctx_, kAddr);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().text().starts_with("free validator: ")) << s.error().text();
  // The cancel is not rolled back when the free fails; the event is missing because it is recorded
  // only after the free.
  EXPECT_EQ(Row(id).OverallResult, "cancelled");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM events WHERE event_type = 'force_cancel'"), 0);
}

TEST_F(CancelTest, CloudFailuresAreLoggedAndTheStoreChangeStillHappens) {
  int64_t id = Checking(kAddr);
  // Breaks both ways to clear the port: the direct detach and the listing the sweep starts with.
  // The test counts on each failure being used up by its first hit, as the Tick below succeeds
  // without a reset.
  mock_->SetDisassociateFailure(FIP(kAddr), platform::Error("unexpected status 503"));
  mock_->SetPortListFailure("port-v1", platform::Error("connection refused"));
  ASSERT_TRUE(o_->ForceCancel(ctx_, kAddr).has_value());
  EXPECT_EQ(Row(id).OverallResult, "cancelled");
  EXPECT_EQ(logs_.Count("disassociate fip on force cancel"), 1u);
  auto lines = logs_.With("list floating ips of validator port");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("validator=v1 port=port-v1 err=\"connection refused\""), std::string::npos) << lines[0];
  EXPECT_EQ(PortOf(FIP(kAddr)), "port-v1");
  // v1's port is cleared before it takes new work: one pass cleans it, the
  // next one hands v1 an address.
  Exec("UPDATE validators SET state = 'unreachable' WHERE validator_id = 'v2'");
  int64_t next = Submit("203.0.113.85");
  Tick();
  EXPECT_EQ(PortOf(FIP(kAddr)), "");
  // With v2 unreachable only v1 could take the address, so staying queued shows that the pass
  // cleaning v1's port does not also give it work.
  EXPECT_EQ(State(next), "queued");
  Tick();
  EXPECT_EQ(Row(next).OwnerValidatorID, "v1");
}

// The operations an operator can start against one unfinished address.
struct Removal {
  std::string name;
  // Returns void because the ASSERT macros in the lambdas need it; a failed one ends only the
  // lambda, not the test that called it.
  std::function<void(Orchestrator&, const platform::ContextPtr&)> run;
};
// Each lambda copies the address, since callers pass kAddr, which becomes a temporary string that
// may be gone when the lambda runs. With bulk set, the list also gets the two operations that work
// on many rows.
std::vector<Removal> removalsOf(const std::string& addr, bool bulk) {
  std::vector<Removal> out = {
      {"cancel", [addr](Orchestrator& o, const platform::ContextPtr& ctx) { ASSERT_TRUE(o.ForceCancel(ctx, addr)); }},
      {"delete", [addr](Orchestrator& o, const platform::ContextPtr& ctx) { ASSERT_TRUE(o.DeleteIP(ctx, addr)); }},
  };
  if (bulk) {
    out.push_back({"delete many", [addr](Orchestrator& o, const platform::ContextPtr& ctx) {
                     ASSERT_TRUE(o.DeleteIPs(ctx, {addr}).has_value());
                   }});
    out.push_back(
        {"clear", [](Orchestrator& o, const platform::ContextPtr& ctx) { ASSERT_TRUE(o.ClearQueue(ctx).has_value()); }});
  }
  return out;
}

TEST_F(CancelTest, RowThatMovesOnDuringTheOperationIsCleanedUpAsTheStoreLeftIt) {
  for (const auto& op : removalsOf(kAddr, false)) {
    SCOPED_TRACE(op.name);
    (void)o_->ClearQueue(ctx_);
    // Drops the failed self-check an earlier round may have left for this address, so that v1 can
    // own it again, as the assertion below requires.
    Exec("DELETE FROM ip_self_check_failures");
    int64_t id = Associated(kAddr);
    ASSERT_EQ(Row(id).OwnerValidatorID, "v1");
    // At the operation's first detach, the address moves on as the pass
    // would move it: its self-check fails, v2 takes it and gets its floating
    // IP; and that first detach fails.
    bool moved = false;
    cloud_->beforeDisassociate = [&](const std::string& fip) {
      // The Tick below may detach too and come back into this hook; setting the flag first keeps
      // the move to a single run.
      if (moved || fip != FIP(kAddr)) return;
      moved = true;
      (void)o_->SelfCheckResult(ctx_, "v1", id, false, "wrong egress");
      Tick();
      // Set after the pass has run, so that it hits the operation's own detach, which is waiting
      // in this hook, and not one made by the pass.
      mock_->SetDisassociateFailure(FIP(kAddr), platform::Error("unexpected status 503"));
    };
    op.run(*o_, ctx_);
    // The hook refers to locals of this round, so it must be gone before the round ends.
    cloud_->beforeDisassociate = nullptr;
    ASSERT_TRUE(moved);
    // Gives the pass a chance to finish what the failed detach left on the port.
    Tick();

    EXPECT_EQ(PortOf(FIP(kAddr)), "");
    EXPECT_EQ(Holder("v1"), "idle/none");
    EXPECT_EQ(Holder("v2"), "idle/none");
  }
}

TEST_F(CancelTest, PortSweepLeavesWhatArrivesMeanwhile) {
  const std::string next = "203.0.113.81";
  const std::string held = "203.0.113.82";
  for (const auto& op : removalsOf(kAddr, true)) {
    SCOPED_TRACE(op.name);
    (void)o_->DiagnosticDetach(ctx_, {}, true);
    (void)o_->ClearQueue(ctx_);
    Exec("UPDATE validators SET state = 'idle' WHERE validator_id = 'v2'");
    Checking(kAddr);  // on v1
    // Taken out once v1 holds the address, so that v1 is the only validator the next address could
    // go to.
    Exec("UPDATE validators SET state = 'unreachable' WHERE validator_id = 'v2'");
    Submit(held);
    // While the operation sweeps v1's port, a pass runs, and an operator
    // puts a known address on diagnostic on v1.
    // Each validator's port is swept on its own thread: only v1's touches
    // the flag.
    std::atomic<bool> arrived = false;
    std::string during, attached;
    int64_t b = 0;
    cloud_->beforePortList = [&](const std::string& port) {
      // Reacts to the first listing of v1's port only; the pass and the attach started below may
      // list it again and must not come back in here.
      if (port != "port-v1" || arrived.exchange(true)) return;
      b = Submit(next);
      // Runs inside the operation's sweep, while its PortHolds is still alive; that hold is what
      // keeps the new address queued even if v1 is already free.
      Tick();
      during = State(b);
      // The sweep chose v1 before it became diagnostic, so the state check cannot protect this
      // attachment; only the lookup of addresses in use, made after the listing, does.
      auto r = o_->DiagnosticAttach(ctx_, {DiagnosticItem{held, "v1"}}, "look");
      attached = r.empty() ? "" : r[0].Status;
    };
    logs_.Clear();
    op.run(*o_, ctx_);
    cloud_->beforePortList = nullptr;
    ASSERT_TRUE(arrived);

    EXPECT_EQ(during, "queued") << "v1 took new work before its port was swept";
    EXPECT_EQ(attached, "attached");
    EXPECT_EQ(PortOf(FIP(kAddr)), "");
    EXPECT_EQ(PortOf(FIP(next)), "");
    EXPECT_EQ(PortOf(FIP(held)), "port-v1");
    // The operation detaches its own floating IP directly before the sweep, and the diagnostic one
    // is left alone, so the sweep itself detaches nothing.
    EXPECT_EQ(logs_.Count("detached floating ip from validator port"), 0u);
    EXPECT_EQ(logs_.Count("floating ip on validator port is in use, left attached"), 1u);
  }
}

}  // namespace
}  // namespace orchestrator
