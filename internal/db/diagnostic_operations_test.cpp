// Tests of diagnostic operations: idempotent creation, polls, the order in
// which items are handed out, postponement and the two ways an item ends.
#include "internal/db/diagnostic_operations.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/db/db.h"
#include "internal/db/events.h"
#include "internal/db/testutil.h"

namespace db {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// Runs the store's diagnostic operation calls through a fixture and checks the rows they leave
// behind. A test creates an operation, takes its items with Next, may reserve or postpone them,
// and ends them with Finish; raw SQL then reads back items, holds, validators and events. Order
// matters: a retry has an effect only on an item already taken, and an item ends as attached only
// after a reservation. Due times depend on clock_, which the tests advance by hand. kOld lies
// before the clock's start, so a rewritten updated_at shows up.
constexpr std::string_view kOld = "2024-01-01T00:00:00Z";

class DiagnosticOperationsTest : public testing::StoreTest {
 protected:
  // Builds the items from plain addresses; an empty list makes an operation without items.
  // ASSERT_TRUE returns from this helper only, so after a failure the calling test still goes on.
  void Create(std::string_view id, const Strings& addresses, std::string_view hash = "hash-1",
              std::string_view note = "note") {
    std::vector<DiagnosticOperationItem> items;
    for (const auto& a : addresses) {
      DiagnosticOperationItem it;
      it.Address = a;
      // Derived from the address, so that each item carries its own value and a mix-up between
      // items would show.
      it.RequestedValidator = "req-" + a;
      it.Status = "ignored";  // only Address and RequestedValidator are read
      it.FIPID = "ignored";
      items.push_back(std::move(it));
    }
    auto s = db_->CreateDiagnosticOperation(ctx_, id, note, hash, items);
    ASSERT_TRUE(s.has_value()) << s.error().text();
  }

  // For tests that expect a due item. On an error it records a failure and returns an empty item
  // with ID 0, and the test continues. Taking an item sets its row to running.
  DiagnosticOperationItem Next() {
    auto it = db_->NextDiagnosticOperationItem(ctx_);
    EXPECT_TRUE(it.has_value()) << it.error().text();
    return it.value_or(DiagnosticOperationItem{});
  }

  // The address of the next due item, or "<none>" when none is due.
  std::string NextAddress() {
    // This is the same call that Next makes, so asking for the address also takes the item.
    auto it = db_->NextDiagnosticOperationItem(ctx_);
    if (!it) {
      EXPECT_TRUE(platform::Is(it.error(), ErrNotFound)) << it.error().text();
      return "<none>";
    }
    return it->Address;
  }

  // The event decides how the item ends: with one it becomes attached, without one it becomes
  // rejected, even when the reason is empty.
  void Finish(const DiagnosticOperationItem& it, std::string_view reason,
              const std::optional<Event>& ev = std::nullopt) {
    auto s = db_->FinishDiagnosticOperationItem(ctx_, it, reason, ev);
    ASSERT_TRUE(s.has_value()) << s.error().text();
  }

  // Inserted directly with no current address and both timestamps at kOld, so that a later change
  // to updated_at can be told from the starting value.
  void AddValidator(std::string_view id, std::string_view port, std::string_view state = "idle") {
    Exec("INSERT INTO validators (validator_id, os_port_id, state, current_ip_id, created_at, updated_at) "
         "VALUES (?, ?, ?, NULL, ?, ?)",
         {id, port, state, kOld, kOld});
  }

  // Takes the next item and reserves it on the validator, as the worker does.
  DiagnosticOperationItem TakeAndReserve(std::string_view validator, std::string_view port,
                                         std::string_view fip) {
    // The reservation is first filled into the test's own copy; ReserveDiagnosticOperationItem
    // then stores it with the item, where a later Next finds it again.
    auto it = Next();
    it.ValidatorID = std::string(validator);
    it.PortID = std::string(port);
    it.FIPID = std::string(fip);
    auto s = db_->ReserveDiagnosticOperationItem(ctx_, it);
    EXPECT_TRUE(s.has_value()) << s.error().text();
    return it;
  }

  // IPID stays unset because a diagnostic attach has no queue row here, so the stored event has a
  // null ip_id. The source is the validator that the item was reserved on.
  Event AttachedEvent(const DiagnosticOperationItem& it) {
    Event e;
    e.SourceType = std::string(kSourceTolvane);
    e.SourceID = it.ValidatorID;
    e.EventType = std::string(kEventDiagnosticAttached);
    e.Payload = DiagnosticAttachedPayload(it.Address, it.FIPID, it.Note, it.ValidatorID);
    e.OccurredAt = db_->Now();
    return e;
  }

  // Gives "status|reason|retry_at", where retry_at is in milliseconds since the epoch and 0 means
  // no postponement. "running||0" is thus a running item with no reason that is due now.
  std::string Item(int64_t id) {
    return Text("SELECT status || '|' || reason || '|' || retry_at FROM diagnostic_operation_items WHERE id = ?",
                {id});
  }
  std::string State(std::string_view validator) {
    return Text("SELECT state FROM validators WHERE validator_id = ?", {validator});
  }

  // The text of five whole tables, so that comparing two dumps proves that a call changed none of
  // them.
  std::string Dump() {
    std::string out;
    for (std::string_view table : {"diagnostic_operations", "diagnostic_operation_items", "diagnostic_holds",
                                   "validators", "events"}) {
      out += std::string(table) + ":\n";
      // Table names cannot be bound as SQL parameters, hence the format call. SELECT * takes in
      // columns added later without a change here.
      auto s = db_->Query(ctx_, fmt::format("SELECT * FROM {} ORDER BY rowid", table), {}, [&](const Row& r) {
        // NULL is written differently from an empty text, so a change from one to the other is
        // noticed.
        for (int i = 0; i < r.Columns(); i++) out += (r.IsNull(i) ? "<null>" : r.Text(i)) + "|";
        out += "\n";
        return platform::OK();
      });
      EXPECT_TRUE(s.has_value()) << s.error().text();
    }
    return out;
  }
};

// ---- Creation and polls ------------------------------------------------------------

TEST_F(DiagnosticOperationsTest, CreateIsIdempotentByIdAndRequestHash) {
  Create("op-aaaaaaaaaaaaaaaa", {"10.0.0.1", "10.0.0.2"}, "hash-1", "first");
  EXPECT_EQ(Text("SELECT note || '|' || request_hash || '|' || created_at FROM diagnostic_operations"),
            "first|hash-1|2024-05-01T10:00:00Z");
  // The inner select fixes the row order before group_concat joins the rows. In "queued///0" the
  // validator and floating IP are both empty, which shows that the "ignored" values set in Create
  // were not stored.
  EXPECT_EQ(Text("SELECT group_concat(address || '/' || requested_validator || '/' || status || '/' || validator_id "
                 "|| '/' || fip_id || '/' || retry_at, ' ') FROM (SELECT * FROM diagnostic_operation_items ORDER BY id)"),
            "10.0.0.1/req-10.0.0.1/queued///0 10.0.0.2/req-10.0.0.2/queued///0");
  // With the clock moved on, a repeated request that rewrote a timestamp would make the dumps
  // differ.
  clock_.Advance(1s);
  const std::string before = Dump();

  // The same request again: nothing is written.
  Create("op-aaaaaaaaaaaaaaaa", {"10.0.0.1", "10.0.0.2"}, "hash-1", "first");
  EXPECT_EQ(Dump(), before);

  // Another request under the same id.
  DiagnosticOperationItem other;
  other.Address = "10.0.0.3";
  auto s = db_->CreateDiagnosticOperation(ctx_, "op-aaaaaaaaaaaaaaaa", "second", "hash-2", {other});
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().text(), "operation ID already used for a different request: conflict");
  EXPECT_TRUE(platform::Is(s.error(), ErrConflict));
  EXPECT_EQ(Dump(), before);
}

// An operation created without items gives a poll the same answer as an unknown ID.
TEST_F(DiagnosticOperationsTest, GetShowsItemsInOrderAndNotFoundWithoutItems) {
  // The higher address comes first, so sorting by address instead of submission order would fail
  // the test.
  Create("op-a", {"10.0.0.2", "10.0.0.1"});
  Create("op-empty", {});
  auto it = Next();
  ASSERT_TRUE(db_->RetryDiagnosticOperationItem(ctx_, it.ID, "waiting for the cloud", 2s).has_value());
  // Written straight into the row: the poll shows these two columns without a hold or a validator
  // row behind them.
  Exec("UPDATE diagnostic_operation_items SET validator_id = 'v1', fip_id = 'f1' WHERE id = ?", {it.ID});

  auto op = db_->GetDiagnosticOperation(ctx_, "op-a");
  ASSERT_TRUE(op.has_value()) << op.error().text();
  EXPECT_EQ(op->ID, "op-a");
  ASSERT_EQ(op->Items.size(), 2u);
  const auto& a = op->Items[0];
  EXPECT_EQ(a.Address, "10.0.0.2");
  EXPECT_EQ(a.Status, "running");
  EXPECT_EQ(a.ValidatorID, "v1");
  EXPECT_EQ(a.FIPID, "f1");
  EXPECT_EQ(a.Reason, "waiting for the cloud");
  EXPECT_EQ(a.ID, 0);  // fields a poll does not show stay empty
  EXPECT_EQ(a.OperationID, "");
  EXPECT_EQ(a.RequestedValidator, "");
  const auto& b = op->Items[1];
  EXPECT_EQ(b.Address, "10.0.0.1");
  EXPECT_EQ(b.Status, "queued");
  EXPECT_EQ(b.ValidatorID + b.FIPID + b.Reason, "");

  for (std::string_view id : {"op-empty", "op-unknown"}) {
    SCOPED_TRACE(id);
    auto none = db_->GetDiagnosticOperation(ctx_, id);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().text(), "not found");
    EXPECT_TRUE(platform::Is(none.error(), ErrNotFound));
  }
}

// ---- Handing out items --------------------------------------------------------------

TEST_F(DiagnosticOperationsTest, ItemsOfOneOperationComeStrictlyInOrder) {
  Create("op-a", {"10.0.0.1", "10.0.0.2", "10.0.0.3"}, "h", "the note");
  auto first = Next();
  EXPECT_EQ(first.Address, "10.0.0.1");
  EXPECT_EQ(first.OperationID, "op-a");
  EXPECT_EQ(first.RequestedValidator, "req-10.0.0.1");
  EXPECT_EQ(first.Note, "the note");
  EXPECT_EQ(timeToDB(first.CreatedAt), "2024-05-01T10:00:00Z");
  // The item handed out leaves Status and Reason empty; the row itself is already running, as the
  // check on Item shows.
  EXPECT_EQ(first.Status, "");
  EXPECT_EQ(first.Reason, "");
  EXPECT_EQ(Item(first.ID), "running||0");

  // Running and due: handed out again, and the next item waits.
  clock_.Advance(10s);
  // Taking an item does not hide it. Until it is finished or postponed it keeps coming back, so
  // work that stopped midway is picked up again.
  auto again = Next();
  EXPECT_EQ(again.ID, first.ID);
  Finish(first, "gone");
  EXPECT_EQ(Item(first.ID), "rejected|gone|0");

  auto second = Next();
  EXPECT_EQ(second.Address, "10.0.0.2");
  EXPECT_EQ(NextAddress(), "10.0.0.2");
  Finish(second, "");
  EXPECT_EQ(NextAddress(), "10.0.0.3");
  // The empty reason still rejects the item, which is enough to let the operation move on.
  Finish(Next(), "");
  EXPECT_EQ(NextAddress(), "<none>");
}

// A postponed item holds back its own operation until it is due again, but
// not the other operations.
TEST_F(DiagnosticOperationsTest, PostponedItemIsSkippedUntilDue) {
  Create("op-a", {"10.0.0.1", "10.0.0.2"});
  Create("op-b", {"10.0.1.1"});
  auto a1 = Next();
  ASSERT_EQ(a1.Address, "10.0.0.1");
  ASSERT_TRUE(db_->RetryDiagnosticOperationItem(ctx_, a1.ID, "checking", 2s).has_value());
  // The clock starts at 10:00:00 on 2024-05-01, which is 1714557600000 ms; the 2s delay adds 2000.
  EXPECT_EQ(Item(a1.ID), "running|checking|" + std::to_string(1714557602000));

  // The second item of op-a is queued, but its predecessor has not ended, so the item of op-b is
  // the one handed out.
  auto b1 = Next();
  EXPECT_EQ(b1.Address, "10.0.1.1");
  Finish(b1, "");
  // One millisecond short of the retry time. The next step lands exactly on it and the item is
  // due, so the limit is inclusive.
  clock_.Advance(1999ms);
  EXPECT_EQ(NextAddress(), "<none>");
  clock_.Advance(1ms);
  auto back = Next();
  EXPECT_EQ(back.ID, a1.ID);

  // Finishing clears the retry time; the next item follows at once.
  Finish(back, "");
  EXPECT_EQ(Item(a1.ID), "rejected||0");
  EXPECT_EQ(NextAddress(), "10.0.0.2");
}

// The retry call succeeds for a queued and for an ended item too, yet writes nothing. Its success
// therefore does not prove that an item was postponed.
TEST_F(DiagnosticOperationsTest, RetryTouchesOnlyARunningItem) {
  Create("op-a", {"10.0.0.1"});
  const int64_t id = Int("SELECT id FROM diagnostic_operation_items");
  ASSERT_TRUE(db_->RetryDiagnosticOperationItem(ctx_, id, "later", 5s).has_value());
  EXPECT_EQ(Item(id), "queued||0");
  auto it = Next();
  Finish(it, "done with it");
  ASSERT_TRUE(db_->RetryDiagnosticOperationItem(ctx_, id, "later", 5s).has_value());
  EXPECT_EQ(Item(id), "rejected|done with it|0");
}

// ---- Finishing ----------------------------------------------------------------------

TEST_F(DiagnosticOperationsTest, FinishAttachedActivatesTheHoldAndWritesTheEvent) {
  AddValidator("v1", "p1");
  Create("op-a", {"10.0.0.1"}, "h", "op note");
  auto it = TakeAndReserve("v1", "p1", "fip-1");
  // Postponing between reservation and finish makes the next Next load the reservation from the
  // database, not from the test's copy.
  ASSERT_TRUE(db_->RetryDiagnosticOperationItem(ctx_, it.ID, "checking", 2s).has_value());
  clock_.Advance(2s);
  it = Next();
  EXPECT_EQ(it.ValidatorID + "|" + it.PortID + "|" + it.FIPID, "v1|p1|fip-1");

  Finish(it, "", AttachedEvent(it));
  // The note "checking" and the retry time are both cleared when the item ends.
  EXPECT_EQ(Item(it.ID), "attached||0");
  auto holds = db_->ListDiagnosticHolds(ctx_);
  ASSERT_TRUE(holds.has_value());
  ASSERT_EQ(holds->size(), 1u);
  EXPECT_EQ((*holds)[0].Address, "10.0.0.1");
  EXPECT_EQ((*holds)[0].Note, "op note");
  EXPECT_EQ(State("v1"), "diagnostic");
  // The payload is compared as exact text, so its key order counts: nlohmann::json writes keys in
  // ascending order.
  EXPECT_EQ(Text("SELECT source_type || '|' || source_id || '|' || event_type || '|' || payload || '|' || "
                 "COALESCE(ip_id, 'null') FROM events"),
            "tolvane|v1|diagnostic_attached|"
            "{\"address\":\"10.0.0.1\",\"fip_id\":\"fip-1\",\"note\":\"op note\",\"validator_id\":\"v1\"}|null");
  EXPECT_EQ(NextAddress(), "<none>");
}

// Attached needs the hold that the reservation made; a failing event insert
// undoes the whole finish.
TEST_F(DiagnosticOperationsTest, FinishAttachedFailuresChangeNothing) {
  AddValidator("v1", "p1");
  Create("op-a", {"10.0.0.1"});
  Create("op-b", {"10.0.0.2"});

  // No reservation at all.
  auto bare = Next();
  std::string before = Dump();
  auto s = db_->FinishDiagnosticOperationItem(ctx_, bare, "", AttachedEvent(bare));
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(platform::Is(s.error(), ErrInvalidState)) << s.error().text();
  EXPECT_EQ(s.error().text(), fmt::format("diagnostic operation item {} has no pending hold: invalid state", bare.ID));
  EXPECT_EQ(Dump(), before);
  // Ends the op-a item, which is still running and due; otherwise Next could hand it out again
  // instead of the one from op-b.
  Finish(bare, "no");

  // A reservation, but the event names a queue row that does not exist.
  auto it = TakeAndReserve("v1", "p1", "fip-1");
  Event bad = AttachedEvent(it);
  // The look-ups in insertEvent simply give null and 0 for an absent row, so it is the ip_id value
  // itself that makes the insert fail.
  bad.IPID = 424242;
  before = Dump();
  s = db_->FinishDiagnosticOperationItem(ctx_, it, "", bad);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(Dump(), before);
  EXPECT_EQ(Item(it.ID), "running||0");
  // The hold is still tied to the item, so neither the status change nor the activation outlived
  // the failed event insert.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM diagnostic_holds WHERE pending_item_id = ?", {it.ID}), 1);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM events"), 0);
}

// Four rejections in turn: with a reservation, after a refused claim, with nothing reserved, and
// with a reservation that has no floating IP ID. Just the first and the last release a validator.
TEST_F(DiagnosticOperationsTest, FinishRejectedDropsOnlyItsOwnReservation) {
  AddValidator("v1", "p1");
  AddValidator("v2", "p2");
  AddValidator("v3", "p3");
  // An active hold of another address on v2.
  ASSERT_TRUE(db_->ClaimDiagnosticAtPort(ctx_, "v2", "p2", "10.0.9.9", "fip-9", "").has_value());

  // Reserved: the pending hold goes and its validator is idle again.
  Create("op-a", {"10.0.0.1"});
  auto it = TakeAndReserve("v1", "p1", "fip-1");
  // Moves the time past the reservation, so that updated_at must come from the finish itself.
  clock_.Advance(1s);
  Finish(it, "floating ip no longer matches the reservation");
  EXPECT_EQ(Item(it.ID), "rejected|floating ip no longer matches the reservation|0");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM diagnostic_holds WHERE address = '10.0.0.1'"), 0);
  EXPECT_EQ(Text("SELECT state || '|' || updated_at FROM validators WHERE validator_id = 'v1'"),
            "idle|" + timeToDB(db_->Now()));

  // The claim was refused because v2 already holds another address, but the
  // worker's copy names v2 and a floating IP: v2 and its hold stay.
  Create("op-b", {"10.0.0.2"});
  auto refused = Next();
  // Filled in before the claim, as in TakeAndReserve, so the copy still names v2 after the claim
  // is refused.
  refused.ValidatorID = "v2";
  refused.PortID = "p2";
  refused.FIPID = "fip-2";
  auto claim = db_->ReserveDiagnosticOperationItem(ctx_, refused);
  ASSERT_FALSE(claim.has_value());
  ASSERT_TRUE(platform::Is(claim.error(), ErrConflict)) << claim.error().text();
  Finish(refused, claim.error().text());
  EXPECT_EQ(State("v2"), "diagnostic");
  // Releasing by the validator named in the copy would have removed this hold; it has to go by the
  // item that the hold is pending for.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM diagnostic_holds WHERE address = '10.0.9.9' AND pending_item_id IS NULL"), 1);
  EXPECT_EQ(Item(refused.ID),
            "rejected|address \"10.0.0.2\" or validator \"v2\" is already held: conflict|0");

  // Nothing reserved, no floating IP: holds and validators untouched.
  Create("op-c", {"10.0.0.3"});
  auto plain = Next();
  // updated_at is part of the text, so even rewriting a validator with the same state would be
  // noticed.
  const std::string before = Text("SELECT group_concat(validator_id || state || updated_at) FROM validators") +
           Text("SELECT group_concat(address || COALESCE(pending_item_id, '-')) FROM diagnostic_holds");
  Finish(plain, "address is already on diagnostic");
  EXPECT_EQ(Text("SELECT group_concat(validator_id || state || updated_at) FROM validators") +
                Text("SELECT group_concat(address || COALESCE(pending_item_id, '-')) FROM diagnostic_holds"),
            before);

  // A reservation made without a floating IP id is still dropped: a pending
  // hold of an ended item could never be released.
  Create("op-d", {"10.0.0.4"});
  auto nofip = TakeAndReserve("v3", "p3", "");
  EXPECT_EQ(State("v3"), "diagnostic");
  Finish(nofip, "rejected");
  EXPECT_EQ(State("v3"), "idle");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM diagnostic_holds WHERE address = '10.0.0.4'"), 0);
}

}  // namespace
}  // namespace db
