// Check records. A check lands only while its queue row is checking the
// attempt it was made for: each requeue starts a new cycle and a new
// attempt, so a late batch of an earlier attempt never mixes into the current
// cycle, and once aggregation has begun nothing more lands.
#include "internal/db/checks.h"

#include <algorithm>
#include <bit>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "internal/db/db.h"
#include "internal/db/internal.h"

namespace db {

using platform::OK;

const std::string_view kCheckColumns =
    "id, registry_id, cycle_id, ip_id, ip_address, attempt_number, validator_id, source, check_type, target, "
    "success, latency_ms, detail, checked_at, created_at";

Result<Check> scanCheck(const Row& row) {
  Check c;
  c.ID = row.Int(0);
  c.RegistryID = row.Int(1);
  c.CycleID = row.Int(2);
  c.IPID = row.NullInt(3).value_or(0);
  c.IPAddress = row.Text(4);
  c.AttemptNumber = row.Int(5);
  c.ValidatorID = row.Text(6);
  c.Source = row.Text(7);
  c.CheckType = row.Text(8);
  c.Target = row.Text(9);
  c.Success = row.Bool(10);
  c.LatencyMS = row.Int(11);
  c.Detail = row.Text(12);
  PLATFORM_ASSIGN_OR_RETURN(c.CheckedAt, row.RequiredTime(13));
  PLATFORM_ASSIGN_OR_RETURN(c.CreatedAt, row.RequiredTime(14));
  return c;
}

Result<std::vector<Check>> scanChecks(const ContextPtr& ctx, Execer& ex, std::string_view sql, const Args& args) {
  std::vector<Check> out;
  PLATFORM_RETURN_IF_ERROR(ex.Query(ctx, sql, args, [&](const Row& r) -> Status {
    PLATFORM_ASSIGN_OR_RETURN(auto c, scanCheck(r));
    out.push_back(std::move(c));
    return OK();
  }));
  return out;
}

namespace {

// Rows per upsert statement: a batch is written by statements of 64, 32, ...,
// 1 rows, so one statement carries many checks (and the triggers on checks
// are set up once per statement, not per check) while a handful of texts
// stay prepared.
constexpr size_t kUpsertRows = 64;

// The upsert of `rows` checks. Each row names its queue row and attempt; a
// check lands only when that row is checking that attempt. The WHERE keeps
// SQLite from reading ON CONFLICT as a join constraint. On a conflict the row
// keeps its id, queue row, address, attempt, created_at and after_verdict.
// Rows land in batch order, so of two with one key the later wins.
const std::string& upsertChecksSQL(size_t rows) {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> out;
    for (size_t n = 1; n <= kUpsertRows; n *= 2) {
      std::string values;
      for (size_t i = 0; i < n; i++) values += i == 0 ? "(?,?,?,?,?,?,?,?,?,?,?,?)" : ",(?,?,?,?,?,?,?,?,?,?,?,?)";
      out.push_back(fmt::format(
          "WITH batch (at, ip_id, attempt, ip_address, validator_id, source, check_type, target, success, "
          "latency_ms, detail, checked_at) AS (VALUES {}) "
          "INSERT INTO checks (registry_id, cycle_id, ip_id, ip_address, attempt_number, validator_id, source, "
          "check_type, target, success, latency_ms, detail, checked_at, created_at, recorded_at, after_verdict, "
          "run_id) "
          "SELECT q.registry_id, q.cycle_id, q.id, b.ip_address, q.attempt_number, "
          "COALESCE(NULLIF(b.validator_id, ''), q.owner_validator_id, ''), b.source, b.check_type, b.target, "
          "b.success, b.latency_ms, b.detail, b.checked_at, ?, ?, 0, q.run_id "
          "FROM batch b CROSS JOIN ip_queue q ON q.id = b.ip_id AND q.attempt_number = b.attempt AND "
          "q.state = 'checking' WHERE true ORDER BY b.at "
          "ON CONFLICT (registry_id, cycle_id, source, check_type, target) DO UPDATE SET "
          "validator_id = excluded.validator_id, success = excluded.success, latency_ms = excluded.latency_ms, "
          "detail = excluded.detail, checked_at = excluded.checked_at, recorded_at = excluded.recorded_at, "
          "run_id = excluded.run_id RETURNING id, registry_id, cycle_id",
          values));
    }
    return out;
  }();
  return texts[static_cast<size_t>(std::countr_zero(rows))];
}

// The queue rows a batch names, by (id, attempt): whether each is open
// (checking that attempt), and whether its cycle already has a run result.
struct NamedRow {
  bool open = false;
  bool with_result = false;
  int64_t reg = 0;    // the row's registry id and cycle, where its checks land
  int64_t cycle = 0;
};

Result<std::map<std::pair<int64_t, int64_t>, NamedRow>> namedRows(const ContextPtr& ctx, Execer& tx,
                                                                  const std::vector<Check>& checks) {
  std::map<std::pair<int64_t, int64_t>, NamedRow> out;
  for (const Check& c : checks) out.try_emplace({c.IPID, c.AttemptNumber});
  for (auto& [row, named] : out) {
    PLATFORM_RETURN_IF_ERROR(tx.Query(ctx,
                                      "SELECT EXISTS (SELECT 1 FROM run_results rr WHERE rr.registry_id = "
                                      "q.registry_id AND rr.cycle_id = q.cycle_id), q.registry_id, q.cycle_id "
                                      "FROM ip_queue q WHERE q.id = ? AND q.attempt_number = ? AND "
                                      "q.state = 'checking'",
                                      {row.first, row.second}, [&](const Row& r) {
                                        named.open = true;
                                        named.with_result = r.Bool(0);
                                        named.reg = r.Int(1);
                                        named.cycle = r.Int(2);
                                        return OK();
                                      }));
  }
  return out;
}

}  // namespace

Result<std::vector<bool>> DB::UpsertChecksIfOpen(const ContextPtr& ctx, const std::vector<Check>& checks) {
  if (checks.empty()) return std::vector<bool>{};
  return InTx(ctx, [&](Tx& tx) -> Result<std::vector<bool>> {
    PLATFORM_ASSIGN_OR_RETURN(auto named, namedRows(ctx, tx, checks));
    std::vector<bool> written;
    written.reserve(checks.size());
    bool any = false, with_result = false;
    for (const Check& c : checks) {
      const NamedRow& n = named[{c.IPID, c.AttemptNumber}];
      written.push_back(n.open);
      any = any || n.open;
      with_result = with_result || (n.open && n.with_result);
    }
    if (!any) return written;
    // The newest-cycle summary tables are kept once for the batch rather than
    // per check, unless a cycle already has its run result (late checks,
    // which the run tables count too): then the per-check triggers do it all,
    // as they do on a handle that has not made sure of the tables.
    const bool batch = statsTables() && !with_result;
    LatestStatsPlan plan;
    if (batch) {
      std::vector<BatchCheckKey> keys;
      for (const Check& c : checks) {
        const NamedRow& n = named[{c.IPID, c.AttemptNumber}];
        if (n.open) keys.push_back(BatchCheckKey{n.reg, n.cycle, c.Source, c.CheckType, c.Target});
      }
      PLATFORM_RETURN_IF_ERROR(setStatsBatch(ctx, tx, true));
      PLATFORM_ASSIGN_OR_RETURN(plan, beginLatestStatsForBatch(ctx, tx, keys));
    }
    const std::string now = timeToDB(Now());
    std::map<std::pair<int64_t, int64_t>, std::vector<int64_t>> cycles;  // (registry, cycle) → check ids
    for (size_t at = 0; at < checks.size();) {
      const size_t rows = std::bit_floor(std::min(kUpsertRows, checks.size() - at));
      Args args;
      args.reserve(rows * 12 + 2);
      for (size_t i = at; i < at + rows; i++) {
        const Check& c = checks[i];
        args.insert(args.end(), {static_cast<int64_t>(i), c.IPID, c.AttemptNumber, c.IPAddress, c.ValidatorID,
                                 c.Source, c.CheckType, c.Target, c.Success, c.LatencyMS, c.Detail,
                                 timeToDB(c.CheckedAt)});
      }
      args.push_back(now);
      args.push_back(now);
      PLATFORM_RETURN_IF_ERROR(tx.Query(ctx, upsertChecksSQL(rows), args, [&](const Row& r) {
        cycles[{r.Int(1), r.Int(2)}].push_back(r.Int(0));
        return OK();
      }));
      at += rows;
    }
    if (batch) {
      PLATFORM_RETURN_IF_ERROR(keepLatestStatsForBatch(ctx, tx, plan, cycles));
      PLATFORM_RETURN_IF_ERROR(setStatsBatch(ctx, tx, false));
    }
    return written;
  });
}

Result<std::vector<Check>> DB::ListChecksForAttempt(const ContextPtr& ctx, int64_t ip_id, int64_t attempt) {
  static const std::string sql = fmt::format(
      "SELECT {} FROM checks WHERE ip_id = ? AND attempt_number = ? ORDER BY source, check_type, target, id",
      kCheckColumns);
  return scanChecks(ctx, *this, sql, {ip_id, attempt});
}

Result<std::vector<Check>> DB::ListChecksForRegistry(const ContextPtr& ctx, int64_t registry_id,
                                                     std::optional<int64_t> limit) {
  static const std::string sql = fmt::format(
      "SELECT {} FROM checks WHERE registry_id = ? ORDER BY cycle_id DESC, source, check_type, target",
      kCheckColumns);
  if (!limit) return scanChecks(ctx, *this, sql, {registry_id});
  static const std::string limited = sql + " LIMIT ?";
  return scanChecks(ctx, *this, limited, {registry_id, *limit});
}

}  // namespace db
