// Claiming a queued row and the forward transitions along its road. Every
// transition names the state it expects (and the owner where the caller
// knows it) in the statement that changes the row; a row that moved on
// meanwhile is left alone and the call fails with ErrInvalidState.
#include <fmt/format.h>

#include "internal/db/db.h"
#include "internal/db/internal.h"
#include "internal/platform/domain.h"
#include "internal/platform/duration.h"

namespace db {

using platform::Error;
using platform::Fail;
using platform::OK;
using platform::Wrapf;

namespace {

// ClaimNextQueued makes the same sum again as a time for the item it returns, so both must start
// from the same now and lease.
std::string leaseEnd(WallTime now, platform::Duration lease) { return timeToDB(platform::AddCapped(now, lease)); }

// ErrInvalidState unless exactly one row changed.
Status expectOne(const ExecResult& r, int64_t id, std::string_view expected) {
  // The updates select one row by id, so zero rows means that the id, state, attempt or owner did
  // not match. The message names the expected state in each of these cases.
  if (r.rows_affected == 1) return OK();
  return Fail(Wrapf(Error(ErrInvalidState), "ip_id {} is no longer {}", id, expected));
}

}  // namespace

// Gives the queued row with the lowest sequence that this validator may take, or an empty optional
// when there is nothing to claim; errors are kept for failed statements. The idle check, the pick
// and both updates share one transaction, so row and validator change together or not at all.
Result<std::optional<IPQueueItem>> DB::ClaimNextQueued(const ContextPtr& ctx, std::string_view validator_id,
                                                       platform::Duration lease) {
  using Out = std::optional<IPQueueItem>;
  return InTx(ctx, [&](Tx& tx) -> Result<Out> {
    // Both are set from the same row, so once state is known to be set, port can be dereferenced
    // too. An unknown validator leaves them empty and claims nothing.
    std::optional<std::string> state, port;
    PLATFORM_RETURN_IF_ERROR(tx.QueryRow(ctx, "SELECT state, os_port_id FROM validators WHERE validator_id = ?",
                                         {validator_id}, [&](const Row& r) {
                                           state = r.Text(0);
                                           port = r.Text(1);
                                           return OK();
                                         }));
    // A validator without a port could not take the floating IP.
    if (!state || *state != "idle" || port->empty()) return Out{};

    // A row this validator failed in the current round is skipped, unless no
    // validator that can claim is left to continue the round: then the row
    // starts a new round here rather than wait for one that never comes. A
    // row some validator still holds (a finished row resubmitted before its
    // release) waits until that hold ends.
    static const std::string pick = fmt::format(
        "SELECT q.id, q.ip_address, q.sequence, q.attempt_number, q.retry_count, "
        "EXISTS (SELECT 1 FROM ip_self_check_failures f WHERE f.registry_id = q.registry_id "
        "  AND f.validator_id = ?1 AND f.cycle_id >= q.sc_round_start_cycle) AS excluded "
        "FROM ip_queue q WHERE q.state = 'queued' "
        "AND NOT EXISTS (SELECT 1 FROM diagnostic_holds h WHERE h.address = q.ip_address) "
        "AND NOT EXISTS (SELECT 1 FROM validators w WHERE w.current_ip_id = q.id) "
        "AND (NOT EXISTS (SELECT 1 FROM ip_self_check_failures f WHERE f.registry_id = q.registry_id "
        "    AND f.validator_id = ?1 AND f.cycle_id >= q.sc_round_start_cycle) "
        "  OR NOT EXISTS (SELECT 1 FROM validators v WHERE {} AND NOT EXISTS (SELECT 1 "
        "    FROM ip_self_check_failures f WHERE f.registry_id = q.registry_id "
        "    AND f.validator_id = v.validator_id AND f.cycle_id >= q.sc_round_start_cycle))) "
        "ORDER BY q.sequence LIMIT 1",
        kClaimableValidatorSQL);
    // Holds just the picked columns at first; the fields that the claim changes are filled in at
    // the end, and the rest keep their defaults.
    IPQueueItem it;
    // excluded can be true only for a row let in by the last branch of the query: this validator
    // failed it in the current round, and no claimable validator is without such a failure.
    bool found = false, excluded = false;
    PLATFORM_RETURN_IF_ERROR(tx.QueryRow(ctx, pick, {validator_id}, [&](const Row& r) {
      found = true;
      it.ID = r.Int(0);
      it.IPAddress = r.Text(1);
      it.Sequence = r.Int(2);
      it.AttemptNumber = r.Int(3);
      it.RetryCount = r.Int(4);
      excluded = r.Int(5) != 0;
      return OK();
    }));
    // Nothing has been written up to here, so there is nothing to roll back.
    if (!found) return Out{};

    // One reading of the clock serves both updates and the returned item, so the stored times and
    // the caller's agree.
    const WallTime now_t = Now();
    const std::string now = timeToDB(now_t);
    const std::string until = leaseEnd(now_t, lease);
    // For example, with a round start of 4 a failure in cycle 5 excludes the validator, as 5 >= 4.
    // If the row is now in cycle 6, the start moves to 6 and 5 >= 6 no longer holds.
    if (excluded) {
      // The round's failures lie in earlier cycles than the row's current
      // one, so starting the round at the current cycle clears them all.
      PLATFORM_RETURN_IF_ERROR(tx.Exec(ctx, "UPDATE ip_queue SET sc_round_start_cycle = cycle_id WHERE id = ?",
                                       {it.ID}));
    }
    PLATFORM_ASSIGN_OR_RETURN(auto q, tx.Exec(ctx,
                                              "UPDATE ip_queue SET state = 'assigning_fip', owner_validator_id = ?, "
                                              "assigned_at = ?, lease_expires_at = ?, updated_at = ? "
                                              "WHERE id = ? AND state = 'queued'",
                                              {validator_id, now, until, now, it.ID}));
    // An empty result is not an error, so the rollback has to be explicit: a round start written
    // just above must not outlive a claim that did not happen.
    if (q.rows_affected != 1) {
      (void)tx.Rollback();
      return Out{};
    }
    // The condition on current_ip_id keeps a validator to one row at a time, even if its state
    // says idle.
    PLATFORM_ASSIGN_OR_RETURN(auto v, tx.Exec(ctx,
                                              "UPDATE validators SET state = 'assigned', current_ip_id = ?, updated_at = ? "
                                              "WHERE validator_id = ? AND state = 'idle' AND current_ip_id IS NULL",
                                              {it.ID, now, validator_id}));
    // Undoes the row's move as well; otherwise it would sit in assigning_fip under an owner that
    // does not point back to it.
    if (v.rows_affected != 1) {
      (void)tx.Rollback();
      return Out{};
    }
    // Set from the values just written instead of reading the row again. The claim leaves
    // attempt_number as it was, and the caller passes that number to the later transitions to
    // prove that the row is still its own.
    it.State = "assigning_fip";
    it.OwnerValidatorID = std::string(validator_id);
    it.AssignedAt = now_t;
    it.LeaseExpiresAt = platform::AddCapped(now_t, lease);
    return Out{std::move(it)};
  });
}

// Records the floating IP and restarts the lease from now. The attempt number stops a late caller:
// one that still carries attempt 1 after a retry made it 2 changes no row and gets
// ErrInvalidState. An empty validator_id turns the owner check off.
Status DB::SetFIPAssociated(const ContextPtr& ctx, int64_t id, std::string_view validator_id, int64_t attempt,
                            std::string_view fip_id, platform::Duration lease) {
  const WallTime now_t = Now();
  const std::string now = timeToDB(now_t);
  // The placeholders are positional, so validator_id is bound twice: once for the test on empty
  // text and once for the comparison with the owner.
  PLATFORM_ASSIGN_OR_RETURN(auto r, Exec(ctx,
                                         "UPDATE ip_queue SET state = 'awaiting_self_check', fip_id = ?, "
                                         "fip_associated_at = ?, lease_expires_at = ?, updated_at = ? "
                                         "WHERE id = ? AND state = 'assigning_fip' AND attempt_number = ? "
                                         "AND (? = '' OR owner_validator_id = ?)",
                                         {fip_id, now, leaseEnd(now_t, lease), now, id, attempt, validator_id,
                                          validator_id}));
  return expectOne(r, id, "assigning_fip");
}

namespace {

// Moves a row out of assigning_fip, owner and lease cleared, with `set`
// (whose parameters are `args`) besides, while it is still the caller's
// attempt (and the validator's, when one is named); frees that validator.
Status leaveAssigningTx(const ContextPtr& ctx, Tx& tx, int64_t id, std::string_view validator_id, int64_t attempt,
                        std::string_view set, Args args, const std::string& now) {
  // The placeholders of `set` come first in the statement, so the shared values are appended after
  // them, in the order of the WHERE clause. MarkFIPOccupied brings one value and ends with six;
  // ReturnToQueue brings none and ends with five.
  for (Arg a : {Arg(now), Arg(id), Arg(attempt), Arg(validator_id), Arg(validator_id)}) args.push_back(std::move(a));
  // `set` becomes part of the SQL text, so callers pass fixed fragments and hand their values over
  // in `args`.
  PLATFORM_ASSIGN_OR_RETURN(auto r, tx.Exec(ctx,
                                            fmt::format("UPDATE ip_queue SET {}, owner_validator_id = NULL, "
                                                        "lease_expires_at = NULL, updated_at = ? "
                                                        "WHERE id = ? AND state = 'assigning_fip' AND "
                                                        "attempt_number = ? AND (? = '' OR owner_validator_id = ?)",
                                                        set),
                                            args));
  // Checked before the validator is touched, so a stale caller cannot free a validator through a
  // row it has lost.
  PLATFORM_RETURN_IF_ERROR(expectOne(r, id, "assigning_fip"));
  // With no validator named, none is freed here, although the row's owner has been cleared.
  if (!validator_id.empty()) PLATFORM_RETURN_IF_ERROR(tx.Exec(ctx, freeValidatorSQL(), {now, validator_id, id}));
  return OK();
}

}  // namespace

// Tells whether this validator has the floating IP in use for something other than the given
// attempt. Another row counts, and so does the same row under another attempt: asked about row 7
// at attempt 1, row 7 at attempt 2 gives true, while row 7 at attempt 1 does not.
Result<bool> DB::FIPHeldByOtherAttempt(const ContextPtr& ctx, std::string_view fip_id,
                                       std::string_view validator_id, int64_t id, int64_t attempt) {
  // Without an IP or a validator there is nothing to look for, so the answer is false and no query
  // runs.
  if (fip_id.empty() || validator_id.empty()) return false;
  PLATFORM_ASSIGN_OR_RETURN(auto found,
                            QueryInt(ctx,
                                     fmt::format("SELECT 1 FROM ip_queue WHERE fip_id = ? AND owner_validator_id = ? "
                                                 "AND state IN {} AND NOT (id = ? AND attempt_number = ?) LIMIT 1",
                                                 activeStatesSQL()),
                                     {fip_id, validator_id, id, attempt}));
  // The query selects a constant, so the answer lies in whether a row came back, not in its value.
  return found.has_value();
}

// Ends the row as occupied without a verdict and forgets the floating IP. The runs are finalized
// in the same transaction and after the row has changed, so that step works on the new state.
Status DB::MarkFIPOccupied(const ContextPtr& ctx, int64_t id, std::string_view validator_id, int64_t attempt) {
  return InTx(ctx, [&](Tx& tx) -> Status {
    const std::string now = timeToDB(Now());
    // A task whose lease was reclaimed meanwhile must not end the attempt of
    // whoever holds the row now.
    PLATFORM_RETURN_IF_ERROR(
        leaveAssigningTx(ctx, tx, id, validator_id, attempt, "state = 'occupied', fip_id = '', aggregated_at = ?", {now}, now));
    return finalizeRunsTx(ctx, tx, now);
  });
}

// Puts the row back without counting a retry: attempt_number and sequence stay, so it keeps its
// place in the queue. The attempt number therefore cannot tell the old holder from the next one.
// If v-1 returns attempt 2 and v-2 claims it, it is still attempt 2, and the owner check is what
// stops a late call from v-1.
Status DB::ReturnToQueue(const ContextPtr& ctx, int64_t id, std::string_view validator_id, int64_t attempt) {
  // An empty name would switch off that owner check and also skip freeing the holder. The
  // validator would go on pointing at the queued row, and ClaimNextQueued passes over rows that a
  // validator still holds.
  if (validator_id.empty()) return Fail(Error("return to queue: a validator is required"));
  return InTx(ctx, [&](Tx& tx) -> Status {
    return leaveAssigningTx(ctx, tx, id, validator_id, attempt, "state = 'queued', assigned_at = NULL", {},
                            timeToDB(Now()));
  });
}

// Starts the self-check and renews the lease once more. The row must come from
// awaiting_self_check, so SetFIPAssociated has to have succeeded for this attempt first.
Status DB::SetChecking(const ContextPtr& ctx, int64_t id, std::string_view validator_id, int64_t attempt,
                       platform::Duration lease) {
  const WallTime now_t = Now();
  const std::string now = timeToDB(now_t);
  PLATFORM_ASSIGN_OR_RETURN(auto r, Exec(ctx,
                                         "UPDATE ip_queue SET state = 'checking', lease_expires_at = ?, "
                                         "checking_started_at = ?, updated_at = ? "
                                         "WHERE id = ? AND state = 'awaiting_self_check' AND attempt_number = ? "
                                         "AND (? = '' OR owner_validator_id = ?)",
                                         {leaseEnd(now_t, lease), now, now, id, attempt, validator_id, validator_id}));
  return expectOne(r, id, "awaiting_self_check");
}

// Sets a flag and leaves the state alone. The number of changed rows is not looked at, so a report
// for an old attempt, another owner or a row no longer in checking is dropped and still returns
// OK. Unlike the transitions above, an empty validator_id does not stand for any owner.
Status DB::SetEgressComplete(const ContextPtr& ctx, int64_t id, int64_t attempt, std::string_view validator_id) {
  PLATFORM_RETURN_IF_ERROR(Exec(ctx,
                                "UPDATE ip_queue SET egress_complete = 1, updated_at = ? "
                                "WHERE id = ? AND attempt_number = ? AND owner_validator_id = ? "
                                "AND state = 'checking'",
                                {timeToDB(Now()), id, attempt, validator_id}));
  return OK();
}

// A late report is dropped without an error here too: the row is inserted from a SELECT on
// ip_queue, which yields nothing unless this attempt is still in checking.
Status DB::SetSiteComplete(const ContextPtr& ctx, int64_t id, int64_t attempt, int64_t site_idx) {
  const std::string now = timeToDB(Now());
  // A repeated report for the same site refreshes completed_at instead of failing on the key. The
  // WHERE clause is also needed for parsing: without one, SQLite may read the ON after a SELECT as
  // a join condition.
  PLATFORM_RETURN_IF_ERROR(Exec(ctx,
                                "INSERT INTO ip_site_checks (ip_id, attempt_number, site_idx, complete, completed_at) "
                                "SELECT id, attempt_number, ?, 1, ? FROM ip_queue "
                                "WHERE id = ? AND attempt_number = ? AND state = 'checking' "
                                "ON CONFLICT (ip_id, attempt_number, site_idx) DO UPDATE SET complete = 1, "
                                "completed_at = excluded.completed_at",
                                {site_idx, now, id, attempt}));
  return OK();
}

// Sites finished in an earlier attempt are not included, so a retry starts with an empty set. The
// row's state is not checked, and an unknown id also gives an empty set, not an error.
Result<std::set<int64_t>> DB::ListCompletedSiteIndices(const ContextPtr& ctx, int64_t id, int64_t attempt) {
  std::set<int64_t> out;
  PLATFORM_RETURN_IF_ERROR(Query(ctx,
                                 "SELECT site_idx FROM ip_site_checks WHERE ip_id = ? AND attempt_number = ? "
                                 "AND complete = 1",
                                 {id, attempt}, [&](const Row& r) {
                                   out.insert(r.Int(0));
                                   return OK();
                                 }));
  return out;
}

// One query for the rows in checking, in place of a call to ListCompletedSiteIndices for each. A
// row with no completed site has no entry in the map, so callers must read a missing key as none
// done.
Result<std::map<int64_t, std::set<int64_t>>> DB::ListCheckingSiteCompletions(const ContextPtr& ctx) {
  std::map<int64_t, std::set<int64_t>> out;
  // Joining on attempt_number as well as the id keeps completions of earlier attempts out.
  PLATFORM_RETURN_IF_ERROR(Query(ctx,
                                 "SELECT s.ip_id, s.site_idx FROM ip_queue q JOIN ip_site_checks s "
                                 "ON s.ip_id = q.id AND s.attempt_number = q.attempt_number "
                                 "WHERE q.state = 'checking' AND s.complete = 1",
                                 {}, [&](const Row& r) {
                                   out[r.Int(0)].insert(r.Int(1));
                                   return OK();
                                 }));
  return out;
}

// Takes no attempt or validator, so the state is the one guard: of two callers, the second finds
// the row in aggregating and gets ErrInvalidState. The lease is not renewed and stays as
// SetChecking left it.
Status DB::SetAggregating(const ContextPtr& ctx, int64_t id) {
  PLATFORM_ASSIGN_OR_RETURN(auto r, Exec(ctx,
                                         "UPDATE ip_queue SET state = 'aggregating', updated_at = ? "
                                         "WHERE id = ? AND state = 'checking'",
                                         {timeToDB(Now()), id}));
  return expectOne(r, id, "checking");
}

// Writes the final state, the run's result and the finalizing of runs in one transaction. The
// owner stays on the row because ReleaseFIP looks for it afterwards.
Status DB::FinishIPExpected(const ContextPtr& ctx, int64_t id, std::string_view verdict, int64_t expected) {
  return InTx(ctx, [&](Tx& tx) -> Status {
    const std::string now = timeToDB(Now());
    // The fail verdict leads to failed and any other text to done, while overall_result stores the
    // verdict as it was given.
    const std::string_view final_state = platform::Text(
        verdict == platform::Text(platform::Verdict::Fail) ? platform::IPState::Failed : platform::IPState::Done);
    PLATFORM_ASSIGN_OR_RETURN(auto r, tx.Exec(ctx,
                                              "UPDATE ip_queue SET state = ?, overall_result = ?, aggregated_at = ?, "
                                              "updated_at = ? WHERE id = ? AND state = 'aggregating'",
                                              {final_state, verdict, now, now, id}));
    // A second call stops here, before it can write a run result. Finalizing comes last so that it
    // works on the new state and result.
    PLATFORM_RETURN_IF_ERROR(expectOne(r, id, "aggregating"));
    PLATFORM_RETURN_IF_ERROR(upsertRunResultTx(ctx, tx, id, verdict, expected, now));
    return finalizeRunsTx(ctx, tx, now);
  });
}

// Last step of a finished row, after FinishIPExpected. Until it runs, the validator still points
// at the row, which keeps ClaimNextQueued from handing out a resubmitted one too early. Occupied
// rows do not pass through here: their owner was already cleared on leaving assigning_fip.
Status DB::ReleaseFIP(const ContextPtr& ctx, int64_t id, std::string_view validator_id) {
  return InTx(ctx, [&](Tx& tx) -> Status {
    const std::string now = timeToDB(Now());
    // Only the finished cycle of this owner is stamped; a row that was
    // requeued or handed to someone else meanwhile is not.
    PLATFORM_ASSIGN_OR_RETURN(auto r, tx.Exec(ctx,
                                              "UPDATE ip_queue SET fip_released_at = ?, updated_at = ? "
                                              "WHERE id = ? AND state IN ('done', 'failed') AND owner_validator_id = ?",
                                              {now, now, id, validator_id}));
    // Returning before the validator is freed keeps a late call from releasing one that has moved
    // on to other work.
    if (r.rows_affected != 1) {
      return Fail(Wrapf(Error(ErrInvalidState), "ip_id {} is no longer finished on {}", id, validator_id));
    }
    PLATFORM_RETURN_IF_ERROR(tx.Exec(ctx, freeValidatorSQL(), {now, validator_id, id}));
    return OK();
  });
}

namespace {

// `where` is placed in the SQL text, so it has to be a fixed condition with its values in `args`.
// The column list and scanIPQueueItem belong together and must agree on the order of columns.
Result<IPQueueItem> getOne(const ContextPtr& ctx, DB& db, std::string_view where, const Args& args) {
  // Stays empty when the callback never runs, which is how a missing row becomes ErrNotFound.
  std::optional<IPQueueItem> out;
  PLATFORM_RETURN_IF_ERROR(db.QueryRow(ctx, fmt::format("SELECT {} FROM ip_queue WHERE {}", kIPQueueColumns, where),
                                       args, [&](const Row& r) -> Status {
                                         PLATFORM_ASSIGN_OR_RETURN(out, scanIPQueueItem(r));
                                         return OK();
                                       }));
  if (!out) return Fail(Error(ErrNotFound));
  return std::move(*out);
}

}  // namespace

// `sql` must select kIPQueueColumns, as scanIPQueueItem reads them. No match gives an empty
// vector, not ErrNotFound, and a row that cannot be scanned fails the whole call without a partial
// list.
Result<std::vector<IPQueueItem>> scanIPQueueItems(const ContextPtr& ctx, Execer& ex, std::string_view sql,
                                                  const Args& args) {
  std::vector<IPQueueItem> out;
  PLATFORM_RETURN_IF_ERROR(ex.Query(ctx, sql, args, [&](const Row& r) -> Status {
    PLATFORM_ASSIGN_OR_RETURN(auto it, scanIPQueueItem(r));
    out.push_back(std::move(it));
    return OK();
  }));
  return out;
}

Result<IPQueueItem> DB::GetIP(const ContextPtr& ctx, int64_t id) { return getOne(ctx, *this, "id = ?", {id}); }

// Compared as text, so the address must be spelled as it is stored.
Result<IPQueueItem> DB::GetIPByAddress(const ContextPtr& ctx, std::string_view address) {
  return getOne(ctx, *this, "ip_address = ?", {address});
}

// Ordered by sequence, the same order in which ClaimNextQueued picks rows.
Result<std::vector<IPQueueItem>> DB::ListChecking(const ContextPtr& ctx) {
  static const std::string sql =
      fmt::format("SELECT {} FROM ip_queue WHERE state = 'checking' ORDER BY sequence", kIPQueueColumns);
  return scanIPQueueItems(ctx, *this, sql, {});
}

// Lists the rows that still need this site. Completion counts for the current attempt alone: if
// site 3 was done in attempt 1 and the row is now at attempt 2, it is listed for site 3 again.
Result<std::vector<IPQueueItem>> DB::ListCheckingForSite(const ContextPtr& ctx, int64_t site_idx) {
  static const std::string sql = fmt::format(
      "SELECT {} FROM ip_queue WHERE state = 'checking' AND NOT EXISTS (SELECT 1 FROM ip_site_checks s "
      "WHERE s.ip_id = ip_queue.id AND s.attempt_number = ip_queue.attempt_number AND s.site_idx = ? "
      "AND s.complete = 1) ORDER BY sequence",
      kIPQueueColumns);
  return scanIPQueueItems(ctx, *this, sql, {site_idx});
}

// Just lists the rows and changes none, so a row may have moved on by the time the caller acts on
// it. The comparison is strict: a lease that ends exactly at `at` has not expired yet.
Result<std::vector<IPQueueItem>> DB::ListExpiredLeases(const ContextPtr& ctx, WallTime at) {
  // Compared as instants: the texts of two times in one second do not sort
  // by time when their fractions have different lengths. A queued row holds
  // no lease worth reclaiming, even when an old one was left on it.
  static const std::string sql = fmt::format(
      "SELECT {} FROM ip_queue WHERE state NOT IN {} AND state <> 'queued' AND lease_expires_at IS NOT NULL "
      "AND julianday(lease_expires_at) < julianday(?) ORDER BY id",
      kIPQueueColumns, kTerminalStatesSQL);
  return scanIPQueueItems(ctx, *this, sql, {timeToDB(at)});
}

}  // namespace db
