// A stress run of the whole engine: passes with their background tasks, fake
// agents working through the engine's own API, operators cancelling,
// deleting, clearing, submitting, scanning and putting addresses on
// diagnostic, and the automatic cycle, all at once on a moving fake clock,
// against the in-memory cloud with injected faults and a real store file.
//
// What must hold:
//  - no detach ever takes a floating IP off the port of a validator whose
//    active row (or diagnostic hold) holds it, unless it is that row's own
//    end: its lease ran out, or its agent is reporting a failed self-check;
//  - once the work has drained, no validator's port carries a floating IP.
//
// The run is bounded by a number of passes and by wall time; nothing about
// its speed is asserted.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/orchestrator/testutil.h"
#include "internal/platform/mutex.h"
#include "internal/platform/thread_annotations.h"
#include "internal/platform/wait_testutil.h"

namespace orchestrator {
namespace {

using namespace std::chrono_literals;
using testing::EngineTest;

constexpr int kValidators = 5;
constexpr int kAddresses = 16;
constexpr int kMaxPasses = 200;
constexpr auto kMaxWall = 4s;
constexpr int kMaxDrainPasses = 400;

// What the calling thread is doing on behalf of one row or hold, for the
// detach check: a fake agent reporting a failed self-check, an operator
// attaching or detaching a diagnostic hold.
thread_local std::string reportingValidator;
thread_local int64_t reportingRow = 0;
thread_local bool workingDiagnostics = false;

std::string Addr(int i) { return fmt::format("198.51.100.{}", 10 + i); }

// Passes numbered as the loop runs them; actors take one step per pass.
class PassCounter {
 public:
  void Next() {
    {
      platform::MutexLock lk(mu_);
      n_++;
    }
    cv_.NotifyAll();
  }
  void Stop() {
    {
      platform::MutexLock lk(mu_);
      stopped_ = true;
    }
    cv_.NotifyAll();
  }
  // Waits for a pass after `seen`; false once stopped.
  bool WaitAfter(int64_t& seen) {
    platform::MutexLock lk(mu_);
    cv_.Wait(mu_, [&]() REQUIRES(mu_) { return stopped_ || n_ > seen; });
    seen = n_;
    return !stopped_;
  }

 private:
  platform::Mutex mu_;
  platform::CondVar cv_;
  int64_t n_ GUARDED_BY(mu_) = 0;
  bool stopped_ GUARDED_BY(mu_) = false;
};

class StressTest : public EngineTest {
 public:
  void Configure(config::Tolvane& c) override {
    c.Validators.clear();
    for (int i = 1; i <= kValidators; i++) c.Validators.push_back({fmt::format("v{}", i), fmt::format("port-v{}", i)});
  }

  void SetUp() override {
    EngineTest::SetUp();
    for (int i = 0; i < kAddresses; i++) {
      mock_->Seed(FIP(Addr(i)), Addr(i), openstack::kMockProjectID);
      all_.push_back(Addr(i));
    }
    for (int i = 1; i <= kValidators; i++) portOwner_[fmt::format("port-v{}", i)] = fmt::format("v{}", i);
    // Every address is known from the start, so that the port sweeps judge
    // every floating IP the run can attach.
    ASSERT_TRUE(db_->SubmitIPs(ctx_, all_).has_value());
    o_->SetContext(ctx_);
    o_->Async = true;
    InstallCloudHooks();
  }

  // ---- Faults and the detach check ----

  bool Chance(double p) {
    platform::MutexLock lk(rngMu_);
    return std::uniform_real_distribution<double>(0, 1)(rng_) < p;
  }

  void InstallCloudHooks() {
    cloud_->beforeAssociate = [this](const std::string& fip, const std::string&) {
      if (faults_ && Chance(0.05)) mock_->SetAssociateFailure(fip, platform::Error("unexpected status 409"));
    };
    cloud_->afterAssociate = [this](const std::string&, platform::Status applied) -> platform::Status {
      // Applied in the cloud, but the caller hears a time-out.
      if (applied && faults_ && Chance(0.05)) return platform::Fail(platform::Error("i/o timeout"));
      return applied;
    };
    cloud_->beforeDisassociate = [this](const std::string& fip) {
      CheckDetach(fip);
      if (faults_ && Chance(0.03)) mock_->SetDisassociateFailure(fip, platform::Error("unexpected status 503"));
    };
    cloud_->beforePortList = [this](const std::string& port) {
      if (faults_ && Chance(0.03)) mock_->SetPortListFailure(port, platform::Error("connection refused"));
    };
  }

  // Called just before a detach reaches the cloud.
  void CheckDetach(const std::string& fip) {
    const std::string port = mock_->PortOf(fip).value_or("");
    auto owner = portOwner_.find(port);
    if (owner == portOwner_.end()) return;
    const std::string& v = owner->second;
    auto val = db_->GetValidator(ctx_, v);
    if (!val) return;  // the store is closing
    std::string hold_fip;
    (void)db_->QueryRow(ctx_, "SELECT fip_id FROM diagnostic_holds WHERE validator_id = ?", {v},
                        [&](const db::Row& row) {
                          hold_fip = row.Text(0);
                          return platform::OK();
                        });
    std::optional<db::IPQueueItem> held;
    if (val->CurrentIPID) {
      if (auto row = db_->GetIP(ctx_, *val->CurrentIPID)) held = *row;
    }
    std::string wrong;
    if (held && db::IsActiveIPState(held->State) && held->OwnerValidatorID == v && held->FIPID == fip) {
      const bool lease_over = held->LeaseExpiresAt && *held->LeaseExpiresAt <= db_->Now();
      const bool own_failure = reportingValidator == v && reportingRow == held->ID;
      if (!lease_over && !own_failure) wrong = fmt::format("row {} ({}) of {}", held->ID, held->State, v);
    }
    if (val->State == db::kValidatorDiagnostic && hold_fip == fip && !workingDiagnostics) {
      wrong = fmt::format("the diagnostic hold of {}", v);
    }
    if (!wrong.empty()) {
      platform::MutexLock lk(violationsMu_);
      violations_.push_back(fmt::format("detach of {} from {} held by {}", fip, port, wrong));
    }
  }

  // ---- Actors ----

  void AgentStep(const std::string& v, bool drain) {
    // Now and then an agent falls silent for a while.
    if (!drain && Chance(0.05)) return;
    (void)o_->ValidatorHeartbeat(ctx_, v);
    auto a = o_->AssignmentForValidator(ctx_, v);
    if (!a || !a->Item) return;
    const db::IPQueueItem& row = *a->Item;
    if (row.State == "awaiting_self_check") {
      const bool ok = drain || Chance(0.85);
      reportingValidator = v;
      reportingRow = row.ID;
      (void)o_->SelfCheckResult(ctx_, v, row.ID, ok, ok ? "ok" : "egress left with another address");
      reportingValidator.clear();
      reportingRow = 0;
      return;
    }
    if (row.State != "checking") return;
    db::Check c;
    c.IPID = row.ID;
    c.IPAddress = row.IPAddress;
    c.AttemptNumber = row.AttemptNumber;
    c.ValidatorID = v;
    c.Source = "egress";
    c.CheckType = "https";
    c.Target = "127.0.0.1:443";
    c.Success = drain || Chance(0.7);
    c.CheckedAt = db_->Now();
    (void)o_->RecordChecksIfOpen(ctx_, {c});
    if (drain || Chance(0.6)) (void)o_->MarkEgressComplete(ctx_, row.ID, row.AttemptNumber, v);
  }

  std::vector<std::string> Some(std::mt19937& rng) {
    std::vector<std::string> out;
    const int n = std::uniform_int_distribution<int>(1, 4)(rng);
    for (int i = 0; i < n; i++) out.push_back(all_[std::uniform_int_distribution<size_t>(0, all_.size() - 1)(rng)]);
    return out;
  }

  void OperatorStep(std::mt19937& rng) {
    const std::string one = all_[std::uniform_int_distribution<size_t>(0, all_.size() - 1)(rng)];
    const int pick = std::uniform_int_distribution<int>(0, 99)(rng);
    if (pick < 25) {
      (void)db_->SubmitIPs(ctx_, Some(rng));
    } else if (pick < 40) {
      (void)o_->ForceCancel(ctx_, one);
    } else if (pick < 55) {
      (void)o_->DeleteIP(ctx_, one);
    } else if (pick < 63) {
      (void)o_->DeleteIPs(ctx_, Some(rng));
    } else if (pick < 67) {
      (void)o_->ClearQueue(ctx_);
    } else if (pick < 75) {
      ScanOptions opts;
      opts.ClearFirst = pick % 2 == 0;
      (void)o_->StartScan(opts);
    } else if (pick < 95) {
      workingDiagnostics = true;
      if (pick < 85) {
        (void)o_->DiagnosticAttach(ctx_, {DiagnosticItem{one, ""}}, "stress");
      } else {
        (void)o_->DiagnosticDetach(ctx_, {one}, pick == 94);
      }
      workingDiagnostics = false;
    }
  }

  // ---- What the store and the cloud look like ----

  // "state:count" of the queue rows that still have work ahead.
  std::string Unfinished() {
    return Text(
        "SELECT IFNULL(group_concat(state || ':' || n, ','), '') FROM (SELECT state, COUNT(*) AS n FROM ip_queue "
        "WHERE state NOT IN ('done', 'failed', 'occupied') GROUP BY state)");
  }
  bool AnyPortMarked() {
    for (const auto& [port, v] : portOwner_) {
      if (o_->portDirty(v)) return true;
    }
    return false;
  }
  // Every floating IP on a validator's port: "fip on port".
  std::vector<std::string> Attached() {
    std::vector<std::string> out;
    for (const auto& f : mock_->Records()) {
      if (portOwner_.contains(f.PortID)) out.push_back(f.ID + " on " + f.PortID);
    }
    return out;
  }

  std::vector<std::string> all_;
  std::map<std::string, std::string> portOwner_;  // port -> validator
  std::atomic<bool> faults_{true};
  platform::Mutex rngMu_;
  std::mt19937 rng_ GUARDED_BY(rngMu_){20240501};
  platform::Mutex violationsMu_;
  std::vector<std::string> violations_ GUARDED_BY(violationsMu_);
};

TEST_F(StressTest, NoFloatingIPIsLeftOrTakenInTheWrongPlace) {
  ASSERT_TRUE(db_->SetAutoCycleParams(ctx_, 60, std::nullopt).has_value());
  ASSERT_TRUE(o_->StartAutoCycle(ctx_).has_value());

  PassCounter passes;
  std::vector<platform::TestThread> actors;
  for (int i = 1; i <= kValidators; i++) {
    actors.emplace_back([&, v = fmt::format("v{}", i)] {
      int64_t seen = 0;
      while (passes.WaitAfter(seen)) AgentStep(v, false);
    });
  }
  for (int i = 0; i < 2; i++) {
    actors.emplace_back([&, i] {
      std::mt19937 rng(7 + i);
      int64_t seen = 0;
      while (passes.WaitAfter(seen)) OperatorStep(rng);
    });
  }

  // The loop: a pass, a step of the automatic cycle, the heartbeat sweep,
  // and time moves on by up to 8 s.
  std::mt19937 steps(3);
  const auto began = std::chrono::steady_clock::now();
  int ran = 0;
  for (; ran < kMaxPasses && std::chrono::steady_clock::now() - began < kMaxWall; ran++) {
    o_->Tick(ctx_);
    o_->AutoCycleStep(ctx_);
    (void)o_->SweepStaleHeartbeats(ctx_);
    passes.Next();
    clock_.Advance(std::chrono::milliseconds(std::uniform_int_distribution<int>(500, 8000)(steps)));
  }
  passes.Stop();
  for (auto& t : actors) t.join("an actor of the stress test");
  ASSERT_TRUE(testing::Eventually([&] { return !o_->ScanStatus().Running; }));
  ASSERT_TRUE(o_->StopAutoCycle(ctx_).has_value());
  o_->waitPassTasks();

  // Drain: no faults, no operators; every hold is detached and the agents
  // finish what is left, while time moves on far enough for leases to end.
  faults_ = false;
  workingDiagnostics = true;
  (void)o_->DiagnosticDetach(ctx_, {}, true);
  workingDiagnostics = false;
  int drained = 0;
  for (; drained < kMaxDrainPasses; drained++) {
    o_->Tick(ctx_);
    o_->waitPassTasks();
    if (Unfinished().empty() && !AnyPortMarked()) break;
    for (int i = 1; i <= kValidators; i++) AgentStep(fmt::format("v{}", i), true);
    clock_.Advance(20s);
  }
  o_->Tick(ctx_);
  o_->waitPassTasks();
  ASSERT_LT(drained, kMaxDrainPasses) << "work left after draining: " << Unfinished();
  RecordProperty("passes", ran);

  {
    platform::MutexLock lk(violationsMu_);
    EXPECT_TRUE(violations_.empty()) << violations_.size() << " wrong detaches, the first: " << violations_.front();
  }
  EXPECT_EQ(Attached(), std::vector<std::string>{}) << "after " << ran << " passes";
  EXPECT_EQ(Text("SELECT IFNULL(group_concat(validator_id || ':' || state, ','), '') FROM validators "
                 "WHERE state NOT IN ('idle', 'unreachable') OR current_ip_id IS NOT NULL"),
            "");
}

}  // namespace
}  // namespace orchestrator
