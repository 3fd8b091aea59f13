#include "internal/orchestrator/orchestrator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "internal/openstack/client.h"
#include "internal/openstack/fakecloud/fake_cloud.h"
#include "internal/orchestrator/testutil.h"
#include "internal/platform/wait_testutil.h"

namespace orchestrator {
namespace {

using namespace std::chrono_literals;
using testing::EngineTest;
using testing::Ev;
using testing::WaitUntil;

using testing::Gate;

using TaskSetTest = EngineTest;

TEST_F(TaskSetTest, KeyRunningDropsTheStartAndAnEndedKeyStartsAgain) {
  Gate gate;
  std::atomic<int> runs{0};
  ASSERT_TRUE(o_->spawn("assign:1", [&] {
    runs++;
    gate.Pass();
  }));
  ASSERT_TRUE(gate.WaitForWaiters(1));
  EXPECT_FALSE(o_->spawn("assign:1", [&] { runs += 100; }));
  EXPECT_TRUE(o_->taskRunning("assign:1"));
  // Another kind of work on the same row may run beside it.
  EXPECT_TRUE(o_->spawn("aggregate:1", [&] { runs += 10; }));
  gate.Open();
  o_->waitPassTasks();
  EXPECT_EQ(runs.load(), 11);
  EXPECT_FALSE(o_->taskRunning("assign:1"));
  EXPECT_TRUE(o_->spawn("assign:1", [&] { runs++; }));
  o_->waitPassTasks();
  EXPECT_EQ(runs.load(), 12);
}

TEST_F(TaskSetTest, LeaseAndAggregationOfOneRowNeverRunTogether) {
  struct Case {
    std::string running, started;
    bool starts;
  };
  const std::vector<Case> cases = {
      {"aggregate:7", "lease:7", false},
      {"lease:7", "aggregate:7", false},
      {"aggregate:7", "lease:8", true},
      {"lease:7", "aggregate:70", true},
      {"assign:7", "lease:7", true},
  };
  for (const auto& c : cases) {
    Gate gate;
    ASSERT_TRUE(o_->spawn(c.running, [&] { gate.Pass(); }));
    ASSERT_TRUE(gate.WaitForWaiters(1));
    bool ran = false;
    EXPECT_EQ(o_->spawn(c.started, [&] { ran = true; }), c.starts) << c.running << " / " << c.started;
    gate.Open();
    o_->waitPassTasks();
    EXPECT_EQ(ran, c.starts) << c.running << " / " << c.started;
  }
}

TEST_F(TaskSetTest, KeyIsGoneOnceTheWaitReturns) {
  // A pass that waited for its tasks must be able to start the same key at
  // once; a key still held after the count fell would drop that start.
  int runs = 0;
  for (int i = 0; i < 1000; i++) {
    ASSERT_TRUE(o_->spawn("lease:1", [&] { runs++; })) << "start " << i << " was dropped";
    o_->waitPassTasks();
  }
  EXPECT_EQ(runs, 1000);
}

TEST_F(TaskSetTest, TaskThatGaveUpItsKeyLetsTheNextOneStart) {
  Gate first, second;
  ASSERT_TRUE(o_->spawn("assign:5", [&] {
    o_->releaseKey("assign:5");
    first.Pass();
  }));
  ASSERT_TRUE(first.WaitForWaiters(1));
  EXPECT_FALSE(o_->taskRunning("assign:5"));
  ASSERT_TRUE(o_->spawn("assign:5", [&] { second.Pass(); }));
  ASSERT_TRUE(second.WaitForWaiters(1));
  // The first task ends; the key stays with the second.
  first.Open();
  ASSERT_TRUE(testing::Eventually([&] { return o_->runningTasks() == 1; }));
  o_->releaseKey("assign:5");  // not a task: changes nothing
  EXPECT_FALSE(o_->spawn("assign:5", [] {}));
  EXPECT_TRUE(o_->taskRunning("assign:5"));
  second.Open();
  o_->waitPassTasks();
  EXPECT_FALSE(o_->taskRunning("assign:5"));
}

TEST_F(TaskSetTest, TaskThatThrowsIsLoggedAndItsKeyFreed) {
  ASSERT_TRUE(o_->spawn("assign:3", [] { throw std::runtime_error("boom"); }));
  o_->waitPassTasks();
  auto lines = logs_.With("background task failed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("task=assign:3 err=boom"), std::string::npos) << lines[0];
  EXPECT_TRUE(o_->spawn("assign:3", [] {}));
}

TEST_F(TaskSetTest, TickWaitsForTasksOfEarlierPassesUnlessAsync) {
  Gate gate;
  std::atomic<bool> tick_returned{false};
  std::atomic<int> seen_after_return{-1};
  // A task that an earlier, asynchronous pass left running.
  o_->Async = true;
  ASSERT_TRUE(o_->spawn("lease:99", [&] {
    gate.Pass();
    seen_after_return = tick_returned.load() ? 1 : 0;
  }));
  ASSERT_TRUE(gate.WaitForWaiters(1));
  Tick();  // asynchronous: returns while the task is held
  EXPECT_EQ(seen_after_return.load(), -1);

  // The next pass claims an address; its association releases the held
  // task, and the pass may return only after that task has ended too.
  o_->Async = false;
  Submit("203.0.113.9");
  cloud_->beforeAssociate = [&](const std::string&, const std::string&) { gate.Open(); };
  Tick();
  tick_returned = true;
  EXPECT_EQ(seen_after_return.load(), 0);
}

TEST_F(TaskSetTest, ShutdownJoinsTasksThatEndWithTheirContext) {
  auto ctx = platform::Context::WithCancel(ctx_);
  std::atomic<bool> ended{false};
  o_->startTask("worker", [ctx, &ended] {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock<std::mutex> lk(mu);
    (void)platform::WaitFor(ctx, cv, lk, [] { return false; });
    ended = true;
  });
  ASSERT_TRUE(o_->spawn("assign:1", [ctx] {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock<std::mutex> lk(mu);
    (void)platform::WaitFor(ctx, cv, lk, [] { return false; });
  }));
  ctx->Cancel();
  EXPECT_TRUE(o_->Shutdown(std::chrono::seconds(30)));
  EXPECT_TRUE(ended.load());
  EXPECT_FALSE(o_->taskRunning("assign:1"));
}

TEST_F(TaskSetTest, ShutdownReportsATaskThatOutlivesTheBound) {
  Gate gate;
  o_->startTask("stuck", [&] { gate.Pass(); });
  ASSERT_TRUE(gate.WaitForWaiters(1));
  EXPECT_FALSE(o_->Shutdown(std::chrono::milliseconds(1)));
  gate.Open();
  EXPECT_TRUE(o_->Shutdown(std::chrono::seconds(30)));
}

TEST(WakeSignalTest, NotificationsCollapseIntoOneWake) {
  platform::FakeClock clock(testing::TestEpoch());
  auto ctx = platform::Context::Background(clock);
  WakeSignal w;
  w.Notify();
  w.Notify();
  EXPECT_TRUE(w.Wait(ctx, clock, std::chrono::seconds(1)));
  EXPECT_FALSE(w.Take());

  // Nothing pending: the wait ends when its time has passed on the clock.
  std::atomic<int> result{-1};
  platform::TestThread waiter([&] { result = w.Wait(ctx, clock, std::chrono::seconds(1)) ? 1 : 0; });
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(std::chrono::seconds(1));
  waiter.join("the waiter");
  EXPECT_EQ(result.load(), 0);

  // A notification wakes a waiter before its time.
  platform::TestThread waiter2([&] { result = w.Wait(ctx, clock, std::chrono::hours(1)) ? 1 : 0; });
  ASSERT_TRUE(clock.WaitForTimers(1));
  w.Notify();
  waiter2.join("the waiter");
  EXPECT_EQ(result.load(), 1);
}

// ---- The pass -------------------------------------------------------------------------

using PassTest = EngineTest;

TEST_F(PassTest, FailedReconciliationIsLoggedAndTheOtherStepsRun) {
  // v1 holds a row that has finished: reconciliation wants to free it, and
  // a trigger makes exactly that update fail.
  int64_t done = Submit("203.0.113.1");
  Exec("UPDATE ip_queue SET state = 'done', overall_result = 'pass', owner_validator_id = 'v1' WHERE id = ?", {done});
  Exec("UPDATE validators SET state = 'assigned', current_ip_id = ? WHERE validator_id = 'v1'", {done});
  Exec("CREATE TRIGGER no_free BEFORE UPDATE ON validators WHEN OLD.validator_id = 'v1' AND NEW.current_ip_id IS NULL "
       "BEGIN SELECT RAISE(FAIL, 'frozen'); END");
  int64_t queued = Submit("203.0.113.2");

  Tick();

  EXPECT_EQ(logs_.Count("reconcile validators"), 1u);
  EXPECT_NE(logs_.With("reconcile validators")[0].find("level=ERROR"), std::string::npos);
  // Step 2 ran: v2 claimed and associated the queued row.
  EXPECT_EQ(State(queued), "awaiting_self_check");
  EXPECT_EQ(Row(queued).OwnerValidatorID, "v2");
  EXPECT_EQ(logs_.Count("repaired validators that disagreed with the queue"), 0u);
}

TEST_F(PassTest, RepairIsReportedOnlyWhenSomethingChanged) {
  Tick();
  EXPECT_EQ(logs_.Count("repaired validators that disagreed with the queue"), 0u);
  EXPECT_EQ(logs_.Count("reconcile validators"), 0u);

  Exec("UPDATE validators SET state = 'assigned' WHERE validator_id = 'v1'");
  Tick();
  auto lines = logs_.With("repaired validators that disagreed with the queue");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=WARN"), std::string::npos);
  EXPECT_NE(lines[0].find("count=1"), std::string::npos) << lines[0];
}

TEST_F(PassTest, EventForAGoneRowIsLoggedAndTheCallerGoesOn) {
  o_->RecordEvent(ctx_, db::kSourceTolvane, "", 4242, db::kEventForceCancel, "");
  auto lines = logs_.With("insert event");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("type=force_cancel"), std::string::npos) << lines[0];
  EXPECT_EQ(Int("SELECT COUNT(*) FROM events"), 0);

  // An operation whose event cannot be stored still does its work.
  int64_t id = Checking("203.0.113.7");
  Exec("CREATE TRIGGER no_events BEFORE INSERT ON events BEGIN SELECT RAISE(FAIL, 'no events'); END");
  ASSERT_TRUE(o_->ForceCancel(ctx_, "203.0.113.7").has_value());
  EXPECT_EQ(Row(id).OverallResult, "cancelled");
  EXPECT_EQ(logs_.Count("insert event"), 2u);
}

TEST_F(PassTest, EventsTakeTheStoreClock) {
  clock_.Advance(std::chrono::microseconds(1234567));
  o_->RecordEvent(ctx_, db::kSourcePellick, "v1", std::nullopt, db::kEventRegistered, "");
  EXPECT_EQ(Text("SELECT occurred_at || ' ' || source_type || ' ' || source_id FROM events"),
            "2024-05-01T10:00:01.234Z pellick v1");
}

TEST_F(PassTest, ForwardingMethodsReturnWhatTheStoreReturns) {
  auto idx = o_->SiteIndexForID(ctx_, "nowhere");
  ASSERT_TRUE(idx.has_value());
  EXPECT_EQ(*idx, 0);
  ASSERT_TRUE(db_->UpsertSite(ctx_, 3, "site-c").has_value());
  EXPECT_EQ(o_->SiteIndexForID(ctx_, "site-c").value_or(-1), 3);

  int64_t id = Checking("203.0.113.8");
  ASSERT_TRUE(MarkEgress(id).has_value());
  ASSERT_TRUE(o_->MarkSiteComplete(ctx_, id, Row(id).AttemptNumber, 3).has_value());
  EXPECT_TRUE(Row(id).EgressComplete);
  auto done = db_->ListCompletedSiteIndices(ctx_, id, Row(id).AttemptNumber);
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(*done, std::set<int64_t>{3});

  db::Check stale;
  stale.IPID = id;
  stale.AttemptNumber = Row(id).AttemptNumber + 1;  // not the attempt being checked
  stale.Source = "egress";
  stale.CheckType = "https";
  stale.Target = "a";
  auto written = o_->RecordChecksIfOpen(ctx_, {stale});
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(*written, std::vector<bool>{false});
}

// Claims that take long (here each one a second, on a pass of 5 s) stop
// once half the interval has gone; the sweeps still run in the same pass:
// the window sweep decides the verdict of a row whose checks are in, the
// lease sweep reclaims a row whose lease ran out while the pass claimed,
// and the validator left over claims in the next pass.
class ClaimBudgetTest : public EngineTest {
 public:
  void Configure(config::Tolvane& cfg) override {
    cfg.Validators = {{"v1", "port-v1"}, {"v2", "port-v2"}, {"v3", "port-v3"},
                      {"v4", "port-v4"}, {"v5", "port-v5"}, {"v6", "port-v6"}};
  }
};

TEST_F(ClaimBudgetTest, TheSweepsRunAfterHalfAnIntervalOfClaims) {
  const int64_t ready = Checking("203.0.113.50");  // v1, no sites: ready once its egress is in
  ASSERT_TRUE(MarkEgress(ready).has_value());
  const int64_t leased = Associated("203.0.113.60");  // v2; its lease ends as the claims begin
  Exec("UPDATE ip_queue SET lease_expires_at = assigned_at WHERE id = ?", {leased});
  std::vector<int64_t> queued;
  for (int i = 1; i <= 4; i++) queued.push_back(Submit(fmt::format("203.0.113.{}", i)));
  o_ = Orchestrator::New(db_, cloud_, cfg_, std::make_shared<platform::Logger>([this](std::string_view line) {
                           if (line.find(" msg=\"claimed ip\" ") != std::string_view::npos) clock_.Advance(1s);
                         }));

  Tick();
  EXPECT_EQ(Row(ready).State, "failed") << "aggregated in the pass whose claims ran out of time";
  EXPECT_EQ(State(leased), "queued") << "reclaimed in the pass whose claims ran out of time";
  EXPECT_EQ(std::ranges::count(EventTypes(leased), std::string("lease_expired")), 1);
  std::vector<std::string> states;
  for (int64_t id : queued) states.push_back(State(id));
  EXPECT_EQ(states, (std::vector<std::string>{"awaiting_self_check", "awaiting_self_check", "awaiting_self_check",
                                              "queued"}));
  Tick();
  EXPECT_EQ(State(queued[3]), "awaiting_self_check");
}

TEST_F(PassTest, NewTakesTheScanPageSizeAndLeavesTheScopeEmpty) {
  EXPECT_EQ(o_->ScanPageSize, 200);
  EXPECT_EQ(o_->FIPScope.ProjectID, "");
  EXPECT_EQ(o_->FIPScope.Region, "");
  EXPECT_FALSE(o_->Async.load());
  EXPECT_EQ(o_->Cfg, cfg_.Orchestrator);
}

// With the real cloud client the engine takes the scope from the client: its
// project and, without a configured region, its network endpoint.
TEST_F(PassTest, NewTakesTheScopeOfTheRealCloudClient) {
  openstack::fakecloud::FakeCloud fake(openstack::fakecloud::Options{});
  openstack::ClientConfig cc{.AuthURL = fake.IdentityURL(),
                             .Method = "password",
                             .Username = "fake-user",
                             .Password = "fake-password",
                             .UserDomainName = "Default",
                             .ProjectID = "fake-project",
                             .RequestTimeout = std::chrono::seconds(30)};
  auto client = openstack::NewClient(ctx_, cc);
  ASSERT_TRUE(client.has_value()) << client.error().text();
  auto o = Orchestrator::New(db_, *client, cfg_, logs_.Logger());
  EXPECT_EQ(o->FIPScope.ProjectID, "fake-project");
  EXPECT_EQ(o->FIPScope.Region, (*client)->Scope().Region);
  EXPECT_FALSE(o->FIPScope.Region.empty());
}

}  // namespace
}  // namespace orchestrator
