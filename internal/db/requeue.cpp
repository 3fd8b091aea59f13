// Leaving the road early: retries, self-check failures and cancellation.
#include <fmt/format.h>

#include "internal/db/db.h"
#include "internal/db/internal.h"

namespace db {

using platform::Error;
using platform::Fail;
using platform::OK;
using platform::Wrap;
using platform::Wrapf;

namespace {

// The columns a retry clears, shared by both requeues.
constexpr std::string_view kRetryResetSQL =
    "state = 'queued', owner_validator_id = NULL, fip_id = '', attempt_number = attempt_number + 1, "
    "cycle_id = ?, lease_expires_at = NULL, egress_complete = 0, overall_result = '', assigned_at = NULL, "
    "checking_started_at = NULL, fip_associated_at = NULL, updated_at = ?";

}  // namespace

// One transaction reads the row, checks it against what the caller saw, and then either queues it
// for a new attempt or ends it as failed. The limit counts retries, not attempts: with max_retries
// 3, a retry_count of 2 becomes 3 and is queued, while 3 becomes 4 and fails. With max_retries 0
// the first call fails the row. An unknown id gives ErrNotFound, and a mismatch gives
// ErrInvalidState.
Status DB::RequeueOrFail(const ContextPtr& ctx, int64_t id, std::string_view validator_id, int64_t attempt,
                         int64_t max_retries, std::optional<WallTime> lease_seen) {
  return InTx(ctx, [&](Tx& tx) -> Status {
    // Doubles as the found flag: only the row callback sets it, so it stays empty when no row has
    // this id.
    std::optional<int64_t> retries;
    std::string state, owner;
    int64_t reg = 0, row_attempt = 0;
    std::optional<WallTime> lease;
    PLATFORM_RETURN_IF_ERROR(tx.QueryRow(ctx,
                                         "SELECT retry_count, state, COALESCE(owner_validator_id, ''), registry_id, "
                                         "attempt_number, lease_expires_at FROM ip_queue WHERE id = ?",
                                         {id}, [&](const Row& r) -> Status {
                                           retries = r.Int(0);
                                           state = r.Text(1);
                                           owner = r.Text(2);
                                           reg = r.NullInt(3).value_or(0);
                                           row_attempt = r.Int(4);
                                           PLATFORM_ASSIGN_OR_RETURN(lease, r.Time(5));
                                           return OK();
                                         }));
    if (!retries) return Fail(Error(ErrNotFound));
    // A retry applies to the attempt the caller saw: an active row in that
    // attempt, on the caller's validator when it names one, and for a lease
    // reclaim still under the lease that ran out (a renewal means the work
    // went on).
    if (!IsActiveIPState(state) || row_attempt != attempt || (!validator_id.empty() && owner != validator_id) ||
        (lease_seen && lease != lease_seen)) {
      return Fail(Wrapf(Error(ErrInvalidState), "ip_id {} is not in progress on {}", id,
                        validator_id.empty() ? std::string_view("any validator") : validator_id));
    }
    const int64_t count = *retries + 1;
    // One timestamp serves all the writes below, so the row, its run result and the freed
    // validator agree on the time.
    const std::string now = timeToDB(Now());
    if (count > max_retries) {
      // Unlike a requeue, this leaves the owner, fip_id, lease and attempt number in the row, as a
      // record of where the last attempt ended.
      PLATFORM_ASSIGN_OR_RETURN(auto r, tx.Exec(ctx,
                                                fmt::format("UPDATE ip_queue SET state = 'failed', retry_count = ?, "
                                                            "overall_result = 'fail', aggregated_at = ?, updated_at = ? "
                                                            "WHERE id = ? AND state IN {}",
                                                            activeStatesSQL()),
                                                {count, now, now, id}));
      if (r.rows_affected != 1) return Fail(Wrapf(Error(ErrInvalidState), "ip_id {} is not in progress", id));
      // The row has to be terminal before its result is stored and the runs are finalized, so both
      // calls follow the UPDATE. The -1 ends up as a NULL expected_checks in the run result.
      PLATFORM_RETURN_IF_ERROR(upsertRunResultTx(ctx, tx, id, "fail", -1, now));
      PLATFORM_RETURN_IF_ERROR(finalizeRunsTx(ctx, tx, now));
    } else {
      // A cycle number is taken only when the row goes round again; the failing branch leaves
      // next_cycle as it was.
      PLATFORM_ASSIGN_OR_RETURN(int64_t cycle, nextRegistryCycleTx(ctx, tx, reg, now));
      // The two placeholders inside kRetryResetSQL come first in the statement, so cycle and now
      // must lead the arguments, before count and id.
      PLATFORM_ASSIGN_OR_RETURN(
          auto r, tx.Exec(ctx,
                          fmt::format("UPDATE ip_queue SET {}, retry_count = ? WHERE id = ? AND state IN {}",
                                      kRetryResetSQL, activeStatesSQL()),
                          {cycle, now, count, id}));
      if (r.rows_affected != 1) return Fail(Wrapf(Error(ErrInvalidState), "ip_id {} is not in progress", id));
    }
    // The row id goes along so that a validator which has moved on to another row keeps that one.
    // With no validator named, nobody is freed here, even if the row had an owner.
    if (!validator_id.empty()) PLATFORM_RETURN_IF_ERROR(tx.Exec(ctx, freeValidatorSQL(), {now, validator_id, id}));
    return OK();
  });
}

// Adds the failure to the history first, then works out from that history whether the row fails
// for good or is queued for another validator. It counts in sc_failures and leaves retry_count
// alone, so self-check failures do not use up the retries of RequeueOrFail.
Result<SelfCheckFailure> DB::FailSelfCheck(const ContextPtr& ctx, int64_t id, std::string_view validator_id,
                                           int64_t attempt, std::string_view detail, int64_t max_attempts) {
  return InTx(ctx, [&](Tx& tx) -> Result<SelfCheckFailure> {
    bool found = false;
    int64_t reg = 0, cycle = 0, failures = 0, round_start = 0;
    std::optional<int64_t> run;
    // State, owner and attempt are all matched in the WHERE clause, so an unknown id and a stale
    // report look the same and both end in ErrInvalidState.
    PLATFORM_RETURN_IF_ERROR(tx.QueryRow(ctx,
                                         "SELECT registry_id, run_id, cycle_id, sc_failures, sc_round_start_cycle "
                                         "FROM ip_queue WHERE id = ? AND state = 'awaiting_self_check' "
                                         "AND owner_validator_id = ? AND attempt_number = ?",
                                         {id, validator_id, attempt}, [&](const Row& r) {
                                           found = true;
                                           reg = r.NullInt(0).value_or(0);
                                           // Kept optional so that a row without a run records
                                           // NULL in the history instead of run 0.
                                           run = r.NullInt(1);
                                           cycle = r.Int(2);
                                           failures = r.Int(3);
                                           round_start = r.Int(4);
                                           return OK();
                                         }));
    if (!found) {
      return Fail(Wrapf(Error(ErrInvalidState), "ip_id {} is not awaiting self-check on {}", id, validator_id));
    }
    const std::string now = timeToDB(Now());
    // Must come before both reads of this table below: the list has to include this failure, and
    // the count of validators left has to exclude the one that just failed.
    auto ins = tx.Exec(ctx,
                       "INSERT INTO ip_self_check_failures (registry_id, run_id, cycle_id, attempt_number, "
                       "validator_id, failed_at, detail) VALUES (?, ?, ?, ?, ?, ?, ?)",
                       {reg, run, cycle, attempt, validator_id, now, detail});
    if (!ins) return Fail(Wrap("record self-check failure", ins.error()));

    SelfCheckFailure out;
    out.Failures = failures + 1;
    // The inner query takes the newest rows, as many as this row has failures, and the outer one
    // puts them back oldest first. Older history of the same registry entry falls outside the
    // limit. A validator that failed in two rounds is listed twice.
    PLATFORM_RETURN_IF_ERROR(tx.Query(ctx,
                                      "SELECT validator_id FROM (SELECT id, validator_id FROM ip_self_check_failures "
                                      "WHERE registry_id = ? ORDER BY id DESC LIMIT ?) ORDER BY id",
                                      {reg, out.Failures}, [&](const Row& r) {
                                        out.Validators.push_back(r.Text(0));
                                        return OK();
                                      }));
    if (out.Failures >= max_attempts) {
      out.Failed = true;
      PLATFORM_RETURN_IF_ERROR(tx.Exec(ctx,
                                       "UPDATE ip_queue SET state = 'failed', sc_failures = ?, overall_result = 'fail', "
                                       "aggregated_at = ?, updated_at = ? WHERE id = ?",
                                       {out.Failures, now, now, id}));
      PLATFORM_RETURN_IF_ERROR(upsertRunResultTx(ctx, tx, id, "fail", -1, now));
      PLATFORM_RETURN_IF_ERROR(finalizeRunsTx(ctx, tx, now));
    } else {
      PLATFORM_ASSIGN_OR_RETURN(int64_t next, nextRegistryCycleTx(ctx, tx, reg, now));
      // Only validators that can claim keep the round going; when they are
      // gone later, the claim starts the new round (ClaimNextQueued).
      static const std::string count_left = fmt::format(
          "SELECT COUNT(*) FROM validators v WHERE {} AND NOT EXISTS (SELECT 1 FROM ip_self_check_failures f "
          "WHERE f.registry_id = ? AND f.validator_id = v.validator_id AND f.cycle_id >= ?)",
          kClaimableValidatorSQL);
      PLATFORM_ASSIGN_OR_RETURN(auto left, tx.QueryInt(ctx, count_left, {reg, round_start}));
      int64_t new_round_start = round_start;
      // Starting the new round at the next cycle puts the failures so far behind it. After
      // failures in cycles 1, 2 and 3, the start becomes 4 and the same validators may claim
      // again.
      if (left.value_or(0) == 0) {
        out.NewRound = true;
        new_round_start = next;
      }
      PLATFORM_RETURN_IF_ERROR(tx.Exec(
          ctx, fmt::format("UPDATE ip_queue SET {}, sc_failures = ?, sc_round_start_cycle = ? WHERE id = ?", kRetryResetSQL),
          {next, now, out.Failures, new_round_start, id}));
    }
    PLATFORM_RETURN_IF_ERROR(tx.Exec(ctx, freeValidatorSQL(), {now, validator_id, id}));
    return out;
  });
}

// Ends any unfinished row, queued ones included, and returns the hold as it was before clearing.
// The validator's own record is not touched, so the caller has to act on the returned owner.
Result<ClearedHold> DB::CancelIP(const ContextPtr& ctx, int64_t id) {
  const std::string now = timeToDB(Now());
  return InTx(ctx, [&](Tx& tx) -> Result<ClearedHold> {
    auto refused = [&] { return Fail(Wrapf(Error(ErrInvalidState), "ip_id {} already finished", id)); };
    PLATFORM_ASSIGN_OR_RETURN(auto held, readHoldTx(ctx, tx, id));
    // An unknown id has no hold to read and gets the same refusal as a finished row.
    if (!held || IsTerminalIPState(held->State)) return refused();
    // Changes exactly the row as read, so what is returned is what was cleared.
    auto r = tx.Exec(ctx,
                     "UPDATE ip_queue SET state = 'failed', overall_result = 'cancelled', aggregated_at = ?, "
                     "owner_validator_id = NULL, fip_id = '', lease_expires_at = NULL, updated_at = ? "
                     "WHERE id = ? AND state = ? AND owner_validator_id IS ? AND fip_id = ?",
                     {now, now, id, held->State, held->OwnerValidatorID, held->FIPID});
    if (!r) return Fail(Wrap("cancel ip", r.error()));
    if (r->rows_affected == 0) return refused();
    PLATFORM_RETURN_IF_ERROR(upsertRunResultTx(ctx, tx, id, "cancelled", -1, now));
    PLATFORM_RETURN_IF_ERROR(finalizeRunsTx(ctx, tx, now));
    return *held;
  });
}

// Returns 0 for a row that belongs to no run, and ErrNotFound only when the row itself does not
// exist.
Result<int64_t> DB::GetIPRunID(const ContextPtr& ctx, int64_t id) {
  std::optional<int64_t> run;
  PLATFORM_ASSIGN_OR_RETURN(bool found, QueryRow(ctx, "SELECT run_id FROM ip_queue WHERE id = ?", {id},
                                                 [&](const Row& r) {
                                                   run = r.NullInt(0).value_or(0);
                                                   return OK();
                                                 }));
  if (!found) return Fail(Error(ErrNotFound));
  return *run;
}

// A run_id of 0 or less means all runs, including failures stored without one. A positive run_id
// leaves those out, since NULL equals no number. No match gives an empty list, not an error.
Result<std::vector<std::string>> DB::ListSelfCheckFailedOn(const ContextPtr& ctx, int64_t registry_id, int64_t run_id) {
  std::vector<std::string> out;
  std::string sql = "SELECT DISTINCT validator_id FROM ip_self_check_failures WHERE registry_id = ?";
  Args args{registry_id};
  if (run_id > 0) {
    sql += " AND run_id = ?";
    // Built in place: moving a temporary Arg trips g++ 12's false
    // -Wmaybe-uninitialized on std::variant (GCC bug 80635) in Release.
    args.emplace_back(run_id);
  }
  sql += " ORDER BY validator_id";
  PLATFORM_RETURN_IF_ERROR(Query(ctx, sql, args, [&](const Row& r) {
    out.push_back(r.Text(0));
    return OK();
  }));
  return out;
}

}  // namespace db
