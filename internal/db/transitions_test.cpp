// Tests of the claim and the forward transitions of queue rows, the reads of
// single rows and the checking and lease lists.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/db/db.h"
#include "internal/db/internal.h"
#include "internal/db/testutil.h"

namespace db {
namespace {

using namespace std::chrono_literals;
using testing::T;
using Strings = std::vector<std::string>;

using testing::kLease;

// Gives the suites below raw SQL access to validators and tables alongside the inherited helpers.
// Most tests build a state with Submit, AddValidator and Road, move the fake clock, call one
// method of db_, and then read columns back or compare whole-table dumps. The clock stands still
// until Advance is called, which is why exact timestamps can be expected.
class TransitionsFixture : public testing::QueueTest {
 protected:
  // A validator row; the port defaults to "port-<id>".
  void AddValidator(const std::string& id, std::string_view state = "idle",
                    std::optional<std::string> port = std::nullopt, std::optional<int64_t> current = std::nullopt) {
    // Leaving the port out and passing an empty one are different: nullopt becomes "port-v-1" for
    // v-1, while an empty string is stored as it is and gives a validator without a port.
    Exec("INSERT INTO validators (validator_id, os_port_id, state, current_ip_id) VALUES (?, ?, ?, ?)",
         {id, port.value_or("port-" + id), state, current});
  }

  // Every row of the table, every column, in rowid order.
  std::string Dump(std::string_view table) {
    // The table name heads the text so that dumps of several tables can be joined and a difference
    // can still be traced to its table. NULL is spelled out, because a column changing from NULL
    // to an empty string must show up as a change.
    std::string out = fmt::format("[{}]\n", table);
    auto s = db_->Query(ctx_, fmt::format("SELECT * FROM {} ORDER BY rowid", table), {}, [&](const Row& r) {
      for (int i = 0; i < r.Columns(); i++) out += (r.IsNull(i) ? std::string("NULL") : r.Text(i)) + "|";
      out += "\n";
      return platform::OK();
    });
    EXPECT_TRUE(s.has_value()) << table << ": " << s.error().text();
    return out;
  }

  // Everything a queue transition could touch.
  std::string DumpAll() {
    // The proof that a refused call changed nothing reaches only as far as this list. A table that
    // a transition starts writing to has to be added here, or a stray write to it would go
    // unnoticed.
    std::string out;
    for (const char* t : {"ip_queue", "validators", "run_results", "check_runs", "ip_site_checks",
                          "ip_self_check_failures", "ip_registry"})
      out += Dump(t);
    return out;
  }

  // The column is formatted into the SQL because a placeholder can bind only values. Callers can
  // therefore pass whole expressions, and they wrap nullable columns in IFNULL, since joining with
  // NULL through || makes the entire result NULL.
  std::string ValidatorCol(std::string_view column, std::string_view v) {
    return Text(fmt::format("SELECT {} FROM validators WHERE validator_id = ?", column), {v});
  }
};

// ---- ClaimNextQueued ------------------------------------------------------------

using ClaimNextQueuedTest = TransitionsFixture;

// Each case breaks one condition for claiming while a queued row is waiting, so an empty answer
// can only come from the validator. The last part turns this round: the validator is eligible and
// the queue has nothing to give.
TEST_F(ClaimNextQueuedTest, IneligibleValidatorClaimsNothingAndChangesNothing) {
  const int64_t queued = Submit("10.0.0.1");
  const int64_t finished = Submit("10.0.0.2");
  // The finished row gives the cases that hold something a real row to point at. It must not be
  // the queued one, or the claim could be refused because that row is already held and not because
  // of the validator.
  Exec("UPDATE ip_queue SET state = 'done' WHERE id = ?", {finished});

  struct Case {
    const char* name;
    bool exists;
    const char* state;
    std::optional<std::string> port;
    std::optional<int64_t> current;
  } cases[] = {
      {"unknown validator", false, "", std::nullopt, std::nullopt},
      {"assigned", true, "assigned", std::nullopt, finished},
      {"unreachable", true, "unreachable", std::nullopt, std::nullopt},
      {"diagnostic", true, "diagnostic", std::nullopt, std::nullopt},
      {"idle but still holding a row", true, "idle", std::nullopt, finished},
      {"idle without a port", true, "idle", std::string(""), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the validators are reset between cases. The queued row can be shared because no case is
    // expected to claim it.
    Exec("DELETE FROM validators");
    if (c.exists) AddValidator("v-1", c.state, c.port, c.current);
    const std::string before = Dump("ip_queue") + Dump("validators");
    // With the clock moved on, even a write that only refreshed updated_at would make the dumps
    // differ.
    clock_.Advance(1s);

    auto r = db_->ClaimNextQueued(ctx_, "v-1", kLease);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    // Having nothing to claim is not an error: the outer result succeeds and the optional inside
    // it is empty.
    EXPECT_FALSE(r->has_value());
    EXPECT_EQ(Dump("ip_queue") + Dump("validators"), before);
  }
  EXPECT_EQ(Col("state || '/' || IFNULL(owner_validator_id, 'none')", queued), "queued/none");

  // An idle validator with a port but nothing queued.
  Exec("DELETE FROM validators");
  AddValidator("v-1");
  // This takes away the last queued row, leaving one done and one failed, neither of which may be
  // handed out.
  Exec("UPDATE ip_queue SET state = 'failed' WHERE id = ?", {queued});
  auto r = db_->ClaimNextQueued(ctx_, "v-1", kLease);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(ValidatorCol("state || '/' || IFNULL(current_ip_id, 'none')", "v-1"), "idle/none");
}

// Checks the returned item and the stored rows separately, since the claim has to update the queue
// row and the validator together and also report the new values to its caller.
TEST_F(ClaimNextQueuedTest, ClaimedItemLeaseAndValidator) {
  const int64_t id = Submit("10.0.0.1");
  // Three different values, so that a mix-up between these columns in the returned item would be
  // seen. They also show that claiming keeps the attempt number at 3; a new attempt begins with a
  // requeue, not with a claim.
  Exec("UPDATE ip_queue SET attempt_number = 3, retry_count = 2, sequence = 7 WHERE id = ?", {id});
  AddValidator("v-1");
  // A fraction of a second shows that times keep their precision: the claim is stamped
  // 10:00:00.25, and the 90 second lease counted from there ends at 10:01:30.25.
  clock_.Advance(250ms);

  auto r = db_->ClaimNextQueued(ctx_, "v-1", kLease);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  ASSERT_TRUE(r->has_value());
  // The first star opens the result and the second the optional; both were asserted just above.
  const IPQueueItem& it = **r;
  EXPECT_EQ(it.ID, id);
  EXPECT_EQ(it.IPAddress, "10.0.0.1");
  EXPECT_EQ(it.Sequence, 7);
  EXPECT_EQ(it.AttemptNumber, 3);
  EXPECT_EQ(it.RetryCount, 2);
  EXPECT_EQ(it.State, "assigning_fip");
  EXPECT_EQ(it.OwnerValidatorID, std::optional<std::string>("v-1"));
  EXPECT_EQ(it.AssignedAt, std::optional(T("2024-05-01T10:00:00.25Z")));
  EXPECT_EQ(it.LeaseExpiresAt, std::optional(T("2024-05-01T10:01:30.25Z")));
  // Only what the caller needs is filled in.
  EXPECT_EQ(it.RegistryID, 0);
  EXPECT_EQ(it.CycleID, 0);
  EXPECT_EQ(it.FIPID, "");
  EXPECT_FALSE(it.CheckingStartedAt.has_value());

  EXPECT_EQ(Col("state", id), "assigning_fip");
  EXPECT_EQ(Col("owner_validator_id", id), "v-1");
  EXPECT_EQ(Col("assigned_at", id), "2024-05-01T10:00:00.25Z");
  EXPECT_EQ(Col("lease_expires_at", id), "2024-05-01T10:01:30.25Z");
  EXPECT_EQ(Col("updated_at", id), "2024-05-01T10:00:00.25Z");
  EXPECT_EQ(ValidatorCol("state", "v-1"), "assigned");
  EXPECT_EQ(ValidatorCol("current_ip_id", "v-1"), std::to_string(id));
  EXPECT_EQ(ValidatorCol("updated_at", "v-1"), "2024-05-01T10:00:00.25Z");
}

// B has the lower sequence, so it is the answer unless the setup bars it, and A is the fallback. A
// failure bars B when v-1 recorded it at or after the round start: cycles 5 and 6 count, cycle 4
// does not.
TEST_F(ClaimNextQueuedTest, LowestSequenceWithoutHoldOrCurrentRoundFailure) {
  // Row A has sequence 4, row B sequence 2; B starts its round at cycle 5.
  struct Case {
    const char* name;
    // Receives B's registry id, because failures are recorded against the registry entry and not
    // against the queue row.
    std::function<void(int64_t reg_b)> setup;
    const char* want;
  } cases[] = {
      {"lowest sequence", [](int64_t) {}, "10.0.0.2"},
      {"hold on the address",
       [this](int64_t) {
         // The hold belongs to v-diag and not to the claiming validator, and it is matched by
         // address.
         Exec("INSERT INTO diagnostic_holds (address, validator_id, created_at) VALUES ('10.0.0.2', 'v-diag', ?)",
                {Now()});
       },
       "10.0.0.1"},
      {"pending hold on the address",
       [this](int64_t) {
         // A pending hold refers to an item of an operation, so both of those are inserted first
         // and the hold then names item 1. The claim must respect it just like a hold without a
         // pending item.
         Exec("INSERT INTO diagnostic_operations (id, note, request_hash, created_at) VALUES ('op-1', '', 'h', ?)",
                {Now()});
         Exec(
             "INSERT INTO diagnostic_operation_items (id, operation_id, address, requested_validator) "
             "VALUES (1, 'op-1', '10.0.0.2', 'v-diag')");
         Exec(
             "INSERT INTO diagnostic_holds (address, validator_id, created_at, pending_item_id) "
             "VALUES ('10.0.0.2', 'v-diag', ?, 1)",
             {Now()});
       },
       "10.0.0.1"},
      {"hold on another address",
       [this](int64_t) {
         // The control for the two cases above: a hold bars only its own address, so B is still
         // taken first.
         Exec("INSERT INTO diagnostic_holds (address, validator_id, created_at) VALUES ('10.0.0.9', 'v-diag', ?)",
                {Now()});
       },
       "10.0.0.2"},
      {"own failure at the round start",
       [this](int64_t reg) {
         Exec(
             "INSERT INTO ip_self_check_failures (registry_id, cycle_id, attempt_number, validator_id, failed_at) "
             "VALUES (?, 5, 1, 'v-1', ?)",
             {reg, Now()});
       },
       "10.0.0.1"},
      {"own failure after the round start",
       [this](int64_t reg) {
         // Cycle 6 is later than the row's own cycle 5. It still bars the row, which shows a
         // comparison from the round start onwards and not a test for equality with it.
         Exec(
             "INSERT INTO ip_self_check_failures (registry_id, cycle_id, attempt_number, validator_id, failed_at) "
             "VALUES (?, 6, 1, 'v-1', ?)",
             {reg, Now()});
       },
       "10.0.0.1"},
      {"own failure of the previous round",
       [this](int64_t reg) {
         // Cycle 4 lies before the round start of 5, so the failure belongs to a finished round
         // and v-1 may try the address again.
         Exec(
             "INSERT INTO ip_self_check_failures (registry_id, cycle_id, attempt_number, validator_id, failed_at) "
             "VALUES (?, 4, 1, 'v-1', ?)",
             {reg, Now()});
       },
       "10.0.0.2"},
      {"another validator's failure",
       [this](int64_t reg) {
         // The cycle is the same as in the barred case and only the validator differs: a failure
         // of v-2 says nothing about whether v-1 can take the row.
         Exec(
             "INSERT INTO ip_self_check_failures (registry_id, cycle_id, attempt_number, validator_id, failed_at) "
             "VALUES (?, 5, 1, 'v-2', ?)",
             {reg, Now()});
       },
       "10.0.0.2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FreshStore();
    const int64_t a = Submit("10.0.0.1");
    const int64_t b = Submit("10.0.0.2");
    // The sequences run against the order of submission, so picking the row with the lowest id
    // would give the wrong address.
    Exec("UPDATE ip_queue SET sequence = 4 WHERE id = ?", {a});
    Exec("UPDATE ip_queue SET sequence = 2, cycle_id = 5, sc_round_start_cycle = 5 WHERE id = ?", {b});
    AddValidator("v-1");
    // A busy validator that has not failed B keeps B's round going.
    AddValidator("v-2", "assigned");
    c.setup(Int("SELECT registry_id FROM ip_queue WHERE id = ?", {b}));

    auto r = db_->ClaimNextQueued(ctx_, "v-1", kLease);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->IPAddress, c.want);
  }
}

// Three validators compete for two rows. Each claim must see what the one before it took, and the
// third must come back empty and leave v-3 idle.
TEST_F(ClaimNextQueuedTest, TwoValidatorsTakeDifferentRows) {
  const int64_t a = Submit("10.0.0.1");
  const int64_t b = Submit("10.0.0.2");
  AddValidator("v-1");
  AddValidator("v-2");
  AddValidator("v-3");

  auto r1 = db_->ClaimNextQueued(ctx_, "v-1", kLease);
  auto r2 = db_->ClaimNextQueued(ctx_, "v-2", kLease);
  auto r3 = db_->ClaimNextQueued(ctx_, "v-3", kLease);
  // The order matters: each result is tested before its optional is read. For r3 only success is
  // required here, because being empty is its expected outcome.
  ASSERT_TRUE(r1 && *r1 && r2 && *r2 && r3);
  EXPECT_EQ((*r1)->ID, a);
  EXPECT_EQ((*r2)->ID, b);
  EXPECT_FALSE(r3->has_value());
  EXPECT_EQ(Col("owner_validator_id", a), "v-1");
  EXPECT_EQ(Col("owner_validator_id", b), "v-2");
  EXPECT_EQ(ValidatorCol("current_ip_id", "v-2"), std::to_string(b));
  EXPECT_EQ(ValidatorCol("state || '/' || IFNULL(current_ip_id, 'none')", "v-3"), "idle/none");
}

// One row never has two holders: a finished row resubmitted before its
// release, or any queued row a validator still points at, is not handed to
// another validator while that hold lasts.
TEST_F(ClaimNextQueuedTest, RowHasOneHolderAtATime) {
  struct Case {
    const char* name;
    std::function<void(int64_t id)> setup;
    const char* want_v1;       // v-1 after the setup
    bool v2_claims;            // before any reconciliation
  } cases[] = {
      {"resubmitted before its release",
       [this](int64_t id) {
         // Finishing a row does not free its validator, so v-1 still holds it when the address is
         // submitted again. The resubmission itself must end that hold, which is why v-1 is
         // expected to be idle and v-2 can claim at once.
         Road(id, "v-1", "done");
         auto r = db_->SubmitIPs(ctx_, {"10.0.0.1"});
         ASSERT_TRUE(r && r->Requeued == Strings{"10.0.0.1"});
       },
       "idle/none", true},
      {"a queued row still pointed at",
       [this](int64_t id) {
         // Written directly to produce a mismatch: v-1 points at a row that is queued and has no
         // owner. The claim has to look at the validators' pointers as well as the row's state to
         // notice it.
         Exec("UPDATE validators SET state = 'assigned', current_ip_id = ? WHERE validator_id = 'v-1'", {id});
       },
       "assigned/1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FreshStore();
    const int64_t id = Submit("10.0.0.1");
    // The expected holder texts contain the id literally, as in "assigned/1", so the case makes
    // sense only if the fresh store numbers its first row 1.
    ASSERT_EQ(id, 1);
    AddValidator("v-1");
    AddValidator("v-2");
    // A failed ASSERT inside the setup leaves only the lambda. This wrapper stops the test as
    // well, so the checks do not run on a half-built state.
    ASSERT_NO_FATAL_FAILURE(c.setup(id));
    EXPECT_EQ(Holder("v-1"), c.want_v1);

    auto claimed = db_->ClaimNextQueued(ctx_, "v-2", kLease);
    ASSERT_TRUE(claimed.has_value()) << claimed.error().text();
    EXPECT_EQ(claimed->has_value(), c.v2_claims);
    if (!c.v2_claims) {
      // The stale hold ends at the next reconciliation; then the row is free.
      ASSERT_OK(db_->ReconcileValidators(ctx_));
      claimed = db_->ClaimNextQueued(ctx_, "v-2", kLease);
      ASSERT_TRUE(claimed.has_value() && claimed->has_value());
    }
    // Counts the pointers from the validators' side. The owner column can name only one validator
    // and so could not reveal a second holder.
    EXPECT_EQ(Int("SELECT COUNT(*) FROM validators WHERE current_ip_id = ?", {id}), 1);
    EXPECT_EQ(Holder("v-2"), "assigned/1");
    EXPECT_EQ(Col("owner_validator_id", id), "v-2");
  }
}

// ---- Guarded transitions ------------------------------------------------------

using QueueTransitionTest = TransitionsFixture;

// Every operation here comes too late or from the wrong caller. Each must return ErrInvalidState,
// name the row and leave all dumped tables as they were. Attempt(id) is read when the operation
// runs, after the setup, so it means the row's current attempt and Attempt(id) - 1 the one before.
TEST_F(QueueTransitionTest, LostRaceFailsWithInvalidStateAndChangesNothing) {
  using Op = std::function<Status(int64_t id)>;
  using Setup = std::function<void(int64_t id)>;
  struct Case {
    const char* name;
    Setup setup;
    Op op;
  } cases[] = {
      {"SetChecking on a queued row", [](int64_t) {},
       [this](int64_t id) { return db_->SetChecking(ctx_, id, "", Attempt(id), kLease); }},
      {"SetAggregating on a row awaiting its self-check",
       [this](int64_t id) { Road(id, "v-1", "awaiting_self_check"); },
       [this](int64_t id) { return db_->SetAggregating(ctx_, id); }},
      {"SetAggregating twice",
       [this](int64_t id) { Road(id, "v-1", "aggregating"); },
       [this](int64_t id) { return db_->SetAggregating(ctx_, id); }},
      {"FinishIPExpected on a cancelled row",
       [this](int64_t id) {
         Road(id, "v-1", "aggregating");
         ASSERT_OK(db_->CancelIP(ctx_, id));
       },
       [this](int64_t id) { return db_->FinishIPExpected(ctx_, id, "pass", 3); }},
      {"MarkFIPOccupied on a done row", [this](int64_t id) { Road(id, "v-1", "done"); },
       [this](int64_t id) { return db_->MarkFIPOccupied(ctx_, id, "v-1", Attempt(id)); }},
      {"MarkFIPOccupied after a cancel",
       [this](int64_t id) {
         Road(id, "v-1", "assigning_fip");
         ASSERT_OK(db_->CancelIP(ctx_, id));
       },
       [this](int64_t id) { return db_->MarkFIPOccupied(ctx_, id, "v-1", Attempt(id)); }},
      // A stale association task: its lease was reclaimed and another
      // validator claimed the row. It must not end that validator's attempt.
      {"MarkFIPOccupied by the former owner after a reclaim",
       [this](int64_t id) { ClaimedAgain(id, "assigning_fip", "v-2"); },
       [this](int64_t id) { return db_->MarkFIPOccupied(ctx_, id, "v-1", Attempt(id)); }},
      {"MarkFIPOccupied of an earlier attempt on the same validator",
       [this](int64_t id) { ClaimedAgain(id, "assigning_fip", "v-1"); },
       [this](int64_t id) { return db_->MarkFIPOccupied(ctx_, id, "v-1", Attempt(id) - 1); }},
      {"SetFIPAssociated after the row was requeued",
       [this](int64_t id) {
         Road(id, "v-1", "assigning_fip");
         // The requeue raises the attempt number by one, so the late call passes Attempt(id) - 1,
         // the attempt it was really working on.
         ASSERT_OK(db_->RequeueOrFail(ctx_, id, "v-1", Attempt(id), 3));
       },
       [this](int64_t id) { return db_->SetFIPAssociated(ctx_, id, "v-1", Attempt(id) - 1, "fip-late", kLease); }},
      {"SetFIPAssociated of an earlier attempt on the same validator",
       [this](int64_t id) { ClaimedAgain(id, "assigning_fip", "v-1"); },
       [this](int64_t id) { return db_->SetFIPAssociated(ctx_, id, "v-1", Attempt(id) - 1, "fip-late", kLease); }},
      {"SetFIPAssociated by another validator",
       [this](int64_t id) { Road(id, "v-1", "assigning_fip"); },
       [this](int64_t id) { return db_->SetFIPAssociated(ctx_, id, "v-2", Attempt(id), "fip-x", kLease); }},
      {"SetFIPAssociated on an unknown id", [](int64_t) {},
       [this](int64_t id) { return db_->SetFIPAssociated(ctx_, id + 100, "", 1, "fip-x", kLease); }},
      {"SetChecking of an earlier attempt on the same validator",
       [this](int64_t id) { ClaimedAgain(id, "awaiting_self_check", "v-1"); },
       [this](int64_t id) { return db_->SetChecking(ctx_, id, "v-1", Attempt(id) - 1, kLease); }},
      {"ReleaseFIP after a resubmission",
       [this](int64_t id) {
         // The resubmission puts the finished row back in the queue, so the release from the
         // earlier pass no longer applies to it.
         Road(id, "v-1", "done");
         auto r = db_->SubmitIPs(ctx_, {"10.0.0.1"});
         ASSERT_TRUE(r && r->Requeued == Strings{"10.0.0.1"});
       },
       [this](int64_t id) { return db_->ReleaseFIP(ctx_, id, "v-1"); }},
      {"ReleaseFIP by a validator that is not the owner",
       [this](int64_t id) {
         Road(id, "v-1", "done");
         // v-2 is made to point at the row while v-1 remains its owner. A validator's own pointer
         // is therefore not enough for a release; the row has to name it too.
         Exec("UPDATE validators SET state = 'assigned', current_ip_id = ? WHERE validator_id = 'v-2'", {id});
       },
       [this](int64_t id) { return db_->ReleaseFIP(ctx_, id, "v-2"); }},
      {"ReleaseFIP of a row still checking",
       [this](int64_t id) { Road(id, "v-1", "checking"); },
       [this](int64_t id) { return db_->ReleaseFIP(ctx_, id, "v-1"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FreshStore();
    const int64_t id = Submit("10.0.0.1");
    AddValidator("v-1");
    AddValidator("v-2");
    ASSERT_NO_FATAL_FAILURE(c.setup(id));
    // Taken after the setup, so that the comparison covers the refused call alone; the clock then
    // moves on so that a rewritten timestamp cannot match the old one.
    const std::string before = DumpAll();
    clock_.Advance(1s);

    auto s = c.op(id);
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(platform::Is(s.error(), ErrInvalidState)) << s.error().text();
    EXPECT_NE(s.error().text().find("ip_id "), std::string::npos) << s.error().text();
    EXPECT_EQ(DumpAll(), before);
  }
}

// Pins the whole message: the row, the state the transition needed, and then the text of the
// wrapped error. The row is still queued here, yet the message names assigning_fip, the state
// required and not the one found.
TEST_F(QueueTransitionTest, StateErrorTextsNameTheRow) {
  const int64_t id = Submit("10.0.0.1");
  auto s = db_->SetFIPAssociated(ctx_, id, "", Attempt(id), "fip-1", kLease);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().text(), fmt::format("ip_id {} is no longer assigning_fip: invalid state", id));
}

// The late verdict is refused, so the cancellation stays on the row and in the run's result. The
// result has no expected count, because 4 came with the refused call, and the run is finalized
// because its only row has ended.
TEST_F(QueueTransitionTest, CancelDuringAggregationWins) {
  const int64_t id = Submit("10.0.0.1");
  AddValidator("v-1");
  Road(id, "v-1", "aggregating");
  const int64_t run = Int("SELECT run_id FROM ip_queue WHERE id = ?", {id});
  ASSERT_OK(db_->CancelIP(ctx_, id));
  clock_.Advance(1s);

  EXPECT_FALSE(db_->FinishIPExpected(ctx_, id, "pass", 4).has_value());
  EXPECT_EQ(Col("state || '/' || overall_result", id), "failed/cancelled");
  EXPECT_EQ(Text("SELECT verdict || '/' || IFNULL(expected_checks, 'none') FROM run_results WHERE run_id = ?", {run}),
            "cancelled/none");
  EXPECT_EQ(Text("SELECT state FROM check_runs WHERE id = ?", {run}), "finalized");
}

// Walks one row from claim to release in steps of ten seconds, so each timestamp shows which call
// wrote it. A lease is renewed from the time of the call, not from its previous end: association
// at 10:00:10 gives 10:01:40, and checking at 10:00:20 gives 10:01:50.
TEST_F(QueueTransitionTest, ForwardRoadRenewsTheLeaseAndReleaseFreesTheValidator) {
  const int64_t id = Submit("10.0.0.1");
  AddValidator("v-1");
  Road(id, "v-1", "assigning_fip");

  clock_.Advance(10s);
  ASSERT_OK(db_->SetFIPAssociated(ctx_, id, "v-1", Attempt(id), "fip-1", kLease));
  EXPECT_EQ(Col("state || '/' || fip_id", id), "awaiting_self_check/fip-1");
  EXPECT_EQ(Col("fip_associated_at", id), "2024-05-01T10:00:10Z");
  EXPECT_EQ(Col("lease_expires_at", id), "2024-05-01T10:01:40Z");

  clock_.Advance(10s);
  ASSERT_OK(db_->SetChecking(ctx_, id, "v-1", Attempt(id), kLease));
  EXPECT_EQ(Col("state", id), "checking");
  EXPECT_EQ(Col("checking_started_at", id), "2024-05-01T10:00:20Z");
  EXPECT_EQ(Col("lease_expires_at", id), "2024-05-01T10:01:50Z");

  ASSERT_OK(db_->SetEgressComplete(ctx_, id, 1, "v-1"));
  ASSERT_OK(db_->SetEgressComplete(ctx_, id + 100, 1, "v-1"));  // unknown id: no error
  EXPECT_EQ(Col("egress_complete", id), "1");

  clock_.Advance(10s);
  ASSERT_OK(db_->SetAggregating(ctx_, id));
  ASSERT_OK(db_->FinishIPExpected(ctx_, id, "pass", 2));
  EXPECT_EQ(Col("state || '/' || overall_result", id), "done/pass");
  // The verdict leaves the validator, the owner and the floating IP alone.
  EXPECT_EQ(ValidatorCol("state || '/' || current_ip_id", "v-1"), fmt::format("assigned/{}", id));

  clock_.Advance(10s);
  // The release is a step of its own after the verdict. It frees the validator and stamps the
  // time, but the row keeps its owner and floating IP as a record of who handled it.
  ASSERT_OK(db_->ReleaseFIP(ctx_, id, "v-1"));
  EXPECT_EQ(Col("fip_released_at", id), "2024-05-01T10:00:40Z");
  EXPECT_EQ(Col("owner_validator_id || '/' || fip_id", id), "v-1/fip-1");
  EXPECT_EQ(ValidatorCol("state || '/' || IFNULL(current_ip_id, 'none')", "v-1"), "idle/none");

  // Reads the row through GetIP too, which fills in the registry and cycle ids that a claimed item
  // leaves at zero.
  auto item = db_->GetIP(ctx_, id);
  ASSERT_TRUE(item.has_value()) << item.error().text();
  EXPECT_EQ(item->State, "done");
  EXPECT_EQ(item->AggregatedAt, std::optional(T("2024-05-01T10:00:30Z")));
  EXPECT_EQ(item->FIPReleasedAt, std::optional(T("2024-05-01T10:00:40Z")));
  EXPECT_GT(item->RegistryID, 0);
  EXPECT_EQ(item->CycleID, 1);
}

// Three rows share one run, which must stay open until the last of them has a verdict. A fail ends
// the row as failed, while pass and partial both end it as done.
TEST_F(QueueTransitionTest, FinishIPExpectedRecordsTheVerdictAndFinalizesTheLastRow) {
  auto sub = db_->SubmitIPs(ctx_, {"10.0.0.1", "10.0.0.2", "10.0.0.3"});
  ASSERT_TRUE(sub.has_value());
  // Jumps straight to the state that FinishIPExpected needs. No validator is involved, so a
  // verdict does not depend on the row having an owner.
  Exec("UPDATE ip_queue SET state = 'aggregating'");
  const int64_t run = Int("SELECT id FROM check_runs");
  // Two stored checks of the first address's cycle.
  Exec(
      "INSERT INTO checks (registry_id, cycle_id, ip_id, ip_address, attempt_number, source, check_type, target, "
      "success, checked_at) SELECT registry_id, cycle_id, id, ip_address, 1, 'egress', t, '', 1, ? "
      "FROM ip_queue, (SELECT 'tcp-80' AS t UNION ALL SELECT 'icmp') WHERE ip_address = '10.0.0.1'",
      {Now()});

  struct Case {
    const char* addr;
    const char* verdict;
    // A negative count means that the number is unknown and is stored as NULL, while 0 is a real
    // count and stays 0. The cases with -1 and 0 keep the two apart.
    int64_t expected;
    const char* want_state;
    const char* want_result;  // verdict/expected/recorded
    const char* want_run;
  } cases[] = {
      {"10.0.0.1", "fail", 5, "failed", "fail/5/2", "open"},
      {"10.0.0.2", "pass", 0, "done", "pass/0/0", "open"},
      {"10.0.0.3", "partial", -1, "done", "partial/none/0", "finalized"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    clock_.Advance(1s);
    const int64_t id = Int("SELECT id FROM ip_queue WHERE ip_address = ?", {c.addr});
    ASSERT_OK(db_->FinishIPExpected(ctx_, id, c.verdict, c.expected));
    EXPECT_EQ(Col("state", id), c.want_state);
    EXPECT_EQ(Col("overall_result", id), c.verdict);
    EXPECT_EQ(Col("aggregated_at", id), Now());
    EXPECT_EQ(Text("SELECT verdict || '/' || IFNULL(expected_checks, 'none') || '/' || recorded_checks "
                   "FROM run_results WHERE run_id = ? AND ip_address = ?",
                   {run, c.addr}),
              c.want_result);
    EXPECT_EQ(Text("SELECT cycle_id FROM run_results WHERE run_id = ? AND ip_address = ?", {run, c.addr}),
              Col("cycle_id", id));
    EXPECT_EQ(Text("SELECT state FROM check_runs WHERE id = ?", {run}), c.want_run);
  }
  // The clock moves one second per case, so 10:00:03 shows that the third verdict closed the run.
  EXPECT_EQ(Text("SELECT finalized_at FROM check_runs WHERE id = ?", {run}), "2024-05-01T10:00:03Z");
}

// An occupied address ends without a result: the row gives up its owner, floating IP and lease and
// gets no verdict. Naming the validator also frees it; with an empty name the row still ends, but
// v-1 keeps pointing at it.
TEST_F(QueueTransitionTest, MarkFIPOccupiedLeavesNoVerdict) {
  struct Case {
    const char* validator;
    const char* want_validator;
  } cases[] = {
      {"", "assigned/1"},
      {"v-1", "idle/none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.validator);
    FreshStore();
    const int64_t id = Submit("10.0.0.1");
    ASSERT_EQ(id, 1);
    AddValidator("v-1");
    Road(id, "v-1", "assigning_fip");
    clock_.Advance(1s);

    ASSERT_OK(db_->MarkFIPOccupied(ctx_, id, c.validator, Attempt(id)));
    EXPECT_EQ(Col("state", id), "occupied");
    EXPECT_EQ(Col("owner_validator_id", id), "<null>");
    EXPECT_EQ(Col("fip_id", id), "");
    EXPECT_EQ(Col("lease_expires_at", id), "<null>");
    EXPECT_EQ(Col("overall_result", id), "");
    EXPECT_EQ(Col("aggregated_at", id), "2024-05-01T10:00:01Z");
    EXPECT_EQ(ValidatorCol("state || '/' || IFNULL(current_ip_id, 'none')", "v-1"), c.want_validator);
    EXPECT_EQ(Int("SELECT COUNT(*) FROM run_results"), 0);
    // The run had only this row and no result: finalized and dropped.
    EXPECT_EQ(Int("SELECT COUNT(*) FROM check_runs"), 0);
  }
}

// Follows the completion marks of one row over two attempts. Marks are stored per row, attempt and
// site, so a requeue needs no clean-up: the old marks remain readable under attempt 1 but no
// longer count for the row.
TEST_F(QueueTransitionTest, SiteCompletionCountsForTheCurrentAttemptOnly) {
  const int64_t a = Submit("10.0.0.1");
  const int64_t b = Submit("10.0.0.2");
  AddValidator("v-1");
  AddValidator("v-2");
  Road(a, "v-1", "checking");
  Road(b, "v-2", "checking");
  // Listed by sequence, not by id.
  Exec("UPDATE ip_queue SET sequence = 10 WHERE id = ?", {a});

  auto ids = [](const Result<std::vector<IPQueueItem>>& r) {
    std::vector<int64_t> out;
    EXPECT_TRUE(r.has_value()) << r.error().text();
    if (r) {
      for (const auto& it : *r) out.push_back(it.ID);
    }
    return out;
  };
  using IDs = std::vector<int64_t>;
  EXPECT_EQ(ids(db_->ListChecking(ctx_)), (IDs{b, a}));

  ASSERT_OK(db_->SetSiteComplete(ctx_, a, 1, 2));
  clock_.Advance(1500ms);
  // Marking the same site again updates the existing mark instead of adding one, and the later
  // time wins: completed_at becomes 10:00:01.5.
  ASSERT_OK(db_->SetSiteComplete(ctx_, a, 1, 2));
  ASSERT_OK(db_->SetSiteComplete(ctx_, a + 100, 1, 2));  // unknown row: nothing, no error
  EXPECT_EQ(Int("SELECT COUNT(*) FROM ip_site_checks"), 1);
  EXPECT_EQ(Text("SELECT completed_at FROM ip_site_checks WHERE ip_id = ? AND site_idx = 2", {a}),
            "2024-05-01T10:00:01.5Z");
  // A row that is not complete does not count.
  Exec("INSERT INTO ip_site_checks (ip_id, attempt_number, site_idx, complete) VALUES (?, 1, 3, 0)", {a});

  // The whole window's completions, by row, for each row's current attempt.
  using Completions = std::map<int64_t, std::set<int64_t>>;
  auto all = [&] {
    auto r = db_->ListCheckingSiteCompletions(ctx_);
    EXPECT_TRUE(r.has_value()) << r.error().text();
    return r.value_or(Completions{});
  };

  // Three views of the same mark: the sites done for one attempt, the sites done for all rows in
  // checking, and the rows that a given site still has to check. The last one leaves out a for
  // site 2 but keeps it for site 3, whose mark is not complete.
  auto done = db_->ListCompletedSiteIndices(ctx_, a, 1);
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(*done, (std::set<int64_t>{2}));
  EXPECT_EQ(all(), (Completions{{a, {2}}}));
  EXPECT_EQ(ids(db_->ListCheckingForSite(ctx_, 2)), (IDs{b}));
  EXPECT_EQ(ids(db_->ListCheckingForSite(ctx_, 3)), (IDs{b, a}));

  // A requeue starts a new attempt that no site has completed.
  ASSERT_OK(db_->RequeueOrFail(ctx_, a, "v-1", Attempt(a), 3));
  Road(a, "v-1", "checking");
  EXPECT_EQ(Col("attempt_number", a), "2");
  EXPECT_EQ(ids(db_->ListCheckingForSite(ctx_, 2)), (IDs{b, a}));
  done = db_->ListCompletedSiteIndices(ctx_, a, 2);
  ASSERT_TRUE(done.has_value());
  EXPECT_TRUE(done->empty());
  done = db_->ListCompletedSiteIndices(ctx_, a, 1);
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(*done, (std::set<int64_t>{2}));
  EXPECT_EQ(all(), Completions{}) << "the earlier attempt's completion is not the new one's";
  // The marks now carry different attempts, 2 for a and 1 for b, so the combined list has to
  // compare each mark with its own row's attempt.
  ASSERT_OK(db_->SetSiteComplete(ctx_, a, 2, 1));
  ASSERT_OK(db_->SetSiteComplete(ctx_, b, 1, 3));
  EXPECT_EQ(all(), (Completions{{a, {1}}, {b, {3}}}));
}

// A completion report names the attempt it was made for: a report that lost
// a race against a requeue, a hand-over or the end of checking changes nothing.
TEST_F(QueueTransitionTest, CompletionMarksApplyOnlyToTheAttemptTheyWereMadeFor) {
  struct Case {
    std::string name;
    std::string_view road;  // how far v-1 takes the row
    bool requeue;           // then requeued and taken to checking again (attempt 2)
    int64_t attempt;
    std::string validator;  // named by the egress report
    bool egress;            // the egress mark applies
    bool site;              // the site mark applies
  };
  const std::vector<Case> cases = {
      {"checking, this attempt, its holder", "checking", false, 1, "v-1", true, true},
      {"an earlier attempt", "checking", true, 1, "v-1", false, false},
      {"the new attempt", "checking", true, 2, "v-1", true, true},
      {"another validator", "checking", false, 1, "v-2", false, true},
      {"no validator", "checking", false, 1, "", false, true},
      {"a later attempt than the row's", "checking", false, 2, "v-1", false, false},
      {"self-check still awaited", "awaiting_self_check", false, 1, "v-1", false, false},
      {"already aggregating", "aggregating", false, 1, "v-1", false, false},
      {"finished", "done", false, 1, "v-1", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FreshStore();
    AddValidator("v-1");
    AddValidator("v-2");
    const int64_t id = Submit("10.0.0.1");
    Road(id, "v-1", c.road);
    if (c.requeue) {
      ASSERT_OK(db_->RequeueOrFail(ctx_, id, "v-1", Attempt(id), 3));
      Road(id, "v-1", "checking");
    }
    // Both dumps are taken once the row is in place, so they serve as the baseline for whichever
    // mark is expected to be dropped.
    const std::string queue = Dump("ip_queue");
    const std::string sites = Dump("ip_site_checks");
    clock_.Advance(1s);
    ASSERT_OK(db_->SetEgressComplete(ctx_, id, c.attempt, c.validator));
    ASSERT_OK(db_->SetSiteComplete(ctx_, id, c.attempt, 2));
    if (c.egress) {
      EXPECT_EQ(Col("egress_complete", id), "1");
    } else {
      // This also covers the site call made in between. When another validator reports, the site
      // mark is stored but the egress mark is not, so storing a site mark must leave the queue row
      // untouched.
      EXPECT_EQ(Dump("ip_queue"), queue);
    }
    if (c.site) {
      auto done = db_->ListCompletedSiteIndices(ctx_, id, c.attempt);
      ASSERT_TRUE(done.has_value());
      EXPECT_EQ(*done, (std::set<int64_t>{2}));
      EXPECT_EQ(Int("SELECT COUNT(*) FROM ip_site_checks"), 1);
    } else {
      EXPECT_EQ(Dump("ip_site_checks"), sites);
    }
  }
}

// ---- Reads ---------------------------------------------------------------------

using QueueReadTest = TransitionsFixture;

// Leases must be compared as instants, because their stored texts do not sort by time. At
// 10:00:00.5, "10:00:00Z" has expired although it sorts after "10:00:00.5Z", and the form with a
// space sorts before the one with "T" even when it is later. A lease that ends exactly now has not
// expired, and a missing one does not expire.
TEST_F(QueueReadTest, ListExpiredLeasesComparesInstantsAndSkipsFinishedRows) {
  struct Case {
    const char* addr;
    const char* state;
    std::optional<std::string> lease;
    bool expired;
  } cases[] = {
      {"10.0.0.1", "assigning_fip", "2024-05-01T10:00:00Z", true},      // same second, shorter text
      {"10.0.0.2", "awaiting_self_check", "2024-05-01T10:00:00.4Z", true},
      {"10.0.0.3", "checking", "2024-05-01 10:00:01", false},          // SQLite form, later
      {"10.0.0.4", "aggregating", "2024-05-01 09:59:59", true},        // SQLite form, earlier
      {"10.0.0.5", "checking", "2024-05-01T10:00:00.5Z", false},       // exactly now
      {"10.0.0.6", "checking", "2024-05-01T10:05:00Z", false},
      {"10.0.0.7", "checking", std::nullopt, false},
      {"10.0.0.8", "queued", "2024-05-01T09:00:00Z", false},
      {"10.0.0.9", "done", "2024-05-01T09:00:00Z", false},
      {"10.0.0.10", "failed", "2024-05-01T09:00:00Z", false},
      {"10.0.0.11", "occupied", "2024-05-01T09:00:00Z", false},
  };
  std::set<std::string> want;
  for (const auto& c : cases) {
    const int64_t id = Submit(c.addr);
    Exec("UPDATE ip_queue SET state = ?, lease_expires_at = ? WHERE id = ?", {c.state, c.lease, id});
    if (c.expired) want.insert(c.addr);
  }
  // Moves now to 10:00:00.5, between the whole-second leases and exactly onto one of them.
  clock_.Advance(500ms);

  auto r = db_->ListExpiredLeases(ctx_, db_->Now());
  ASSERT_TRUE(r.has_value()) << r.error().text();
  std::set<std::string> got;
  for (const auto& it : *r) got.insert(it.IPAddress);
  EXPECT_EQ(got, want);
  // The set would hide a row that was returned twice, so the length of the list is compared as
  // well.
  EXPECT_EQ(r->size(), want.size());
}

TEST_F(QueueReadTest, UnknownRowIsNotFound) {
  const int64_t id = Submit("10.0.0.1");

  auto by_id = db_->GetIP(ctx_, id + 1);
  ASSERT_FALSE(by_id.has_value());
  EXPECT_TRUE(platform::Is(by_id.error(), ErrNotFound));

  for (const char* addr : {"10.0.0.10", "10.0.0.", ""}) {
    SCOPED_TRACE(addr);
    auto by_addr = db_->GetIPByAddress(ctx_, addr);
    ASSERT_FALSE(by_addr.has_value());
    EXPECT_TRUE(platform::Is(by_addr.error(), ErrNotFound));
  }

  // Shows that the misses above come from the addresses asked for and not from a lookup that finds
  // nothing.
  auto found = db_->GetIPByAddress(ctx_, "10.0.0.1");
  ASSERT_TRUE(found.has_value()) << found.error().text();
  EXPECT_EQ(found->ID, id);
  EXPECT_EQ(found->State, "queued");
}

}  // namespace
}  // namespace db
