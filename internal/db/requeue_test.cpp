// Tests of retries, self-check failures and their rounds, cancellation, and
// the reads of self-check history.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/db/db.h"
#include "internal/db/internal.h"
#include "internal/db/testutil.h"

namespace db {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

using testing::kLease;

// Shared by the suites below through aliases. It adds probes for what a call changed, and above
// all for what it must leave unchanged.
class RequeueFixture : public testing::QueueTest {
 protected:
  // Whether v claims nothing now (and so changes nothing).
  bool ClaimsNothing(const std::string& v) {
    // Two layers are checked: the outer result says whether the call worked, the inner one whether
    // a row was claimed. An error fails the test and also returns false, so it does not pass for
    // an empty claim.
    auto c = db_->ClaimNextQueued(ctx_, v, kLease);
    EXPECT_TRUE(c.has_value()) << c.error().text();
    return c && !c->has_value();
  }

  // Every row of every table a requeue could touch, every column.
  std::string DumpAll() {
    std::string out;
    // The "nothing changed" checks see only the tables named here, so a table that these
    // operations start to write must be added. Ordering by rowid makes two dumps of the same data
    // equal as strings.
    for (const char* t : {"ip_queue", "validators", "run_results", "check_runs", "ip_self_check_failures",
                          "ip_registry"}) {
      out += fmt::format("[{}]\n", t);
      auto s = db_->Query(ctx_, fmt::format("SELECT * FROM {} ORDER BY rowid", t), {}, [&](const Row& r) {
        // NULL is spelled out so that a column changed from NULL to an empty string shows up as a
        // difference.
        for (int i = 0; i < r.Columns(); i++) out += (r.IsNull(i) ? std::string("NULL") : r.Text(i)) + "|";
        out += "\n";
        return platform::OK();
      });
      EXPECT_TRUE(s.has_value()) << t << ": " << s.error().text();
    }
    return out;
  }

  // FailSelfCheck for the row's current attempt, as a report of it would name it.
  Result<SelfCheckFailure> FailSC(int64_t id, std::string_view v, std::string_view detail, int64_t max) {
    // Reads the attempt number at the time of the call, so the report matches the row. Tests of
    // stale reports call FailSelfCheck directly instead.
    return db_->FailSelfCheck(ctx_, id, v, Int("SELECT attempt_number FROM ip_queue WHERE id = ?", {id}), detail, max);
  }

  // Compared before and after a call, this shows whether a new cycle was taken.
  int64_t NextCycle(std::string_view addr) {
    return Int("SELECT next_cycle FROM ip_registry WHERE ip_address = ?", {addr});
  }
};

// The counters and places of a row.
constexpr std::string_view kCounters =
    "state || '/' || overall_result || '/' || retry_count || '/' || attempt_number || '/' || cycle_id || '/' || "
    "sequence || '/' || IFNULL(run_id, 'none') || '/' || sc_failures || '/' || sc_round_start_cycle";
// What a requeue clears.
constexpr std::string_view kAttemptColumns =
    "IFNULL(owner_validator_id, 'none') || '/' || fip_id || '/' || IFNULL(lease_expires_at, 'none') || '/' || "
    "egress_complete || '/' || IFNULL(assigned_at, 'none') || '/' || IFNULL(checking_started_at, 'none') || '/' || "
    "IFNULL(fip_associated_at, 'none')";

// ---- RequeueOrFail --------------------------------------------------------------

using RequeueOrFailTest = RequeueFixture;

// The counters read in the order of kCounters: "queued//3/2/2/0/1/2/1" is state queued, no result,
// retry_count 3, attempt 2, cycle 2, sequence 0, run 1, sc_failures 2 and round start 1. In the
// failing cases attempt and cycle stay at 1 and the attempt columns keep their values.
TEST_F(RequeueOrFailTest, RequeuesWithinTheLimitAndFailsPastIt) {
  struct Case {
    const char* name;
    int64_t retries;
    int64_t limit;
    const char* want_counters;
    const char* want_attempt;
    const char* want_result;  // run result verdict/expected, "<none>" without one
    const char* want_run;
    // 3 when the requeue took cycle 2 for itself, and 2 when the row failed and took none.
    int64_t want_next_cycle;
  } cases[] = {
      {"last retry within the limit", 2, 3, "queued//3/2/2/0/1/2/1", "none//none/0/none/none/none", "<none>", "open",
       3},
      {"retry past the limit", 3, 3, "failed/fail/4/1/1/0/1/2/1",
       "v-1/fip-1/2024-05-01T10:01:30Z/1/2024-05-01T10:00:00Z/2024-05-01T10:00:00Z/2024-05-01T10:00:00Z", "fail/none",
       "finalized", 2},
      {"limit 0 fails the first retry", 0, 0, "failed/fail/1/1/1/0/1/2/1",
       "v-1/fip-1/2024-05-01T10:01:30Z/1/2024-05-01T10:00:00Z/2024-05-01T10:00:00Z/2024-05-01T10:00:00Z", "fail/none",
       "finalized", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty store with the clock set back, which is why the expected ids
    // and times can be written out as constants.
    FreshStore();
    const int64_t id = Submit("10.0.0.1");
    AddValidator("v-1");
    // Going as far as checking, with egress marked complete below, fills the columns a requeue
    // clears. On a fresh row, clearing them would prove nothing.
    Road(id, "v-1", "checking");
    ASSERT_OK(db_->SetEgressComplete(ctx_, id, 1, "v-1"));
    // The retry count is set directly to reach the edge of the limit in one call. The sc_failures
    // of 2 must come out unchanged, since a retry is not a self-check failure.
    Exec("UPDATE ip_queue SET retry_count = ?, sc_failures = 2 WHERE id = ?", {c.retries, id});
    clock_.Advance(5s);

    ASSERT_OK(db_->RequeueOrFail(ctx_, id, "v-1", Attempt(id), c.limit));
    EXPECT_EQ(Col(kCounters, id), c.want_counters);
    EXPECT_EQ(Col(kAttemptColumns, id), c.want_attempt);
    EXPECT_EQ(Col("updated_at", id), "2024-05-01T10:00:05Z");
    EXPECT_EQ(Text("SELECT verdict || '/' || IFNULL(expected_checks, 'none') FROM run_results"), c.want_result);
    EXPECT_EQ(Text("SELECT state FROM check_runs"), c.want_run);
    EXPECT_EQ(NextCycle("10.0.0.1"), c.want_next_cycle);
    // The validator is freed in both outcomes, although a failed row still names it as owner.
    EXPECT_EQ(Holder("v-1"), "idle/none");
    if (std::string_view(c.want_run) == "finalized") {
      EXPECT_EQ(Col("aggregated_at", id), "2024-05-01T10:00:05Z");
    }
  }
}

using ReturnToQueueTest = RequeueFixture;

// Returning a claim is compared with the row before the claim: attempt, cycle and retry count must
// all be the same, where RequeueOrFail would move them on. The refused cases each differ from the
// good one in a single respect.
TEST_F(ReturnToQueueTest, ClaimIsUndoneWithoutARetryAndOnlyByItsOwnerAndAttempt) {
  struct Case {
    const char* name;
    const char* to;         // where the row is when the call comes
    const char* validator;  // who asks
    int64_t attempt_delta;
    bool ok;
  } cases[] = {
      {"the owner's claim", "assigning_fip", "v-1", 0, true},
      {"another validator", "assigning_fip", "v-2", 0, false},
      {"another attempt", "assigning_fip", "v-1", -1, false},
      {"already associated", "awaiting_self_check", "v-1", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FreshStore();
    const int64_t first = Submit("10.0.0.1");
    const int64_t id = Submit("10.0.0.2");
    AddValidator("v-1");
    AddValidator("v-2");
    Exec("UPDATE ip_queue SET state = 'done' WHERE id = ?", {first});
    const std::string counters = Col(kCounters, id);
    Road(id, "v-1", c.to);
    // Taken after the claim, so a refused return must leave the claimed row and its validator
    // exactly like this.
    const std::string before = DumpAll();
    clock_.Advance(5s);

    auto s = db_->ReturnToQueue(ctx_, id, c.validator, Attempt(id) + c.attempt_delta);
    ASSERT_EQ(s.has_value(), c.ok) << (s ? "" : s.error().text());
    // The clock has moved five seconds since the dump, so even a stray write of updated_at would
    // show in the comparison.
    if (!c.ok) {
      EXPECT_TRUE(platform::Is(s.error(), ErrInvalidState)) << s.error().text();
      EXPECT_EQ(DumpAll(), before) << "nothing changed";
      continue;
    }
    EXPECT_EQ(Col(kCounters, id), counters) << "no retry, the same attempt, cycle and place";
    EXPECT_EQ(Col(kAttemptColumns, id), "none//none/0/none/none/none");
    EXPECT_EQ(Col("updated_at", id), "2024-05-01T10:00:05Z");
    EXPECT_EQ(Holder("v-1"), "idle/none");
    // The address has not finished, so no verdict may be stored for its run.
    EXPECT_EQ(Int("SELECT COUNT(*) FROM run_results"), 0);
    // Claimed again as if nothing had happened.
    Road(id, "v-2", "assigning_fip");
  }
}

// Each case requeues the row, and only the fate of the validator differs. It is freed when it is
// both named in the call and recorded as holding this very row.
TEST_F(RequeueOrFailTest, FreesOnlyTheNamedValidatorWhileItHoldsTheRow) {
  struct Case {
    const char* name;
    const char* validator;
    bool holds_other_row;
    const char* want_holder;
  } cases[] = {
      {"no validator named", "", false, "assigned/1"},
      {"named validator holds another row", "v-1", true, "assigned/2"},
      {"named validator holds the row", "v-1", false, "idle/none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FreshStore();
    const int64_t id = Submit("10.0.0.1");
    const int64_t other = Submit("10.0.0.2");
    // The expected holders "assigned/1" and "assigned/2" contain these ids.
    ASSERT_EQ(id, 1);
    ASSERT_EQ(other, 2);
    AddValidator("v-1");
    Road(id, "v-1", "awaiting_self_check");
    // Row 1 still names v-1 as its owner, so the requeue is accepted, but the validator's own
    // record points at row 2. Freeing it by name alone would drop that other assignment.
    if (c.holds_other_row) Exec("UPDATE validators SET current_ip_id = ? WHERE validator_id = 'v-1'", {other});

    ASSERT_OK(db_->RequeueOrFail(ctx_, id, c.validator, Attempt(id), 3));
    EXPECT_EQ(Col("state || '/' || retry_count", id), "queued/1");
    EXPECT_EQ(Holder("v-1"), c.want_holder);
  }
}

TEST_F(RequeueOrFailTest, RowNotInProgressOnTheValidatorIsRefused) {
  // A lease reclaim passes the lease end it saw; the others none.
  enum class Lease { kNone, kEarlier };
  struct Case {
    const char* name;
    std::function<void(int64_t id)> setup;
    // An offset of 100 is far beyond the one row submitted, so it names a row that does not exist.
    int64_t id_offset;
    const char* validator;
    int64_t attempt_offset;  // added to the row's attempt number
    Lease lease;
    const platform::ErrorKind* want;
  } cases[] = {
      {"unknown id", [](int64_t) {}, 100, "v-1", 0, Lease::kNone, &ErrNotFound},
      {"queued row", [](int64_t) {}, 0, "", 0, Lease::kNone, &ErrInvalidState},
      {"finished row", [this](int64_t id) { Road(id, "v-1", "done"); }, 0, "v-1", 0, Lease::kNone,
       &ErrInvalidState},
      {"cancelled row",
       [this](int64_t id) {
         Road(id, "v-1", "checking");
         ASSERT_OK(db_->CancelIP(ctx_, id));
       },
       0, "", 0, Lease::kNone, &ErrInvalidState},
      {"another validator's row", [this](int64_t id) { Road(id, "v-1", "checking"); }, 0, "v-2", 0, Lease::kNone,
       &ErrInvalidState},
      // The old task of a reclaimed attempt, after the same validator claimed
      // the row again: its retry must not cost the new attempt one.
      {"an earlier attempt on the same validator", [this](int64_t id) { ClaimedAgain(id, "checking", "v-1"); }, 0,
       "v-1", -1, Lease::kNone, &ErrInvalidState},
      {"an earlier attempt, any validator", [this](int64_t id) { ClaimedAgain(id, "assigning_fip", "v-2"); }, 0, "",
       -1, Lease::kNone, &ErrInvalidState},
      // A reclaim that saw a lease the row has renewed since.
      {"a lease renewed since it was listed",
       [this](int64_t id) {
         Road(id, "v-1", "assigning_fip");
         clock_.Advance(1s);
         ASSERT_OK(db_->SetFIPAssociated(ctx_, id, "v-1", Attempt(id), "fip-1", kLease));
       },
       0, "v-1", 0, Lease::kEarlier, &ErrInvalidState},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FreshStore();
    const int64_t id = Submit("10.0.0.1");
    AddValidator("v-1");
    AddValidator("v-2");
    // An ASSERT inside a setup lambda leaves only the lambda. This wrapper stops the test as well,
    // so no case runs on a row that was only half set up.
    ASSERT_NO_FATAL_FAILURE(c.setup(id));
    const std::string before = DumpAll();
    clock_.Advance(1s);

    std::optional<platform::WallTime> lease;
    if (c.lease != Lease::kNone) {
      auto row = db_->GetIP(ctx_, id);
      ASSERT_TRUE(row.has_value());
      lease = row->LeaseExpiresAt;
      // One second off the current lease end stands for the value listed before the renewal. The
      // two need only differ, since RequeueOrFail compares them for equality.
      if (c.lease == Lease::kEarlier) *lease -= 1s;
    }
    // The attempt number is read from the real row even for the unknown id, so only the id is
    // wrong in that case.
    auto s = db_->RequeueOrFail(ctx_, id + c.id_offset, c.validator, Attempt(id) + c.attempt_offset, 3, lease);
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(platform::Is(s.error(), *c.want)) << s.error().text();
    EXPECT_EQ(DumpAll(), before);
  }
}

// The counterpart of the renewed lease above: the row still has the lease that was listed, so the
// reclaim goes through, counts one retry and moves the row to attempt 2.
TEST_F(RequeueOrFailTest, ReclaimUnderTheListedLeaseCountsTheRetry) {
  const int64_t id = Submit("10.0.0.1");
  AddValidator("v-1");
  Road(id, "v-1", "checking");
  auto row = db_->GetIP(ctx_, id);
  ASSERT_TRUE(row.has_value());
  // Puts the time past the lease end, as a reclaim would find it. RequeueOrFail itself does not
  // look at the clock to decide; it relies on the caller having seen the lease run out.
  clock_.Advance(kLease + 1s);

  ASSERT_OK(db_->RequeueOrFail(ctx_, id, "v-1", row->AttemptNumber, 3, row->LeaseExpiresAt));
  EXPECT_EQ(Col("state || '/' || retry_count || '/' || attempt_number", id), "queued/1/2");
  EXPECT_EQ(Holder("v-1"), "idle/none");
}

// ---- FailSelfCheck -----------------------------------------------------------------

using FailSelfCheckTest = RequeueFixture;

// Validators are expected oldest failure first, with repeats. The leading ASSERT returns before
// the result is read if the call failed.
void ExpectFailure(const Result<SelfCheckFailure>& got, int64_t failures, bool failed, const Strings& validators,
                   bool new_round) {
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->Failures, failures);
  EXPECT_EQ(got->Failed, failed);
  EXPECT_EQ(got->Validators, validators);
  EXPECT_EQ(got->NewRound, new_round);
}

// Follows one address through a full round and into the next. The limit of 5 is not reached by the
// four failures, so every step ends in a requeue.
TEST_F(FailSelfCheckTest, RoundEndsWhenNoValidatorIsLeftToTry) {
  const int64_t id = Submit("10.0.0.1");
  const int64_t run = Int("SELECT run_id FROM ip_queue WHERE id = ?", {id});
  for (const char* v : {"v-a", "v-b", "v-c"}) AddValidator(v);

  Road(id, "v-a", "awaiting_self_check");
  clock_.Advance(1s);
  ExpectFailure(FailSC(id, "v-a", "egress address mismatch", 5), 1, false, {"v-a"}, false);
  // Attempt and cycle move to 2 and sc_failures to 1, while retry_count stays 0 and the round
  // still starts at cycle 1.
  EXPECT_EQ(Col(kCounters, id), "queued//0/2/2/0/1/1/1");
  EXPECT_EQ(Col(kAttemptColumns, id), "none//none/0/none/none/none");
  EXPECT_EQ(Holder("v-a"), "idle/none");
  // The history names cycle 1 and attempt 1, the ones that failed, not the cycle and attempt the
  // row has moved on to.
  EXPECT_EQ(Text("SELECT registry_id || '/' || run_id || '/' || cycle_id || '/' || attempt_number || '/' || "
                 "validator_id || '/' || failed_at || '/' || detail FROM ip_self_check_failures"),
            fmt::format("1/{}/1/1/v-a/2024-05-01T10:00:01Z/egress address mismatch", run));

  // v-a is idle, but its failure in cycle 1 lies within the round that started there, so the row
  // is withheld from it.
  EXPECT_TRUE(ClaimsNothing("v-a"));
  Road(id, "v-b", "awaiting_self_check");
  ExpectFailure(FailSC(id, "v-b", "", 5), 2, false, {"v-a", "v-b"}, false);
  EXPECT_EQ(Col("sc_round_start_cycle", id), "1");

  EXPECT_TRUE(ClaimsNothing("v-a"));
  EXPECT_TRUE(ClaimsNothing("v-b"));
  Road(id, "v-c", "awaiting_self_check");
  // With v-c's failure in cycle 3 no validator is left. The row moves to cycle 4 and the round
  // start moves with it.
  ExpectFailure(FailSC(id, "v-c", "", 5), 3, false, {"v-a", "v-b", "v-c"}, true);
  EXPECT_EQ(Col("cycle_id || '/' || sc_round_start_cycle || '/' || sc_failures", id), "4/4/3");

  // The new round lets everyone try again; its count starts from its own cycle.
  Road(id, "v-a", "awaiting_self_check");
  // v-a has now failed in cycle 4, within the new round, but v-b and v-c failed in cycles 2 and 3,
  // before its start, so they are left to try and the round goes on. v-a appears twice in the
  // list.
  ExpectFailure(FailSC(id, "v-a", "", 5), 4, false, {"v-a", "v-b", "v-c", "v-a"}, false);
  EXPECT_EQ(Col("cycle_id || '/' || sc_round_start_cycle || '/' || retry_count", id), "5/4/0");
  EXPECT_TRUE(ClaimsNothing("v-a"));
}

// v-a always fails, so v-d alone decides whether the round goes on. A busy validator counts as
// well as an idle one, because it can claim later, and a failure from an earlier round does not
// rule it out.
TEST_F(FailSelfCheckTest, OnlyValidatorsThatCanClaimKeepTheRoundGoing) {
  struct Case {
    const char* other_state;
    bool failed_earlier_round;
    bool want_new_round;
    bool other_has_port = true;
  } cases[] = {
      {"idle", false, false},        {"assigned", false, false},   {"idle", true, false},
      {"unreachable", false, true},  {"diagnostic", false, true},  {"unregistered", false, true},
      // Without a port a validator never claims.
      {"idle", false, true, false},  {"assigned", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} port {}", c.other_state, c.failed_earlier_round, c.other_has_port));
    FreshStore();
    const int64_t id = Submit("10.0.0.1");
    AddValidator("v-a");
    AddValidator("v-d", c.other_state);
    if (!c.other_has_port) Exec("UPDATE validators SET os_port_id = '' WHERE validator_id = 'v-d'");
    // Starting at cycle 3 makes room for an earlier round. The registry's next_cycle is raised to
    // 4 to stay ahead of the row.
    Exec("UPDATE ip_queue SET cycle_id = 3, sc_round_start_cycle = 3 WHERE id = ?", {id});
    Exec("UPDATE ip_registry SET next_cycle = 4");
    if (c.failed_earlier_round) {
      // Cycle 2 lies before the round start of 3, so this failure must not count against v-d.
      Exec(
          "INSERT INTO ip_self_check_failures (registry_id, cycle_id, attempt_number, validator_id, failed_at) "
          "VALUES (1, 2, 1, 'v-d', ?)",
          {Now()});
    }
    Road(id, "v-a", "awaiting_self_check");

    auto r = FailSC(id, "v-a", "", 5);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->NewRound, c.want_new_round);
    // A new round starts at the cycle the row has just moved to; otherwise the start stays at 3.
    EXPECT_EQ(Col("sc_round_start_cycle", id), c.want_new_round ? Col("cycle_id", id) : "3");
  }
}

// The round was kept going by a validator that later cannot claim: the
// address must not wait for it. The next claim by a validator that failed it
// starts the new round.
TEST_F(FailSelfCheckTest, RoundNoOneCanContinueRestartsAtTheClaim) {
  // In each case v-b is still able to claim when v-a fails, so FailSelfCheck keeps the round open.
  // What happens to v-b afterwards decides whether v-a may claim again.
  struct Case {
    const char* name;
    std::function<void()> leave;  // what happens to v-b after v-a's failure
    bool want_claim;
  } cases[] = {
      {"v-b still idle", [] {}, false},
      {"v-b deleted", [this] { ASSERT_OK(db_->DeleteValidator(ctx_, "v-b")); }, true},
      {"v-b unreachable", [this] { ASSERT_OK(db_->MarkValidatorUnreachable(ctx_, "v-b")); }, true},
      {"v-b on diagnostic", [this] { Exec("UPDATE validators SET state = 'diagnostic' WHERE validator_id = 'v-b'"); },
       true},
      {"v-b lost its port", [this] { ASSERT_OK(db_->AdminUpdateValidatorPort(ctx_, "v-b", "")); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FreshStore();
    const int64_t id = Submit("10.0.0.1");
    AddValidator("v-a");
    AddValidator("v-b");
    Road(id, "v-a", "awaiting_self_check");
    ExpectFailure(FailSC(id, "v-a", "", 5), 1, false, {"v-a"}, false);
    // The row is in cycle 2 while its round still starts at 1, so v-a's failure in cycle 1 counts
    // against it.
    ASSERT_EQ(Col("cycle_id || '/' || sc_round_start_cycle", id), "2/1");
    ASSERT_NO_FATAL_FAILURE(c.leave());

    auto claimed = db_->ClaimNextQueued(ctx_, "v-a", kLease);
    ASSERT_TRUE(claimed.has_value()) << claimed.error().text();
    ASSERT_EQ(claimed->has_value(), c.want_claim);
    if (c.want_claim) {
      EXPECT_EQ((*claimed)->ID, id);
      // The claim moves the round start up to the row's own cycle, 2, which leaves v-a's failure
      // behind. The total of failures stays 1, so a new round does not put off the limit.
      EXPECT_EQ(Col("state || '/' || sc_round_start_cycle || '/' || sc_failures", id), "assigning_fip/2/1");
      EXPECT_EQ(Holder("v-a"), "assigned/1");
    } else {
      EXPECT_EQ(Col("state || '/' || sc_round_start_cycle", id), "queued/1");
      EXPECT_EQ(Holder("v-a"), "idle/none");
    }
  }
}

// With a limit of 2, the first failure requeues the row and the second ends it.
TEST_F(FailSelfCheckTest, ReachingTheLimitFailsTheRowWithoutANewCycle) {
  const int64_t id = Submit("10.0.0.1");
  const int64_t run = Int("SELECT run_id FROM ip_queue WHERE id = ?", {id});
  AddValidator("v-a");
  AddValidator("v-b");
  Road(id, "v-a", "awaiting_self_check");
  ExpectFailure(FailSC(id, "v-a", "", 2), 1, false, {"v-a"}, false);
  Road(id, "v-b", "awaiting_self_check");
  // Read after the first requeue has taken its cycle, so any later change would come from the
  // final failure.
  const int64_t next_cycle = NextCycle("10.0.0.1");
  clock_.Advance(2s);

  ExpectFailure(FailSC(id, "v-b", "", 2), 2, true, {"v-a", "v-b"}, false);
  // Attempt and cycle both stay at 2, where the second failure happened, and the run result below
  // carries that same cycle.
  EXPECT_EQ(Col(kCounters, id), fmt::format("failed/fail/0/2/2/0/{}/2/1", run));
  EXPECT_EQ(Col("aggregated_at", id), "2024-05-01T10:00:02Z");
  EXPECT_EQ(NextCycle("10.0.0.1"), next_cycle);
  EXPECT_EQ(Holder("v-b"), "idle/none");
  EXPECT_EQ(Text("SELECT verdict || '/' || IFNULL(expected_checks, 'none') || '/' || cycle_id FROM run_results"),
            "fail/none/2");
  EXPECT_EQ(Text("SELECT state FROM check_runs WHERE id = ?", {run}), "finalized");

  // A limit of 1 fails the row on its first failure.
  const int64_t other = Submit("10.0.0.2");
  // v-a was freed by its failure on the first address and can claim this one. That earlier failure
  // belongs to another registry entry, so the list names v-a just once.
  Road(other, "v-a", "awaiting_self_check");
  ExpectFailure(FailSC(other, "v-a", "", 1), 1, true, {"v-a"}, false);
  EXPECT_EQ(Col("state", other), "failed");
}

// A report counts only for a row awaiting self-check, on the validator and in the attempt it
// names. Each case breaks one of these and must add nothing to the history.
TEST_F(FailSelfCheckTest, ReportNotMatchingTheRowRecordsNothing) {
  struct Case {
    const char* name;
    std::function<void(int64_t id)> setup;
    int64_t id_offset;
    const char* validator;
    int64_t attempt = 1;  // the attempt the report was decided for; the row is in attempt 1
  } cases[] = {
      {"another validator's row", [this](int64_t id) { Road(id, "v-a", "awaiting_self_check"); }, 0, "v-b"},
      {"row already checking", [this](int64_t id) { Road(id, "v-a", "checking"); }, 0, "v-a"},
      {"row still assigning", [this](int64_t id) { Road(id, "v-a", "assigning_fip"); }, 0, "v-a"},
      {"queued row", [](int64_t) {}, 0, "v-a"},
      {"unknown id", [](int64_t) {}, 100, "v-a"},
      // A failure decided for an attempt the row is not in: sent again after
      // the row went round, or naming one that has not begun.
      {"an earlier attempt", [this](int64_t id) {
         Road(id, "v-a", "awaiting_self_check");
         // Only the attempt number is moved on; state and owner still match, so the attempt check
         // alone has to refuse the report.
         Exec("UPDATE ip_queue SET attempt_number = 2 WHERE id = ?", {id});
       }, 0, "v-a", 1},
      {"a later attempt", [this](int64_t id) { Road(id, "v-a", "awaiting_self_check"); }, 0, "v-a", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FreshStore();
    const int64_t id = Submit("10.0.0.1");
    AddValidator("v-a");
    AddValidator("v-b");
    ASSERT_NO_FATAL_FAILURE(c.setup(id));
    const std::string before = DumpAll();
    clock_.Advance(1s);

    // Called directly because FailSC would fill in the row's current attempt and hide the
    // mismatch.
    auto r = db_->FailSelfCheck(ctx_, id + c.id_offset, c.validator, c.attempt, "late", 5);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(platform::Is(r.error(), ErrInvalidState)) << r.error().text();
    EXPECT_EQ(r.error().text(),
              fmt::format("ip_id {} is not awaiting self-check on {}: invalid state", id + c.id_offset, c.validator));
    EXPECT_EQ(Int("SELECT COUNT(*) FROM ip_self_check_failures"), 0);
    EXPECT_EQ(DumpAll(), before);
  }
}

// ---- CancelIP --------------------------------------------------------------------

using CancelIPTest = RequeueFixture;

// Covers a row without an owner and rows held at two stages. Its result, its run and its cleared
// hold come out the same each time, and only the validator's record differs.
TEST_F(CancelIPTest, UnfinishedRowEndsCancelledAndKeepsItsValidator) {
  struct Case {
    const char* state;
    const char* want_holder;
  } cases[] = {
      {"queued", "idle/none"},
      {"assigning_fip", "assigned/1"},
      {"checking", "assigned/1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    FreshStore();
    const int64_t id = Submit("10.0.0.1");
    ASSERT_EQ(id, 1);
    const int64_t run = Int("SELECT run_id FROM ip_queue WHERE id = ?", {id});
    AddValidator("v-1");
    // A submitted row is already queued, so that case needs no claim, and v-1 stays idle
    // throughout.
    if (std::string_view(c.state) != "queued") Road(id, "v-1", c.state);
    clock_.Advance(3s);

    ASSERT_OK(db_->CancelIP(ctx_, id));
    EXPECT_EQ(Col("state || '/' || overall_result", id), "failed/cancelled");
    EXPECT_EQ(Col("IFNULL(owner_validator_id, 'none') || '/' || fip_id || '/' || IFNULL(lease_expires_at, 'none')", id),
              "none//none");
    EXPECT_EQ(Col("aggregated_at", id), "2024-05-01T10:00:03Z");
    // The caller frees the former owner itself.
    EXPECT_EQ(Holder("v-1"), c.want_holder);
    EXPECT_EQ(Text("SELECT verdict || '/' || IFNULL(expected_checks, 'none') FROM run_results WHERE run_id = ?", {run}),
              "cancelled/none");
    // The cancelled address was the only one in its run, so the run ends with it.
    EXPECT_EQ(Text("SELECT state FROM check_runs WHERE id = ?", {run}), "finalized");
  }
}

// The three terminal states are refused, and so is an id that does not exist, with the same
// message. For the last case the real row stays queued, which shows that it is not cancelled by
// mistake.
TEST_F(CancelIPTest, FinishedOrUnknownRowIsRefused) {
  struct Case {
    const char* name;
    const char* state;
    int64_t id_offset;
  } cases[] = {
      {"done", "done", 0},
      {"failed", "failed", 0},
      {"occupied", "occupied", 0},
      {"unknown id", "queued", 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FreshStore();
    const int64_t id = Submit("10.0.0.1");
    // The state is written directly, so the row has no run result of its own. A refused cancel
    // must not add one.
    Exec("UPDATE ip_queue SET state = ? WHERE id = ?", {c.state, id});
    const std::string before = DumpAll();
    clock_.Advance(1s);

    auto s = db_->CancelIP(ctx_, id + c.id_offset);
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(platform::Is(s.error(), ErrInvalidState)) << s.error().text();
    EXPECT_EQ(s.error().text(), fmt::format("ip_id {} already finished: invalid state", id + c.id_offset));
    EXPECT_EQ(DumpAll(), before);
  }
}

// ---- Self-check history -------------------------------------------------------------

using SelfCheckHistoryTest = RequeueFixture;

TEST_F(SelfCheckHistoryTest, FailedOnListsDistinctValidatorsInOrder) {
  struct Failure {
    int64_t registry;
    // Empty stores a NULL run, a failure that belongs to no run.
    std::optional<int64_t> run;
    const char* validator;
  } failures[] = {
      {1, 1, "v-b"}, {1, 1, "v-a"}, {1, 2, "v-b"}, {1, std::nullopt, "v-c"}, {1, 1, "v-b"}, {2, 1, "v-z"},
  };
  for (const auto& f : failures) {
    Exec(
        "INSERT INTO ip_self_check_failures (registry_id, run_id, cycle_id, attempt_number, validator_id, failed_at) "
        "VALUES (?, ?, 1, 1, ?, ?)",
        {f.registry, f.run, f.validator, Now()});
  }
  // For registry 1, run 0 and run -1 both list every run, v-c's NULL one included. Run 1 gives v-a
  // and v-b, with v-b's two failures there merged into one and v-c left out. v-z belongs to
  // registry 2 and must not show up under another.
  struct Case {
    int64_t registry;
    int64_t run;
    Strings want;
  } cases[] = {
      {1, 0, {"v-a", "v-b", "v-c"}}, {1, -1, {"v-a", "v-b", "v-c"}}, {1, 1, {"v-a", "v-b"}},
      {1, 2, {"v-b"}},               {1, 3, {}},                      {3, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("registry {} run {}", c.registry, c.run));
    auto r = db_->ListSelfCheckFailedOn(ctx_, c.registry, c.run);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(*r, c.want);
  }
}

// Tells apart the three answers: a run id, 0 for a row whose run is NULL, and ErrNotFound for a
// missing row.
TEST_F(SelfCheckHistoryTest, GetIPRunID) {
  const int64_t with_run = Submit("10.0.0.1");
  const int64_t without_run = Submit("10.0.0.2");
  Exec("UPDATE ip_queue SET run_id = NULL WHERE id = ?", {without_run});

  auto r = db_->GetIPRunID(ctx_, with_run);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(*r, Int("SELECT id FROM check_runs"));
  EXPECT_GT(*r, 0);

  r = db_->GetIPRunID(ctx_, without_run);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(*r, 0);

  r = db_->GetIPRunID(ctx_, without_run + 100);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(platform::Is(r.error(), ErrNotFound));
}

}  // namespace
}  // namespace db
