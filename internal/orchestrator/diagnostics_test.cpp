// Diagnostic attach and detach against a real store file and the in-memory
// cloud: the order of the checks and their reasons, what a rejection leaves
// behind, the events and log lines.
#include <gtest/gtest.h>

#include <thread>

#include <functional>
#include <string>
#include <vector>

#include "internal/orchestrator/diagnostics.h"
#include "internal/orchestrator/testutil.h"
#include "internal/platform/net_errors.h"
#include "internal/platform/wait_testutil.h"

namespace orchestrator {
namespace {

using testing::EngineTest;
using testing::Gate;

// Both the order and the text of these matter: C sorts after A, so a test that holds C first can
// tell creation order from address order. FIP(addr) gives the id "fip-" plus the address, as in
// fip-10.0.0.5.
const std::string A = "10.0.0.5";
const std::string B = "10.0.0.6";
const std::string C = "10.0.0.7";

// The network kind is what makes the engine treat the failure as retryable:
// prepareDiagnosticAttach then fills Err beside Reason. The text is what ends up in the rejection
// reason, "cloud lookup failed: connection refused".
platform::Error transient() { return platform::Error::OfKind("connection refused", platform::ErrNetwork); }

// Builds the whole expected record, so comparing with == also proves that Reason is empty. The
// status is written out as a literal, so a changed kDiagnosticAttached would fail these tests.
DiagnosticResult attachedResult(const std::string& addr, const std::string& v, const std::string& fip) {
  return DiagnosticResult{addr, "attached", v, fip, ""};
}
DiagnosticResult detachedResult(const std::string& addr, const std::string& v, const std::string& fip) {
  return DiagnosticResult{addr, "detached", v, fip, ""};
}
// The empty validator and floating IP id are part of the expectation: a rejection must carry
// neither, even when a validator had already been claimed.
DiagnosticResult rejectedResult(const std::string& addr, const std::string& reason) {
  return DiagnosticResult{addr, "rejected", "", "", reason};
}

// Members are public because the setup lambdas of the case tables are not members and work on the
// fixture through a reference. Tests change the cloud behind the engine's back through mock_,
// while cloud_ counts the calls and offers the afterAssociate hook.
class DiagnosticsTest : public EngineTest {
 public:
  // The address's floating IP in the cloud, the address outside the queue.
  void Cloud(const std::string& addr) { mock_->Seed(FIP(addr), addr, openstack::kMockProjectID); }

  // Goes through the public DiagnosticAttach with a single item, so the request log line is
  // covered too. An empty validator lets the engine pick.
  DiagnosticResult AttachOne(const std::string& addr, const std::string& validator = "",
                             const std::string& note = "look") {
    // ASSERT macros cannot be used in a function that returns a value, so a wrong count is only
    // recorded, and the empty check keeps front() from running on an empty vector.
    auto r = o_->DiagnosticAttach(ctx_, {DiagnosticItem{addr, validator}}, note);
    EXPECT_EQ(r.size(), 1u);
    return r.empty() ? DiagnosticResult{} : r.front();
  }

  // "address@validator" of every hold, active or pending, in creation order.
  std::string AllHolds() {
    // group_concat over no rows gives NULL, which IFNULL turns into an empty text, so "no holds"
    // compares equal to "". The inner ORDER BY fixes the order of the joined text.
    return Text(
        "SELECT IFNULL(group_concat(address || '@' || validator_id, ','), '') FROM "
        "(SELECT address, validator_id FROM diagnostic_holds ORDER BY id)");
  }
  // "id:state" of every validator in id order.
  std::string ValidatorStates() {
    return Text(
        "SELECT group_concat(validator_id || ':' || state, ',') FROM "
        "(SELECT validator_id, state FROM validators ORDER BY validator_id)");
  }
  // Covers attach and detach events together, so a test can show that neither kind was written.
  int64_t DiagnosticEvents() { return Int("SELECT COUNT(*) FROM events WHERE event_type LIKE 'diagnostic_%'"); }

  // A hold pending on a running operation item, as the worker reserves it.
  void PendingHold(const std::string& addr, const std::string& validator, const std::string& port) {
    // Follows the store's own path: create an operation with one item, fetch that item as the next
    // due one, fill in the validator, port and floating IP, then reserve it. The result blocks a
    // new attach of the address but is not listed as an active hold. A failing ASSERT here leaves
    // only this helper, not the calling test.
    db::DiagnosticOperationItem want;
    want.Address = addr;
    auto c = db_->CreateDiagnosticOperation(ctx_, "pending-operation-0001", "", "h", {want});
    ASSERT_TRUE(c.has_value()) << c.error().text();
    auto item = db_->NextDiagnosticOperationItem(ctx_);
    ASSERT_TRUE(item.has_value()) << item.error().text();
    item->ValidatorID = validator;
    item->PortID = port;
    item->FIPID = FIP(addr);
    auto r = db_->ReserveDiagnosticOperationItem(ctx_, *item);
    ASSERT_TRUE(r.has_value()) << r.error().text();
  }
};

// ---- Attach: refusals ---------------------------------------------------------------------

struct RejectCase {
  // Becomes the suffix of the test's name, so it must be unique in the table and made of letters,
  // digits and underscores only.
  std::string name;
  // Runs before the snapshot of holds, validator states and events, so whatever it leaves there is
  // the baseline and not a trace of the rejected attach.
  std::function<void(DiagnosticsTest&)> setup;
  DiagnosticItem item;
  std::string reason;
  // For reasons that end in the store's own error text, of which only the engine's part, such as
  // "internal error: ", is fixed here.
  bool prefix = false;  // reason is only the start of the text
  // Breaks the store after the snapshot is taken and repairs it before the
  // comparison.
  std::string breakSQL = {};
  // Must undo breakSQL completely, because the comparison reads the same tables that were renamed.
  std::string repairSQL = {};
};
// GoogleTest finds this by argument lookup and prints the name; without it a failing case would be
// shown as raw bytes.
void PrintTo(const RejectCase& c, std::ostream* os) { *os << c.name; }

class AttachRejectTest : public DiagnosticsTest, public ::testing::WithParamInterface<RejectCase> {};

// Takes holds, validator states and the event count before the attach and expects the same values
// afterwards. For a refusal by the checks this shows that nothing was written; for AssociateFails
// it shows that the claim made in between was rolled back.
TEST_P(AttachRejectTest, RejectsAndLeavesNothingBehind) {
  const RejectCase& c = GetParam();
  c.setup(*this);
  const std::string holds = AllHolds();
  const std::string states = ValidatorStates();
  const int64_t events = DiagnosticEvents();
  // Some setups attach an address themselves and so log a request line of their own; with those
  // kept, the count of one at the end would be wrong.
  logs_.Clear();
  if (!c.breakSQL.empty()) Exec(c.breakSQL);

  DiagnosticResult r = AttachOne(c.item.Address, c.item.ValidatorID);

  if (!c.repairSQL.empty()) Exec(c.repairSQL);
  EXPECT_EQ(r.Status, "rejected");
  EXPECT_EQ(r.Address, c.item.Address);
  EXPECT_EQ(r.ValidatorID, "");
  EXPECT_EQ(r.FIPID, "");
  if (c.prefix) {
    EXPECT_TRUE(r.Reason.starts_with(c.reason)) << r.Reason;
  } else {
    EXPECT_EQ(r.Reason, c.reason);
  }
  EXPECT_EQ(AllHolds(), holds);
  EXPECT_EQ(ValidatorStates(), states);
  EXPECT_EQ(DiagnosticEvents(), events);
  // The request line is logged once per call, whatever the outcome of its items.
  EXPECT_EQ(logs_.Count("diagnostic attach request"), 1u);
}

// Roughly follows the order of the checks: hold, queue, cloud lookup, validator, port, then claim
// and association. Several cases meet more than one condition or ask for a free validator, so that
// the reason shows which check answered.
std::vector<RejectCase> rejectCases() {
  return {
      {"ActiveHold",
       [](DiagnosticsTest& t) {
         t.Cloud(A);
         // The hold lands on v1 and the case then asks for v2, which is idle, so only the address
         // can be the ground for the refusal.
         ASSERT_EQ(t.AttachOne(A).Status, "attached");
       },
       {A, "v2"},
       "address is already on diagnostic"},
      {"PendingHold",
       [](DiagnosticsTest& t) {
         // A reservation made for an operation counts as a hold although the floating IP is not on
         // any port yet.
         t.Cloud(A);
         t.PendingHold(A, "v1", "port-v1");
       },
       {A, "v2"},
       "address is already on diagnostic"},
      {"HoldIsCheckedBeforeTheQueue",
       [](DiagnosticsTest& t) {
         int64_t id = t.Submit(A);
         ASSERT_EQ(t.AttachOne(A).Status, "attached");
         // The state is changed only after the attach, since an address already in checking would
         // have been refused. Now both the hold and the queue check would refuse, and the hold's
         // reason must win.
         t.Exec("UPDATE ip_queue SET state = 'checking' WHERE id = ?", {id});
       },
       {A, "v2"},
       "address is already on diagnostic"},
      {"Checking", [](DiagnosticsTest& t) { t.Checking(A); }, {A, "v2"}, "address is being checked (checking)"},
      {"AwaitingSelfCheck",
       [](DiagnosticsTest& t) { t.Associated(A); },
       {A, ""},
       "address is being checked (awaiting_self_check)"},
      {"NotInTheCloud", [](DiagnosticsTest&) {}, {A, ""}, "floating ip not found in the project"},
      {"OtherProject",
       [](DiagnosticsTest& t) {
         t.Cloud(A);
         // The floating IP exists, but in the mock's project; with the scope set to another
         // project the lookup has to report it as not found.
         t.o_->FIPScope = db::FloatingIPScope{"project-x", ""};
       },
       {A, ""},
       "floating ip not found in the project"},
      {"LookupFails",
       [](DiagnosticsTest& t) {
         t.Cloud(A);
         // The failure is set under the address because an attach with no cached id looks the
         // floating IP up by address. The detach cases set it under the floating IP id instead.
         t.mock_->SetGetFailure(A, platform::Error("forbidden"));
       },
       {A, ""},
       "cloud lookup failed: forbidden"},
      {"LookupFailsTransiently",
       [](DiagnosticsTest& t) {
         t.Cloud(A);
         // Here prepareDiagnosticAttach returns both a reason and an error. diagnosticAttachOne
         // tests the reason first, so the caller sees the cloud text and not "internal error: ".
         t.mock_->SetGetFailure(A, transient());
       },
       {A, ""},
       "cloud lookup failed: connection refused"},
      {"UnknownValidator", [](DiagnosticsTest& t) { t.Cloud(A); }, {A, "v9"}, "validator not found"},
      {"ValidatorWithoutPort",
       [](DiagnosticsTest& t) {
         t.Cloud(A);
         // v2 stays idle, so it passes the state check and fails on the port alone.
         t.Exec("UPDATE validators SET os_port_id = '' WHERE validator_id = 'v2'");
       },
       {A, "v2"},
       "validator has no port"},
      {"ValidatorAssigned",
       [](DiagnosticsTest& t) {
         t.Associated(B);  // v1 claims it
         t.Cloud(A);
       },
       {A, "v1"},
       "validator is not idle (assigned)"},
      {"ValidatorOnDiagnostic",
       [](DiagnosticsTest& t) {
         t.Cloud(B);
         ASSERT_EQ(t.AttachOne(B, "v1").Status, "attached");
         t.Cloud(A);
       },
       {A, "v1"},
       "validator is not idle (diagnostic)"},
      {"NoIdleValidator",
       [](DiagnosticsTest& t) {
         t.Cloud(A);
         // No row is idle, so the list comes back empty. The next case reaches the same reason
         // another way: the list has rows, but the loop passes over each for want of a port.
         t.Exec("UPDATE validators SET state = 'unreachable'");
       },
       {A, ""},
       "no idle validators left"},
      {"IdleValidatorsWithoutPorts",
       [](DiagnosticsTest& t) {
         t.Cloud(A);
         t.Exec("UPDATE validators SET os_port_id = ''");
       },
       {A, ""},
       "no idle validators left"},
      {"FloatingIPOnAnotherPort",
       [](DiagnosticsTest& t) {
         t.Cloud(A);
         ASSERT_TRUE(t.mock_->AssociateFloatingIP(t.ctx_, DiagnosticsTest::FIP(A), "port-elsewhere"));
       },
       {A, ""},
       "floating ip is attached to another port"},
      {"FloatingIPOnAnotherValidatorsPort",
       [](DiagnosticsTest& t) {
         t.Cloud(A);
         // port-v2 belongs to a known validator, yet v1 was asked for. The check compares with the
         // chosen validator's port only, so a request for v2 would have gone through.
         ASSERT_TRUE(t.mock_->AssociateFloatingIP(t.ctx_, DiagnosticsTest::FIP(A), "port-v2"));
       },
       {A, "v1"},
       "floating ip is attached to another port"},
      {"HoldsUnreadable", [](DiagnosticsTest& t) { t.Cloud(A); }, {A, ""}, "internal error: ", true,
       "ALTER TABLE diagnostic_holds RENAME TO diagnostic_holds_away",
       "ALTER TABLE diagnostic_holds_away RENAME TO diagnostic_holds"},
      {"RequestedValidatorUnreadable", [](DiagnosticsTest& t) { t.Cloud(A); }, {A, "v1"}, "internal error: ", true,
       "ALTER TABLE validators RENAME TO validators_away", "ALTER TABLE validators_away RENAME TO validators"},
      {"IdleValidatorsUnreadable", [](DiagnosticsTest& t) { t.Cloud(A); }, {A, ""}, "internal error: ", true,
       "ALTER TABLE validators RENAME TO validators_away", "ALTER TABLE validators_away RENAME TO validators"},
      {"ClaimRefused",
       [](DiagnosticsTest& t) {
         // Idle by its state but still holding a row: the checks pass it, the
         // store's claim does not.
         int64_t id = t.Submit(B);
         // The part of the reason up to "cannot be claimed: " comes from the engine, the rest from
         // the store. No hold was made, so there is nothing to roll back.
         t.Exec("UPDATE validators SET current_ip_id = ? WHERE validator_id = 'v1'", {id});
         t.Cloud(A);
       },
       {A, "v1"},
       "validator v1 cannot be claimed: validator \"v1\" is no longer idle on the selected port: busy"},
      {"AssociateFails",
       [](DiagnosticsTest& t) {
         t.Cloud(A);
         // The only case here that fails after the claim: the hold exists and v1 is on diagnostic
         // when the association is refused, and both must be back as they were.
         t.mock_->SetAssociateFailure(DiagnosticsTest::FIP(A), platform::Error("quota exceeded"));
       },
       {A, ""},
       "associate floating ip: quota exceeded"},
  };
}

INSTANTIATE_TEST_SUITE_P(Reasons, AttachRejectTest, ::testing::ValuesIn(rejectCases()),
                         [](const ::testing::TestParamInfo<RejectCase>& p) { return p.param.name; });

// ---- Attach: the way through ----------------------------------------------------------------

TEST_F(DiagnosticsTest, AttachesAQueuedAddressAndKeepsItOutOfTheQueue) {
  // Submit is enough to make the floating IP known to the cloud; the attach below finds it without
  // a call to Cloud.
  int64_t id = Submit(A);

  EXPECT_EQ(AttachOne(A, "", "<a&b>"), attachedResult(A, "v1", FIP(A)));

  EXPECT_EQ(PortOf(FIP(A)), "port-v1");
  EXPECT_EQ(Validator("v1").State, "diagnostic");
  auto holds = o_->DiagnosticList(ctx_);
  ASSERT_TRUE(holds.has_value());
  ASSERT_EQ(holds->size(), 1u);
  EXPECT_EQ((*holds)[0].Address, A);
  EXPECT_EQ((*holds)[0].ValidatorID, "v1");
  EXPECT_EQ((*holds)[0].FIPID, FIP(A));
  EXPECT_EQ((*holds)[0].PortID, "port-v1");
  EXPECT_EQ((*holds)[0].Note, "<a&b>");

  // The event is filed under the validator and has no ip_id, even though the address has a queue
  // row; the address is found only in the payload.
  EXPECT_EQ(Text("SELECT source_type || '/' || source_id || '/' || IFNULL(ip_id, 'none') FROM events "
                 "WHERE event_type = 'diagnostic_attached'"),
            "tolvane/v1/none");
  const std::string payload = Text("SELECT payload FROM events WHERE event_type = 'diagnostic_attached'");
  EXPECT_EQ(payload, R"({"address":"10.0.0.5","fip_id":"fip-10.0.0.5","note":"\u003ca\u0026b\u003e","validator_id":"v1"})");

  auto stage = logs_.With("diagnostic stage");
  ASSERT_EQ(stage.size(), 1u);
  // The operation id is empty because this attach ran on the caller's thread and not for an
  // operation item.
  EXPECT_NE(stage[0].find("operation_id=\"\" ip=10.0.0.5 stage=associate duration_ms=0 err=<nil>"), std::string::npos)
      << stage[0];
  auto attached = logs_.With("diagnostic hold attached");
  ASSERT_EQ(attached.size(), 1u);
  EXPECT_NE(attached[0].find("ip=10.0.0.5 validator=v1"), std::string::npos) << attached[0];
  auto request = logs_.With("diagnostic attach request");
  ASSERT_EQ(request.size(), 1u);
  EXPECT_NE(request[0].find("items=1 duration_ms=0"), std::string::npos) << request[0];

  // Held, the address is passed over by the claims; v2 stays idle.
  Tick();
  EXPECT_EQ(State(id), "queued");
  EXPECT_EQ(Holder("v2"), "idle/none");
}

TEST_F(DiagnosticsTest, AssociationThatTookEffectButFailedIsTakenOffThePort) {
  Cloud(A);
  // Runs after the mock has applied the association, so returning an error here imitates a reply
  // lost on the way: the caller sees a failure while the floating IP is on the port.
  cloud_->afterAssociate = [](const std::string&, platform::Status applied) -> platform::Status {
    if (!applied) return applied;
    return platform::Fail(platform::Error("i/o timeout"));
  };
  EXPECT_EQ(AttachOne(A), rejectedResult(A, "associate floating ip: i/o timeout"));
  // undoFailedAssociation has to look at the cloud and not trust the error; otherwise v1 would go
  // back to idle with a foreign floating IP on its port.
  EXPECT_EQ(PortOf(FIP(A)), "");
  EXPECT_EQ(AllHolds(), "");
  EXPECT_EQ(Validator("v1").State, "idle");
  EXPECT_FALSE(o_->portDirty("v1"));
  EXPECT_EQ(logs_.Count("failed association had taken effect, floating ip detached again"), 1u);
}

TEST_F(DiagnosticsTest, ItemsWithoutAValidatorTakeTheLowestIdleIDsWithAPort) {
  // v0 sorts first but has no port.
  ASSERT_TRUE(db_->RegisterValidator(ctx_, "v0", "host-0", "", "1.0").has_value());
  // Guards the premise: if v0 were not idle it would not be listed, and the test would say nothing
  // about skipping a validator without a port.
  ASSERT_EQ(Validator("v0").State, "idle");
  Cloud(A);
  Cloud(B);

  // Items are worked one after the other. The claim for A takes v1 out of the idle list, so the
  // pick for B starts from the changed store and gets v2.
  auto r = o_->DiagnosticAttach(ctx_, {{A, ""}, {B, ""}}, "");

  EXPECT_EQ(r, (std::vector<DiagnosticResult>{attachedResult(A, "v1", FIP(A)), attachedResult(B, "v2", FIP(B))}));
  EXPECT_EQ(ValidatorStates(), "v0:idle,v1:diagnostic,v2:diagnostic");
  auto request = logs_.With("diagnostic attach request");
  ASSERT_EQ(request.size(), 1u);
  EXPECT_NE(request[0].find("items=2"), std::string::npos) << request[0];
}

TEST_F(DiagnosticsTest, FloatingIPAlreadyOnTheValidatorsPortNeedsNoCloudCall) {
  Cloud(A);
  // Done on mock_ directly, so that it does not show up in the calls counted by cloud_.
  ASSERT_TRUE(mock_->AssociateFloatingIP(ctx_, FIP(A), "port-v2"));

  EXPECT_EQ(AttachOne(A, "v2"), attachedResult(A, "v2", FIP(A)));
  // Only the association is spared. The floating IP is still looked up, and read again by id after
  // the claim, because it may have left the port in the meantime.
  EXPECT_EQ(cloud_->CountCalls("associate"), 0u);
  EXPECT_EQ(logs_.Count("diagnostic stage"), 0u);
  EXPECT_EQ(AllHolds(), A + "@v2");
}

TEST_F(DiagnosticsTest, FinishedAddressesCanBeHeld) {
  for (const std::string state : {"done", "failed", "occupied"}) {
    SCOPED_TRACE(state);
    // Rows are reset by SQL because the previous round left A held on v1; without this the second
    // state would be refused as already on diagnostic.
    Exec("DELETE FROM diagnostic_holds");
    Exec("UPDATE validators SET state = 'idle'");
    int64_t id = Submit(A);
    Exec("UPDATE ip_queue SET state = ? WHERE id = ?", {state, id});
    EXPECT_EQ(AttachOne(A, "v1"), attachedResult(A, "v1", FIP(A)));
    // Takes the floating IP off port-v1, so that the next round goes through an association again
    // and not the path for one already in place.
    ASSERT_TRUE(mock_->DisassociateFloatingIP(ctx_, FIP(A)));
  }
}

// Calls the checks directly with an operation id. Both failures give a reason, but only the
// retryable one also gives Err, which tells a caller that can wait to try again.
TEST_F(DiagnosticsTest, TransientLookupFailureIsBothAReasonAndAnError) {
  struct Case {
    std::string name;
    platform::Error err;
    bool returned;
  };
  for (const auto& c : std::vector<Case>{{"transient", transient(), true},
                                         {"permanent", platform::Error("forbidden"), false}}) {
    SCOPED_TRACE(c.name);
    Cloud(A);
    mock_->SetGetFailure(A, c.err);
    DiagnosticPreparation p = o_->prepareDiagnosticAttach(ctx_, {A, ""}, "op-1");
    EXPECT_EQ(p.Reason, "cloud lookup failed: " + c.err.text());
    EXPECT_EQ(p.Err.has_value(), c.returned);
    // The lookup comes before the validator pick, so no validator is chosen even though idle ones
    // exist.
    EXPECT_FALSE(p.Validator.has_value());
    EXPECT_FALSE(p.FIP.has_value());
  }
}

// ---- Detach ---------------------------------------------------------------------------------

TEST_F(DiagnosticsTest, DetachReleasesTheHoldAndTheFloatingIP) {
  Cloud(A);
  ASSERT_EQ(AttachOne(A, "v2", "why"), attachedResult(A, "v2", FIP(A)));
  // The attach logged an associate stage line; with it the count below would be three and not two.
  logs_.Clear();

  auto r = o_->DiagnosticDetach(ctx_, {A}, false);

  EXPECT_EQ(r, std::vector<DiagnosticResult>{detachedResult(A, "v2", FIP(A))});
  EXPECT_EQ(PortOf(FIP(A)), "");
  EXPECT_EQ(AllHolds(), "");
  EXPECT_EQ(Validator("v2").State, "idle");
  // The note comes from the stored hold, since a detach request carries none.
  EXPECT_EQ(Text("SELECT source_id || ' ' || payload FROM events WHERE event_type = 'diagnostic_detached'"),
            R"(v2 {"address":"10.0.0.5","fip_id":"fip-10.0.0.5","note":"why","validator_id":"v2"})");
  auto stages = logs_.With("diagnostic stage");
  ASSERT_EQ(stages.size(), 2u);
  // The order matters: the floating IP leaves the port before the release makes the validator idle
  // and open to new work.
  EXPECT_NE(stages[0].find("stage=disassociate"), std::string::npos) << stages[0];
  EXPECT_NE(stages[1].find("stage=detach_release duration_ms=0 err=<nil>"), std::string::npos) << stages[1];
  EXPECT_EQ(logs_.Count("diagnostic hold detached"), 1u);
  auto request = logs_.With("diagnostic detach request");
  ASSERT_EQ(request.size(), 1u);
  EXPECT_NE(request[0].find("items=1"), std::string::npos) << request[0];
}

struct DetachCase {
  std::string name;
  // Runs after A was attached to v1.
  std::function<void(DiagnosticsTest&)> setup;
  // With prefix set, only Status and the start of Reason are compared, not the ids.
  DiagnosticResult want;
  bool prefix = false;    // want.Reason is only the start of the text
  bool holdKept = false;  // the hold stays, v1 stays on diagnostic, no event
  // Counts attempts, so a disassociation that fails still counts as one.
  size_t disassociateCalls = 0;
  std::string holdsAfter = "10.0.0.5@v1";  // the holds left when holdKept
};
void PrintTo(const DetachCase& c, std::ostream* os) { *os << c.name; }

class DetachCaseTest : public DiagnosticsTest, public ::testing::WithParamInterface<DetachCase> {};

TEST_P(DetachCaseTest, Outcome) {
  const DetachCase& c = GetParam();
  Cloud(A);
  ASSERT_EQ(AttachOne(A, "v1"), attachedResult(A, "v1", FIP(A)));
  c.setup(*this);
  // Clears the association made by the attach and anything the setup did, so that the count covers
  // the detach alone.
  cloud_->ClearCalls();

  auto r = o_->DiagnosticDetach(ctx_, {A}, false);

  ASSERT_EQ(r.size(), 1u);
  if (c.prefix) {
    EXPECT_EQ(r[0].Status, c.want.Status);
    EXPECT_TRUE(r[0].Reason.starts_with(c.want.Reason)) << r[0].Reason;
  } else {
    EXPECT_EQ(r[0], c.want);
  }
  EXPECT_EQ(cloud_->CountCalls("disassociate"), c.disassociateCalls);
  // A kept hold, a validator still on diagnostic and no event go together: the release comes after
  // the cloud work, and the event only after a release that succeeded.
  if (c.holdKept) {
    EXPECT_EQ(AllHolds(), c.holdsAfter);
    EXPECT_EQ(Validator("v1").State, "diagnostic");
    EXPECT_EQ(Int("SELECT COUNT(*) FROM events WHERE event_type = 'diagnostic_detached'"), 0);
  } else {
    EXPECT_EQ(AllHolds(), "");
    EXPECT_EQ(Validator("v1").State, "idle");
    EXPECT_EQ(Int("SELECT COUNT(*) FROM events WHERE event_type = 'diagnostic_detached'"), 1);
  }
}

std::vector<DetachCase> detachCases() {
  return {
      {"FloatingIPDeletedInTheCloud",
       [](DiagnosticsTest& t) { ASSERT_TRUE(t.mock_->Remove(DiagnosticsTest::FIP(A))); },
       detachedResult(A, "v1", "fip-" + A)},
      {"FloatingIPNowCarriesAnotherAddress",
       [](DiagnosticsTest& t) { t.mock_->Seed(DiagnosticsTest::FIP(A), C, openstack::kMockProjectID); },
       detachedResult(A, "v1", "fip-" + A)},
      {"FloatingIPAlreadyOnNoPort",
       [](DiagnosticsTest& t) { ASSERT_TRUE(t.mock_->DisassociateFloatingIP(t.ctx_, DiagnosticsTest::FIP(A))); },
       detachedResult(A, "v1", "fip-" + A)},
      {"FloatingIPOnAnotherPort",
       [](DiagnosticsTest& t) {
         // Whoever moved the floating IP owns its present port, so the detach must neither
         // disassociate it nor release the hold.
         ASSERT_TRUE(t.mock_->AssociateFloatingIP(t.ctx_, DiagnosticsTest::FIP(A), "port-elsewhere"));
       },
       rejectedResult(A, "floating ip is attached to another port"), false, true},
      {"HoldWithoutPortUsesTheValidatorsPort",
       [](DiagnosticsTest& t) { t.Exec("UPDATE diagnostic_holds SET port_id = ''"); },
       detachedResult(A, "v1", "fip-" + A), false, false, 1},
      {"HoldWithoutPortAndValidatorUnreadable",
       [](DiagnosticsTest& t) {
         t.Exec("UPDATE diagnostic_holds SET port_id = ''");
         // Without a port in the hold, the expected port has to come from the validator's row.
         // That row cannot be found, so the detach stops before any change in the cloud.
         t.Exec("UPDATE diagnostic_holds SET validator_id = 'v-gone'");
       },
       rejectedResult(A, "cannot verify the diagnostic validator port: "), true, true, 0, "10.0.0.5@v-gone"},
      {"LookupFails",
       [](DiagnosticsTest& t) { t.mock_->SetGetFailure(DiagnosticsTest::FIP(A), transient()); },
       rejectedResult(A, "cloud lookup failed: connection refused"), false, true},
      {"DisassociateFails",
       [](DiagnosticsTest& t) {
         t.mock_->SetDisassociateFailure(DiagnosticsTest::FIP(A), platform::Error("port locked"));
       },
       rejectedResult(A, "disassociate floating ip: port locked"), false, true, 1},
      {"DisassociateFindsNothing",
       [](DiagnosticsTest& t) {
         // The floating IP vanishes between the read and the disassociation. Not found counts as
         // done here, so the hold is released as usual.
         t.mock_->SetDisassociateFailure(DiagnosticsTest::FIP(A), openstack::ErrNotFound(DiagnosticsTest::FIP(A)));
       },
       detachedResult(A, "v1", "fip-" + A), false, false, 1},
      {"HoldWithoutFloatingIP",
       [](DiagnosticsTest& t) { t.Exec("UPDATE diagnostic_holds SET fip_id = ''"); },
       rejectedResult(A, "diagnostic hold has no recorded floating ip UUID"), false, true},
  };
}

INSTANTIATE_TEST_SUITE_P(Cases, DetachCaseTest, ::testing::ValuesIn(detachCases()),
                         [](const ::testing::TestParamInfo<DetachCase>& p) { return p.param.name; });

TEST_F(DiagnosticsTest, DetachOfAnAddressNotHeld) {
  Cloud(A);
  PendingHold(A, "v1", "port-v1");  // pending holds are not the operator's to detach

  auto r = o_->DiagnosticDetach(ctx_, {A, B}, false);

  EXPECT_EQ(r, (std::vector<DiagnosticResult>{rejectedResult(A, "address is not on diagnostic"),
                                              rejectedResult(B, "address is not on diagnostic")}));
  auto warn = logs_.With("diagnostic detach rejected");
  ASSERT_EQ(warn.size(), 2u);
  EXPECT_NE(warn[1].find("level=WARN"), std::string::npos) << warn[1];
  EXPECT_NE(warn[1].find("ip=10.0.0.6 reason=\"address is not on diagnostic\""), std::string::npos) << warn[1];
  // The refusal left the pending hold in place for the operation that owns it.
  EXPECT_EQ(AllHolds(), A + "@v1");
  EXPECT_EQ(cloud_->CountCalls(""), 0u);
}

TEST_F(DiagnosticsTest, DetachAnAddressNamedTwice) {
  Cloud(A);
  ASSERT_EQ(AttachOne(A).Status, "attached");

  // The map of holds is built once, so the second A still finds its hold. Its floating IP is on no
  // port by then, so no cloud change is tried, and the release fails because the row is gone. The
  // event is written after a successful release only, hence one event.
  auto r = o_->DiagnosticDetach(ctx_, {A, A}, false);

  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0], detachedResult(A, "v1", FIP(A)));
  EXPECT_EQ(r[1].Status, "rejected");
  EXPECT_TRUE(r[1].Reason.starts_with("release: ")) << r[1].Reason;
  EXPECT_EQ(Int("SELECT COUNT(*) FROM events WHERE event_type = 'diagnostic_detached'"), 1);
}

TEST_F(DiagnosticsTest, DetachAllWorksEveryActiveHoldInCreationOrder) {
  // C is attached first though it sorts after A, so the expected order below can only come from
  // creation.
  for (const auto& a : {C, A}) Cloud(a);
  ASSERT_EQ(AttachOne(C).Status, "attached");  // v1
  ASSERT_EQ(AttachOne(A).Status, "attached");  // v2

  // Named addresses are worked first and the listed holds are appended after them: B is refused,
  // then C and A are detached, which makes the three items of the request line.
  auto r = o_->DiagnosticDetach(ctx_, {B}, true);

  EXPECT_EQ(r, (std::vector<DiagnosticResult>{rejectedResult(B, "address is not on diagnostic"),
                                              detachedResult(C, "v1", FIP(C)), detachedResult(A, "v2", FIP(A))}));
  EXPECT_EQ(ValidatorStates(), "v1:idle,v2:idle");
  auto request = logs_.With("diagnostic detach request");
  ASSERT_EQ(request.size(), 1u);
  EXPECT_NE(request[0].find("items=3"), std::string::npos) << request[0];
}

TEST_F(DiagnosticsTest, DetachAllWithoutHolds) {
  auto r = o_->DiagnosticDetach(ctx_, {}, true);
  EXPECT_TRUE(r.empty());
  auto request = logs_.With("diagnostic detach request");
  ASSERT_EQ(request.size(), 1u);
  // The request line is written even when there was nothing to do.
  EXPECT_NE(request[0].find("items=0"), std::string::npos) << request[0];
}

TEST_F(DiagnosticsTest, DetachWhenTheHoldsCannotBeListed) {
  Cloud(A);
  ASSERT_EQ(AttachOne(A).Status, "attached");
  logs_.Clear();
  Exec("ALTER TABLE diagnostic_holds RENAME TO diagnostic_holds_away");

  auto r = o_->DiagnosticDetach(ctx_, {A}, true);

  Exec("ALTER TABLE diagnostic_holds_away RENAME TO diagnostic_holds");
  // There is one result without an address, however many addresses were named, because the failure
  // concerns the whole request.
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].Address, "");
  EXPECT_EQ(r[0].Status, "rejected");
  EXPECT_TRUE(r[0].Reason.starts_with("internal error: ")) << r[0].Reason;
  EXPECT_EQ(logs_.Count("list holds for diagnostic detach"), 1u);
  auto request = logs_.With("diagnostic detach request");
  ASSERT_EQ(request.size(), 1u);
  // Only the named A is counted; the holds that all would have added could not be read.
  EXPECT_NE(request[0].find("items=1"), std::string::npos) << request[0];
  EXPECT_EQ(AllHolds(), A + "@v1");
  EXPECT_EQ(PortOf(FIP(A)), "port-v1");
}

TEST_F(DiagnosticsTest, ListShowsOnlyActiveHolds) {
  Cloud(A);
  Cloud(B);
  ASSERT_EQ(AttachOne(B, "v2").Status, "attached");
  // Both rows are in the same table; the list must leave out the one that is only reserved.
  PendingHold(A, "v1", "port-v1");

  auto holds = o_->DiagnosticList(ctx_);
  ASSERT_TRUE(holds.has_value());
  ASSERT_EQ(holds->size(), 1u);
  EXPECT_EQ((*holds)[0].Address, B);
}

// ---- Attach beside a clean-up -------------------------------------------------------------

// A clean-up decides to detach from the store as it was. Here an assign task
// has attached the address's floating IP to v1's port when the operator
// deletes the address, and then puts it on diagnostic on v1. The task holds
// the floating IP's lock from its association to its record, so the
// delete's sweep of v1's port waits for it: the task finds its row gone and
// undoes its association first, and the hold made afterwards keeps its
// floating IP.
TEST_F(DiagnosticsTest, ADeleteDuringAnAssociationWaitsForItAndALaterHoldKeepsItsFloatingIP) {
  // Leaves v1 as the only idle validator, so the task's port is known in advance.
  Exec("UPDATE validators SET state = 'unreachable' WHERE validator_id = 'v2'");
  Submit(A);
  Gate gate;
  // Blocks the task after the association took effect and while it still holds the floating IP's
  // lock, which is the moment the delete has to meet.
  cloud_->afterAssociate = [&](const std::string&, platform::Status applied) -> platform::Status {
    gate.Pass();
    return applied;
  };
  // Must be set before Tick: run inline, the task would block this thread at the gate, and nobody
  // would be left to open it.
  o_->Async = true;
  Tick();
  ASSERT_TRUE(gate.WaitForWaiters(1)) << "the assign task never associated";
  cloud_->afterAssociate = nullptr;
  ASSERT_EQ(PortOf(FIP(A)), "port-v1");

  // Needs a thread of its own because the delete blocks on the lock until the gate opens.
  platform::TestThread del([&] { EXPECT_TRUE(o_->DeleteIP(ctx_, A).has_value()); });
  // Two users are the task holding the lock and the sweep waiting for it. Opening the gate earlier
  // could let the task finish before the delete began.
  ASSERT_TRUE(testing::Eventually([&] { return o_->fipLockUsers(FIP(A)) >= 2; }))
      << "the delete's sweep waits for the task";
  gate.Open();
  del.join("the delete during the association");
  // Joining the delete does not wait for the task, which must have ended before the port and the
  // log are checked.
  o_->waitPassTasks();
  EXPECT_EQ(PortOf(FIP(A)), "");
  EXPECT_EQ(logs_.Count("address removed during association, detaching floating ip"), 1u);

  const DiagnosticResult r = AttachOne(A, "v1");
  EXPECT_EQ(r, attachedResult(A, "v1", FIP(A))) << r;
  EXPECT_EQ(AllHolds(), A + "@v1");
  // The main point: no detach decided earlier arrives late and takes the new hold's floating IP
  // away.
  EXPECT_EQ(PortOf(FIP(A)), "port-v1");
  ASSERT_EQ(o_->DiagnosticDetach(ctx_, {A}, false).front().Status, "detached");
  EXPECT_EQ(PortOf(FIP(A)), "");
}

}  // namespace
}  // namespace orchestrator
