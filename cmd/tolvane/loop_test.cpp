#include "cmd/tolvane/loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/orchestrator/testutil.h"
#include "internal/platform/fake_clock.h"
#include "internal/platform/mutex.h"
#include "internal/platform/thread_annotations.h"
#include "internal/platform/wait_testutil.h"

namespace tolvane {
namespace {

using orchestrator::testing::EngineTest;
using platform::Duration;
using std::chrono::seconds;

constexpr Duration p = seconds(5);

// One step run by the loop, and the loop's clock (since its start) when it ran.
struct StepRun {
  std::string step;
  Duration at;
  bool operator==(const StepRun&) const = default;
  bool operator<(const StepRun& o) const { return at != o.at ? at < o.at : step < o.step; }
};
std::ostream& operator<<(std::ostream& os, const StepRun& r) {
  return os << r.step << "@" << std::chrono::duration_cast<std::chrono::milliseconds>(r.at).count() << "ms";
}

// How long the harness waits, in real time, for the loop thread.
constexpr auto kWait = seconds(30);

// The loop on a fake clock, on its own thread, with steps that record when
// they ran. Only the test thread moves the clock: every timer a tick re-arms
// is back in the clock before Advance returns, so what is due never depends
// on how the two threads are scheduled. A pass can be held until the test
// releases it, to let time pass while it runs.
class LoopHarness {
 public:
  explicit LoopHarness(LoopPeriods periods)
      : clock_(orchestrator::testing::TestEpoch()),
        ctx_(platform::Context::WithCancel(platform::Context::Background(clock_))),
        periods_(periods) {}

  ~LoopHarness() { Stop(); }

  // Holds every pass from number `from` on (0: the first) until Release.
  void HoldPassesFrom(int from) {
    platform::MutexLock lk(mu_);
    holdFrom_ = from;
  }

  void Start() {
    start_ = clock_.Mono();
    LoopSteps steps{[this] { step("pass"); }, [this] { step("heartbeat"); }, [this] { step("scan"); }};
    thread_ = platform::TestThread([this, steps] { runLoop(ctx_, clock_, periods_, steps); });
    // The tickers exist once their timers are waiting.
    const size_t tickers = periods_.Scan ? 3 : 2;
    ASSERT_TRUE(clock_.WaitForTimers(tickers, kWait)) << "the loop did not arm its " << tickers << " tickers";
  }

  // Ends the loop through its context and waits for it; a loop that does not
  // end aborts the test binary rather than hanging it.
  void Stop() {
    ctx_->Cancel();
    {
      platform::MutexLock lk(mu_);
      stopping_ = true;
      cv_.NotifyAll();
    }
    if (thread_.joinable()) thread_.join("the loop, its context ended", kWait);
  }

  // Waits (bounded) until n steps have run.
  bool WaitForRuns(size_t n) {
    platform::MutexLock lk(mu_);
    return cv_.WaitFor(mu_, kWait, [&]() REQUIRES(mu_) { return runs_.size() >= n; });
  }
  // Waits (bounded) until pass number n (0: the first) is held.
  bool WaitForHeldPass(int n) {
    platform::MutexLock lk(mu_);
    return cv_.WaitFor(mu_, kWait, [&]() REQUIRES(mu_) { return held_ == n; });
  }
  // Lets the held pass return.
  void Release() {
    platform::MutexLock lk(mu_);
    held_ = -1;
    cv_.NotifyAll();
  }

  std::vector<StepRun> Runs() {
    platform::MutexLock lk(mu_);
    return runs_;
  }
  std::vector<StepRun> SortedRuns() {
    auto r = Runs();
    std::sort(r.begin(), r.end());
    return r;
  }
  int Count(const std::string& step) {
    auto r = Runs();
    return static_cast<int>(std::count_if(r.begin(), r.end(), [&](const StepRun& x) { return x.step == step; }));
  }

  platform::FakeClock clock_;
  platform::ContextPtr ctx_;

 private:
  void step(const std::string& name) {
    platform::MutexLock lk(mu_);
    runs_.push_back({name, clock_.Mono() - start_});
    cv_.NotifyAll();
    if (name != "pass") return;
    const int n = passes_++;
    if (holdFrom_ < 0 || n < holdFrom_) return;
    held_ = n;
    cv_.NotifyAll();
    // Released by the test, or by Stop when the test ends early.
    cv_.Wait(mu_, [&]() REQUIRES(mu_) { return held_ != n || stopping_; });
  }

  LoopPeriods periods_;
  platform::MonoTime start_{};
  platform::TestThread thread_;
  platform::Mutex mu_;
  platform::CondVar cv_;
  std::vector<StepRun> runs_ GUARDED_BY(mu_);
  int passes_ GUARDED_BY(mu_) = 0;
  int holdFrom_ GUARDED_BY(mu_) = -1;  // no pass is held
  int held_ GUARDED_BY(mu_) = -1;      // the number of the pass held now
  bool stopping_ GUARDED_BY(mu_) = false;
};

TEST(LoopPeriods, FromTheOrchestratorSection) {
  struct Case {
    int64_t poll, scan;
    Duration wantPoll, wantHeartbeat;
    std::optional<Duration> wantScan;
  };
  const Duration cap = platform::CappedSeconds(std::numeric_limits<int64_t>::max());
  const Case cases[] = {
      {5, 0, seconds(5), seconds(10), std::nullopt},
      {1, -1, seconds(1), seconds(2), std::nullopt},
      {7, 600, seconds(7), seconds(14), seconds(600)},
      // Huge values are capped rather than overflowing into the past.
      {std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max(), cap, cap, cap},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.poll);
    config::OrchestratorConfig cfg;
    cfg.PollIntervalSeconds = c.poll;
    cfg.FIPScanIntervalSeconds = c.scan;
    auto got = loopPeriods(cfg);
    EXPECT_EQ(got.Poll, c.wantPoll);
    EXPECT_EQ(got.Heartbeat, c.wantHeartbeat);
    EXPECT_EQ(got.Scan, c.wantScan);
    EXPECT_GT(got.Heartbeat, Duration::zero());
  }
}

TEST(Loop, TicksOnePeriodAfterStartAndOnTheirGrid) {
  // The clock moves one poll period at a time; after each move the test
  // waits for the steps due by then, and at the end compares every run.
  struct Case {
    const char* name;
    std::optional<Duration> scan;
    std::vector<size_t> runsAfterEachPeriod;  // cumulative, after p, 2p, 3p, 4p
    std::vector<StepRun> want;
  };
  const Case cases[] = {
      {"no periodic scan",
       std::nullopt,
       {1, 3, 4, 6},
       {{"pass", p}, {"heartbeat", 2 * p}, {"pass", 2 * p}, {"pass", 3 * p}, {"heartbeat", 4 * p}, {"pass", 4 * p}}},
      {"scan every three periods",
       3 * p,
       {1, 3, 5, 7},
       {{"pass", p},
        {"heartbeat", 2 * p},
        {"pass", 2 * p},
        {"pass", 3 * p},
        {"scan", 3 * p},
        {"heartbeat", 4 * p},
        {"pass", 4 * p}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopHarness h({p, 2 * p, c.scan});
    h.Start();
    h.clock_.Advance(p - std::chrono::nanoseconds(1));
    EXPECT_EQ(h.clock_.PendingTimers(), c.scan ? 3u : 2u) << "nothing is due before one period";
    h.clock_.Advance(std::chrono::nanoseconds(1));
    ASSERT_TRUE(h.WaitForRuns(c.runsAfterEachPeriod[0])) << "after one period";
    for (size_t i = 1; i < c.runsAfterEachPeriod.size(); i++) {
      h.clock_.Advance(p);
      ASSERT_TRUE(h.WaitForRuns(c.runsAfterEachPeriod[i])) << "after " << i + 1 << " periods";
    }
    h.Stop();
    auto want = c.want;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(h.SortedRuns(), want);
  }
}

TEST(Loop, APassBlockedForSeveralPeriodsGetsOneCatchUp) {
  LoopHarness h({p, 2 * p, std::nullopt});
  h.HoldPassesFrom(0);
  h.Start();
  h.clock_.Advance(p);
  ASSERT_TRUE(h.WaitForHeldPass(0)) << "the first pass did not start";
  // While the first pass is held, poll ticks fall due at 2p, 3p and 4p and
  // heartbeat ticks at 2p and 4p: one of each is kept.
  h.clock_.Advance(3 * p);
  h.HoldPassesFrom(std::numeric_limits<int>::max());
  h.Release();
  ASSERT_TRUE(h.WaitForRuns(3)) << "no catch-up after the held pass: " << ::testing::PrintToString(h.Runs());
  h.clock_.Advance(p);  // 5p: back on the grid
  ASSERT_TRUE(h.WaitForRuns(4)) << "no pass at 5p: " << ::testing::PrintToString(h.Runs());
  h.Stop();
  EXPECT_EQ(h.SortedRuns(), (std::vector<StepRun>{{"pass", p}, {"heartbeat", 4 * p}, {"pass", 4 * p}, {"pass", 5 * p}}));
}

TEST(Loop, APassThatAlwaysOverrunsDoesNotStarveTheOthers) {
  // Every pass takes three periods (the test moves the clock while it is
  // held), so a poll tick is always waiting when it returns, and so is a
  // heartbeat tick, and a scan tick after every second pass.
  LoopHarness h({p, 2 * p, 6 * p});
  h.HoldPassesFrom(0);
  h.Start();
  h.clock_.Advance(p);
  constexpr int kPasses = 20;
  for (int n = 0; n < kPasses; n++) {
    ASSERT_TRUE(h.WaitForHeldPass(n)) << "pass " << n << " did not start: " << ::testing::PrintToString(h.Runs());
    h.clock_.Advance(3 * p);
    h.Release();
  }
  ASSERT_TRUE(h.WaitForHeldPass(kPasses)) << "no pass after the last overrun";
  h.Stop();
  EXPECT_EQ(h.Count("pass"), kPasses + 1);
  EXPECT_EQ(h.Count("heartbeat"), kPasses) << "one sweep after every overrunning pass";
  EXPECT_EQ(h.Count("scan"), kPasses / 2);
}

TEST(Loop, CancellationEndsTheLoopAndItsTimers) {
  LoopHarness h({p, 2 * p, 3 * p});
  h.Start();
  h.clock_.Advance(p);
  ASSERT_TRUE(h.WaitForRuns(1));
  h.Stop();
  EXPECT_EQ(h.clock_.PendingTimers(), 0u);
  h.clock_.Advance(10 * p);
  EXPECT_EQ(h.Runs().size(), 1u);
}

// ---- The steps against the engine ----

class LoopStepTest : public EngineTest {
 protected:
  platform::ContextPtr life_;

  void TearDown() override {
    if (life_) life_->Cancel();
    EngineTest::TearDown();
  }
};

TEST_F(LoopStepTest, PassRunsTheEngineAndTheAutomaticCycle) {
  int64_t id = Submit("203.0.113.5");
  ASSERT_OK(o_->StartAutoCycle(ctx_));
  life_ = platform::Context::WithCancel(ctx_);
  o_->SetContext(life_);
  passStep(ctx_, *o_);
  // The cycle's scan may clear the queue right after the pass, so the pass
  // is judged by its cloud call.
  EXPECT_EQ(cloud_->CountCalls("associate " + FIP("203.0.113.5") + " port-v1"), 1u);
  (void)id;
  auto row = db_->GetAutoCycle(ctx_);
  ASSERT_OK(row);
  EXPECT_NE(row->Phase, "idle") << "the cycle was due and took its step";
}

TEST_F(LoopStepTest, HeartbeatRunsBothSweepsWhateverTheFirstDid) {
  clock_.Advance(seconds(cfg_.Orchestrator.HeartbeatTimeoutSeconds + 1));  // past the start-up grace
  heartbeatStep(ctx_, *o_, *o_->Log);
  EXPECT_TRUE(logs_.All().empty()) << "a clean sweep logs nothing";

  ASSERT_OK(db_->Close());
  heartbeatStep(ctx_, *o_, *o_->Log);
  ASSERT_EQ(logs_.Count("sweep stale heartbeats"), 1u);
  ASSERT_EQ(logs_.Count("sweep stale site heartbeats"), 1u);
  EXPECT_NE(logs_.With("sweep stale heartbeats")[0].find("level=ERROR"), std::string::npos);
  EXPECT_NE(logs_.With("sweep stale site heartbeats")[0].find("err="), std::string::npos);
}

TEST_F(LoopStepTest, StepsCutShortByTheStopLogNoError) {
  // Work in every step's reach: an address to assign, the automatic cycle
  // on, validators to sweep.
  Submit("203.0.113.5");
  ASSERT_OK(o_->StartAutoCycle(ctx_));
  clock_.Advance(seconds(cfg_.Orchestrator.HeartbeatTimeoutSeconds + 1));  // past the start-up grace
  logs_.Clear();
  // The process is stopping: the steps run under its ended context.
  life_ = platform::Context::WithCancel(ctx_);
  o_->SetContext(life_);
  life_->Cancel();
  passStep(life_, *o_);
  heartbeatStep(life_, *o_, *o_->Log);
  scanStep(life_, *o_, *o_->Log);
  ASSERT_TRUE(o_->Shutdown(seconds(30))) << "the engine's tasks did not end";
  for (const auto& line : logs_.All()) {
    EXPECT_EQ(line.find("level=ERROR"), std::string::npos) << line;
  }
}

struct ScanCase {
  const char* name;
  std::string fixture;  // SQL run first; "" for none
  bool scanRunning;     // a scan is already listing
  bool wantStarted;
  std::string wantLog;  // message logged by the step; "" for none
};

void PrintTo(const ScanCase& c, std::ostream* os) { *os << c.name; }

class ScanTickTest : public LoopStepTest, public ::testing::WithParamInterface<ScanCase> {};

TEST_P(ScanTickTest, DecidesWhetherToScan) {
  const ScanCase& c = GetParam();
  const std::string skipped = "periodic floating ip scan skipped: a scan is already running";
  const std::string unreadable = "read auto-cycle before periodic scan, scanning anyway";
  mock_->Seed("fip-1", "203.0.113.7", openstack::kMockProjectID);
  life_ = platform::Context::WithCancel(ctx_);
  o_->SetContext(life_);
  if (!c.fixture.empty()) Exec(c.fixture);
  if (c.scanRunning) {
    mock_->SetPageDelay(std::chrono::hours(1));  // on the fake clock: the scan stays listing
    ASSERT_TRUE(o_->StartScan({}).second);
    // Its task reaches the cloud on its own thread.
    ASSERT_TRUE(orchestrator::testing::Eventually([&] { return cloud_->CountCalls("list") == 1; }));
  }
  const size_t listsBefore = cloud_->CountCalls("list");
  const auto startedBefore = o_->ScanStatus().StartedAt;

  scanStep(ctx_, *o_, *o_->Log);

  EXPECT_EQ(logs_.Count(skipped), c.wantLog == skipped ? 1u : 0u);
  EXPECT_EQ(logs_.Count(unreadable), c.wantLog == unreadable ? 1u : 0u);
  if (!c.wantLog.empty()) {
    auto got = logs_.With(c.wantLog);
    ASSERT_EQ(got.size(), 1u);
    if (c.scanRunning) {
      EXPECT_NE(got[0].find("level=INFO"), std::string::npos) << got[0];
      EXPECT_NE(got[0].find(" state=listing"), std::string::npos) << got[0];
    } else {
      EXPECT_NE(got[0].find("level=ERROR"), std::string::npos) << got[0];
      EXPECT_NE(got[0].find(" err="), std::string::npos) << got[0];
    }
  }
  if (c.wantStarted) {
    auto status = o_->ScanStatus();
    EXPECT_TRUE(status.StartedAt.has_value());
    EXPECT_FALSE(status.DryRun);
    ASSERT_TRUE(orchestrator::testing::Eventually([&] { return !o_->ScanStatus().Running; }));
    EXPECT_EQ(cloud_->CountCalls("list"), listsBefore + 1);
    EXPECT_EQ(o_->ScanStatus().State, "done") << o_->ScanStatus().Error;
  } else {
    EXPECT_EQ(o_->ScanStatus().StartedAt, startedBefore) << "no new scan";
    EXPECT_EQ(cloud_->CountCalls("list"), listsBefore);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScanTickTest,
    ::testing::Values(ScanCase{"cycle_off", "", false, true, ""},
                      ScanCase{"cycle_on", "UPDATE auto_cycle SET enabled = 1", false, false, ""},
                      ScanCase{"cycle_row_unreadable", "DELETE FROM auto_cycle", false, true,
                               "read auto-cycle before periodic scan, scanning anyway"},
                      ScanCase{"scan_running", "", true, false,
                               "periodic floating ip scan skipped: a scan is already running"}),
    [](const ::testing::TestParamInfo<ScanCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace tolvane
