// Tests of diagnostic holds: the claim and its refusals in their order, the
// reservation for an operation item, the release and the reads.
#include "internal/db/diagnostic_holds.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "internal/db/db.h"
#include "internal/db/testutil.h"

namespace db {
namespace {

using namespace std::chrono_literals;

// Rows from AddValidator carry this as updated_at, so a check can tell an untouched validator from
// one a claim or release wrote.
constexpr std::string_view kOld = "2024-01-01T00:00:00Z";

// Fixture for the store's diagnostic calls. Its helpers put rows into the needed state with plain
// SQL, so a test can set up one refusal reason at a time without going through the queue or the
// operation worker.
class DiagnosticHoldsTest : public testing::StoreTest {
 protected:
  // The defaults make a validator that can be claimed: the claim's UPDATE needs state 'idle' and a
  // NULL current_ip_id.
  void AddValidator(std::string_view id, std::string_view port, std::string_view state = "idle",
                    std::optional<int64_t> current_ip = std::nullopt) {
    Exec("INSERT INTO validators (validator_id, os_port_id, state, current_ip_id, created_at, updated_at) "
         "VALUES (?, ?, ?, ?, ?, ?)",
         {id, port, state, current_ip, kOld, kOld});
  }

  // A queue row for the address in the given state; returns its id.
  int64_t AddQueued(std::string_view address, std::string_view state = "queued") {
    // EXPECT is used since gtest's fatal ASSERT macros do not compile in a function that returns a
    // value.
    auto r = db_->SubmitIPs(ctx_, {std::string(address)});
    EXPECT_TRUE(r.has_value()) << r.error().text();
    // The state is forced by SQL, so no validator is tied to the row. That is enough for the
    // claim, which looks only at the address and state in ip_queue.
    Exec("UPDATE ip_queue SET state = ? WHERE ip_address = ?", {state, address});
    return Int("SELECT id FROM ip_queue WHERE ip_address = ?", {address});
  }

  // A running operation item for the address; returns it as the worker would
  // hold it before reserving.
  DiagnosticOperationItem RunningItem(std::string_view op, std::string_view address) {
    // The operation goes in before its item, which refers to it by operation_id.
    Exec("INSERT INTO diagnostic_operations (id, note, request_hash, created_at) VALUES (?, 'op note', 'h', ?)",
         {op, timeToDB(db_->Now())});
    // The item starts as 'running' without a call to NextDiagnosticOperationItem, because a
    // reservation is accepted only in that status.
    Exec("INSERT INTO diagnostic_operation_items (operation_id, address, requested_validator, status) "
         "VALUES (?, ?, '', 'running')",
         {op, address});
    // ValidatorID, PortID and FIPID stay empty; the test fills in what it needs before reserving.
    DiagnosticOperationItem it;
    it.ID = Int("SELECT MAX(id) FROM diagnostic_operation_items");
    it.OperationID = std::string(op);
    it.Address = std::string(address);
    // Must match the note in the operation row above, which is where NextDiagnosticOperationItem
    // takes an item's note from. The reservation copies this field into the hold.
    it.Note = "op note";
    return it;
  }

  void Claim(std::string_view validator, std::string_view port, std::string_view address,
             std::string_view fip = "fip-1") {
    // A failed ASSERT leaves only this helper, not the calling test, which then goes on without
    // the hold.
    auto s = db_->ClaimDiagnosticAtPort(ctx_, validator, port, address, fip, "note");
    ASSERT_TRUE(s.has_value()) << s.error().text();
  }

  // Every row of the tables a claim or release may touch, as text.
  std::string Dump() {
    std::string out;
    // A table that a claim or release starts to write must be added here, or the "nothing changed"
    // checks will not see it. Ordering by rowid keeps two dumps of the same rows equal.
    for (std::string_view table : {"validators", "diagnostic_holds", "diagnostic_operation_items", "ip_queue"}) {
      out += std::string(table) + ":\n";
      // SELECT * with Columns() takes in new columns without an edit. NULL is written as "<null>"
      // so that it differs from an empty string, as in pending_item_id against an empty fip_id.
      auto s = db_->Query(ctx_, fmt::format("SELECT * FROM {} ORDER BY rowid", table), {}, [&](const Row& r) {
        for (int i = 0; i < r.Columns(); i++) out += (r.IsNull(i) ? "<null>" : r.Text(i)) + "|";
        out += "\n";
        return platform::OK();
      });
      // Without this check, two dumps that failed in the same way would compare as equal.
      EXPECT_TRUE(s.has_value()) << s.error().text();
    }
    return out;
  }

  std::string State(std::string_view validator) {
    return Text("SELECT state FROM validators WHERE validator_id = ?", {validator});
  }
};

// Each refusal carries its kind and text, and leaves every row as it was.
// The cases also prove the order: a busy address wins over an existing hold
// and an unknown validator; an existing hold wins over an unknown validator.
TEST_F(DiagnosticHoldsTest, ClaimRefusalsChangeNothing) {
  // The setup runs on a store that holds just v1 on p1 and v2 on p2, both idle. The text is the
  // whole error text, including the kind that wrapping adds after the colon.
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string validator, port, address;
    const platform::ErrorKind* kind;
    std::string text;
  };
  // The wrapped message comes first and the kind's own text last, so "busy" here comes from
  // ErrBusy. The inner quotation marks come from Quote.
  const std::string busy_addr = "address \"10.0.0.1\" is being checked: busy";
  const std::string held = "address \"10.0.0.1\" or validator \"v1\" is already held: conflict";
  const std::string not_idle = "validator \"v1\" is no longer idle on the selected port: busy";
  std::vector<Case> cases;
  for (std::string state : {"assigning_fip", "awaiting_self_check", "checking", "aggregating"}) {
    // The state is captured by value because the setup runs in the later loop, when this loop's
    // variable is gone.
    cases.push_back({"address " + state, [this, state] { AddQueued("10.0.0.1", state); }, "v1", "p1", "10.0.0.1",
                     &ErrBusy, busy_addr});
  }
  // The queue is tested before the validator is looked up, so the unknown name is not reported.
  cases.push_back({"checking address and unknown validator", [this] { AddQueued("10.0.0.1", "checking"); }, "nope",
                   "p1", "10.0.0.1", &ErrBusy, busy_addr});
  cases.push_back({"checking address that is also held",
                   [this] {
                     // The order matters: the address is held while still 'queued', since a claim
                     // on a 'checking' address would itself be refused. Moving the row afterwards
                     // makes both refusal reasons true at once.
                     AddQueued("10.0.0.1");
                     Claim("v2", "p2", "10.0.0.1");
                     Exec("UPDATE ip_queue SET state = 'checking' WHERE ip_address = '10.0.0.1'");
                   },
                   "v1", "p1", "10.0.0.1", &ErrBusy, busy_addr});
  // Matches the address half of the hold test; v1 itself is idle and free.
  cases.push_back({"address held by another validator", [this] { Claim("v2", "p2", "10.0.0.1"); }, "v1", "p1",
                   "10.0.0.1", &ErrConflict, held});
  cases.push_back({"validator holds another address", [this] { Claim("v1", "p1", "10.0.0.9"); }, "v1", "p1",
                   "10.0.0.1", &ErrConflict, held});
  // The hold test ignores pending_item_id, so a pending hold blocks a claim just as an active one
  // does.
  cases.push_back({"address pending on an item",
                   [this] {
                     auto it = RunningItem("op-1", "10.0.0.1");
                     it.ValidatorID = "v2";
                     it.PortID = "p2";
                     it.FIPID = "fip-2";
                     auto s = db_->ReserveDiagnosticOperationItem(ctx_, it);
                     ASSERT_TRUE(s.has_value()) << s.error().text();
                   },
                   "v1", "p1", "10.0.0.1", &ErrConflict, held});
  cases.push_back({"validator pending on an item",
                   [this] {
                     auto it = RunningItem("op-1", "10.0.0.9");
                     it.ValidatorID = "v1";
                     it.PortID = "p1";
                     auto s = db_->ReserveDiagnosticOperationItem(ctx_, it);
                     ASSERT_TRUE(s.has_value()) << s.error().text();
                   },
                   "v1", "p1", "10.0.0.1", &ErrConflict, held});
  cases.push_back({"held address and unknown validator", [this] { Claim("v2", "p2", "10.0.0.1"); }, "nope", "p1",
                   "10.0.0.1", &ErrConflict, "address \"10.0.0.1\" or validator \"nope\" is already held: conflict"});
  // The UPDATE changes no row both for an unknown validator and for one that is not idle; a second
  // SELECT tells not found from busy.
  cases.push_back({"unknown validator", [] {}, "nope", "p1", "10.0.0.1", &ErrNotFound, "validator \"nope\": not found"});
  // An empty port drops the port condition from the UPDATE, and the outcome stays not found.
  cases.push_back({"unknown validator, any port", [] {}, "nope", "", "10.0.0.1", &ErrNotFound,
                   "validator \"nope\": not found"});
  // No hold exists in these cases, so only the state condition of the UPDATE refuses, even for
  // 'diagnostic'.
  for (std::string state : {"assigned", "unreachable", "diagnostic", "unregistered"}) {
    cases.push_back({"validator " + state,
                     [this, state] { Exec("UPDATE validators SET state = ? WHERE validator_id = 'v1'", {state}); },
                     "v1", "p1", "10.0.0.1", &ErrBusy, not_idle});
  }
  cases.push_back({"idle validator holding a queue row",
                   [this] {
                     int64_t id = AddQueued("10.0.0.5");
                     Exec("UPDATE validators SET current_ip_id = ? WHERE validator_id = 'v1'", {id});
                   },
                   "v1", "p1", "10.0.0.1", &ErrBusy, not_idle});
  cases.push_back({"validator on another port", [] {}, "v1", "p2", "10.0.0.1", &ErrBusy, not_idle});
  // An empty port means "any" only as the expected port; an empty stored port does not match an
  // expected "p1".
  cases.push_back({"validator without a port, port expected",
                   [this] { Exec("UPDATE validators SET os_port_id = '' WHERE validator_id = 'v1'"); }, "v1", "p1",
                   "10.0.0.1", &ErrBusy, not_idle});

  // The cases share one store, so each starts by clearing it. Rows are deleted before the rows
  // they refer to: holds before items, items before operations, validators before the queue.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("DELETE FROM diagnostic_holds");
    Exec("DELETE FROM diagnostic_operation_items");
    Exec("DELETE FROM diagnostic_operations");
    Exec("DELETE FROM validators");
    Exec("DELETE FROM ip_queue");
    AddValidator("v1", "p1");
    AddValidator("v2", "p2");
    c.setup();
    // The clock moves on before the claim so that an updated_at left behind by a refused claim
    // would show up in the dump.
    clock_.Advance(1s);
    const std::string before = Dump();
    auto s = db_->ClaimDiagnosticAtPort(ctx_, c.validator, c.port, c.address, "fip-1", "note");
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().text(), c.text);
    EXPECT_TRUE(platform::Is(s.error(), *c.kind));
    EXPECT_EQ(Dump(), before);
  }
}

// An address can be held in every queue state outside active checking, and
// outside the queue; the hold is active at once and records the validator's
// own port.
TEST_F(DiagnosticHoldsTest, ClaimSucceedsOutsideActiveChecking) {
  struct Case {
    std::string queue_state;  // "" for no queue row
    std::string expected_port;
    std::string validator_port;
  };
  // In the last row the validator has no port, and the hold is expected to record that empty port
  // rather than be refused.
  const std::vector<Case> cases = {
      {"queued", "p1", "p1"}, {"done", "p1", "p1"}, {"failed", "p1", "p1"},
      {"occupied", "p1", "p1"}, {"", "p1", "p1"},
      {"", "", "p1"},  // any port
      {"", "", ""},    // any port, even none
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.queue_state + "/" + c.expected_port + "/" + c.validator_port);
    Exec("DELETE FROM diagnostic_holds");
    Exec("DELETE FROM validators");
    Exec("DELETE FROM ip_queue");
    AddValidator("v1", c.validator_port);
    if (!c.queue_state.empty()) AddQueued("10.0.0.1", c.queue_state);
    clock_.Advance(1s);
    // Read after the clock is advanced; the claim must see the same time for the comparisons below
    // to hold.
    const std::string now = timeToDB(db_->Now());
    auto s = db_->ClaimDiagnosticAtPort(ctx_, "v1", c.expected_port, "10.0.0.1", "fip-1", "look here");
    ASSERT_TRUE(s.has_value()) << s.error().text();
    EXPECT_EQ(State("v1"), "diagnostic");
    EXPECT_EQ(Text("SELECT updated_at FROM validators WHERE validator_id = 'v1'"), now);
    // COALESCE is needed because joining a NULL with || makes the whole text NULL. With expected
    // port "" and validator port "p1" the hold shows p1, since the insert copies os_port_id from
    // the validator's row.
    EXPECT_EQ(Text("SELECT address || '|' || validator_id || '|' || fip_id || '|' || note || '|' || created_at || '|' "
                   "|| port_id || '|' || COALESCE(pending_item_id, 'null') FROM diagnostic_holds"),
              "10.0.0.1|v1|fip-1|look here|" + now + "|" + c.validator_port + "|null");
  }
}

TEST_F(DiagnosticHoldsTest, QueuePassesOverAHeldQueuedAddress) {
  AddValidator("v1", "p1");
  AddValidator("v2", "p2");
  AddQueued("10.0.0.1");
  AddQueued("10.0.0.2");
  Claim("v1", "p1", "10.0.0.1");
  // The held address was submitted first and is still 'queued', so only its hold keeps v2 from
  // getting it.
  auto got = db_->ClaimNextQueued(ctx_, "v2", 60s);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  // The outer Result says the call worked; the inner value says whether it found a row.
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->IPAddress, "10.0.0.2");
}

// A second claim of the same validator loses: it finds it on diagnostic.
TEST_F(DiagnosticHoldsTest, SecondClaimOfOneValidatorIsRefused) {
  AddValidator("v1", "p1");
  Claim("v1", "p1", "10.0.0.1");
  Exec("DELETE FROM diagnostic_holds");  // only the validator's state decides now
  auto s = db_->ClaimDiagnosticAtPort(ctx_, "v1", "p1", "10.0.0.2", "fip-2", "");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().text(), "validator \"v1\" is no longer idle on the selected port: busy");
}

// ---- Reservations for operation items ------------------------------------------

TEST_F(DiagnosticHoldsTest, ReserveMakesAPendingHoldAndRecordsTheReservation) {
  AddValidator("v1", "p1");
  auto it = RunningItem("op-1", "10.0.0.1");
  it.ValidatorID = "v1";
  it.PortID = "p1";
  it.FIPID = "fip-1";
  auto s = db_->ReserveDiagnosticOperationItem(ctx_, it);
  ASSERT_TRUE(s.has_value()) << s.error().text();
  EXPECT_EQ(State("v1"), "diagnostic");
  // The reservation fills in the item's validator, port and floating IP but leaves it 'running';
  // finishing the item is a separate step.
  EXPECT_EQ(Text("SELECT validator_id || '|' || port_id || '|' || fip_id || '|' || status "
                 "FROM diagnostic_operation_items WHERE id = ?",
                 {it.ID}),
            "v1|p1|fip-1|running");
  // Finding the hold by pending_item_id shows that it is tied to this item. Its note comes from
  // the item and its port from the validator's row.
  EXPECT_EQ(Text("SELECT address || '|' || validator_id || '|' || fip_id || '|' || note || '|' || port_id "
                 "FROM diagnostic_holds WHERE pending_item_id = ?",
                 {it.ID}),
            "10.0.0.1|v1|fip-1|op note|p1");

  // A pending hold counts for HasDiagnosticHold but is neither listed nor
  // released.
  auto has = db_->HasDiagnosticHold(ctx_, "10.0.0.1");
  ASSERT_TRUE(has.has_value());
  EXPECT_TRUE(*has);
  auto list = db_->ListDiagnosticHolds(ctx_);
  ASSERT_TRUE(list.has_value());
  EXPECT_TRUE(list->empty());
  const std::string before = Dump();
  // Release looks only at holds whose pending_item_id is NULL, so the pending one reads as not
  // found and its validator stays on diagnostic.
  auto rel = db_->ReleaseDiagnostic(ctx_, "10.0.0.1");
  ASSERT_FALSE(rel.has_value());
  EXPECT_EQ(rel.error().text(), "address \"10.0.0.1\" is not on diagnostic: not found");
  EXPECT_TRUE(platform::Is(rel.error(), ErrNotFound));
  EXPECT_EQ(Dump(), before);
}

// A reservation for an item that is no longer running would leave a hold
// that nothing ever releases: it is refused and nothing is held.
TEST_F(DiagnosticHoldsTest, ReserveForAnEndedItemIsRefused) {
  // 'queued' is refused too, though such an item has not ended: the reservation demands exactly
  // 'running'.
  for (std::string status : {"attached", "rejected", "queued"}) {
    SCOPED_TRACE(status);
    Exec("DELETE FROM diagnostic_holds");
    Exec("DELETE FROM diagnostic_operation_items");
    Exec("DELETE FROM diagnostic_operations");
    Exec("DELETE FROM validators");
    AddValidator("v1", "p1");
    auto it = RunningItem("op-1", "10.0.0.1");
    Exec("UPDATE diagnostic_operation_items SET status = ? WHERE id = ?", {status, it.ID});
    it.ValidatorID = "v1";
    it.PortID = "p1";
    it.FIPID = "fip-1";
    const std::string before = Dump();
    auto s = db_->ReserveDiagnosticOperationItem(ctx_, it);
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(platform::Is(s.error(), ErrInvalidState)) << s.error().text();
    EXPECT_EQ(s.error().text(), fmt::format("diagnostic operation item {} is no longer running: invalid state", it.ID));
    // The claim has already moved v1 to diagnostic when it finds the item is not running, so equal
    // dumps show that the transaction rolled that step back.
    EXPECT_EQ(Dump(), before);
    EXPECT_EQ(State("v1"), "idle");
  }
}

// ---- Release and reads -----------------------------------------------------------

TEST_F(DiagnosticHoldsTest, ReleaseReturnsTheHoldAndFreesTheValidator) {
  AddValidator("v1", "p1");
  const std::string made = timeToDB(db_->Now());
  // No port is expected here, yet the released hold below reports p1, taken from the validator.
  Claim("v1", "", "10.0.0.1");
  clock_.Advance(5s);
  const std::string now = timeToDB(db_->Now());
  auto h = db_->ReleaseDiagnostic(ctx_, "10.0.0.1");
  ASSERT_TRUE(h.has_value()) << h.error().text();
  EXPECT_EQ(h->Address, "10.0.0.1");
  EXPECT_EQ(h->ValidatorID, "v1");
  EXPECT_EQ(h->FIPID, "fip-1");
  EXPECT_EQ(h->PortID, "p1");
  EXPECT_EQ(h->Note, "note");
  // The creation time survives the release 5 seconds later; only the validator's updated_at takes
  // the release time.
  EXPECT_EQ(timeToDB(h->CreatedAt), made);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM diagnostic_holds"), 0);
  EXPECT_EQ(State("v1"), "idle");
  EXPECT_EQ(Text("SELECT updated_at FROM validators WHERE validator_id = 'v1'"), now);

  // The hold's row is deleted on release, so a repeat is an error and not a silent success.
  auto again = db_->ReleaseDiagnostic(ctx_, "10.0.0.1");
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(platform::Is(again.error(), ErrNotFound));
}

// A validator that other code moved off diagnostic keeps its state; only the
// hold goes.
TEST_F(DiagnosticHoldsTest, ReleaseLeavesAValidatorThatIsNoLongerOnDiagnostic) {
  AddValidator("v1", "p1");
  Claim("v1", "p1", "10.0.0.1");
  // updated_at is set back to kOld so that any write to the validator during release would be
  // noticed.
  Exec("UPDATE validators SET state = 'unreachable', updated_at = ? WHERE validator_id = 'v1'", {kOld});
  clock_.Advance(1s);
  // Release succeeds although its reset matches no row, because the reset touches only a validator
  // still on 'diagnostic'.
  auto h = db_->ReleaseDiagnostic(ctx_, "10.0.0.1");
  ASSERT_TRUE(h.has_value()) << h.error().text();
  EXPECT_EQ(Int("SELECT COUNT(*) FROM diagnostic_holds"), 0);
  EXPECT_EQ(Text("SELECT state || '|' || updated_at FROM validators WHERE validator_id = 'v1'"),
            "unreachable|" + std::string(kOld));
}

TEST_F(DiagnosticHoldsTest, ListShowsActiveHoldsInCreationOrder) {
  // With no holds the list is empty and the lookup is false; neither is an error.
  auto empty = db_->ListDiagnosticHolds(ctx_);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  auto none = db_->HasDiagnosticHold(ctx_, "10.0.0.1");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(*none);

  AddValidator("v1", "p1");
  AddValidator("v2", "p2");
  AddValidator("v3", "p3");
  Claim("v3", "p3", "10.0.0.9");
  Claim("v1", "p1", "10.0.0.1");
  auto it = RunningItem("op-1", "10.0.0.5");
  it.ValidatorID = "v2";
  it.PortID = "p2";
  ASSERT_TRUE(db_->ReserveDiagnosticOperationItem(ctx_, it).has_value());

  auto list = db_->ListDiagnosticHolds(ctx_);
  ASSERT_TRUE(list.has_value()) << list.error().text();
  // Three holds exist, but the one pending on the item is left out. ASSERT stops the test before
  // the indexing below could run past the end.
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Address, "10.0.0.9");
  EXPECT_EQ((*list)[0].PortID, "p3");
  EXPECT_EQ((*list)[1].Address, "10.0.0.1");
  auto has = db_->HasDiagnosticHold(ctx_, "10.0.0.9");
  ASSERT_TRUE(has.has_value());
  EXPECT_TRUE(*has);
}

}  // namespace
}  // namespace db
