#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <thread>

#include "internal/orchestrator/testutil.h"
#include "internal/platform/wait_testutil.h"

namespace orchestrator {
namespace {

using namespace std::chrono_literals;
using testing::EngineTest;
using testing::Ev;

constexpr const char* kAddr = "203.0.113.40";

class SelfCheckTest : public EngineTest {
 public:
  void Configure(config::Tolvane& c) override {
    c.Targets = {{"web", {"https://a.example", "https://b.example"}}, {"dns", {"1.1.1.1"}}};
    c.CheckTypes = {{"https", true, std::vector<std::string>{"web"}},
                    {"icmp", true, std::vector<std::string>{"dns", "web"}},
                    {"ssh", false, std::vector<std::string>{"dns"}}};
  }
  Assignment Assign(const std::string& v) {
    auto r = o_->AssignmentForValidator(ctx_, v);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
    return r.value_or(Assignment{});
  }
  void Report(const std::string& v, int64_t id, bool ok, const std::string& detail) {
    auto s = o_->SelfCheckResult(ctx_, v, id, ok, detail);
    ASSERT_TRUE(s.has_value()) << s.error().text();
  }
  void SetAttempts(int64_t n) { ASSERT_TRUE(db_->SetSelfCheckMaxAttempts(ctx_, n).has_value()); }
};

TEST_F(SelfCheckTest, AssignmentByStateWithTheCheckConfiguration) {
  const std::vector<CheckConfig> want = {
      {"https", {"https://a.example", "https://b.example"}},
      {"icmp", {"1.1.1.1", "https://a.example", "https://b.example"}},
  };
  struct Case {
    std::string state;
    bool handed_out;
  };
  const std::vector<Case> cases = {
      {"assigning_fip", false}, {"awaiting_self_check", true}, {"checking", true}, {"aggregating", false},
      {"done", false},
  };
  int64_t id = Associated(kAddr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    Exec("UPDATE ip_queue SET state = ? WHERE id = ?", {c.state, id});
    auto a = Assign("v1");
    ASSERT_EQ(a.Item.has_value(), c.handed_out);
    if (c.handed_out) {
      EXPECT_EQ(a.Item->ID, id);
      EXPECT_EQ(a.Item->State, c.state);
      EXPECT_EQ(a.Checks, want);
    } else {
      EXPECT_TRUE(a.Checks.empty());
    }
  }

  // A validator that holds nothing gets nothing; an unknown one, no row.
  auto idle = Assign("v2");
  EXPECT_FALSE(idle.Item.has_value());
  EXPECT_TRUE(idle.Checks.empty());
  auto unknown = o_->AssignmentForValidator(ctx_, "ghost");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(platform::Is(unknown.error(), db::ErrNotFound));
}

TEST_F(SelfCheckTest, SettleDelayEndsInclusivelyAfterTheAssociation) {
  struct Case {
    int64_t delay;
    std::chrono::milliseconds after;
    bool handed_out;
  };
  const std::vector<Case> cases = {
      {0, 0ms, true}, {30, 0ms, false}, {30, 29999ms, false}, {30, 30000ms, true}, {30, 45000ms, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("delay {} s, {} ms after", c.delay, c.after.count()));
    (void)o_->ClearQueue(ctx_);
    ASSERT_TRUE(o_->SetFIPSettleSeconds(ctx_, c.delay).has_value());
    Associated(kAddr);
    clock_.Advance(c.after);
    EXPECT_EQ(Assign("v1").Item.has_value(), c.handed_out);
  }
}

TEST_F(SelfCheckTest, SettleSetterBounds) {
  struct Case {
    int64_t seconds;
    std::string err;  // empty: stored
  };
  const std::vector<Case> cases = {
      {-1, "fip_settle_seconds must be >= 0: validation failed"},
      {120, "fip_settle_seconds (120) + self_check_timeout_seconds (60) must be < lease_ttl_seconds (180): "
            "validation failed"},
      {119, ""},
      {0, ""},
      // The sum would pass the int64 range: refused, never wrapped below the TTL.
      {INT64_MAX, "fip_settle_seconds (9223372036854775807) + self_check_timeout_seconds (60) must be < "
                  "lease_ttl_seconds (180): validation failed"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(db_->SetFIPSettleSeconds(ctx_, 7).has_value());
    auto s = o_->SetFIPSettleSeconds(ctx_, c.seconds);
    const int64_t stored = db_->GetSettings(ctx_)->FIPSettleSeconds;
    if (c.err.empty()) {
      EXPECT_TRUE(s.has_value()) << c.seconds;
      EXPECT_EQ(stored, c.seconds);
    } else {
      ASSERT_FALSE(s.has_value()) << c.seconds;
      EXPECT_EQ(s.error().text(), c.err);
      EXPECT_TRUE(platform::Is(s.error(), db::ErrValidation));
      EXPECT_EQ(stored, 7) << "nothing stored";
    }
  }
}

TEST_F(SelfCheckTest, SuccessStartsCheckingOnceAndRepeatsChangeNothing) {
  int64_t id = Associated(kAddr);
  clock_.Advance(2s);
  Report("v1", id, true, "egress 203.0.113.40");
  auto first = Row(id);
  EXPECT_EQ(first.State, "checking");
  EXPECT_EQ(first.CheckingStartedAt, db_->Now());
  EXPECT_EQ(first.LeaseExpiresAt, db_->Now() + 180s);

  clock_.Advance(5s);
  Report("v1", id, true, "again");  // repeated
  Report("v2", id, true, "not mine");  // not the owner
  auto later = Row(id);
  EXPECT_EQ(later.CheckingStartedAt, first.CheckingStartedAt);
  EXPECT_EQ(later.LeaseExpiresAt, first.LeaseExpiresAt);
  EXPECT_EQ(EventTypes(id), (std::vector<std::string>{"fip_associated", "self_check_result", "self_check_result",
                                                      "self_check_result"}));
  EXPECT_EQ(Events(id)[1].Payload, R"({"success":true,"detail":"egress 203.0.113.40"})");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM events WHERE event_type = 'self_check_result' AND source_type = 'pellick' "
                "AND source_id = 'v2'"),
            1);
  EXPECT_EQ(logs_.Count("ignoring self-check success for an address the validator does not hold"), 2u);
}

TEST_F(SelfCheckTest, FailureFromANonOwnerChangesNothing) {
  int64_t id = Associated(kAddr);
  Report("v2", id, false, "wrong egress");
  EXPECT_EQ(State(id), "awaiting_self_check");
  EXPECT_EQ(PortOf(FIP(kAddr)), "port-v1");
  EXPECT_EQ(EventTypes(id), (std::vector<std::string>{"fip_associated", "self_check_result"}));
  auto lines = logs_.With("ignoring failed self-check for an address the validator does not hold");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(fmt::format("validator=v2 ip_id={} state=awaiting_self_check", id)), std::string::npos)
      << lines[0];
}

TEST_F(SelfCheckTest, UnknownQueueIdGivesNoRowAfterTheEventWasTried) {
  auto s = o_->SelfCheckResult(ctx_, "v1", 999, true, "x");
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(platform::Is(s.error(), db::ErrNotFound));
  // The event names a row that does not exist, so the store refuses it.
  EXPECT_EQ(logs_.Count("insert event"), 1u);
}

TEST_F(SelfCheckTest, FailureBelowTheLimitRequeuesAndExcludesTheValidator) {
  int64_t id = Associated(kAddr);
  const auto cycle = Row(id).CycleID;
  Report("v1", id, false, "egress was 198.51.100.1");
  auto row = Row(id);
  EXPECT_EQ(row.State, "queued");
  EXPECT_GT(row.CycleID, cycle);
  EXPECT_EQ(row.OwnerValidatorID, std::nullopt);
  EXPECT_EQ(row.FIPID, "");
  EXPECT_EQ(Holder("v1"), "idle/none");
  EXPECT_EQ(PortOf(FIP(kAddr)), "");
  auto evs = Events(id);
  ASSERT_EQ(evs.size(), 4u);
  EXPECT_EQ(evs[1], (Ev{"self_check_result", R"({"success":false,"detail":"egress was 198.51.100.1"})"}));
  EXPECT_EQ(evs[2], (Ev{"retry_or_fail", R"({"reason":"self-check failed, retrying: egress was 198.51.100.1"})"}));
  EXPECT_EQ(evs[3], (Ev{"validator_excluded", R"({"validator_id":"v1","failures":1})"}));

  // The excluded validator skips the row and claims the next one.
  int64_t other = Submit("203.0.113.41");
  Tick();
  EXPECT_EQ(Row(id).OwnerValidatorID, "v2");
  EXPECT_EQ(Row(other).OwnerValidatorID, "v1");
}

TEST_F(SelfCheckTest, FailureAtTheLimitFailsTheAddress) {
  SetAttempts(1);
  int64_t id = Associated(kAddr);
  Report("v1", id, false, "no egress");
  auto row = Row(id);
  EXPECT_EQ(row.State, "failed");
  EXPECT_EQ(row.OverallResult, "fail");
  EXPECT_EQ(Holder("v1"), "idle/none");
  EXPECT_EQ(PortOf(FIP(kAddr)), "");
  EXPECT_EQ(Events(id).back(),
            (Ev{"retry_or_fail", R"({"reason":"self-check failed 1 times (on v1), giving up: no egress"})"}));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM events WHERE event_type = 'validator_excluded'"), 0);
}

TEST_F(SelfCheckTest, LastValidatorOfTheRoundStartsANewRound) {
  SetAttempts(3);
  int64_t id = Associated(kAddr);
  Report("v1", id, false, "d1");
  Tick();
  ASSERT_EQ(Row(id).OwnerValidatorID, "v2");
  Report("v2", id, false, "d2");
  EXPECT_EQ(EventTypes(id).back(), "retry_or_fail") << "no validator_excluded when a new round began";
  EXPECT_EQ(Int("SELECT COUNT(*) FROM events WHERE event_type = 'validator_excluded'"), 1);
  // Any validator may take it again: v1 first.
  Tick();
  EXPECT_EQ(Row(id).OwnerValidatorID, "v1");
  Report("v1", id, false, "d3");
  EXPECT_EQ(State(id), "failed");
  EXPECT_EQ(Events(id).back(),
            (Ev{"retry_or_fail", R"({"reason":"self-check failed 3 times (on v1, v2, v1), giving up: d3"})"}));
}

TEST_F(SelfCheckTest, CancelBetweenTheReadAndTheCountIsIgnored) {
  int64_t id = Associated(kAddr);
  cloud_->beforeDisassociate = [&](const std::string&) { ASSERT_TRUE(db_->CancelIP(ctx_, id).has_value()); };
  Report("v1", id, false, "late");
  EXPECT_EQ(Row(id).OverallResult, "cancelled");
  EXPECT_EQ(EventTypes(id), (std::vector<std::string>{"fip_associated", "self_check_result"}));
  auto lines = logs_.With("ignoring failed self-check for an address the validator does not hold");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].find("state="), std::string::npos) << lines[0];
}

TEST_F(SelfCheckTest, FailedDetachNeverLeavesAnIdleValidatorTakingWorkWithAFloatingIP) {
  int64_t a = Associated(kAddr);
  mock_->SetDisassociateFailure(FIP(kAddr), platform::Error("unexpected status 500"));
  Report("v1", a, false, "wrong egress");
  EXPECT_EQ(logs_.Count("disassociate fip after failed self-check"), 1u);
  ASSERT_EQ(State(a), "queued");
  ASSERT_EQ(PortOf(FIP(kAddr)), "port-v1") << "the detach failed";

  // While the port cannot be cleared, v1 takes no work.
  int64_t b = Submit("203.0.113.41");
  mock_->SetDisassociateFailure(FIP(kAddr), platform::Error("unexpected status 500"));
  Exec("UPDATE validators SET state = 'unreachable' WHERE validator_id = 'v2'");
  Tick();
  EXPECT_EQ(State(b), "queued");
  EXPECT_EQ(Holder("v1"), "idle/none");
  EXPECT_EQ(logs_.Count("detach floating ip from validator port"), 1u);

  // Once the port is clear (one pass), v1 works again (the next). With v2 away
  // no one else can continue a's round, so v1 takes a again in a new round,
  // ahead of b.
  Tick();
  EXPECT_EQ(PortOf(FIP(kAddr)), "");
  EXPECT_EQ(State(b), "queued");
  Tick();
  EXPECT_EQ(Row(a).OwnerValidatorID, "v1");
  EXPECT_EQ(PortOf(FIP(kAddr)), "port-v1");
  EXPECT_EQ(State(b), "queued");
  EXPECT_EQ(PortOf(FIP("203.0.113.41")), "");
}

// A failed self-check report sent again (its answer lost) while the first
// copy's detach waits on a slow cloud: the first copy puts the address back
// and the same validator, the only one, claims its next attempt while the
// second copy is still reading the floating IP. The second copy was decided
// for the first attempt: it takes nothing off the port and counts nothing
// against the next attempt. So also for an agent that names no attempt: its
// copy was read while the first attempt was on.
TEST_F(SelfCheckTest, AFailureSentAgainNeverTouchesTheNextAttempt) {
  for (const bool names_attempt : {true, false}) {
    SCOPED_TRACE(names_attempt ? "the report names its attempt" : "an agent that names no attempt");
    Exec("UPDATE validators SET state = 'unreachable' WHERE validator_id = 'v2'");
    const std::string addr = names_attempt ? kAddr : "203.0.113.41";
    const int64_t id = Associated(addr);
    ASSERT_EQ(Row(id).AttemptNumber, 1);

    // The first and the second read of the floating IP by id after this are
    // the detaches of the two copies; each waits at its own gate.
    testing::Gate first, second;
    std::mutex mu;
    int gets = 0;
    cloud_->failCall = [&](const std::string& call) -> std::optional<platform::Error> {
      if (call != "get " + FIP(addr)) return std::nullopt;
      int n;
      {
        std::lock_guard<std::mutex> lk(mu);
        n = ++gets;
      }
      if (n == 1) first.Pass();
      if (n == 2) second.Pass();
      return std::nullopt;
    };
    const std::optional<int64_t> attempt = names_attempt ? std::optional<int64_t>(1) : std::nullopt;
    auto report = [&] {
      auto s = o_->SelfCheckResult(ctx_, "v1", id, false, "egress was 198.51.100.1", attempt);
      EXPECT_TRUE(s.has_value()) << s.error().text();
    };
    platform::TestThread a(report);
    ASSERT_TRUE(first.WaitForWaiters(1));
    platform::TestThread b(report);  // read while the first attempt is on; waits for the floating IP
    ASSERT_TRUE(testing::Eventually([&] { return o_->fipLockUsers(FIP(addr)) == 2; }));
    first.Open();
    a.join("the first attempt's report");
    ASSERT_EQ(State(id), "queued");
    ASSERT_TRUE(second.WaitForWaiters(1));

    // The next attempt is claimed while the second copy looks at the cloud.
    platform::TestThread pass([&] { Tick(); });
    ASSERT_TRUE(testing::Eventually([&] {
      auto row = Row(id);
      return (row.State == "awaiting_self_check" && row.AttemptNumber == 2) || o_->fipLockUsers(FIP(addr)) == 2;
    }));
    second.Open();
    b.join("the report sent again");
    pass.join("the pass that claims the next attempt");
    cloud_->failCall = nullptr;

    auto row = Row(id);
    EXPECT_EQ(row.State, "awaiting_self_check");
    EXPECT_EQ(row.AttemptNumber, 2);
    EXPECT_EQ(row.OwnerValidatorID, "v1");
    EXPECT_EQ(Int("SELECT sc_failures FROM ip_queue WHERE id = ?", {id}), 1);
    EXPECT_EQ(PortOf(FIP(addr)), "port-v1") << "the next attempt keeps its floating IP";
    EXPECT_EQ(Int("SELECT COUNT(*) FROM ip_self_check_failures WHERE registry_id = ?", {row.RegistryID}), 1);
    EXPECT_EQ(Int("SELECT COUNT(*) FROM events WHERE ip_id = ? AND event_type = 'retry_or_fail'", {id}), 1);
    o_->waitPassTasks();
    ASSERT_TRUE(o_->ForceCancel(ctx_, addr).has_value());
  }
}

}  // namespace
}  // namespace orchestrator
