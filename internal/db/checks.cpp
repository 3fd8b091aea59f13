// Check records. A check lands only while its queue row is checking the
// attempt it was made for: each requeue starts a new cycle and a new
// attempt, so a late batch of an earlier attempt never mixes into the current
// cycle, and once aggregation has begun nothing more lands.
#include "internal/db/checks.h"

#include <fmt/format.h>

#include "internal/db/db.h"
#include "internal/db/internal.h"

namespace db {

using platform::OK;

const std::string_view kCheckColumns =
    "id, registry_id, cycle_id, ip_id, ip_address, attempt_number, validator_id, source, check_type, target, "
    "success, latency_ms, detail, checked_at, created_at";

nlohmann::ordered_json ToJSON(const Check& c) {
  nlohmann::ordered_json j;
  j["ID"] = c.ID;
  j["RegistryID"] = c.RegistryID;
  j["CycleID"] = c.CycleID;
  j["IPID"] = c.IPID;
  j["IPAddress"] = c.IPAddress;
  j["AttemptNumber"] = c.AttemptNumber;
  j["ValidatorID"] = c.ValidatorID;
  j["Source"] = c.Source;
  j["CheckType"] = c.CheckType;
  j["Target"] = c.Target;
  j["Success"] = c.Success;
  j["LatencyMS"] = c.LatencyMS;
  j["Detail"] = c.Detail;
  j["CheckedAt"] = timeToDB(c.CheckedAt);
  j["CreatedAt"] = timeToDB(c.CreatedAt);
  return j;
}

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

Result<bool> upsertCheckIfOpen(const ContextPtr& ctx, Execer& tx, const Check& c, const std::string& now) {
  // The WHERE of the SELECT both picks the open queue row and keeps SQLite
  // from reading ON CONFLICT as a join constraint. On a conflict the row keeps
  // its id, queue row, address, attempt, created_at and after_verdict.
  static constexpr std::string_view sql =
      "INSERT INTO checks (registry_id, cycle_id, ip_id, ip_address, attempt_number, validator_id, source, "
      "check_type, target, success, latency_ms, detail, checked_at, created_at, recorded_at, after_verdict, run_id) "
      "SELECT q.registry_id, q.cycle_id, q.id, ?, q.attempt_number, COALESCE(NULLIF(?, ''), q.owner_validator_id, ''), "
      "?, ?, ?, ?, ?, ?, ?, ?, ?, 0, q.run_id FROM ip_queue q "
      "WHERE q.id = ? AND q.attempt_number = ? AND q.state = 'checking' "
      "ON CONFLICT (registry_id, cycle_id, source, check_type, target) DO UPDATE SET "
      "validator_id = excluded.validator_id, success = excluded.success, latency_ms = excluded.latency_ms, "
      "detail = excluded.detail, checked_at = excluded.checked_at, recorded_at = excluded.recorded_at, "
      "run_id = excluded.run_id";
  PLATFORM_ASSIGN_OR_RETURN(auto r, tx.Exec(ctx, sql,
                                            {c.IPAddress, c.ValidatorID, c.Source, c.CheckType, c.Target, c.Success,
                                             c.LatencyMS, c.Detail, timeToDB(c.CheckedAt), now, now, c.IPID,
                                             c.AttemptNumber}));
  return r.rows_affected > 0;
}

Result<std::vector<bool>> DB::UpsertChecksIfOpen(const ContextPtr& ctx, const std::vector<Check>& checks) {
  if (checks.empty()) return std::vector<bool>{};
  return InTx(ctx, [&](Tx& tx) -> Result<std::vector<bool>> {
    std::vector<bool> written;
    written.reserve(checks.size());
    for (const Check& c : checks) {
      PLATFORM_ASSIGN_OR_RETURN(bool ok, upsertCheckIfOpen(ctx, tx, c, timeToDB(Now())));
      written.push_back(ok);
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
