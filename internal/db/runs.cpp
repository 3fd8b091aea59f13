/*
 * Groups address checks into runs stored in SQLite, and reads back their results, checks and
 * change counters. A run is opened or reused by openRunTx, takes queue rows through their run_id,
 * gathers one result per address from upsertRunResultTx, and is closed by finalizeRunsTx once its
 * queue rows are all in terminal states. The functions taking an Execer run inside whatever
 * transaction the caller holds, while the DB methods run on the database itself. Runs that end
 * without a result are deleted. The version functions rely on temporary triggers, so
 * countRunDataChanges has to run on a connection before runDataVersionOn reads from it.
 */
#include <limits>

#include <fmt/format.h>

#include "internal/db/db.h"
#include "internal/db/internal.h"

namespace db {

using platform::Fail;
using platform::OK;

// Returns the id of the newest open run, or opens one when there is none. An open run is reused
// whatever its kind, so the kind argument only matters for a new row. Attach queue rows in the
// same transaction: finalizeRunsTx would close and delete a run that still has neither queue rows
// nor results.
Result<int64_t> openRunTx(const ContextPtr& ctx, Execer& tx, std::string_view kind, const std::string& now) {
  PLATFORM_ASSIGN_OR_RETURN(auto open, tx.QueryInt(ctx, "SELECT id FROM check_runs WHERE state = 'open' ORDER BY id DESC LIMIT 1"));
  if (open) return *open;
  auto r = tx.Exec(ctx, "INSERT INTO check_runs (kind, state, started_at) VALUES (?, 'open', ?)",
                   {kind.empty() ? std::string_view("manual") : kind, now});
  if (!r) return Fail(platform::Wrap("open run", r.error()));
  return r->last_insert_id;
}

// Gives unfinished queue rows without a run to the open run, opening one if needed. Rows already
// in a terminal state keep their null run_id.
Status adoptOrphanQueueRows(const ContextPtr& ctx, DB& db) {
  static const std::string count_sql = fmt::format(
      "SELECT COUNT(*) FROM ip_queue WHERE run_id IS NULL AND state NOT IN {}", kTerminalStatesSQL);
  static const std::string adopt_sql = fmt::format(
      "UPDATE ip_queue SET run_id = ? WHERE run_id IS NULL AND state NOT IN {}", kTerminalStatesSQL);
  return db.InTx(ctx, [&](Tx& tx) -> Status {
    PLATFORM_ASSIGN_OR_RETURN(auto n, tx.QueryInt(ctx, count_sql));
    // Stopping here keeps openRunTx from creating a run that would have nothing in it. The count
    // and the update share one transaction, so they act on the same set of rows.
    if (n.value_or(0) == 0) return OK();
    PLATFORM_ASSIGN_OR_RETURN(int64_t run, openRunTx(ctx, tx, "manual", timeToDB(db.Now())));
    PLATFORM_RETURN_IF_ERROR(tx.Exec(ctx, adopt_sql, {run}));
    return OK();
  });
}

// Closes each open run with no unfinished queue row, which includes a run with no queue rows at
// all. The finishing time is that of its latest result, compared as instants through julianday,
// with the raw text settling ties; now is used only when there is no result.
Status finalizeRunsTx(const ContextPtr& ctx, Execer& tx, const std::string& now) {
  static const std::string finalize = fmt::format(
      "UPDATE check_runs SET state = 'finalized', finalized_at = COALESCE("
      "(SELECT rr.aggregated_at FROM run_results rr WHERE rr.run_id = check_runs.id "
      "ORDER BY julianday(rr.aggregated_at) DESC, rr.aggregated_at DESC LIMIT 1), ?) "
      "WHERE state = 'open' AND NOT EXISTS "
      "(SELECT 1 FROM ip_queue q WHERE q.run_id = check_runs.id AND q.state NOT IN {})",
      kTerminalStatesSQL);
  if (auto r = tx.Exec(ctx, finalize, {now}); !r) return Fail(platform::Wrap("finalize runs", r.error()));
  // This has to follow the update, so that a run closed just above without any result is dropped
  // in the same call. For example, a run whose two queue rows both ended with no row in
  // run_results is first finalized at now, then deleted.
  auto d = tx.Exec(ctx,
                   "DELETE FROM check_runs WHERE state = 'finalized' AND NOT EXISTS "
                   "(SELECT 1 FROM run_results rr WHERE rr.run_id = check_runs.id)");
  if (!d) return Fail(platform::Wrap("drop empty runs", d.error()));
  return OK();
}

// Records the verdict for one queue row, copying its run, address and cycle from ip_queue. There
// is one result per run and registry_id, so a later cycle of the same address replaces the earlier
// one in full. The recorded count is taken over the checks of that address and cycle, not over the
// whole run.
Status upsertRunResultTx(const ContextPtr& ctx, Execer& tx, int64_t ip_id, std::string_view verdict,
                         int64_t expected, const std::string& now) {
  // A negative expected count means unknown and is stored as NULL; ListRunResults turns NULL back
  // into -1. Zero is kept as a real count.
  std::optional<int64_t> exp;
  if (expected >= 0) exp = expected;
  auto r = tx.Exec(ctx,
                   "INSERT INTO run_results (run_id, registry_id, ip_address, cycle_id, verdict, verdict_derived, "
                   "aggregated_at, expected_checks, recorded_checks) "
                   "SELECT q.run_id, q.registry_id, q.ip_address, q.cycle_id, ?, 0, ?, ?, "
                   "(SELECT COUNT(*) FROM checks c WHERE c.registry_id = q.registry_id AND c.cycle_id = q.cycle_id) "
                   "FROM ip_queue q WHERE q.id = ? AND q.run_id IS NOT NULL "
                   "ON CONFLICT (run_id, registry_id) DO UPDATE SET ip_address = excluded.ip_address, "
                   "cycle_id = excluded.cycle_id, verdict = excluded.verdict, verdict_derived = 0, "
                   "aggregated_at = excluded.aggregated_at, expected_checks = excluded.expected_checks, "
                   "recorded_checks = excluded.recorded_checks",
                   {verdict, now, exp, ip_id});
  if (!r) return Fail(platform::Wrap("record run result", r.error()));
  // Nothing is inserted when the queue row is missing or belongs to no run. That counts as
  // success, and there is no digest to refresh.
  if (r->rows_affected == 0) return OK();
  // The address's digest in the run is made now, while its checks are at hand.
  std::optional<std::pair<int64_t, int64_t>> key;
  // The insert took its key from ip_queue without returning it, so the key is read again here for
  // the digest.
  PLATFORM_RETURN_IF_ERROR(tx.Query(ctx, "SELECT run_id, registry_id FROM ip_queue WHERE id = ? AND run_id IS NOT NULL",
                                    {ip_id}, [&](const Row& row) {
                                      key.emplace(row.Int(0), row.Int(1));
                                      return OK();
                                    }));
  if (key) {
    if (auto s = refreshRunDigestOn(ctx, tx, key->first, key->second); !s) {
      return Fail(platform::Wrap("make the run digest", s.error()));
    }
  }
  return OK();
}

// Runs both statements of finalizeRunsTx in one transaction, so a failed delete also undoes the
// closing of runs.
Status DB::FinalizeRuns(const ContextPtr& ctx) {
  return InTx(ctx, [&](Tx& tx) { return finalizeRunsTx(ctx, tx, timeToDB(Now())); });
}

namespace {

// The order is fixed by scanCheckRun, which reads these as columns 0 to 4, and ListRuns counts its
// own columns from 5. Queries using the list must alias check_runs as r.
constexpr std::string_view kRunColumns = "r.id, r.kind, r.state, r.started_at, r.finalized_at";

Result<CheckRun> scanCheckRun(const Row& row) {
  CheckRun run;
  run.ID = row.Int(0);
  run.Kind = row.Text(1);
  run.State = row.Text(2);
  PLATFORM_ASSIGN_OR_RETURN(run.StartedAt, row.RequiredTime(3));
  // Read with Time rather than RequiredTime because a run is inserted without a finishing time.
  PLATFORM_ASSIGN_OR_RETURN(run.FinalizedAt, row.Time(4));
  return run;
}

}  // namespace

// Lists runs newest first with their result and queue counts. Each table is grouped by run before
// the join; joining the raw rows would multiply them, so 3 results and 4 queue rows would be
// counted as 12. The left joins and COALESCE keep runs with no rows on either side, showing zeros.
Result<std::vector<RunSummary>> DB::ListRuns(const ContextPtr& ctx) {
  static const std::string sql = fmt::format(
      "SELECT {0}, COALESCE(res.n, 0), COALESCE(res.pass, 0), COALESCE(res.partial, 0), COALESCE(res.fail, 0), "
      "COALESCE(res.cancelled, 0), COALESCE(qq.pending, 0), COALESCE(qq.total, 0) "
      "FROM check_runs r "
      "LEFT JOIN (SELECT run_id, COUNT(*) AS n, SUM(verdict = 'pass') AS pass, SUM(verdict = 'partial') AS partial, "
      "  SUM(verdict = 'fail') AS fail, SUM(verdict = 'cancelled') AS cancelled FROM run_results GROUP BY run_id) res "
      "  ON res.run_id = r.id "
      "LEFT JOIN (SELECT run_id, SUM(state NOT IN {1}) AS pending, COUNT(*) AS total FROM ip_queue "
      "  WHERE run_id IS NOT NULL GROUP BY run_id) qq ON qq.run_id = r.id "
      "ORDER BY r.id DESC",
      kRunColumns, kTerminalStatesSQL);
  std::vector<RunSummary> out;
  PLATFORM_RETURN_IF_ERROR(Query(ctx, sql, {}, [&](const Row& row) -> Status {
    RunSummary s;
    PLATFORM_ASSIGN_OR_RETURN(s.Run, scanCheckRun(row));
    // Positional: total, pass, partial, fail, cancelled, in the order of the SELECT. A result with
    // some other verdict is counted in the total alone.
    s.Counts = RunCounts{row.Int(5), row.Int(6), row.Int(7), row.Int(8), row.Int(9)};
    s.Pending = row.Int(10);
    s.Total = row.Int(11);
    out.push_back(std::move(s));
    return OK();
  }));
  return out;
}

Result<CheckRun> DB::GetRun(const ContextPtr& ctx, int64_t run_id) {
  static const std::string sql = fmt::format("SELECT {} FROM check_runs r WHERE r.id = ?", kRunColumns);
  std::optional<CheckRun> run;
  PLATFORM_RETURN_IF_ERROR(QueryRow(ctx, sql, {run_id}, [&](const Row& row) -> Status {
    PLATFORM_ASSIGN_OR_RETURN(run, scanCheckRun(row));
    return OK();
  }));
  // The run stays unset when the callback never saw a row, which is reported as ErrNotFound with
  // the id.
  if (!run) return Fail(platform::Wrapf(platform::Error(ErrNotFound), "run {}", run_id));
  return *run;
}

Result<std::vector<RunResult>> DB::ListRunResults(const ContextPtr& ctx, int64_t run_id) {
  // A page at a time, so that no single statement holds the connection for
  // long on a run of many addresses.
  constexpr int64_t kPage = 5000;
  std::vector<RunResult> out;
  // Each page resumes after the last registry_id read, which is unique within a run, so no row is
  // repeated or skipped at a page boundary. Starting from the lowest int64 lets zero and negative
  // ids through as well.
  for (int64_t after = std::numeric_limits<int64_t>::min();;) {
    const size_t before = out.size();
    PLATFORM_RETURN_IF_ERROR(Query(ctx,
                                   "SELECT registry_id, ip_address, cycle_id, verdict, verdict_derived, aggregated_at, "
                                   "expected_checks, recorded_checks FROM run_results WHERE run_id = ? "
                                   "AND registry_id > ? ORDER BY registry_id LIMIT ?",
                                   {run_id, after, kPage}, [&](const Row& row) -> Status {
                                     RunResult r;
                                     r.RegistryID = row.Int(0);
                                     r.IPAddress = row.Text(1);
                                     r.CycleID = row.Int(2);
                                     r.Verdict = row.Text(3);
                                     r.Derived = row.Bool(4);
                                     PLATFORM_ASSIGN_OR_RETURN(r.AggregatedAt, row.RequiredTime(5));
                                     r.ExpectedChecks = row.NullInt(6).value_or(-1);
                                     r.RecordedChecks = row.Int(7);
                                     out.push_back(std::move(r));
                                     return OK();
                                   }));
    // A short page is the last one. With 12000 results the pages hold 5000, 5000 and 2000; with
    // exactly 10000 a third, empty page ends the loop. Past this line the page was full, so
    // out.back() exists.
    if (out.size() - before < static_cast<size_t>(kPage)) return out;
    after = out.back().RegistryID;
  }
}

// Streams the checks of one run for registry ids lo to hi, both included, without collecting them.
// Rows arrive grouped by address, then by cycle, then in id order. The same id for lo and hi
// selects a single address.
Status eachRunCheckOn(const ContextPtr& ctx, Execer& ex, int64_t run_id, int64_t lo, int64_t hi,
                      const std::function<void(const RunCheck&)>& fn) {
  // idx_checks_run serves both the range and the order.
  static constexpr std::string_view sql =
      "SELECT registry_id, cycle_id, source, check_type, target, success, validator_id, detail, "
      "COALESCE(recorded_at, created_at), after_verdict FROM checks "
      "WHERE run_id = ? AND registry_id BETWEEN ? AND ? ORDER BY registry_id, cycle_id, id";
  // One object is refilled for each row so its strings can reuse their storage. The reference
  // given to fn is therefore overwritten by the next row, and fn must copy whatever it wants to
  // keep.
  RunCheck c;
  std::string recorded;  // the time text last read: the checks of one report share it
  return ex.Query(ctx, sql, {run_id, lo, hi}, [&](const Row& row) -> Status {
    c.RegistryID = row.Int(0);
    c.CycleID = row.Int(1);
    c.Source.assign(row.View(2));
    c.CheckType.assign(row.View(3));
    c.Target.assign(row.View(4));
    c.Success = row.Bool(5);
    c.ValidatorID.assign(row.View(6));
    c.Detail.assign(row.View(7));
    // The time is parsed only when its text differs from the previous row's. The empty test
    // matters on the first row: an empty text would equal the initial value of recorded and leave
    // RecordedAt unset instead of going through RequiredTime.
    if (row.View(8) != recorded || recorded.empty()) {
      PLATFORM_ASSIGN_OR_RETURN(c.RecordedAt, row.RequiredTime(8));
      recorded.assign(row.View(8));
    }
    c.AfterVerdict = row.Bool(9);
    fn(c);
    return OK();
  });
}

Status DB::EachRunCheck(const ContextPtr& ctx, int64_t run_id, int64_t lo, int64_t hi,
                        const std::function<void(const RunCheck&)>& fn) {
  return eachRunCheckOn(ctx, *this, run_id, lo, hi, fn);
}

// Every change to a run's checks or results raises the run's counter in a
// temporary table of this connection, in the statement that makes it (so a
// rolled-back change leaves no trace). Only the columns a run's analysis
// reads count for checks: detaching checks from a deleted queue row does not.
// Temporary objects live with the connection and never reach the file.
Status countRunDataChanges(const ContextPtr& ctx, DB& db) {
  struct counted {
    std::string_view name, change, runs;  // runs: the run ids the changed row names
  };
  // Static because the table below keeps only a view of this string.
  static const std::string checks_update = fmt::format("UPDATE OF {} ON checks", kRunCheckColumns);
  // An update names both the old and the new run, so moving a check from run 3 to run 4 raises
  // both counters. UNION removes duplicates, so an update that stays within one run raises it
  // once.
  const counted kCounted[] = {
      {"run_data_checks_insert", "INSERT ON checks", "NEW.run_id AS id"},
      {"run_data_checks_update", checks_update, "OLD.run_id AS id UNION SELECT NEW.run_id"},
      {"run_data_checks_delete", "DELETE ON checks", "OLD.run_id AS id"},
      {"run_data_results_insert", "INSERT ON run_results", "NEW.run_id AS id"},
      {"run_data_results_update", "UPDATE ON run_results", "OLD.run_id AS id UNION SELECT NEW.run_id"},
      {"run_data_results_delete", "DELETE ON run_results", "OLD.run_id AS id"},
  };
  std::string script =
      "CREATE TEMP TABLE IF NOT EXISTS run_data_versions (run_id INTEGER PRIMARY KEY, changes INTEGER NOT NULL);\n";
  // The first change to a run inserts a counter of 1 and later ones add to it. Rows whose run_id
  // is null are filtered out, since they belong to no run.
  for (const auto& c : kCounted) {
    // The WHERE also keeps SQLite from reading ON CONFLICT as a join constraint.
    script += fmt::format(
        "CREATE TEMP TRIGGER IF NOT EXISTS {} AFTER {} BEGIN "
        "INSERT INTO run_data_versions (run_id, changes) SELECT id, 1 FROM (SELECT {}) WHERE id IS NOT NULL "
        "ON CONFLICT (run_id) DO UPDATE SET changes = changes + 1; END;\n",
        c.name, c.change, c.runs);
  }
  return db.ExecScript(ctx, script);
}

// Builds a text to compare for equality: epoch, this connection's change count for the run, and
// SQLite's data version. Epoch 5, two changes and data version 3 give "5.2.3". A run with no
// counter row reads as 0. The last part is not tied to a run, so a commit from another connection
// changes the version of every run.
Result<std::string> runDataVersionOn(const ContextPtr& ctx, Execer& ex, uint64_t epoch, int64_t run_id) {
  PLATFORM_ASSIGN_OR_RETURN(auto n, ex.QueryInt(ctx, "SELECT changes FROM temp.run_data_versions WHERE run_id = ?",
                                               {run_id}));
  // The counter sees only this connection's writes; SQLite's data version
  // changes whenever another connection (another process, an operator's
  // shell) commits to the file.
  PLATFORM_ASSIGN_OR_RETURN(auto others, ex.QueryInt(ctx, "PRAGMA data_version"));
  return fmt::format("{}.{}.{}", epoch, n.value_or(0), others.value_or(0));
}

Result<std::string> DB::RunDataVersion(const ContextPtr& ctx, int64_t run_id) {
  return runDataVersionOn(ctx, *this, dataEpoch_, run_id);
}

// Counts addresses whose checks in the run span more than one cycle. Checks in cycles 1, 1 and 2
// make an address count once; checks in cycles 1 and 1 do not, because only distinct cycles
// matter.
Result<int64_t> DB::CountRecheckedInRun(const ContextPtr& ctx, int64_t run_id) {
  PLATFORM_ASSIGN_OR_RETURN(auto n, QueryInt(ctx,
                                            "SELECT COUNT(*) FROM (SELECT registry_id FROM checks WHERE run_id = ? "
                                            "GROUP BY registry_id HAVING COUNT(DISTINCT cycle_id) > 1)",
                                            {run_id}));
  return n.value_or(0);
}

}  // namespace db
