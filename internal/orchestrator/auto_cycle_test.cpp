/*
 * Runs the engine's automatic cycle against a test database and an in-memory cloud, and checks the
 * stored row, the events and the log after each call. Most tests write the row into a chosen
 * phase, bring a scan into the state they need, copy the row, call one step at an explicit time
 * and compare the new row with the copy after changing the expected fields. Comparing whole rows
 * also catches a field that changed when it should not. Scans run in the background, so the tests
 * wait for them or hold them with a page delay on a clock that the test moves. The last test runs
 * starts, stops, steps and scans at the same time.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "internal/orchestrator/testutil.h"
#include "internal/platform/wait_testutil.h"

namespace orchestrator {
namespace {

using namespace std::chrono_literals;
using platform::WallTime;
using testing::EngineTest;
using testing::Ev;
using testing::Eventually;

// Every field of the row in one line, so that a mismatch shows them all.
std::string Show(const db::AutoCycle& c) {
  // An absent time prints as "-", so a mismatch shows the difference between a cleared time and a
  // stored one.
  auto t = [](const std::optional<WallTime>& x) { return x ? db::timeToDB(*x) : std::string("-"); };
  // The error uses the debug format, which prints quotes and escapes: an empty error shows as ""
  // and does not vanish from the line.
  return fmt::format(
      "enabled={} interval={} max={} phase={} run_started={} next={} last_started={} last_finished={} "
      "outcome={} error={:?} free={} runs={}",
      c.Enabled, c.IntervalSeconds, c.MaxRunSeconds, c.Phase, t(c.RunStartedAt), t(c.NextRunAt),
      t(c.LastRunStartedAt), t(c.LastRunFinishedAt), c.LastOutcome, c.LastError, c.LastScannedFree, c.RunsTotal);
}

// The progress part of the row, built field by field.
struct Prog {
  // Fields that a test does not name keep the values of a fresh state. Put writes the complete
  // state, so those values replace whatever the row held before.
  explicit Prog(std::string phase) { s.Phase = std::move(phase); }
  // The comma expression assigns first and then yields *this, which lets the calls be chained. The
  // setters below work the same way.
  Prog& RunStarted(std::optional<WallTime> t) { return s.RunStartedAt = t, *this; }
  Prog& Next(std::optional<WallTime> t) { return s.NextRunAt = t, *this; }
  Prog& LastStarted(WallTime t) { return s.LastRunStartedAt = t, *this; }
  Prog& LastFinished(WallTime t) { return s.LastRunFinishedAt = t, *this; }
  Prog& Outcome(std::string o) { return s.LastOutcome = std::move(o), *this; }
  Prog& Error(std::string e) { return s.LastError = std::move(e), *this; }
  Prog& Free(int64_t n) { return s.LastScannedFree = n, *this; }
  Prog& Runs(int64_t n) { return s.RunsTotal = n, *this; }
  db::AutoCycleState s;
};

// Fixture that adds the cycle's row, steps and events to the engine fixture. Times in the tests
// are offsets from t0_, and the store clock stays there until a test advances it.
class AutoCycleEngineTest : public EngineTest {
 public:
  // The base set-up has to come first, because it provides the store whose clock is read here.
  void SetUp() override {
    EngineTest::SetUp();
    t0_ = db_->Now();
  }
  // A scan still held by the in-memory cloud's page delay is cancelled, so
  // that shut-down can join it.
  void TearDown() override {
    if (o_) (void)o_->CancelScan();
    EngineTest::TearDown();
  }

  // A failed read is recorded as a test failure and yields a default row, so the caller goes on to
  // its comparison and does not touch a missing value.
  db::AutoCycle Cycle() {
    auto r = db_->GetAutoCycle(ctx_);
    EXPECT_TRUE(r.has_value()) << r.error().text();
    return r.value_or(db::AutoCycle{});
  }
  // Writes the switch and the whole progress part of the row.
  void Put(bool enabled, const Prog& p) {
    // The switch is written first because switching also changes the phase and the times:
    // switching off, for instance, sets the phase to idle and drops the next run. The second write
    // then puts the wanted progress in place, even combinations such as a switched-off row that is
    // still waiting.
    const db::AutoCycleState& st = p.s;
    auto a = db_->SetAutoCycleEnabled(ctx_, enabled, std::nullopt, "");
    ASSERT_TRUE(a.has_value()) << a.error().text();
    auto b = db_->UpdateAutoCycleState(ctx_, st);
    ASSERT_TRUE(b.has_value()) << b.error().text();
  }
  // An absent value leaves that setting as stored. The run limit test passes no interval and still
  // expects the next run 3600 seconds later.
  void Params(std::optional<int64_t> interval, std::optional<int64_t> max_run) {
    auto s = db_->SetAutoCycleParams(ctx_, interval, max_run);
    ASSERT_TRUE(s.has_value()) << s.error().text();
  }
  // Passes the time in directly, so a step can be taken hours ahead without moving the store clock
  // or firing the timers that hang on it.
  void Step(WallTime now) { o_->autoCycleStep(ctx_, now); }
  // A fresh engine, as after a restart of the process, over a fresh cloud.
  void Restart() {
    if (o_) {
      (void)o_->CancelScan();
      // Cancelling waits only a bounded time, so the old scan is waited for here before its engine
      // and cloud are replaced.
      WaitScan();
    }
    // The new cloud has no seeded addresses, page delay or list failure from an earlier case, and
    // the new engine reports its scan state as idle. The database is kept, so rows, events and
    // triggers survive and each test resets those itself.
    mock_ = std::make_shared<openstack::MockClient>();
    o_ = Orchestrator::New(db_, mock_, cfg_, logs_.Logger());
  }
  // Waits (bounded, real time) until no scan runs.
  void WaitScan() { ASSERT_TRUE(Eventually([&] { return !o_->ScanStatus().Running; })) << "the scan did not end"; }
  std::vector<Ev> CycleEvents() {
    std::vector<Ev> out;
    // Submitted addresses and scans can write events of their own, such as queue_cleared; the
    // prefix keeps those out of the comparisons.
    for (auto& e : AllEvents()) {
      if (e.Type.starts_with("auto_cycle")) out.push_back(e);
    }
    return out;
  }
  int64_t EventsOfTypeCount(std::string_view type) {
    int64_t n = 0;
    for (const auto& e : AllEvents()) n += e.Type == type ? 1 : 0;
    return n;
  }
  // Compared before and after a call, this stamp reveals a write that stored the same values
  // again, which comparing the fields would miss.
  std::string UpdatedAt() { return Text("SELECT updated_at FROM auto_cycle WHERE id = 1"); }
  std::vector<std::string> Queue() {
    std::vector<std::string> out;
    // Ordered by sequence, so that comparing with a list also checks the order in which the
    // addresses were queued.
    auto r = db_->Query(ctx_, "SELECT ip_address FROM ip_queue ORDER BY sequence", {}, [&](const db::Row& row) {
      out.push_back(row.Text(0));
      return platform::OK();
    });
    EXPECT_TRUE(r.has_value());
    return out;
  }
  void SeedFree(const std::vector<std::string>& addresses) {
    for (const auto& a : addresses) mock_->Seed(FIP(a), a, openstack::kMockProjectID);
  }
  // Refuses updates of the row while reads, inserts and deletes still work, so a step gets past
  // its read and fails at its write. The trigger lives in the database and outlasts Restart; it
  // must be dropped before the next Put.
  void RefuseRowWrites() {
    Exec("CREATE TRIGGER refuse BEFORE UPDATE ON auto_cycle BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
  }

  WallTime t0_{};
};

// ---- Start and stop ----------------------------------------------------------------------

TEST_F(AutoCycleEngineTest, StartOnAnOnCycleAndStopOnAnOffCycleWriteNothing) {
  struct Case {
    std::string name;
    bool enabled;
    bool start;
  };
  for (const Case& c : std::vector<Case>{{"start when on", true, true}, {"stop when off", false, false}}) {
    SCOPED_TRACE(c.name);
    Put(c.enabled, Prog("waiting").Next(t0_ + 1h).Outcome("completed"));
    Exec("DELETE FROM events");
    const auto before = Cycle();
    const auto stamp = UpdatedAt();
    // Without this second, a write at the same instant could leave the same stamp and go
    // unnoticed.
    clock_.Advance(1s);
    auto s = c.start ? o_->StartAutoCycle(ctx_) : o_->StopAutoCycle(ctx_);
    ASSERT_TRUE(s.has_value()) << s.error().text();
    EXPECT_EQ(UpdatedAt(), stamp);
    EXPECT_EQ(Show(Cycle()), Show(before));
    EXPECT_TRUE(CycleEvents().empty());
  }
}

TEST_F(AutoCycleEngineTest, StartThenStepBeginsAClearFirstScanAtOnce) {
  Params(120, 30);
  Put(false, Prog("idle").Outcome("completed").Error("old").Runs(2));
  // A leftover address that the cloud does not list as free; it can leave the queue only if the
  // scan clears first.
  Submit("10.9.9.9", false);
  SeedFree({"10.0.0.1", "10.0.0.2"});

  ASSERT_TRUE(o_->StartAutoCycle(ctx_).has_value());
  auto row = Cycle();
  EXPECT_TRUE(row.Enabled);
  EXPECT_EQ(row.Phase, "idle");
  // Starting makes the next run due at the current time, so the first step does not wait out the
  // 120 second interval. The last outcome and error stay until a run changes them.
  EXPECT_EQ(row.NextRunAt, t0_);
  EXPECT_EQ(row.LastOutcome, "completed");
  EXPECT_EQ(row.LastError, "old");
  EXPECT_EQ(CycleEvents(),
            (std::vector<Ev>{
                {"auto_cycle_started", R"({"interval_seconds":120,"max_run_seconds":30,"reason":"enabled"})"}}));
  auto got = o_->GetAutoCycle(ctx_);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(Show(*got), Show(row));

  clock_.Advance(1s);
  o_->AutoCycleStep(ctx_);  // at the store clock's now
  row = Cycle();
  EXPECT_EQ(row.Phase, "scanning");
  EXPECT_EQ(row.LastRunStartedAt, t0_ + 1s);
  EXPECT_EQ(row.LastError, "");
  EXPECT_EQ(row.LastOutcome, "completed");
  EXPECT_EQ(row.RunStartedAt, std::nullopt);
  EXPECT_EQ(row.NextRunAt, std::nullopt);
  EXPECT_EQ(row.RunsTotal, 2);
  EXPECT_TRUE(o_->ScanStatus().Running);
  WaitScan();
  EXPECT_EQ(Queue(), (std::vector<std::string>{"10.0.0.1", "10.0.0.2"})) << "the queue was cleared first";
  EXPECT_EQ(Text("SELECT r.kind FROM ip_queue q JOIN check_runs r ON r.id = q.run_id WHERE q.ip_address = '10.0.0.1'"),
            "auto");
  // The single event is the one for switching on. The event with reason "cycle" is written only
  // when a later step finds that the scan has found free addresses.
  EXPECT_EQ(CycleEvents().size(), 1u) << "no event marks the start of the scan";

  clock_.Advance(1s);
  o_->AutoCycleStep(ctx_);
  row = Cycle();
  EXPECT_EQ(row.Phase, "running");
  // The run counts from the step that saw the scan finished, t0 + 2s, and not from the start of
  // the scan at t0 + 1s. Time spent scanning therefore does not use up the run's limit.
  EXPECT_EQ(row.RunStartedAt, t0_ + 2s);
  EXPECT_EQ(row.LastScannedFree, 2);
}

TEST_F(AutoCycleEngineTest, StopByPhase) {
  struct Case {
    std::string phase;
    bool stopped;  // the outcome becomes "stopped" and the error is cleared
  };
  for (const Case& c : std::vector<Case>{{"idle", false}, {"scanning", true}, {"running", true}, {"waiting", false}}) {
    SCOPED_TRACE(c.phase);
    Restart();
    Exec("DELETE FROM events");
    Exec("DELETE FROM ip_queue");
    Submit("10.9.9.9", false);
    SeedFree({"10.0.0.1"});
    // The clock does not move in this test, so an hour's delay keeps the scan running until
    // something cancels it.
    mock_->SetPageDelay(1h);
    // A scan is under way: the cycle's own in phase scanning, else a manual one.
    auto scan = o_->startScan({.ClearFirst = c.phase == "scanning"});
    ASSERT_TRUE(scan.started);
    Put(true, Prog(c.phase)
                  .RunStarted(c.phase == "running" ? std::optional<WallTime>(t0_) : std::nullopt)
                  .Next(c.phase == "waiting" ? std::optional<WallTime>(t0_ + 1h) : std::nullopt)
                  .LastStarted(t0_ - 1h)
                  .Outcome("timeout")
                  .Error("checks did not finish within 600 seconds")
                  .Free(5)
                  .Runs(1));
    auto want = Cycle();
    want.Enabled = false;
    want.Phase = "idle";
    want.RunStartedAt.reset();
    want.NextRunAt.reset();
    // Scanning and running count as being inside a run, so the stop replaces the old "timeout"
    // outcome and clears its message. In idle and waiting both are kept, since they describe a run
    // that had already ended.
    if (c.stopped) {
      want.LastOutcome = "stopped";
      want.LastError = "";
    }

    ASSERT_TRUE(o_->StopAutoCycle(ctx_).has_value());
    EXPECT_EQ(Show(Cycle()), Show(want));
    EXPECT_EQ(CycleEvents(), (std::vector<Ev>{{"auto_cycle_stopped", fmt::format(R"({{"phase":"{}"}})", c.phase)}}));
    if (c.phase == "scanning") {
      EXPECT_TRUE(scan.run->closed()) << "the stop waited for the cancelled scan";
      EXPECT_EQ(o_->ScanStatus().State, "cancelled");
    } else {
      EXPECT_TRUE(o_->ScanStatus().Running) << "a scan outside the cycle's scanning phase is left alone";
      EXPECT_EQ(Queue(), std::vector<std::string>{"10.9.9.9"}) << "the queue is left alone";
    }
  }
  (void)o_->CancelScan();
}

TEST_F(AutoCycleEngineTest, StartAndStopFailures) {
  struct Case {
    std::string name;
    std::function<void(AutoCycleEngineTest*)> arrange;
    bool start;
    std::string prefix;
    std::string contains;
    bool no_row;
  };
  const std::vector<Case> cases = {
      {"start without the row", [](AutoCycleEngineTest* t) { t->Exec("DELETE FROM auto_cycle"); }, true,
       "get auto cycle: ", "", true},
      {"stop without the row", [](AutoCycleEngineTest* t) { t->Exec("DELETE FROM auto_cycle"); }, false,
       "get auto cycle: ", "", true},
      {"start refused", [](AutoCycleEngineTest* t) { t->RefuseRowWrites(); }, true, "enable auto cycle: ",
       "refused by test", false},
      {"stop refused while scanning",
       [](AutoCycleEngineTest* t) {
         // The row has to be written before the trigger is installed, because the trigger would
         // refuse this write too.
         t->Put(true, Prog("scanning"));
         t->RefuseRowWrites();
       },
       false, "disable auto cycle: ", "refused by test", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("DROP TRIGGER IF EXISTS refuse");
    Exec("DELETE FROM events");
    // Brings back the row that an earlier case deleted; an existing row is left as it is. Put only
    // updates, so it needs a row to be there.
    Exec("INSERT OR IGNORE INTO auto_cycle (id) VALUES (1)");
    Put(false, Prog("idle"));
    Restart();
    SeedFree({"10.0.0.1"});
    mock_->SetPageDelay(1h);
    auto scan = o_->startScan({.ClearFirst = true});
    c.arrange(this);
    auto s = c.start ? o_->StartAutoCycle(ctx_) : o_->StopAutoCycle(ctx_);
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(s.error().text().starts_with(c.prefix)) << s.error().text();
    // An empty text is found at position 0, so this check passes for the cases without a row,
    // where the prefix and the error kind are what count.
    EXPECT_NE(s.error().text().find(c.contains), std::string::npos) << s.error().text();
    EXPECT_EQ(platform::Is(s.error(), db::ErrNotFound), c.no_row);
    EXPECT_TRUE(CycleEvents().empty());
    EXPECT_TRUE(o_->ScanStatus().Running) << "a failed stop cancels nothing";
  }
  Exec("DROP TRIGGER IF EXISTS refuse");
}

// ---- Steps ------------------------------------------------------------------------------------

TEST_F(AutoCycleEngineTest, SwitchedOffRowIsResetToIdleKeepingItsOutcome) {
  Put(false, Prog("waiting")
                 .Next(t0_ + 1h)
                 .LastStarted(t0_ - 1h)
                 .LastFinished(t0_ - 30min)
                 .Outcome("error")
                 .Error("scan floating ips: boom")
                 .Free(3)
                 .Runs(7));
  auto want = Cycle();
  want.Phase = "idle";
  want.NextRunAt.reset();
  Step(t0_);
  EXPECT_EQ(Show(Cycle()), Show(want));
  EXPECT_EQ(o_->ScanStatus().State, "idle");

  // An idle switched-off row is not written at all.
  const auto stamp = UpdatedAt();
  clock_.Advance(1s);
  Step(t0_ + 1s);
  EXPECT_EQ(UpdatedAt(), stamp);

  // A reset that cannot be written is only logged, and the row keeps its phase, so a later step
  // tries the reset again.
  Put(false, Prog("running").RunStarted(t0_));
  RefuseRowWrites();
  Step(t0_ + 2s);
  EXPECT_EQ(logs_.Count("auto cycle: reset phase to idle"), 1u);
}

TEST_F(AutoCycleEngineTest, RunIsDueAtNextRunAt) {
  struct Case {
    std::string name;
    std::optional<Duration> next;  // relative to the step; none: absent
    bool starts;
  };
  const std::vector<Case> cases = {
      {"before", 1ms, false}, {"exactly then", 0ms, true}, {"past", -1s, true}, {"absent", std::nullopt, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    const WallTime now = t0_ + 1h;
    // The offset is taken from the step's own time: 1ms leaves the run not yet due, while 0ms
    // already starts it, because the comparison includes equality.
    Put(true, Prog("waiting").Next(c.next ? std::optional<WallTime>(now + *c.next) : std::nullopt));
    const auto before = Cycle();
    Step(now);
    EXPECT_EQ(Cycle().Phase, c.starts ? "scanning" : "waiting");
    // Asks for a state other than idle and not for a running scan, because a scan of an empty
    // cloud may already have ended.
    EXPECT_EQ(o_->ScanStatus().State != "idle", c.starts);
    if (!c.starts) {
      EXPECT_EQ(Show(Cycle()), Show(before));
    }
    WaitScan();
  }
}

TEST_F(AutoCycleEngineTest, OutcomesOfTheRunsScan) {
  struct Case {
    std::string name;
    std::function<void(AutoCycleEngineTest*)> scan;  // leaves a finished scan behind
    // Applied to a copy of the row read before the step, so a field not named here is expected to
    // stay unchanged.
    std::function<void(db::AutoCycle&, WallTime now)> change;
    std::vector<Ev> events;
    std::string log;
  };
  const std::vector<Case> cases = {
      {"free addresses found",
       [](AutoCycleEngineTest* t) { t->SeedFree({"10.0.0.1", "10.0.0.2"}); },
       [](db::AutoCycle& w, WallTime now) {
         w.Phase = "running";
         w.RunStartedAt = now;
         w.LastScannedFree = 2;
       },
       {{"auto_cycle_started", R"({"reason":"cycle","scanned_free":2})"}}, ""},
      {"no free address", [](AutoCycleEngineTest*) {},
       [](db::AutoCycle& w, WallTime now) {
         w.Phase = "waiting";
         // The test sets no interval, so the stored 3600 seconds apply: with the step at t0 + 5s
         // the next run is due at t0 + 3605s.
         w.NextRunAt = now + 3600s;
         w.LastRunFinishedAt = now;
         w.LastOutcome = "no_free_ips";
         w.LastScannedFree = 0;
       },
       {}, "auto cycle: no free floating ips, waiting for next interval"},
      {"scan failed", [](AutoCycleEngineTest* t) { t->mock_->SetListFailure(platform::Error("cloud says no")); },
       [](db::AutoCycle& w, WallTime now) {
         w.Phase = "waiting";
         w.NextRunAt = now + 3600s;
         w.LastRunFinishedAt = now;
         w.LastOutcome = "error";
         w.LastError = "scan floating ips: list floating ips: cloud says no";
       },
       {{"auto_cycle_error", R"({"error":"list floating ips: cloud says no","step":"scan floating ips"})"}},
       "auto cycle: step failed"},
      {"scan cancelled",
       [](AutoCycleEngineTest* t) {
         t->mock_->SetPageDelay(1h);
         t->o_->startScan({.ClearFirst = true});
         EXPECT_TRUE(t->o_->CancelScan());
       },
       [](db::AutoCycle& w, WallTime now) {
         w.Phase = "waiting";
         w.NextRunAt = now + 3600s;
         w.LastRunFinishedAt = now;
         w.LastOutcome = "stopped";
       },
       {}, ""},
      {"scan cancelled by shut-down",
       [](AutoCycleEngineTest* t) {
         // Only the engine's lifetime is cancelled. The step still uses the fixture's own context,
         // so it can read the row and must decide from the lifetime alone to leave it scanning.
         auto life = platform::Context::WithCancel(t->ctx_);
         t->o_->SetContext(life);
         t->mock_->SetPageDelay(1h);
         t->o_->startScan({.ClearFirst = true});
         life->Cancel();
       },
       [](db::AutoCycle&, WallTime) {}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    Exec("DELETE FROM events");
    logs_.Clear();
    Put(true,
        Prog("scanning").LastStarted(t0_ - 10s).LastFinished(t0_ - 1h).Outcome("completed").Free(9).Runs(4));
    c.scan(this);
    // Cases that only prepare the cloud have started no scan yet, so it starts here. The two
    // cancelled cases bring their own, and a second scan would overwrite the state they are about.
    if (o_->ScanStatus().State == "idle") o_->startScan({.ClearFirst = true});
    WaitScan();
    const WallTime now = t0_ + 5s;
    auto want = Cycle();
    c.change(want, now);
    Step(now);
    EXPECT_EQ(Show(Cycle()), Show(want));
    EXPECT_EQ(CycleEvents(), c.events);
    if (!c.log.empty()) {
      EXPECT_EQ(logs_.Count(c.log), 1u) << c.log;
    }
  }
}

TEST_F(AutoCycleEngineTest, FailedScanIsLoggedWithItsStep) {
  mock_->SetListFailure(platform::Error("cloud says no"));
  Put(true, Prog("scanning"));
  o_->startScan({.ClearFirst = true});
  WaitScan();
  Step(t0_);
  auto lines = logs_.With("auto cycle: step failed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=ERROR"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(R"(step="scan floating ips" err="list floating ips: cloud says no")"), std::string::npos)
      << lines[0];
}

TEST_F(AutoCycleEngineTest, ScanningRowAfterARestartScansAgain) {
  // The row says scanning while this engine has run no scan, which is what a new process finds
  // after a restart in mid-scan.
  Put(true, Prog("scanning").LastStarted(t0_ - 1min).Runs(3));
  Submit("10.9.9.9", false);
  SeedFree({"10.0.0.1"});
  const auto before = Cycle();
  const auto stamp = UpdatedAt();
  clock_.Advance(1s);
  Step(t0_ + 1s);
  EXPECT_EQ(logs_.Count("auto cycle: restarting floating ip scan after restart"), 1u);
  EXPECT_EQ(Show(Cycle()), Show(before));
  // The lost scan is started again without writing the row, so the run keeps its original start
  // time.
  EXPECT_EQ(UpdatedAt(), stamp);
  EXPECT_NE(o_->ScanStatus().State, "idle");
  WaitScan();
  EXPECT_EQ(Queue(), std::vector<std::string>{"10.0.0.1"}) << "a clear-first scan";

  Step(t0_ + 2s);
  EXPECT_EQ(Cycle().Phase, "running");
  EXPECT_EQ(Cycle().LastRunStartedAt, t0_ - 1min) << "the run keeps its start";
}

TEST_F(AutoCycleEngineTest, RunningScanOfAnotherCallerDelaysTheRun) {
  SeedFree({"10.0.0.1"});
  mock_->SetPageDelay(10min);  // well within the scan's limit
  const size_t base = clock_.PendingTimers();
  auto manual = o_->startScan({});
  ASSERT_TRUE(manual.started);
  Put(true, Prog("waiting").Next(t0_).Outcome("completed"));
  const auto before = Cycle();

  Step(t0_ + 1s);
  EXPECT_EQ(logs_.Count("auto cycle: another floating ip scan is running, waiting for it to finish"), 1u);
  EXPECT_EQ(Show(Cycle()), Show(before));
  EXPECT_EQ(manual.run, o_->startScan({}).run) << "still the manual scan";

  // The scan must have set both timers before the clock moves. If it set its page delay after the
  // advance, the delay would count from the later time and the scan would not end.
  ASSERT_TRUE(clock_.WaitForTimers(base + 2)) << "the scan's limit and its page delay";
  clock_.Advance(10min);
  WaitScan();
  EXPECT_EQ(Queue(), std::vector<std::string>{"10.0.0.1"});
  // With no delay, the cycle's own scan can finish without another move of the clock.
  mock_->SetPageDelay(0s);
  Step(t0_ + 10min);
  EXPECT_EQ(Cycle().Phase, "scanning");
  EXPECT_EQ(Cycle().LastRunStartedAt, t0_ + 10min);
  WaitScan();
  EXPECT_EQ(EventsOfTypeCount("queue_cleared"), 1) << "the run's own clear-first scan";
}

TEST_F(AutoCycleEngineTest, RunLimitIsStrictlyMoreThanMaxRunSeconds) {
  struct Case {
    std::string name;
    int64_t max_run;
    bool run_started;
    Duration elapsed;
    bool timed_out;
  };
  const std::vector<Case> cases = {
      {"exactly the limit", 600, true, 600s, false},
      {"one second past", 600, true, 601s, true},
      {"no limit", 0, true, 240h, false},
      {"no start time", 600, false, 240h, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("DELETE FROM events");
    Exec("DELETE FROM ip_queue");
    for (const auto& a : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) Submit(a, false);
    // One address is finished and two are pending, so the run is still open. The timeout event
    // nevertheless reports 3 addresses, because it counts the whole queue.
    Exec("UPDATE ip_queue SET state = 'done' WHERE ip_address = '10.0.0.1'");
    Params(std::nullopt, c.max_run);
    Put(true, Prog("running")
                  .RunStarted(c.run_started ? std::optional<WallTime>(t0_) : std::nullopt)
                  .LastStarted(t0_ - 1min)
                  .Free(3)
                  .Runs(2));
    const WallTime now = t0_ + c.elapsed;
    auto want = Cycle();
    std::vector<Ev> events;
    if (c.timed_out) {
      // 601 seconds exceed the limit of 600, while exactly 600 do not. The run total stays at 2,
      // since only a completed run is counted.
      want.Phase = "waiting";
      want.RunStartedAt.reset();
      want.NextRunAt = now + 3600s;
      want.LastRunFinishedAt = now;
      want.LastOutcome = "timeout";
      want.LastError = "checks did not finish within 600 seconds";
      events = {{"auto_cycle_timeout", R"({"addresses":3,"max_run_seconds":600})"}};
    }
    Step(now);
    EXPECT_EQ(Show(Cycle()), Show(want));
    EXPECT_EQ(CycleEvents(), events);
    EXPECT_EQ(Queue().size(), 3u) << "unfinished addresses stay queued";
  }
}

TEST_F(AutoCycleEngineTest, RunCompletesWhenNoRowIsUnfinished) {
  struct Case {
    std::vector<std::string> states;
  };
  // All three states count as finished, whether or not the check succeeded. The second case has an
  // empty queue, which also completes the run because nothing is pending.
  for (const Case& c : std::vector<Case>{{{"done", "failed", "occupied"}}, {{}}}) {
    SCOPED_TRACE(c.states.size());
    Exec("DELETE FROM events");
    Exec("DELETE FROM ip_queue");
    for (size_t i = 0; i < c.states.size(); i++) {
      const std::string a = fmt::format("10.0.0.{}", i + 1);
      Submit(a, false);
      Exec("UPDATE ip_queue SET state = ? WHERE ip_address = ?", {c.states[i], a});
    }
    Params(120, 600);
    Put(true, Prog("running")
                  .RunStarted(t0_)
                  .LastStarted(t0_ - 1min)
                  .Outcome("timeout")
                  .Error("checks did not finish within 600 seconds")
                  .Free(3)
                  .Runs(2));
    const WallTime now = t0_ + 10h;  // long past the limit: a finished run is completed, not timed out
    auto want = Cycle();
    want.Phase = "waiting";
    want.RunStartedAt.reset();
    want.NextRunAt = now + 120s;
    want.LastRunFinishedAt = now;
    want.LastOutcome = "completed";
    want.LastError = "";
    want.RunsTotal = 3;
    Step(now);
    EXPECT_EQ(Show(Cycle()), Show(want));
    EXPECT_EQ(CycleEvents(),
              (std::vector<Ev>{
                  {"auto_cycle_completed", fmt::format(R"({{"addresses":{},"runs":3}})", c.states.size())}}));
  }
}

TEST_F(AutoCycleEngineTest, StepFailuresAreLoggedAndLeaveTheRow) {
  struct Case {
    std::string name;
    std::function<void(AutoCycleEngineTest*)> arrange;
    std::string log;
  };
  const std::vector<Case> cases = {
      {"row missing", [](AutoCycleEngineTest* t) { t->Exec("DELETE FROM auto_cycle"); }, "auto cycle: read state"},
      {"starting a run",
       [](AutoCycleEngineTest* t) {
         t->Put(true, Prog("waiting").Next(t->t0_));
         t->RefuseRowWrites();
       },
       "auto cycle: save state"},
      {"after a failed scan",
       [](AutoCycleEngineTest* t) {
         t->mock_->SetListFailure(platform::Error("cloud says no"));
         t->Put(true, Prog("scanning"));
         t->o_->startScan({.ClearFirst = true});
         t->WaitScan();
         t->RefuseRowWrites();
       },
       "auto cycle: save state"},
      {"pending rows cannot be read",
       [](AutoCycleEngineTest* t) {
         t->Put(true, Prog("running").RunStarted(t->t0_));
         // With the queue table gone the cycle's row can still be read, so the step gets as far as
         // the query for pending addresses and fails there.
         t->Exec("ALTER TABLE ip_queue RENAME TO ip_queue_away");
       },
       "auto cycle: check pending ips"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("DROP TRIGGER IF EXISTS refuse");
    Exec("INSERT OR IGNORE INTO auto_cycle (id) VALUES (1)");
    Exec("DELETE FROM events");
    Restart();
    logs_.Clear();
    c.arrange(this);
    // Read directly and not through Cycle, which would fail the test in the case where the row is
    // missing on purpose.
    auto before = db_->GetAutoCycle(ctx_);
    Step(t0_ + 1s);
    auto lines = logs_.With(c.log);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("level=ERROR"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("err="), std::string::npos) << lines[0];
    if (before) {
      EXPECT_EQ(Show(Cycle()), Show(*before));
    }
    // The event is written only after the state has been saved; a refused save must therefore
    // leave no event behind.
    EXPECT_TRUE(CycleEvents().empty()) << "no event without a written state";
  }
  // The table was renamed by the last case, so moving it back once after the loop is enough.
  Exec("ALTER TABLE ip_queue_away RENAME TO ip_queue");
  Exec("DROP TRIGGER IF EXISTS refuse");
  (void)o_->CancelScan();
}

TEST_F(AutoCycleEngineTest, FailedWriteAfterStartingTheScanLetsLaterStepsWaitForIt) {
  SeedFree({"10.0.0.1"});
  mock_->SetPageDelay(1h);
  Put(true, Prog("waiting").Next(t0_));
  RefuseRowWrites();
  Step(t0_);
  // The scan starts before the row is written, so a refused write leaves a running scan beside a
  // row that still says waiting. The next step cannot start a second scan and waits for this one.
  EXPECT_EQ(Cycle().Phase, "waiting");
  EXPECT_TRUE(o_->ScanStatus().Running);
  Exec("DROP TRIGGER refuse");
  Step(t0_ + 1s);
  EXPECT_EQ(logs_.Count("auto cycle: another floating ip scan is running, waiting for it to finish"), 1u);
  EXPECT_EQ(Cycle().Phase, "waiting");
  (void)o_->CancelScan();
}

// ---- Concurrency -------------------------------------------------------------------------------

TEST_F(AutoCycleEngineTest, StopStepScanAndStatusTogether) {
  SeedFree({"10.0.0.1", "10.0.0.2", "10.0.0.3"});
  Params(60, 0);
  std::atomic<bool> stop{false};
  constexpr int kRounds = 40;
  auto toggler = std::async(std::launch::async, [&] {
    // Each round ends with a start, so the cycle is left switched on and the stop after the
    // threads have finished has real work to do.
    for (int i = 0; i < kRounds; i++) {
      (void)o_->StartAutoCycle(ctx_);
      (void)o_->StopAutoCycle(ctx_);
      (void)o_->StartAutoCycle(ctx_);
    }
  });
  auto stepper = std::async(std::launch::async, [&] {
    // Steps are 61 seconds apart and the interval is 60, so a row left waiting by one step is due
    // again at the next.
    for (int i = 0; i < kRounds * 3; i++) Step(t0_ + std::chrono::seconds(61 * i));
  });
  auto scanner = std::async(std::launch::async, [&] {
    while (!stop.load()) {
      (void)o_->StartScan({});
      (void)o_->ScanStatus();
      (void)o_->CancelScan();
      (void)o_->GetAutoCycle(ctx_);
    }
  });
  // A deadlock of these operations aborts the test program with a message.
  platform::WaitReady(toggler, "the toggling of the automatic cycle", 300s);
  platform::WaitReady(stepper, "the steps of the automatic cycle", 300s);
  // Set only after the other two have finished, so that scans are started and cancelled for as
  // long as they run.
  stop = true;
  platform::WaitReady(scanner, "the scan operations", 300s);
  (void)o_->StopAutoCycle(ctx_);
  WaitScan();
  // Whatever order the calls took, the last stop must leave the row switched off and idle.
  auto row = Cycle();
  EXPECT_FALSE(row.Enabled);
  EXPECT_EQ(row.Phase, "idle");
}

}  // namespace
}  // namespace orchestrator
