#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <map>

#include "internal/orchestrator/testutil.h"
#include "internal/platform/wait_testutil.h"

namespace orchestrator {
namespace {

using namespace std::chrono_literals;
using testing::EngineTest;
using testing::Ev;
using testing::Eventually;
using testing::Gate;
using testing::ValidJSON;

constexpr const char* kAddr = "203.0.113.5";

using ClaimTest = EngineTest;

TEST_F(ClaimTest, LowestIdleValidatorClaimsAndTheOthersClaimNothing) {
  // a-noport sorts first but has no port: it never claims.
  Exec("INSERT INTO validators (validator_id, os_port_id, state) VALUES ('a-noport', '', 'idle')");
  int64_t id = Submit(kAddr);
  Tick();
  EXPECT_EQ(Row(id).OwnerValidatorID, "v1");
  EXPECT_EQ(Holder("v1"), fmt::format("assigned/{}", id));
  EXPECT_EQ(Holder("v2"), "idle/none");
  EXPECT_EQ(Holder("a-noport"), "idle/none");
  auto claimed = logs_.With("claimed ip");
  ASSERT_EQ(claimed.size(), 1u);
  EXPECT_NE(claimed[0].find(fmt::format("validator=v1 ip={} ip_id={}", kAddr, id)), std::string::npos) << claimed[0];
  EXPECT_EQ(logs_.Count("claim next queued"), 0u);
}

TEST_F(ClaimTest, EachIdleValidatorClaimsOneRowPerPass) {
  int64_t a = Submit("203.0.113.10");
  int64_t b = Submit("203.0.113.11");
  int64_t c = Submit("203.0.113.12");
  Tick();
  EXPECT_EQ(Row(a).OwnerValidatorID, "v1");
  EXPECT_EQ(Row(b).OwnerValidatorID, "v2");
  EXPECT_EQ(State(c), "queued");
}

TEST_F(ClaimTest, ClaimFailureIsLoggedAndTheNextValidatorStillClaims) {
  Exec("CREATE TRIGGER no_v1 BEFORE UPDATE ON ip_queue WHEN NEW.owner_validator_id = 'v1' "
       "BEGIN SELECT RAISE(FAIL, 'v1 refused'); END");
  int64_t id = Submit(kAddr);
  Tick();
  auto lines = logs_.With("claim next queued");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("validator=v1"), std::string::npos);
  EXPECT_NE(lines[0].find("v1 refused"), std::string::npos);
  EXPECT_EQ(Row(id).OwnerValidatorID, "v2");
  EXPECT_EQ(logs_.Count("assign idle validators"), 0u);
}

// ---- Association against the cloud ------------------------------------------------------

using AssociateTest = EngineTest;

TEST_F(AssociateTest, OutcomesByWhereTheFloatingIPIs) {
  struct Case {
    std::string name;
    std::function<void(AssociateTest*)> arrange;  // the cloud before the pass
    std::string state;                            // row after the pass
    std::string port;                             // where the floating IP ends
    std::vector<std::string> events;
    size_t associate_calls;
    size_t disassociate_calls;
  };
  const std::string fip = FIP(kAddr);
  const std::vector<Case> cases = {
      {"free", [](AssociateTest*) {}, "awaiting_self_check", "port-v1", {"fip_associated"}, 1, 0},
      {"already on this validator's port",
       [&](AssociateTest* t) { ASSERT_TRUE(t->mock_->AssociateFloatingIP(t->ctx_, fip, "port-v1").has_value()); },
       "awaiting_self_check", "port-v1", {"fip_associated"}, 0, 0},
      {"on a port outside this system",
       [&](AssociateTest* t) { ASSERT_TRUE(t->mock_->AssociateFloatingIP(t->ctx_, fip, "port-x").has_value()); },
       "occupied", "port-x", {"fip_occupied"}, 0, 0},
      {"left on another validator's port",
       [&](AssociateTest* t) { ASSERT_TRUE(t->mock_->AssociateFloatingIP(t->ctx_, fip, "port-v2").has_value()); },
       "awaiting_self_check", "port-v1", {"fip_associated"}, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("DELETE FROM events");
    (void)o_->ClearQueue(ctx_);
    mock_->Seed(fip, kAddr, openstack::kMockProjectID);
    c.arrange(this);
    cloud_->ClearCalls();
    int64_t id = Submit(kAddr, /*cloud=*/false);
    Tick();
    EXPECT_EQ(State(id), c.state);
    EXPECT_EQ(PortOf(fip), c.port);
    EXPECT_EQ(EventTypes(id), c.events);
    EXPECT_EQ(cloud_->CountCalls("associate"), c.associate_calls);
    EXPECT_EQ(cloud_->CountCalls("disassociate"), c.disassociate_calls);
    if (c.state == "occupied") {
      EXPECT_EQ(Events(id)[0].Payload, R"({"fip_id":"fip-203.0.113.5","port_id":"port-x"})");
      EXPECT_EQ(Holder("v1"), "idle/none");
      EXPECT_EQ(Row(id).RetryCount, 0);
      auto lines = logs_.With("fip already occupied by another port, skipping check cycle");
      ASSERT_FALSE(lines.empty());
      EXPECT_NE(lines.back().find("fip_port_id=port-x"), std::string::npos);
    } else {
      EXPECT_EQ(Events(id)[0].Payload, R"({"fip_id":"fip-203.0.113.5","validator_id":"v1"})");
      EXPECT_EQ(Row(id).FIPID, fip);
      EXPECT_TRUE(Row(id).FIPAssociatedAt.has_value());
      EXPECT_EQ(Holder("v1"), fmt::format("assigned/{}", id));
    }
  }
}

// A row that fails at once is queued again while the pass still claims for
// the next validator, which may take it and fail it again in the same pass.
// Tests that count retries per pass keep v2 out of the way.
void OnlyV1(EngineTest* t) { t->Exec("UPDATE validators SET state = 'unreachable' WHERE validator_id = 'v2'"); }

TEST_F(AssociateTest, FailuresGoThroughTheRetryRule) {
  OnlyV1(this);
  struct Case {
    std::string name;
    std::function<void(AssociateTest*)> arrange;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"not in the cloud", [](AssociateTest* t) { t->mock_->Remove(FIP(kAddr)); },
       "lookup floating ip: floating ip not found: 203.0.113.5"},
      {"associate refused",
       [](AssociateTest* t) {
         t->mock_->SetAssociateFailure(FIP(kAddr), platform::Error("unexpected status 409: port busy"));
       },
       "associate floating ip: unexpected status 409: port busy"},
      {"lookup by address answers 500",
       [](AssociateTest* t) {
         t->mock_->SetGetFailure(kAddr, platform::Error("unexpected status 500").WithHTTPStatus(500));
       },
       "lookup floating ip: unexpected status 500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)o_->ClearQueue(ctx_);
    Exec("DELETE FROM floating_ip_mappings");
    int64_t id = Submit(kAddr);
    c.arrange(this);
    Tick();
    auto row = Row(id);
    EXPECT_EQ(row.State, "queued");
    EXPECT_EQ(row.RetryCount, 1);
    EXPECT_EQ(row.AttemptNumber, 2);
    EXPECT_EQ(row.OwnerValidatorID, std::nullopt);
    EXPECT_EQ(Holder("v1"), "idle/none");
    EXPECT_EQ(PortOf(FIP(kAddr)), c.name == "not in the cloud" ? "<gone>" : "");
    auto evs = Events(id);
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0], (Ev{"retry_or_fail", platform::DumpJSON(nlohmann::json{{"reason", c.reason}})}));
    auto lines = logs_.With("associate fip");
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("level=ERROR"), std::string::npos);
  }
}

TEST_F(AssociateTest, AssignmentIsLoggedOnEveryWayOut) {
  int64_t ok = Submit("203.0.113.30");
  Submit("203.0.113.31", /*cloud=*/false);
  Tick();
  auto lines = logs_.With("floating ip assignment");
  ASSERT_EQ(lines.size(), 2u);
  std::sort(lines.begin(), lines.end());
  std::string joined = lines[0] + lines[1];
  EXPECT_NE(joined.find("ip=203.0.113.30 validator=v1 duration_ms=0 err=<nil>"), std::string::npos) << joined;
  EXPECT_NE(joined.find("ip=203.0.113.31 validator=v2 duration_ms=0 err=\"floating ip not found: 203.0.113.31\""),
            std::string::npos)
      << joined;
  EXPECT_EQ(State(ok), "awaiting_self_check");
}

TEST_F(AssociateTest, RetryLimitEndsTheRowFailed) {
  OnlyV1(this);
  struct Case {
    int64_t max_retries;
    int failures;
    std::string state;
  };
  const std::vector<Case> cases = {
      {0, 1, "failed"}, {3, 1, "queued"}, {3, 2, "queued"}, {3, 3, "queued"}, {3, 4, "failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("max_retries {} after {} failures", c.max_retries, c.failures));
    (void)o_->ClearQueue(ctx_);
    o_->Cfg.MaxRetries = c.max_retries;
    int64_t id = Submit(kAddr, /*cloud=*/false);
    mock_->Remove(FIP(kAddr));
    for (int i = 0; i < c.failures; i++) {
      ASSERT_EQ(State(id), "queued");
      Tick();
    }

    auto row = Row(id);
    EXPECT_EQ(row.State, c.state);
    EXPECT_EQ(row.RetryCount, c.failures);
    EXPECT_EQ(row.OverallResult, c.state == "failed" ? "fail" : "");
    EXPECT_EQ(Holder("v1"), "idle/none");
  }
}

TEST_F(AssociateTest, RetryReasonWithAwkwardTextStaysValidJSON) {
  OnlyV1(this);
  const std::string nasty = "bad \"gateway\"\nline two \x01 <tag> & \xff";
  int64_t id = Submit(kAddr);
  mock_->SetAssociateFailure(FIP(kAddr), platform::Error(nasty));
  Tick();
  auto evs = Events(id);
  ASSERT_EQ(evs.size(), 1u);
  ASSERT_TRUE(ValidJSON(evs[0].Payload)) << evs[0].Payload;
  auto j = platform::ParseJSON(evs[0].Payload);
  const std::string reason = (*j)["reason"];
  EXPECT_TRUE(reason.starts_with("associate floating ip: bad \"gateway\"\nline two \x01 <tag> & ")) << reason;
}

TEST_F(AssociateTest, ScopeDecidesWhichProjectsMatch) {
  OnlyV1(this);
  struct Case {
    std::string scope_project;
    std::string fip_project;
    std::string state;
  };
  const std::vector<Case> cases = {
      {"", "any-project", "awaiting_self_check"},
      {"proj-a", "proj-a", "awaiting_self_check"},
      {"proj-a", "proj-b", "queued"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scope_project + " / " + c.fip_project);
    (void)o_->ClearQueue(ctx_);
    o_->FIPScope = db::FloatingIPScope{c.scope_project, "region-ignored"};
    int64_t id = Submit(kAddr, /*cloud=*/false);
    mock_->Seed(FIP(kAddr), kAddr, c.fip_project);
    Tick();
    EXPECT_EQ(State(id), c.state);
    if (c.state == "queued") {
      EXPECT_EQ(Events(id).back().Payload, R"({"reason":"lookup floating ip: floating ip not found: 203.0.113.5"})");
    }
  }
}

TEST_F(AssociateTest, AssociationThatTookEffectButFailedLeavesNothingOnThePort) {
  OnlyV1(this);
  struct Case {
    std::string name;
    bool read_back_fails;
  };
  for (const Case& c : std::vector<Case>{{"read back", false}, {"read back fails", true}}) {
    SCOPED_TRACE(c.name);
    (void)o_->ClearQueue(ctx_);
    int64_t id = Submit(kAddr);
    // The cloud applies the association, but the call times out.
    bool failed = false;
    cloud_->afterAssociate = [&](const std::string&, platform::Status applied) -> platform::Status {
      if (failed || !applied) return applied;
      failed = true;
      if (c.read_back_fails) mock_->SetGetFailure(FIP(kAddr), platform::Error("unexpected status 503"));
      return platform::Fail(platform::Error("i/o timeout"));
    };
    Tick();
    ASSERT_TRUE(failed);
    EXPECT_EQ(State(id), "queued");
    EXPECT_EQ(Row(id).RetryCount, 0) << "a cloud that timed out is not the address's fault";
    EXPECT_EQ(Holder("v1"), "idle/none");
    if (c.read_back_fails) {
      // Unsure what the port holds, v1 takes nothing until it is cleaned.
      EXPECT_EQ(PortOf(FIP(kAddr)), "port-v1");
      EXPECT_TRUE(o_->portDirty("v1"));
      Tick();
      EXPECT_EQ(State(id), "queued");
    }
    EXPECT_EQ(PortOf(FIP(kAddr)), "");
    EXPECT_FALSE(o_->portDirty("v1"));
    // The next attempt finds the floating IP free and the port clean.
    Tick();
    EXPECT_EQ(State(id), "awaiting_self_check");
    EXPECT_EQ(PortOf(FIP(kAddr)), "port-v1");
    cloud_->afterAssociate = nullptr;
  }
}

TEST_F(AssociateTest, PortCleanUpRunsBesideThePass) {
  OnlyV1(this);
  int64_t id = Submit(kAddr);
  o_->markPortDirty("v1");
  Gate gate;
  cloud_->beforePortList = [&](const std::string&) { gate.Pass(); };
  o_->Async = true;
  // The pass returns while the clean-up's cloud call hangs.
  auto pass = std::async(std::launch::async, [&] { Tick(); });
  ASSERT_TRUE(gate.WaitForWaiters(1));
  const bool returned = pass.wait_for(30s) == std::future_status::ready;
  gate.Open();
  platform::WaitReady(pass, "the pass");
  ASSERT_TRUE(returned) << "the pass waited for the port clean-up";
  o_->waitPassTasks();
  EXPECT_EQ(State(id), "queued") << "a marked port takes no work";
  EXPECT_FALSE(o_->taskRunning("clean:v1"));

  cloud_->beforePortList = nullptr;
  EXPECT_FALSE(o_->portDirty("v1"));
  Tick();
  o_->waitPassTasks();
  EXPECT_EQ(Row(id).OwnerValidatorID, "v1");
}

// ---- A validator port that already holds a floating IP ------------------------------------

// The cloud refuses, as Networking does, a second floating IP on a port; v1's
// port holds one before the first claim.
class RefusingPortTest : public EngineTest {
 public:
  static constexpr const char* kRefused =
      "validator port already holds a floating ip: the validator takes addresses only on tries of its port, at "
      "growing intervals, until it is detached";
  static constexpr const char* kTakesAgain = "validator port takes floating ips again";

  void SetUp() override {
    EngineTest::SetUp();
    mock_->SetOneFloatingIPPerPort(true);
  }
  // A floating IP of another project on the port: this project's listing of
  // the port does not show it.
  void ForeignOn(const std::string& port) {
    mock_->Seed("fip-foreign", "198.51.100.9", "another-project");
    ASSERT_TRUE(mock_->AssociateFloatingIP(ctx_, "fip-foreign", port).has_value());
    cloud_->hideFromPortList = [](const openstack::FloatingIP& f) { return f.ProjectID == "another-project"; };
  }
  // The address's row after its claim was refused: queued as before, no
  // retry spent, no event.
  void ExpectUntouched(int64_t id) {
    auto row = Row(id);
    EXPECT_EQ(row.State, "queued");
    EXPECT_EQ(row.RetryCount, 0);
    EXPECT_EQ(row.AttemptNumber, 1);
    EXPECT_EQ(row.OwnerValidatorID, std::nullopt);
    EXPECT_EQ(Events(id), std::vector<Ev>{});
    EXPECT_EQ(Holder("v1"), "idle/none");
  }
  // One ERROR at the start, naming what the listing shows on the port.
  void ExpectOneRefusalError(const std::string& held_fip, const std::string& held_ip) {
    auto lines = logs_.With(kRefused);
    ASSERT_GE(lines.size(), 1u);
    EXPECT_NE(lines[0].find("level=ERROR"), std::string::npos) << lines[0];
    auto text = [](const std::string& v) { return v.empty() ? std::string("\"\"") : v; };
    EXPECT_NE(lines[0].find(fmt::format("validator=v1 port=port-v1 port_fip_id={} port_fip_ip={}", text(held_fip),
                                        text(held_ip))),
              std::string::npos)
        << lines[0];
    for (size_t i = 1; i < lines.size(); i++) {
      EXPECT_NE(lines[i].find("level=WARN"), std::string::npos) << lines[i];
      EXPECT_NE(lines[i].find("failures="), std::string::npos) << lines[i];
    }
    EXPECT_EQ(logs_.Count("associate fip"), 0u) << "the refusal is the port's, not an error of the address";
    EXPECT_EQ(Int("SELECT COUNT(*) FROM ip_queue WHERE state = 'failed'"), 0);
  }
  int64_t Refusals(const std::string& v) {
    auto r = o_->PortRefusalOf(v);
    return r ? r->Refusals : 0;
  }
};

TEST_F(RefusingPortTest, LeftoverOfAnAddressIsSweptAndTheNextTryClaims) {
  OnlyV1(this);
  const int64_t id = Submit(kAddr);
  const std::string left = "203.0.113.77";  // queued behind kAddr, its floating IP left on v1's port
  const int64_t left_id = Submit(left);
  ASSERT_TRUE(mock_->AssociateFloatingIP(ctx_, FIP(left), "port-v1").has_value());

  Tick();  // claimed, refused
  ExpectUntouched(id);
  EXPECT_EQ(PortOf(FIP(kAddr)), "");
  auto shown = o_->PortRefusalOf("v1");
  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ(shown->Refusals, 1);
  EXPECT_EQ(shown->FIPID, FIP(left));
  EXPECT_EQ(shown->FIPAddress, left);
  EXPECT_EQ(shown->Since, db_->Now());
  EXPECT_EQ(shown->NextTryAt, db_->Now() + 5s) << "one poll interval after the first refusal";

  Tick();  // the port is swept; the validator claims nothing meanwhile
  ExpectUntouched(id);
  EXPECT_EQ(PortOf(FIP(left)), "");
  Tick();  // its try is not due yet
  ExpectUntouched(id);

  clock_.Advance(5s);
  Tick();  // the try: an ordinary claim now
  EXPECT_EQ(State(id), "awaiting_self_check");
  EXPECT_EQ(PortOf(FIP(kAddr)), "port-v1");
  EXPECT_EQ(Row(id).RetryCount, 0);
  EXPECT_EQ(EventTypes(id), std::vector<std::string>{"fip_associated"});
  EXPECT_EQ(State(left_id), "queued");
  EXPECT_FALSE(o_->PortRefusalOf("v1").has_value());
  ExpectOneRefusalError(FIP(left), left);
  auto ended = logs_.With(kTakesAgain);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_NE(ended[0].find("level=INFO"), std::string::npos) << ended[0];
}

// Another project's floating IP on the port: the listing shows the port
// empty, yet it refuses. It stays refused until an association on it
// succeeds, tried at growing intervals (here 5, 10, 20 and 40 s apart, at
// most five minutes), and the operator hears of it once, with a count once
// a minute, and once when it ends.
TEST_F(RefusingPortTest, AFloatingIPTheListingCannotSeeKeepsThePortRefusedUntilAnAssociationSucceeds) {
  OnlyV1(this);
  const int64_t id = Submit(kAddr);
  ForeignOn("port-v1");

  for (int second = 0; second < 120; ++second) {
    Tick();
    clock_.Advance(1s);
  }
  ExpectUntouched(id);
  // Tries at 0, 5, 15, 35 and 75 s, besides the call that put it there.
  EXPECT_EQ(mock_->AssociateCalls(), 1 + 5);
  EXPECT_EQ(Refusals("v1"), 5);
  EXPECT_EQ(PortOf("fip-foreign"), "port-v1") << "not ours to detach";
  EXPECT_EQ(logs_.Count(kTakesAgain), 0u);
  ExpectOneRefusalError("", "");
  EXPECT_EQ(logs_.Count(kRefused), 2u) << "the first line and one count within two minutes";
  // A pass that lists the port and finds it empty does not end the refusal.
  EXPECT_TRUE(o_->PortRefusalOf("v1").has_value());

  ASSERT_TRUE(mock_->DisassociateFloatingIP(ctx_, "fip-foreign").has_value());  // the operator
  clock_.Advance(300s);
  Tick();
  EXPECT_EQ(State(id), "awaiting_self_check");
  EXPECT_EQ(Row(id).RetryCount, 0);
  EXPECT_FALSE(o_->PortRefusalOf("v1").has_value());
  auto ended = logs_.With(kTakesAgain);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_NE(ended[0].find("failures=5"), std::string::npos) << ended[0];
}

// A refused port never claims ahead of a healthy idle validator: once it is
// known, v2 takes the head of the queue, and v1's try, due in the same pass,
// takes what is left after it.
TEST_F(RefusingPortTest, ARefusedPortNeverClaimsAheadOfAHealthyIdleValidator) {
  ForeignOn("port-v1");
  std::vector<int64_t> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(Submit(fmt::format("203.0.113.{}", 10 + i)));
  Tick();  // v1 meets the refusal on the head, v2 claims the next
  ASSERT_EQ(Refusals("v1"), 1);
  ASSERT_EQ(State(ids[0]), "queued");
  ASSERT_EQ(Row(ids[1]).OwnerValidatorID, "v2");

  // v2 is done with each address before the next pass; v1's tries come due
  // among them. v2 takes the queue in its order.
  auto heldBy = [&](const char* v) {
    return Int("SELECT IFNULL(current_ip_id, 0) FROM validators WHERE validator_id = ?", {v});
  };
  std::vector<int64_t> order;
  for (int pass = 0; pass < 6 && order.size() < 3; ++pass) {
    if (const int64_t held = heldBy("v2"); held > 0) {
      ASSERT_TRUE(o_->ForceCancel(ctx_, Row(held).IPAddress).has_value());
    }
    clock_.Advance(5s);
    Tick();
    if (const int64_t held = heldBy("v2"); held > 0) order.push_back(held);
  }
  EXPECT_EQ(order, (std::vector<int64_t>{ids[0], ids[2], ids[3]}));
  EXPECT_GE(Refusals("v1"), 2) << "its tries came due meanwhile";
  EXPECT_EQ(Int("SELECT COUNT(*) FROM ip_queue WHERE retry_count > 0"), 0);
}

// Networking answers an association on a port that holds another project's
// floating IP with its internal error, after minutes (a time-out here): the
// cloud has just answered the lookup of the same floating IP, so a second
// such failure in a row is the port's. The first counts a retry of the
// address, as an error of the cloud may be the floating IP's own; from the
// second on, the claims come back untouched and the port is tried at growing
// intervals; a success on it ends it. A 4xx is the request's, never the
// port's.
struct FailingCase {
  const char* name;
  platform::Error (*err)();
  int64_t retries;  // after the first failure: none for a time-out, as for any cloud that cannot be asked
  bool port;        // counts as the port's
};
class FailingPortTest : public RefusingPortTest, public ::testing::WithParamInterface<FailingCase> {};

TEST_P(FailingPortTest, AssociationsThatFailOnOnePortWhileTheCloudAnswersMakeItRefusing) {
  static constexpr const char* kFailing =
      "validator port takes no floating ip while the cloud answers: the validator takes addresses only on tries of "
      "its port, at growing intervals, until one is associated on it";
  const FailingCase& c = GetParam();
  OnlyV1(this);
  const int64_t id = Submit(kAddr);
  std::atomic<bool> fail{true};
  cloud_->failCall = [&](const std::string& call) -> std::optional<platform::Error> {
    if (fail && call.starts_with("associate ")) return c.err();
    return std::nullopt;
  };
  Tick();  // the first failure: as before
  EXPECT_EQ(Row(id).RetryCount, c.retries);
  EXPECT_FALSE(o_->PortRefusalOf("v1").has_value());
  clock_.Advance(5s);
  Tick();  // the second in a row
  if (!c.port) {
    EXPECT_EQ(Row(id).RetryCount, c.retries + 1);
    EXPECT_FALSE(o_->PortRefusalOf("v1").has_value());
    EXPECT_EQ(logs_.Count(kFailing), 0u);
    return;
  }
  EXPECT_EQ(Row(id).RetryCount, c.retries) << "the port's failure spends no retry";
  EXPECT_EQ(State(id), "queued");
  // A first time-out was taken for an outage; it was the port's, and that
  // episode ends, so that other claims are told again.
  EXPECT_EQ(logs_.Count("associate fip reaches the cloud again"), c.retries == 0 ? 1u : 0u);
  auto shown = o_->PortRefusalOf("v1");
  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ(shown->Reason, orchestrator::kPortFails);
  EXPECT_EQ(shown->Refusals, 1);
  auto told = logs_.With(kFailing);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_NE(told[0].find("level=ERROR"), std::string::npos) << told[0];
  EXPECT_NE(told[0].find("validator=v1 port=port-v1"), std::string::npos) << told[0];

  const size_t before = cloud_->CountCalls("associate ");
  for (int second = 0; second < 60; ++second) {
    Tick();
    clock_.Advance(1s);
  }
  // Tries 5, 10 and 20 s apart: three within the minute, not one a pass.
  EXPECT_EQ(cloud_->CountCalls("associate ") - before, 3u);
  EXPECT_EQ(Row(id).RetryCount, c.retries);
  EXPECT_EQ(logs_.Count(kFailing), 1u);

  fail = false;  // the operator clears the port
  clock_.Advance(300s);
  Tick();
  EXPECT_EQ(State(id), "awaiting_self_check");
  EXPECT_FALSE(o_->PortRefusalOf("v1").has_value());
  EXPECT_EQ(logs_.Count(kTakesAgain), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Errors, FailingPortTest,
    ::testing::Values(
        FailingCase{"InternalError",
                    [] { return platform::Error("unexpected status 500: internal server error").WithHTTPStatus(500); },
                    1, true},
        FailingCase{"TimeOut",
                    [] { return platform::Error("Put \"http://127.0.0.1:9696/v2.0/floatingips/x\": i/o timeout"); },
                    0, true},
        FailingCase{"BadRequest",
                    [] { return platform::Error("unexpected status 400: bad request").WithHTTPStatus(400); }, 1,
                    false}),
    [](const ::testing::TestParamInfo<FailingCase>& i) { return std::string(i.param.name); });

// "In a row": an association that fails otherwise on the port (the
// address's own 4xx) between two of the port's failures ends the row, and
// the port is not refusing; two of them in a row, of either kind, make it
// refusing.
struct FailingRunCase {
  const char* name;
  std::vector<platform::Error (*)()> failures;  // of the associations, one a pass
  bool refusing;
};
class FailingRunTest : public RefusingPortTest, public ::testing::WithParamInterface<FailingRunCase> {};

platform::Error internalError() { return platform::Error("unexpected status 500: internal server error").WithHTTPStatus(500); }
platform::Error timeOut() { return platform::Error("Put \"http://127.0.0.1:9696/v2.0/floatingips/x\": i/o timeout"); }
platform::Error badRequest() { return platform::Error("unexpected status 400: bad request").WithHTTPStatus(400); }

TEST_P(FailingRunTest, OnlyFailuresOfThePortInARowMakeItRefusing) {
  const FailingRunCase& c = GetParam();
  OnlyV1(this);
  o_->Cfg.MaxRetries = 10;
  const int64_t id = Submit(kAddr);
  std::atomic<size_t> calls{0};
  cloud_->failCall = [&](const std::string& call) -> std::optional<platform::Error> {
    if (!call.starts_with("associate ")) return std::nullopt;
    const size_t i = calls++;
    if (i < c.failures.size()) return c.failures[i]();
    return std::nullopt;
  };
  for (size_t i = 0; i < c.failures.size(); i++) {
    SCOPED_TRACE(fmt::format("association {}", i + 1));
    ASSERT_EQ(State(id), "queued");
    Tick();
    ASSERT_EQ(calls.load(), i + 1);
    clock_.Advance(5s);
  }
  EXPECT_EQ(o_->PortRefusalOf("v1").has_value(), c.refusing);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, FailingRunTest,
    ::testing::Values(FailingRunCase{"FaultFault", {internalError, internalError}, true},
                      FailingRunCase{"TimeOutThenFault", {timeOut, internalError}, true},
                      FailingRunCase{"FaultOtherFault", {internalError, badRequest, internalError}, false},
                      FailingRunCase{"TimeOutOtherTimeOut", {timeOut, badRequest, timeOut}, false}),
    [](const ::testing::TestParamInfo<FailingRunCase>& i) { return std::string(i.param.name); });

// ---- A cloud that is away for a while -----------------------------------------------------

// The lines of a message by level: "ERROR 1 WARN 4 INFO 0".
std::string Levels(const testing::LogCapture& logs, std::string_view msg) {
  std::map<std::string, int> n;
  for (const auto& l : logs.With(msg)) {
    for (const char* level : {"ERROR", "WARN", "INFO", "DEBUG"}) {
      if (l.find(std::string("level=") + level) != std::string::npos) n[level]++;
    }
  }
  return fmt::format("ERROR {} WARN {} INFO {}", n["ERROR"], n["WARN"], n["INFO"]);
}

TEST_F(AssociateTest, AnOutageIsOneErrorPerKindACountAtMostOnceAMinuteAndOneInfoAtItsEnd) {
  // v1's port waits for its clean-up, v2 claims: both meet the outage on
  // every pass, one by listing its port, the other by looking addresses up.
  o_->markPortDirty("v1");
  for (int i = 0; i < 20; ++i) Submit(fmt::format("203.0.113.{}", 100 + i));
  cloud_->failCall = [](const std::string& call) -> std::optional<platform::Error> {
    if (call.starts_with("by_port ") || call.starts_with("by_address ")) {
      return platform::Error("Get \"http://127.0.0.1:9696/v2.0/floatingips\": connection refused");
    }
    return std::nullopt;
  };
  constexpr int kPasses = 50;
  for (int pass = 0; pass < kPasses; ++pass) {
    Tick();
    clock_.Advance(5s);
  }
  ASSERT_EQ(cloud_->CountCalls("by_port port-v1"), static_cast<size_t>(kPasses)) << "the clean-up ran on every pass";
  ASSERT_GE(cloud_->CountCalls("by_address "), static_cast<size_t>(kPasses));
  // 250 s of failures: the first line, then a count at most once a minute.
  for (const char* msg : {"list floating ips of validator port", "associate fip"}) {
    SCOPED_TRACE(msg);
    EXPECT_EQ(Levels(logs_, msg), "ERROR 1 WARN 4 INFO 0");
    auto warns = logs_.With(msg);
    EXPECT_NE(warns.back().find("failures="), std::string::npos) << warns.back();
  }
  EXPECT_EQ(logs_.Count("clear validator port"), 0u) << "no second line for the same failure";
  EXPECT_EQ(Int("SELECT COUNT(*) FROM ip_queue WHERE state = 'failed' OR retry_count > 0"), 0)
      << "an outage spends no address's retries";
  // v2's claim of every pass goes back to the queue: the episode tells it,
  // and only the first claim, before the episode began, has its own lines.
  EXPECT_NE(logs_.With("associate fip")[0].find("then=\"the address goes back to its place in the queue"),
            std::string::npos)
      << logs_.With("associate fip")[0];
  for (const char* msg : {"claimed ip", "floating ip stage", "floating ip assignment"}) {
    EXPECT_EQ(Levels(logs_, msg), "ERROR 0 WARN 0 INFO 1") << msg;
  }
  EXPECT_EQ(logs_.Count("address returned to the queue"), 0u);

  cloud_->failCall = nullptr;
  Tick();
  EXPECT_EQ(Levels(logs_, "validator port listed again"), "ERROR 0 WARN 0 INFO 1");
  EXPECT_EQ(Levels(logs_, "associate fip reaches the cloud again"), "ERROR 0 WARN 0 INFO 1");
  auto ended = logs_.With("validator port listed again");
  EXPECT_NE(ended[0].find(fmt::format("failures={}", kPasses)), std::string::npos) << ended[0];
  EXPECT_FALSE(o_->portDirty("v1"));
  for (int pass = 0; pass < 3; ++pass) Tick();
  EXPECT_EQ(logs_.Count("validator port listed again"), 1u) << "an episode ends once";

  // The next outage is a new episode: v1, freed, claims and meets it.
  const int64_t held = Int("SELECT current_ip_id FROM validators WHERE validator_id = 'v1'");
  ASSERT_GT(held, 0);
  ASSERT_TRUE(o_->ForceCancel(ctx_, Row(held).IPAddress).has_value());
  cloud_->failCall = [](const std::string& call) -> std::optional<platform::Error> {
    if (call.starts_with("by_address ")) return platform::Error("connection refused");
    return std::nullopt;
  };
  Tick();
  EXPECT_EQ(Levels(logs_, "associate fip"), "ERROR 2 WARN 4 INFO 0");
}

TEST_F(AssociateTest, ARefusedTokenIsOneEpisodeAndOtherFailuresStayOneLineEach) {
  OnlyV1(this);
  for (int i = 0; i < 10; ++i) Submit(fmt::format("203.0.113.{}", 100 + i));
  cloud_->failCall = [](const std::string& call) -> std::optional<platform::Error> {
    if (!call.starts_with("by_address ")) return std::nullopt;
    return platform::Error("unexpected status 401: token refused").WithHTTPStatus(401);
  };
  for (int pass = 0; pass < 10; ++pass) Tick();
  EXPECT_EQ(Levels(logs_, "associate fip"), "ERROR 1 WARN 0 INFO 0");

  // A failure of one address is that address's own line.
  cloud_->failCall = [](const std::string& call) -> std::optional<platform::Error> {
    if (!call.starts_with("by_address ")) return std::nullopt;
    return platform::Error("unexpected status 400: bad filter").WithHTTPStatus(400);
  };
  for (int pass = 0; pass < 3; ++pass) Tick();
  EXPECT_EQ(Levels(logs_, "associate fip"), "ERROR 4 WARN 0 INFO 0");
}

// ---- The id cache --------------------------------------------------------------------------

class CacheTest : public EngineTest {
 public:
  void Cache(const std::string& addr, const std::string& fip_id) {
    ASSERT_TRUE(db_->ConfirmFloatingIPs(ctx_, o_->FIPScope, {{addr, fip_id}}, db_->Now() - 1h).has_value());
  }
  std::string Cached(const std::string& addr) {
    auto r = db_->FloatingIPCandidate(ctx_, o_->FIPScope, addr);
    EXPECT_TRUE(r.has_value());
    return r.value_or("<error>");
  }
};

TEST_F(CacheTest, ConfirmedCachedIdNeedsNoLookupByAddress) {
  int64_t id = Submit(kAddr);
  Cache(kAddr, FIP(kAddr));
  Tick();
  EXPECT_EQ(State(id), "awaiting_self_check");
  EXPECT_EQ(cloud_->CountCalls("by_address"), 0u);
  EXPECT_EQ(cloud_->CountCalls("get " + FIP(kAddr)), 1u);
  EXPECT_EQ(Text("SELECT confirmed_at FROM floating_ip_mappings"),
            std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                               db_->Now().time_since_epoch())
                               .count()));
  auto stage = logs_.With("floating ip stage");
  ASSERT_EQ(stage.size(), 2u);
  EXPECT_NE(stage[0].find(fmt::format("operation_id=\"\" ip={} fip_id={} stage=get_by_uuid", kAddr, FIP(kAddr))),
            std::string::npos)
      << stage[0];
  EXPECT_NE(stage[1].find("stage=associate"), std::string::npos) << stage[1];
}

TEST_F(CacheTest, StaleCachedIdFallsBackToTheAddressAndIsReplaced) {
  struct Case {
    std::string name;
    std::function<void(CacheTest*)> arrange;
  };
  const std::vector<Case> cases = {
      {"cached id now has another address",
       [](CacheTest* t) { t->mock_->Seed("fip-old", "198.51.100.77", openstack::kMockProjectID); }},
      {"cached id of another project",
       [](CacheTest* t) {
         t->o_->FIPScope.ProjectID = openstack::kMockProjectID;
         t->mock_->Seed("fip-old", kAddr, "someone-else");
         t->mock_->Seed(FIP(kAddr), kAddr, openstack::kMockProjectID);
       }},
      {"cached id gone from the cloud", [](CacheTest*) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)o_->ClearQueue(ctx_);
    Exec("DELETE FROM floating_ip_mappings");
    o_->FIPScope = {};
    int64_t id = Submit(kAddr);
    mock_->Remove("fip-old");
    c.arrange(this);
    Cache(kAddr, "fip-old");
    cloud_->ClearCalls();
    logs_.Clear();
    Tick();
    EXPECT_EQ(State(id), "awaiting_self_check");
    EXPECT_EQ(Row(id).FIPID, FIP(kAddr));
    EXPECT_EQ(cloud_->CountCalls("get fip-old"), 1u);
    EXPECT_EQ(cloud_->CountCalls("by_address " + std::string(kAddr)), 1u);
    EXPECT_EQ(Cached(kAddr), FIP(kAddr));
    auto stage = logs_.With("floating ip stage");
    ASSERT_GE(stage.size(), 2u);
    EXPECT_NE(stage[0].find("stage=get_by_uuid"), std::string::npos);
    EXPECT_NE(stage[0].find("floating ip not found: "), std::string::npos) << stage[0];
    EXPECT_NE(stage[1].find("fip_id=\"\" stage=find_by_address"), std::string::npos) << stage[1];
  }
}

TEST_F(CacheTest, MismatchIsReportedAsNotFoundOfTheAddress) {
  mock_->Seed("fip-old", "198.51.100.77", openstack::kMockProjectID);
  auto r = o_->readFloatingIP(ctx_, "op-1", kAddr, "fip-old");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(openstack::IsNotFound(r.error()));
  EXPECT_EQ(r.error().text(),
            "resource fip-old does not match the expected address and project: floating ip not found: 203.0.113.5");
}

TEST_F(CacheTest, NetworkErrorOnTheCachedIdRetriesWithoutLookupByAddress) {
  OnlyV1(this);
  int64_t id = Submit(kAddr);
  Cache(kAddr, FIP(kAddr));
  mock_->SetGetFailure(FIP(kAddr), platform::Error("unexpected status 503").WithHTTPStatus(503));
  Tick();
  EXPECT_EQ(State(id), "queued");
  EXPECT_EQ(cloud_->CountCalls("by_address"), 0u);
  // The cloud could not answer: back to the queue without a retry spent.
  EXPECT_EQ(Row(id).RetryCount, 0);
  EXPECT_EQ(Events(id), std::vector<Ev>{});
  EXPECT_EQ(Cached(kAddr), FIP(kAddr));
}

// A cloud that cannot be asked (unreachable, timing out, overloaded, refusing
// our token) is no fault of the address: it goes back to its place in the
// queue as it was, with no retry spent and no event.
TEST_F(AssociateTest, ACloudThatCannotBeAskedSpendsNoRetry) {
  OnlyV1(this);
  const std::vector<std::pair<std::string, platform::Error>> cases = {
      {"connection refused", platform::Error("connection refused")},
      {"timeout", platform::Error("i/o timeout")},
      {"503", platform::Error("unexpected status 503").WithHTTPStatus(503)},
      {"401", platform::Error("unexpected status 401").WithHTTPStatus(401)},
  };
  for (const auto& [name, err] : cases) {
    SCOPED_TRACE(name);
    (void)o_->ClearQueue(ctx_);
    Exec("DELETE FROM floating_ip_mappings");
    int64_t id = Submit(kAddr);
    for (int pass = 0; pass < 6; ++pass) {
      mock_->SetGetFailure(kAddr, err);  // the next lookup only
      Tick();
    }
    auto row = Row(id);
    EXPECT_EQ(row.State, "queued");
    EXPECT_EQ(row.RetryCount, 0);
    EXPECT_EQ(row.AttemptNumber, 1);
    EXPECT_EQ(Holder("v1"), "idle/none");
    EXPECT_EQ(Events(id), std::vector<Ev>{});

    Tick();
    EXPECT_EQ(Holder("v1"), fmt::format("assigned/{}", id)) << "claimed once the cloud answers";
  }
}

// ---- Races with the association ----------------------------------------------------------

using AssociateRaceTest = EngineTest;

TEST_F(AssociateRaceTest, CancelDuringABlockedAssociationLeavesTheFloatingIPDetached) {
  Gate gate;
  cloud_->beforeAssociate = [&](const std::string&, const std::string&) { gate.Pass(); };
  o_->Async = true;
  int64_t id = Submit(kAddr);
  Tick();
  ASSERT_TRUE(gate.WaitForWaiters(1));
  ASSERT_EQ(State(id), "assigning_fip");

  ASSERT_TRUE(o_->ForceCancel(ctx_, kAddr).has_value());
  gate.Open();
  o_->waitPassTasks();

  EXPECT_EQ(PortOf(FIP(kAddr)), "");
  auto row = Row(id);
  EXPECT_EQ(row.State, "failed");
  EXPECT_EQ(row.OverallResult, "cancelled");
  EXPECT_EQ(EventTypes(id), std::vector<std::string>{"force_cancel"});
  EXPECT_EQ(Holder("v1"), "idle/none");
  EXPECT_EQ(logs_.Count("address removed during association, detaching floating ip"), 1u);
}

TEST_F(AssociateRaceTest, StaleAssociationOfARowNowHeldByAnotherValidatorChangesNothing) {
  Gate gate;
  cloud_->beforeAssociate = [&](const std::string&, const std::string& port) {
    if (port == "port-v1") gate.Pass();
  };
  o_->Async = true;
  int64_t id = Submit(kAddr);
  Tick();  // v1 claims; its association is held
  ASSERT_TRUE(gate.WaitForWaiters(1));

  // The lease runs out while the association hangs: the row is requeued.
  clock_.Advance(std::chrono::seconds(cfg_.Orchestrator.LeaseTTLSeconds) + 1s);
  Exec("CREATE TRIGGER keep_v1_busy BEFORE UPDATE ON ip_queue WHEN NEW.owner_validator_id = 'v1' "
       "BEGIN SELECT RAISE(FAIL, 'v1 busy'); END");
  Tick();
  ASSERT_TRUE(Eventually([&] { return State(id) == "queued"; }));
  ASSERT_TRUE(Eventually([&] { return !o_->taskRunning(fmt::format("lease:{}", id)); }));

  // v2 claims the new attempt; the association task of the row still runs,
  // so no second one starts and the row waits in assigning_fip.
  Tick();
  ASSERT_EQ(Row(id).OwnerValidatorID, "v2");
  EXPECT_EQ(State(id), "assigning_fip");
  EXPECT_EQ(logs_.Count("claimed ip"), 2u);
  EXPECT_EQ(cloud_->CountCalls("associate"), 1u);

  // The held association goes on for v1: the row is not v1's any more.
  gate.Open();
  o_->waitPassTasks();
  EXPECT_EQ(State(id), "assigning_fip");
  EXPECT_EQ(Row(id).OwnerValidatorID, "v2");
  EXPECT_EQ(PortOf(FIP(kAddr)), "");
  EXPECT_EQ(EventTypes(id), (std::vector<std::string>{"lease_expired", "retry_or_fail"}));
}

}  // namespace
}  // namespace orchestrator
