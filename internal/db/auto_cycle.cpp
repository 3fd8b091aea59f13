/*
 * Reads and writes the single auto_cycle row, id 1, that holds the cycle's settings and progress.
 * Writes are split by purpose: the two settings, the switch, and the progress each have a method
 * that names its own columns, so that one does not overwrite what belongs to another. The writes
 * go through one helper, which turns an update that matched no row into ErrNotFound; none of them
 * creates the row. Input is validated before any SQL runs, so a refused call leaves the row as it
 * was.
 */
#include "internal/db/auto_cycle.h"

#include "internal/db/db.h"
#include "internal/platform/quote.h"

namespace db {

using platform::Error;
using platform::Fail;
using platform::OK;
using platform::Wrapf;

namespace {

// An absent time is bound as SQL NULL, not as empty text.
Arg timeArg(const std::optional<WallTime>& t) {
  if (!t) return Arg(nullptr);
  return Arg(timeToDB(*t));
}

// One update of row 1; ErrNotFound when the row does not exist.
Status updateRow(DB& db, const ContextPtr& ctx, std::string_view sql, const Args& args) {
  PLATFORM_ASSIGN_OR_RETURN(auto r, db.Exec(ctx, sql, args));
  // An UPDATE that matches nothing succeeds in SQL, so the affected-row count is the sign that the
  // row is missing.
  if (r.rows_affected == 0) return Fail(Error(ErrNotFound));
  return OK();
}

}  // namespace

bool IsValidAutoCyclePhase(std::string_view phase) {
  return phase == kAutoCyclePhaseIdle || phase == kAutoCyclePhaseScanning || phase == kAutoCyclePhaseRunning ||
         phase == kAutoCyclePhaseWaiting;
}

Result<AutoCycle> DB::GetAutoCycle(const ContextPtr& ctx) {
  std::optional<AutoCycle> out;
  PLATFORM_ASSIGN_OR_RETURN(
      bool found,
      QueryRow(ctx,
               "SELECT enabled, interval_seconds, max_run_seconds, phase, run_started_at, next_run_at, "
               "last_run_started_at, last_run_finished_at, last_outcome, last_error, last_scanned_free, runs_total "
               "FROM auto_cycle WHERE id = 1",
               {}, [&](const Row& r) -> Status {
                 // The indexes follow the column order of the SELECT above, so a column added in
                 // the middle shifts all those after it. The record is filled locally and handed
                 // to out only at the end; a time that cannot be parsed returns its error first.
                 AutoCycle a;
                 a.Enabled = r.Bool(0);
                 a.IntervalSeconds = r.Int(1);
                 a.MaxRunSeconds = r.Int(2);
                 a.Phase = r.Text(3);
                 PLATFORM_ASSIGN_OR_RETURN(a.RunStartedAt, r.Time(4));
                 PLATFORM_ASSIGN_OR_RETURN(a.NextRunAt, r.Time(5));
                 PLATFORM_ASSIGN_OR_RETURN(a.LastRunStartedAt, r.Time(6));
                 PLATFORM_ASSIGN_OR_RETURN(a.LastRunFinishedAt, r.Time(7));
                 a.LastOutcome = r.Text(8);
                 a.LastError = r.Text(9);
                 a.LastScannedFree = r.Int(10);
                 a.RunsTotal = r.Int(11);
                 out = std::move(a);
                 return OK();
               }));
  if (!found) return Fail(Error(ErrNotFound));
  return std::move(*out);
}

Status DB::SetAutoCycleParams(const ContextPtr& ctx, std::optional<int64_t> interval_seconds,
                              std::optional<int64_t> max_run_seconds) {
  // Both values are checked before either is written.
  if (interval_seconds && *interval_seconds < MinAutoCycleIntervalSeconds) {
    return Fail(Wrapf(Error(ErrValidation), "interval_seconds must be >= {}", MinAutoCycleIntervalSeconds));
  }
  if (max_run_seconds && *max_run_seconds < 0) {
    return Fail(Wrapf(Error(ErrValidation), "max_run_seconds must be >= 0"));
  }
  // With nothing to change no statement runs, so updated_at stays put and a missing row goes
  // unnoticed.
  if (!interval_seconds && !max_run_seconds) return OK();
  // Taken once, so that both updates carry the same updated_at.
  const std::string now = timeToDB(Now());
  if (interval_seconds) {
    PLATFORM_RETURN_IF_ERROR(updateRow(*this, ctx, "UPDATE auto_cycle SET interval_seconds = ?, updated_at = ? WHERE id = 1",
                                       {*interval_seconds, now}));
  }
  if (max_run_seconds) {
    PLATFORM_RETURN_IF_ERROR(updateRow(*this, ctx, "UPDATE auto_cycle SET max_run_seconds = ?, updated_at = ? WHERE id = 1",
                                       {*max_run_seconds, now}));
  }
  return OK();
}

Status DB::SetAutoCycleEnabled(const ContextPtr& ctx, bool enabled, std::optional<WallTime> next_run_at,
                               std::string_view outcome) {
  const std::string now = timeToDB(Now());
  // Either branch ends the current run by going back to idle without a start time. An empty
  // outcome means "keep the last one", so last_outcome and last_error are left out of this
  // statement; the other branch stores the outcome and clears the error text that went with the
  // earlier one.
  if (outcome.empty()) {
    return updateRow(*this, ctx,
                     "UPDATE auto_cycle SET enabled = ?, phase = 'idle', run_started_at = NULL, next_run_at = ?, "
                     "updated_at = ? WHERE id = 1",
                     {enabled, timeArg(next_run_at), now});
  }
  return updateRow(*this, ctx,
                   "UPDATE auto_cycle SET enabled = ?, phase = 'idle', run_started_at = NULL, next_run_at = ?, "
                   "last_outcome = ?, last_error = '', updated_at = ? WHERE id = 1",
                   {enabled, timeArg(next_run_at), outcome, now});
}

Status DB::UpdateAutoCycleState(const ContextPtr& ctx, const AutoCycleState& st) {
  // Checked here so that the caller gets ErrValidation with the quoted phase, and nothing is
  // written.
  if (!IsValidAutoCyclePhase(st.Phase)) {
    return Fail(Wrapf(Error(ErrValidation), "invalid auto-cycle phase {}", platform::Quote(st.Phase)));
  }
  const std::string now = timeToDB(Now());
  // Every progress column is overwritten, so st must be complete: a time left unset erases the
  // stored one, and a default RunsTotal resets the count to 0.
  return updateRow(*this, ctx,
                   "UPDATE auto_cycle SET phase = ?, run_started_at = ?, next_run_at = ?, last_run_started_at = ?, "
                   "last_run_finished_at = ?, last_outcome = ?, last_error = ?, last_scanned_free = ?, "
                   "runs_total = ?, updated_at = ? WHERE id = 1",
                   {st.Phase, timeArg(st.RunStartedAt), timeArg(st.NextRunAt), timeArg(st.LastRunStartedAt),
                    timeArg(st.LastRunFinishedAt), st.LastOutcome, st.LastError, st.LastScannedFree, st.RunsTotal,
                    now});
}

}  // namespace db
