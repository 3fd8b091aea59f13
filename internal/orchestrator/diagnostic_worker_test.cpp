// The diagnostic operations worker on a fake clock: wake-ups and ticks,
// postponement, the reserved path after a restart, and what each outcome
// leaves in the store and the cloud.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "internal/orchestrator/diagnostics.h"
#include "internal/orchestrator/testutil.h"
#include "internal/platform/net_errors.h"
#include "internal/platform/wait_testutil.h"

namespace orchestrator {
namespace {

using std::chrono::seconds;
using testing::Eventually;
using testing::HookClient;

// Runs the real worker loop on a thread of its own against a fake clock, a test store and an
// in-memory cloud, and checks what each outcome leaves behind. A test seeds the cloud, starts the
// worker, stores an operation and waits for an item to read an exact text. The parameterized
// suites step in at one chosen moment: during the lookup, inside the association call, or between
// a postponed try and the next. Test and worker threads share the store, the cloud, the logs and
// the clock, so the closing checks come once the worker sleeps or has been joined.
const std::string A = "10.0.1.5";
const std::string B = "10.0.1.6";
const std::string OpID = "operation-0000000001";

// The network kind is what makes the worker treat a request error as retryable. A plain
// platform::Error, such as "port is locked" below, carries no such kind and ends the item when an
// association fails with it.
platform::Error transient() { return platform::Error::OfKind("connection refused", platform::ErrNetwork); }

// The in-memory cloud with two more hooks: one that replaces an association,
// and one that runs before a lookup by address.
class StallClient : public HookClient {
 public:
  using HookClient::HookClient;

  // When set, replaces the association; it gets the caller's context.
  std::function<platform::Status(const platform::ContextPtr&, const std::string&, const std::string&)> associate;
  // Runs before a lookup by address reaches the mock.
  std::function<void(const std::string& address)> beforeLookup;

  // A hooked call does not go on to HookClient, so the cloud stays as it was unless the hook
  // changes it itself. Such calls are counted in `associating`, not among the client's recorded
  // calls.
  platform::Status AssociateFloatingIP(const platform::ContextPtr& ctx, const std::string& fip_id,
                                       const std::string& port_id) override {
    if (associate) {
      // Counted before the hook runs, so that a test can see the call has begun while the hook
      // still blocks.
      associating++;
      return associate(ctx, fip_id, port_id);
    }
    return HookClient::AssociateFloatingIP(ctx, fip_id, port_id);
  }
  platform::Result<openstack::FloatingIP> GetFloatingIPByAddress(const platform::ContextPtr& ctx,
                                                                 const std::string& address) override {
    // Runs on the calling thread, so whatever the hook writes to the store is in place before the
    // lookup answers, and therefore before the reservation is tried.
    if (beforeLookup) beforeLookup(address);
    return HookClient::GetFloatingIPByAddress(ctx, address);
  }

  // Atomic because the worker's thread counts while the test's thread polls.
  std::atomic<int> associating{0};  // calls that went to `associate`
};

// An association that waits until the caller's context ends.
platform::Status blockUntilDone(const platform::ContextPtr& ctx, const std::string&, const std::string&) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock<std::mutex> lk(mu);
  // The predicate is constantly false and nobody notifies, so a stop request on the context's
  // token is the one way out of this wait.
  cv.wait(lk, ctx->Token(), [] { return false; });
  // Dereferencing Err() relies on the context having ended, which getting past the wait implies.
  return platform::Fail(*ctx->Err());
}

// Fixture with one engine and one worker thread at a time: a second StartWorker needs a StopWorker
// before it. The client wraps mock_, so a test can change the cloud through mock_ without running
// the hooks or adding to the client's recorded calls.
class WorkerTest : public testing::EngineTest {
 public:
  void SetUp() override {
    EngineTest::SetUp();
    // A fatal assertion in the base set-up only returns from that function, so it has to be
    // checked here before its members are used.
    if (HasFatalFailure()) return;
    client_ = std::make_shared<StallClient>(mock_);
    o_ = Orchestrator::New(db_, client_, cfg_, logs_.Logger());
  }
  void TearDown() override {
    // The worker is joined before the base tears down, because its thread still uses the store,
    // the clock and the logs. This also covers a test that left early on a fatal assertion.
    StopWorker();
    EngineTest::TearDown();
  }

  // Runs the worker of `engine` (o_ when null) on a thread of its own; waits
  // until it sleeps for the first time.
  void StartWorker(std::shared_ptr<Orchestrator> engine = nullptr) {
    if (!engine) engine = o_;
    // A child of ctx_, so cancelling it ends the worker alone and the test can go on querying the
    // store under ctx_.
    wctx_ = platform::Context::WithCancel(ctx_);
    // The lambda holds its own references to the engine and the context, so the thread does not
    // read fixture members that a later start assigns anew.
    worker_ = platform::TestThread([engine, c = wctx_] { engine->RunDiagnosticOperations(c); });
    // By its first sleep the loop has fixed the origin of its ticks and found nothing more due. An
    // item left over from an earlier run has already been worked by then.
    ASSERT_TRUE(Sleeping());
  }
  void StopWorker() {
    // Makes a second call harmless, so TearDown can follow a test that stopped the worker itself.
    if (!worker_.joinable()) return;
    wctx_->Cancel();
    worker_.join("the operations worker");
  }
  // Whether the worker waits for a wake-up or a tick. The worker is the only
  // user of the fake clock's timers, and it sets one only when it waits.
  bool Sleeping() { return clock_.WaitForTimers(1); }
  // Moves the clock on by d once the worker sleeps, then waits until it
  // sleeps again.
  void Tick(platform::Duration d = seconds(1)) {
    // The clock moves only while the worker sleeps; a step still under way would otherwise see the
    // later time, for instance in its logged duration.
    ASSERT_TRUE(Sleeping());
    clock_.Advance(d);
    ASSERT_TRUE(Sleeping());
  }

  void Cloud(const std::string& addr) { mock_->Seed(FIP(addr), addr, openstack::kMockProjectID); }

  // Stores an operation of these (address, validator) pairs; wakes the
  // worker unless wake is false.
  void Create(const std::string& id, const std::vector<DiagnosticItem>& items, bool wake = true,
              const std::string& note = "ops note") {
    // Only the address and the requested validator are filled in; an empty validator leaves the
    // choice to the worker.
    std::vector<db::DiagnosticOperationItem> rows;
    for (const auto& it : items) {
      db::DiagnosticOperationItem r;
      r.Address = it.Address;
      r.RequestedValidator = it.ValidatorID;
      rows.push_back(r);
    }
    auto s = db_->CreateDiagnosticOperation(ctx_, id, note, "hash-" + id, rows);
    ASSERT_TRUE(s.has_value()) << s.error().text();
    // The wake must follow the stored rows. Sent earlier, it could be used up on an empty store,
    // and the item would then wait for a tick that the fake clock never reaches by itself.
    if (wake) o_->WakeDiagnosticOperations();
  }
  std::vector<db::DiagnosticOperationItem> Items(const std::string& id = OpID) {
    auto r = db_->GetDiagnosticOperation(ctx_, id);
    // A function that returns a value cannot use a fatal assertion, so an unknown operation is
    // recorded as a failure and reads as an empty list, which Item() shows as "<missing>".
    EXPECT_TRUE(r.has_value()) << id;
    return r ? r->Items : std::vector<db::DiagnosticOperationItem>{};
  }
  // "status|validator|fip|reason" of the operation's item i.
  std::string Item(size_t i, const std::string& id = OpID) {
    auto items = Items(id);
    if (i >= items.size()) return "<missing>";
    const auto& it = items[i];
    return it.Status + "|" + it.ValidatorID + "|" + it.FIPID + "|" + it.Reason;
  }
  // Waits (bounded) until item i reads `want` and the worker sleeps again,
  // so that the step that got it there has also written its log lines.
  bool ItemBecomes(size_t i, const std::string& want, const std::string& id = OpID) {
    // The fake clock does not move during this wait, so a state that needs a tick or a retry has
    // to be preceded by an advance of the clock.
    bool ok = Eventually([&] { return Item(i, id) == want; }, seconds(10));
    EXPECT_TRUE(ok) << "item " << i << " is " << Item(i, id) << ", want " << want;
    return ok && Sleeping();
  }
  std::string Attached(const std::string& v, const std::string& addr) { return "attached|" + v + "|" + FIP(addr) + "|"; }
  // Without arguments this is an item postponed before its reservation, with empty validator and
  // floating IP; with them, one that keeps its reservation. In both cases the status is running,
  // not queued.
  std::string Postponed(const std::string& v = "", const std::string& addr = "") {
    return "running|" + v + "|" + (addr.empty() ? "" : FIP(addr)) + "|" + std::string(kDiagnosticRetryNote);
  }

  // "address@validator[:pending]" of every hold in creation order.
  std::string Holds() {
    return Text(
        "SELECT IFNULL(group_concat(h, ','), '') FROM (SELECT address || '@' || validator_id || "
        "CASE WHEN pending_item_id IS NULL THEN '' ELSE ':pending' END AS h FROM diagnostic_holds ORDER BY id)");
  }
  std::string ValidatorStates() {
    return Text(
        "SELECT group_concat(validator_id || ':' || state, ',') FROM "
        "(SELECT validator_id, state FROM validators ORDER BY validator_id)");
  }

  std::shared_ptr<StallClient> client_;
  platform::ContextPtr wctx_;
  platform::TestThread worker_;
};

TEST_F(WorkerTest, OneWakeWorksTwoItemsBackToBack) {
  for (const auto& a : {A, B}) Cloud(a);
  StartWorker();

  // Neither item asks for a validator. The first takes v1, which is then no longer idle, so the
  // second gets v2.
  Create(OpID, {{A, ""}, {B, ""}});

  // The clock never moves: no tick is involved.
  ASSERT_TRUE(ItemBecomes(1, Attached("v2", B)));
  // Items of one operation are worked in order, so waiting for the second one is enough to know
  // that the first is final.
  EXPECT_EQ(Item(0), Attached("v1", A));
  EXPECT_EQ(Holds(), A + "@v1," + B + "@v2");
  EXPECT_EQ(ValidatorStates(), "v1:diagnostic,v2:diagnostic");
  EXPECT_EQ(PortOf(FIP(A)), "port-v1");
  EXPECT_EQ(PortOf(FIP(B)), "port-v2");
  // Compares the payloads as exact text, including the order of their keys, and expects events
  // that belong to no queue row.
  EXPECT_EQ(Text("SELECT group_concat(source_id || ' ' || payload, ';') FROM "
                 "(SELECT source_id, payload FROM events WHERE event_type = 'diagnostic_attached' AND ip_id IS NULL "
                 "ORDER BY id)"),
            R"(v1 {"address":"10.0.1.5","fip_id":"fip-10.0.1.5","note":"ops note","validator_id":"v1"};)"
            R"(v2 {"address":"10.0.1.6","fip_id":"fip-10.0.1.6","note":"ops note","validator_id":"v2"})");

  auto results = logs_.With("diagnostic attach result");
  ASSERT_EQ(results.size(), 2u);
  EXPECT_NE(results[0].find("operation_id=operation-0000000001 ip=10.0.1.5 duration_ms=0 reason=\"\""),
            std::string::npos)
      << results[0];
  auto attached = logs_.With("diagnostic hold attached");
  ASSERT_EQ(attached.size(), 2u);
  EXPECT_NE(attached[1].find("operation_id=operation-0000000001 ip=10.0.1.6 validator=v2"), std::string::npos)
      << attached[1];
  // Cuts off what the logger writes before the fields. The order left shows that each item is
  // reserved before it is associated, and that the first is through before the second begins.
  std::vector<std::string> stages;
  for (const auto& l : logs_.With("diagnostic stage")) stages.push_back(l.substr(l.find("operation_id=")));
  EXPECT_EQ(stages, (std::vector<std::string>{
                        "operation_id=operation-0000000001 ip=10.0.1.5 stage=reserve duration_ms=0 err=<nil>\n",
                        "operation_id=operation-0000000001 ip=10.0.1.5 stage=associate duration_ms=0 err=<nil>\n",
                        "operation_id=operation-0000000001 ip=10.0.1.6 stage=reserve duration_ms=0 err=<nil>\n",
                        "operation_id=operation-0000000001 ip=10.0.1.6 stage=associate duration_ms=0 err=<nil>\n"}));
  // Nothing due is no error.
  ASSERT_TRUE(Sleeping());
  EXPECT_EQ(logs_.Count("process diagnostic operation item"), 0u);
}

TEST_F(WorkerTest, WithoutAWakeTheNextTickFindsTheItem) {
  Cloud(A);
  StartWorker();
  Create(OpID, {{A, "v2"}}, /*wake=*/false);

  // The first tick is one second after the worker's start, so at 999 ms its timer is still pending
  // and the item has not been taken.
  clock_.Advance(std::chrono::milliseconds(999));
  ASSERT_TRUE(Sleeping());
  EXPECT_EQ(Item(0), "queued|||");

  // Completes 1000 ms: the tick alone makes the worker look at the store again.
  clock_.Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(ItemBecomes(0, Attached("v2", A)));
}

TEST_F(WorkerTest, TransientLookupFailurePostponesByTwoSeconds) {
  Cloud(A);
  // The failure serves one lookup only; the second try succeeds without the test clearing
  // anything.
  mock_->SetGetFailure(A, transient());
  StartWorker();
  Create(OpID, {{A, ""}});

  ASSERT_TRUE(ItemBecomes(0, Postponed()));
  EXPECT_EQ(client_->CountCalls("by_address"), 1u);
  // The lookup comes before the reservation, so this postponement holds neither address nor
  // validator, and the next try starts with a new lookup.
  EXPECT_EQ(Holds(), "");

  Tick();  // +1 s: not due yet
  EXPECT_EQ(Item(0), Postponed());
  EXPECT_EQ(client_->CountCalls("by_address"), 1u);

  ASSERT_TRUE(Sleeping());
  clock_.Advance(seconds(1));  // +2 s
  ASSERT_TRUE(ItemBecomes(0, Attached("v1", A)));
  EXPECT_EQ(client_->CountCalls("by_address"), 2u);
  // Counted from the operation's creation, not from the last try.
  auto results = logs_.With("diagnostic attach result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_NE(results[0].find("duration_ms=2000"), std::string::npos) << results[0];
  // A postponement counts as a successful step, so it is not logged as a failure.
  EXPECT_EQ(logs_.Count("process diagnostic operation item"), 0u);
}

TEST_F(WorkerTest, APostponedItemHoldsBackItsOperationOnly) {
  Cloud(A);
  Cloud(B);
  mock_->SetGetFailure(A, transient());
  StartWorker();
  Create(OpID, {{A, ""}, {B, ""}});
  // Asks for the same address B that the first operation has in second place, to show which of the
  // two gets it.
  Create("operation-0000000002", {{B, ""}});

  // The second operation's item goes first while the first waits.
  ASSERT_TRUE(ItemBecomes(0, Attached("v1", B), "operation-0000000002"));
  EXPECT_EQ(Item(0), Postponed());
  EXPECT_EQ(Item(1), "queued|||");

  // After two seconds A is due again and gets v2, since v1 went to the other operation. Only then
  // is the first operation's B tried, and by now its address is held.
  Tick(seconds(2));
  ASSERT_TRUE(ItemBecomes(1, "rejected|||address is already on diagnostic"));
  EXPECT_EQ(Item(0), Attached("v2", A));
}

TEST_F(WorkerTest, RejectedItemIsFollowedAtOnceAndLeavesTheOtherHold) {
  Cloud(A);
  Cloud(B);
  // Made directly by the test thread before the worker starts, so this hold belongs to no item.
  auto held = o_->DiagnosticAttach(ctx_, {{A, "v1"}}, "by hand");
  ASSERT_EQ(held.size(), 1u);
  ASSERT_EQ(held[0].Status, "attached");
  StartWorker();

  Create(OpID, {{A, ""}, {B, ""}});

  ASSERT_TRUE(ItemBecomes(1, Attached("v2", B)));
  EXPECT_EQ(Item(0), "rejected|||address is already on diagnostic");
  // The rejected item had reserved nothing, so finishing it must not end the hold that caused the
  // rejection.
  EXPECT_EQ(Holds(), A + "@v1," + B + "@v2");
  EXPECT_EQ(ValidatorStates(), "v1:diagnostic,v2:diagnostic");
  auto results = logs_.With("diagnostic attach result");
  ASSERT_EQ(results.size(), 2u);
  EXPECT_NE(results[0].find("reason=\"address is already on diagnostic\""), std::string::npos) << results[0];
}

// ---- Refused reservations ---------------------------------------------------------------------

struct RaceCase {
  // Becomes the suffix of the test's name, so it must be unique and made of letters, digits and
  // underscores.
  std::string name;
  // Runs while the worker looks the address up, after its own checks of the
  // hold and the queue.
  std::function<void(WorkerTest&)> race;
  std::string item;        // the item as the poll shows it afterwards
  std::string holds;       // every hold afterwards
  std::string validators;  // every validator's state afterwards
};
// Found by GoogleTest through the argument's namespace; without it a failure message would show
// the raw bytes of the struct.
void PrintTo(const RaceCase& c, std::ostream* os) { *os << c.name; }

class ReservationRaceTest : public WorkerTest, public ::testing::WithParamInterface<RaceCase> {};

// The worker's own checks pass, then the store changes under it, so the refusal comes from the
// reservation itself. The item is finished as it was taken, hence the empty validator and floating
// IP in each expected text.
TEST_P(ReservationRaceTest, RefusedClaimRejectsWithItsText) {
  const RaceCase& c = GetParam();
  Cloud(A);
  std::atomic<bool> once{false};
  // The exchange lets the race run on the first lookup only. The hook refers to locals of this
  // body, so the clock must not be moved to cause further lookups once the body ends.
  client_->beforeLookup = [&](const std::string&) {
    if (!once.exchange(true)) c.race(*this);
  };
  StartWorker();

  Create(OpID, {{A, "v1"}});

  ASSERT_TRUE(ItemBecomes(0, c.item));
  EXPECT_EQ(Holds(), c.holds);
  EXPECT_EQ(ValidatorStates(), c.validators);
  EXPECT_EQ(client_->CountCalls("associate"), 0u);
  auto stage = logs_.With("diagnostic stage");
  ASSERT_EQ(stage.size(), 1u);
  EXPECT_NE(stage[0].find("stage=reserve"), std::string::npos) << stage[0];
  EXPECT_EQ(stage[0].find("err=<nil>"), std::string::npos) << stage[0];
}

INSTANTIATE_TEST_SUITE_P(
    Races, ReservationRaceTest,
    ::testing::Values(
        RaceCase{"AddressHeldMeanwhile",
                 [](WorkerTest& t) {
                   auto s = t.db_->ClaimDiagnosticAtPort(t.ctx_, "v2", "port-v2", A, WorkerTest::FIP(A), "");
                   ASSERT_TRUE(s.has_value()) << s.error().text();
                 },
                 "rejected|||address \"10.0.1.5\" or validator \"v1\" is already held: conflict", "10.0.1.5@v2",
                 "v1:idle,v2:diagnostic"},
        RaceCase{"ValidatorHeldMeanwhile",
                 [](WorkerTest& t) {
                   // The hold of another address made v1 diagnostic; somebody
                   // set it idle again without ending that hold.
                   auto s = t.db_->ClaimDiagnosticAtPort(t.ctx_, "v1", "port-v1", B, WorkerTest::FIP(B), "");
                   ASSERT_TRUE(s.has_value()) << s.error().text();
                   // With the state idle again, the case shows that the hold row alone is enough
                   // to refuse the claim.
                   t.Exec("UPDATE validators SET state = 'idle' WHERE validator_id = 'v1'");
                 },
                 "rejected|||address \"10.0.1.5\" or validator \"v1\" is already held: conflict", "10.0.1.6@v1",
                 "v1:idle,v2:idle"},
        RaceCase{"AddressClaimedByTheQueueMeanwhile",
                 [](WorkerTest& t) {
                   int64_t id = t.Submit(A, /*cloud=*/false);
                   t.Exec("UPDATE ip_queue SET state = 'assigning_fip' WHERE id = ?", {id});
                 },
                 "rejected|||address \"10.0.1.5\" is being checked: busy", "", "v1:idle,v2:idle"},
        RaceCase{"ValidatorTookWorkMeanwhile",
                 [](WorkerTest& t) {
                   // Still idle by its state, but holding a row.
                   int64_t id = t.Submit(B, /*cloud=*/false);
                   t.Exec("UPDATE validators SET current_ip_id = ? WHERE validator_id = 'v1'", {id});
                 },
                 "rejected|||validator \"v1\" is no longer idle on the selected port: busy", "",
                 "v1:idle,v2:idle"}),
    [](const ::testing::TestParamInfo<RaceCase>& p) { return p.param.name; });

// ---- Failed associations ------------------------------------------------------------------------

struct AssociateCase {
  std::string name;
  // Replaces the worker's association call.
  std::function<platform::Status(WorkerTest&, const std::string& fip, const std::string& port)> associate;
  std::string item;
  std::string holds;
  std::string validator;  // v1's state afterwards
  std::string port;       // where the floating IP is afterwards
};
void PrintTo(const AssociateCase& c, std::ostream* os) { *os << c.name; }

class AssociateFailureTest : public WorkerTest, public ::testing::WithParamInterface<AssociateCase> {};

// The failed call does not settle the outcome; the read after it does. On the reserved port the
// item is attached. On no port it is postponed after a retryable error and rejected after any
// other. Gone or on another port, it is rejected.
TEST_P(AssociateFailureTest, Outcome) {
  const AssociateCase& c = GetParam();
  Cloud(A);
  client_->associate = [&](const platform::ContextPtr&, const std::string& fip, const std::string& port) {
    return c.associate(*this, fip, port);
  };
  StartWorker();

  Create(OpID, {{A, "v1"}});

  ASSERT_TRUE(ItemBecomes(0, c.item));
  EXPECT_EQ(Holds(), c.holds);
  EXPECT_EQ(Validator("v1").State, c.validator);
  EXPECT_EQ(PortOf(FIP(A)), c.port);
  // One association, then one more look at the floating IP.
  EXPECT_EQ(client_->associating.load(), 1);
  // A newly looked-up floating IP without a port goes straight to the association, so the single
  // read by id is the one after the failure.
  EXPECT_EQ(client_->CountCalls("get " + FIP(A)), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, AssociateFailureTest,
    ::testing::Values(
        AssociateCase{"PermanentError",
                      [](WorkerTest&, const std::string&, const std::string&) -> platform::Status {
                        return platform::Fail(platform::Error("port is locked"));
                      },
                      "rejected|v1|fip-10.0.1.5|associate floating ip: port is locked", "", "idle", ""},
        AssociateCase{"TransientErrorWithoutPort",
                      [](WorkerTest&, const std::string&, const std::string&) -> platform::Status {
                        return platform::Fail(transient());
                      },
                      "running|v1|fip-10.0.1.5|Проверяем состояние привязки в OpenStack", "10.0.1.5@v1:pending",
                      "diagnostic", ""},
        AssociateCase{"ErrorButTookEffect",
                      [](WorkerTest& t, const std::string& fip, const std::string& port) -> platform::Status {
                        // Goes to mock_ directly, because a call through client_ would enter this
                        // hook again.
                        EXPECT_TRUE(t.mock_->AssociateFloatingIP(t.ctx_, fip, port));
                        return platform::Fail(platform::Error("reply lost"));
                      },
                      "attached|v1|fip-10.0.1.5|", "10.0.1.5@v1", "diagnostic", "port-v1"},
        AssociateCase{"RereadFailsTransiently",
                      [](WorkerTest& t, const std::string& fip, const std::string&) -> platform::Status {
                        // Even a permanent association error postpones here: with the read failing
                        // too, nobody knows where the floating IP is, so the hold has to stay.
                        t.mock_->SetGetFailure(fip, transient());
                        return platform::Fail(platform::Error("port is locked"));
                      },
                      "running|v1|fip-10.0.1.5|Проверяем состояние привязки в OpenStack", "10.0.1.5@v1:pending",
                      "diagnostic", ""},
        AssociateCase{"FloatingIPGone",
                      [](WorkerTest& t, const std::string& fip, const std::string&) -> platform::Status {
                        t.mock_->Remove(fip);
                        return platform::Fail(transient());
                      },
                      "rejected|v1|fip-10.0.1.5|associate floating ip: connection refused", "", "idle", "<gone>"},
        AssociateCase{"FloatingIPTakenByAnotherPort",
                      [](WorkerTest& t, const std::string& fip, const std::string&) -> platform::Status {
                        // The item gives up its own hold and frees v1 but leaves the floating IP
                        // where the other port has it.
                        EXPECT_TRUE(t.mock_->AssociateFloatingIP(t.ctx_, fip, "port-elsewhere"));
                        return platform::Fail(transient());
                      },
                      "rejected|v1|fip-10.0.1.5|associate floating ip: connection refused", "", "idle", "port-elsewhere"}),
    [](const ::testing::TestParamInfo<AssociateCase>& p) { return p.param.name; });

// ---- The reserved path --------------------------------------------------------------------------

struct ReservedCase {
  std::string name;
  // Changes the cloud while the reserved item waits for its retry.
  std::function<void(WorkerTest&)> change;
  std::string item;
  std::string holds;
  std::string validator;  // v1's state afterwards
};
void PrintTo(const ReservedCase& c, std::ostream* os) { *os << c.name; }

class ReservedPathTest : public WorkerTest, public ::testing::WithParamInterface<ReservedCase> {};

TEST_P(ReservedPathTest, NextTryGoesOnFromTheReservation) {
  const ReservedCase& c = GetParam();
  Cloud(A);
  // Fails once, after the reservation is stored, which leaves the item postponed with its
  // validator, port and floating IP recorded.
  mock_->SetAssociateFailure(FIP(A), transient());
  StartWorker();
  Create(OpID, {{A, "v1"}});
  ASSERT_TRUE(ItemBecomes(0, Postponed("v1", A)));
  ASSERT_EQ(Holds(), A + "@v1:pending");
  c.change(*this);
  // Drops the calls of the first try, so that the first one recorded from here on belongs to the
  // retry.
  client_->ClearCalls();

  Tick(seconds(2));

  ASSERT_TRUE(ItemBecomes(0, c.item));
  EXPECT_EQ(Holds(), c.holds);
  EXPECT_EQ(Validator("v1").State, c.validator);
  // Read by the reserved id; no new lookup by address.
  auto calls = client_->Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0], "get " + FIP(A));
  EXPECT_EQ(client_->CountCalls("by_address"), 0u);
}

// A missing floating IP, or one that now carries another address, ends the item. Every other read
// error postpones it, even a plain "forbidden", since the reservation may still be good.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReservedPathTest,
    ::testing::Values(
        ReservedCase{"Associates", [](WorkerTest&) {}, "attached|v1|fip-10.0.1.5|", "10.0.1.5@v1", "diagnostic"},
        ReservedCase{"AlreadyOnThePort",
                     [](WorkerTest& t) {
                       ASSERT_TRUE(t.mock_->AssociateFloatingIP(t.ctx_, WorkerTest::FIP(A), "port-v1"));
                     },
                     "attached|v1|fip-10.0.1.5|", "10.0.1.5@v1", "diagnostic"},
        ReservedCase{"FloatingIPDeleted", [](WorkerTest& t) { t.mock_->Remove(WorkerTest::FIP(A)); },
                     "rejected|v1|fip-10.0.1.5|floating ip no longer matches the reservation", "", "idle"},
        ReservedCase{"FloatingIPNowCarriesAnotherAddress",
                     [](WorkerTest& t) { t.mock_->Seed(WorkerTest::FIP(A), B, openstack::kMockProjectID); },
                     "rejected|v1|fip-10.0.1.5|floating ip no longer matches the reservation", "", "idle"},
        ReservedCase{"FloatingIPOnAnotherPort",
                     [](WorkerTest& t) {
                       ASSERT_TRUE(t.mock_->AssociateFloatingIP(t.ctx_, WorkerTest::FIP(A), "port-elsewhere"));
                     },
                     "rejected|v1|fip-10.0.1.5|floating ip is attached to another port", "", "idle"},
        ReservedCase{"ReadFailsTransiently",
                     [](WorkerTest& t) { t.mock_->SetGetFailure(WorkerTest::FIP(A), transient()); },
                     "running|v1|fip-10.0.1.5|Проверяем состояние привязки в OpenStack", "10.0.1.5@v1:pending",
                     "diagnostic"},
        ReservedCase{"ReadFailsPermanently",
                     [](WorkerTest& t) { t.mock_->SetGetFailure(WorkerTest::FIP(A), platform::Error("forbidden")); },
                     "running|v1|fip-10.0.1.5|Проверяем состояние привязки в OpenStack", "10.0.1.5@v1:pending",
                     "diagnostic"}),
    [](const ::testing::TestParamInfo<ReservedCase>& p) { return p.param.name; });

// ---- Shut-down and restart ------------------------------------------------------------------------

TEST_F(WorkerTest, ShutDownDuringTheAssociationThenResumeOnTheReservedPath) {
  Cloud(A);
  client_->associate = blockUntilDone;
  StartWorker();
  Create(OpID, {{A, ""}});
  // The worker is stuck inside the association and sets no timer, so ItemBecomes, which waits for
  // it to sleep, cannot be used here.
  ASSERT_TRUE(Eventually([&] { return client_->associating.load() == 1; }, seconds(10)));

  StopWorker();

  // The reason is empty, unlike after a postponement: the step returned without writing to the
  // store again.
  EXPECT_EQ(Item(0), "running|v1|fip-10.0.1.5|");
  EXPECT_EQ(Holds(), A + "@v1:pending");
  EXPECT_EQ(Validator("v1").State, "diagnostic");
  EXPECT_EQ(logs_.Count("process diagnostic operation item"), 0u);
  // No second look at the floating IP after the association was cut off.
  EXPECT_EQ(client_->CountCalls("get "), 0u);

  // A new engine on the same store, as after a restart.
  auto client = std::make_shared<StallClient>(mock_);
  auto restarted = Orchestrator::New(db_, client, cfg_, logs_.Logger());
  // No wake and no tick are needed, because the loop asks the store for an item before it first
  // sleeps.
  StartWorker(restarted);

  ASSERT_TRUE(ItemBecomes(0, Attached("v1", A)));
  EXPECT_EQ(client->Calls(), (std::vector<std::string>{"get " + FIP(A), "associate " + FIP(A) + " port-v1"}));
  EXPECT_EQ(Holds(), A + "@v1");
  EXPECT_EQ(PortOf(FIP(A)), "port-v1");
  // The event is stored when the item is finished, which the interrupted run never reached, so
  // resuming does not double it.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM events WHERE event_type = 'diagnostic_attached'"), 1);
  StopWorker();
}

TEST_F(WorkerTest, StoreFailureLeavesTheItemRunningUntilTheNextTick) {
  Cloud(A);
  StartWorker();
  // Makes the store fail on the holds while items can still be read and taken. It is done after
  // the worker's first sleep, so only the new item meets it.
  Exec("ALTER TABLE diagnostic_holds RENAME TO diagnostic_holds_away");
  Create(OpID, {{A, ""}});

  // The item's text stays the same from the moment it is taken, so the log line is the sign that
  // the step has failed.
  ASSERT_TRUE(Eventually([&] { return logs_.Count("process diagnostic operation item") == 1; }, seconds(10)));
  ASSERT_TRUE(Sleeping());
  EXPECT_EQ(Item(0), "running|||");
  auto err = logs_.With("process diagnostic operation item");
  EXPECT_NE(err[0].find("level=ERROR"), std::string::npos) << err[0];
  EXPECT_NE(err[0].find("operation_id=operation-0000000001 ip=10.0.1.5 err="), std::string::npos) << err[0];

  // A failed step sets no retry delay, so the item is due again at the very next tick, not after
  // two seconds.
  Tick();  // still failing: tried and logged once more
  EXPECT_EQ(logs_.Count("process diagnostic operation item"), 2u);

  Exec("ALTER TABLE diagnostic_holds_away RENAME TO diagnostic_holds");
  ASSERT_TRUE(Sleeping());
  clock_.Advance(seconds(1));
  ASSERT_TRUE(ItemBecomes(0, Attached("v1", A)));
  EXPECT_EQ(logs_.Count("process diagnostic operation item"), 2u);
}

TEST_F(WorkerTest, EndsWhenItsContextEnds) {
  StartWorker();
  StopWorker();  // joins: the loop returned
  // The wait must take its timer back when the context ends, not leave it on the clock.
  EXPECT_EQ(clock_.PendingTimers(), 0u);
}

}  // namespace
}  // namespace orchestrator
