#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "internal/db/db.h"
#include "internal/db/internal.h"
#include "internal/platform/quote.h"

namespace db {

using platform::Error;
using platform::Fail;
using platform::OK;
using platform::Wrapf;

namespace {

constexpr std::string_view kRegistryColumns =
    "id, ip_address, first_seen_at, last_seen_at, next_cycle, created_at, updated_at";

}  // namespace

std::string derivedVerdict(int64_t n, int64_t ok) {
  if (n == 0) return "";
  if (ok == 0) return "fail";
  if (ok == n) return "pass";
  return "partial";
}

Result<RegistryItem> scanRegistryItem(const Row& row) {
  RegistryItem it;
  it.ID = row.Int(0);
  it.IPAddress = row.Text(1);
  PLATFORM_ASSIGN_OR_RETURN(it.FirstSeenAt, row.RequiredTime(2));
  PLATFORM_ASSIGN_OR_RETURN(it.LastSeenAt, row.RequiredTime(3));
  it.NextCycle = row.Int(4);
  PLATFORM_ASSIGN_OR_RETURN(it.CreatedAt, row.RequiredTime(5));
  PLATFORM_ASSIGN_OR_RETURN(it.UpdatedAt, row.RequiredTime(6));
  return it;
}

Result<int64_t> findOrCreateRegistryTx(const ContextPtr& ctx, Execer& tx, std::string_view address,
                                       const std::string& now) {
  auto ins = tx.Exec(ctx,
                     "INSERT INTO ip_registry (ip_address, first_seen_at, last_seen_at, next_cycle, created_at, "
                     "updated_at) VALUES (?, ?, ?, 1, ?, ?) ON CONFLICT (ip_address) DO NOTHING",
                     {address, now, now, now, now});
  if (!ins) return Fail(Wrapf(ins.error(), "find or create registry for {}", address));
  auto id = tx.QueryInt(ctx, "SELECT id FROM ip_registry WHERE ip_address = ?", {address});
  if (!id) return Fail(Wrapf(id.error(), "lookup registry id for {}", address));
  if (!*id) return Fail(Wrapf(Error(ErrNoRow), "lookup registry id for {}", address));
  return **id;
}

Result<int64_t> nextRegistryCycleTx(const ContextPtr& ctx, Execer& tx, int64_t registry_id, const std::string& now) {
  auto next = tx.QueryInt(ctx, "SELECT next_cycle FROM ip_registry WHERE id = ?", {registry_id});
  if (!next) return Fail(Wrapf(next.error(), "read next_cycle for registry {}", registry_id));
  if (!*next) return Fail(Wrapf(Error(ErrNoRow), "read next_cycle for registry {}", registry_id));
  auto up = tx.Exec(ctx, "UPDATE ip_registry SET next_cycle = next_cycle + 1, last_seen_at = ?, updated_at = ? WHERE id = ?",
                    {now, now, registry_id});
  if (!up) return Fail(Wrapf(up.error(), "advance next_cycle for registry {}", registry_id));
  return **next;
}

Result<std::string> lastCycleResultFromChecks(const ContextPtr& ctx, Execer& ex, int64_t registry_id) {
  int64_t n = 0, ok = 0;
  std::string recorded;
  PLATFORM_RETURN_IF_ERROR(ex.QueryRow(
      ctx,
      "SELECT COUNT(*), COALESCE(SUM(success <> 0), 0), "
      "(SELECT rr.verdict FROM run_results rr WHERE rr.registry_id = ?1 AND rr.cycle_id = checks.cycle_id "
      "AND rr.verdict <> '' ORDER BY rr.run_id DESC LIMIT 1) "
      "FROM checks WHERE registry_id = ?1 AND cycle_id = (SELECT MAX(cycle_id) FROM checks WHERE registry_id = ?1)",
      {registry_id}, [&](const Row& r) {
        n = r.Int(0);
        ok = r.Int(1);
        recorded = r.Text(2);
        return OK();
      }));
  if (n > 0 && !recorded.empty()) return recorded;
  return derivedVerdict(n, ok);
}

Status fillRegistrySummary(const ContextPtr& ctx, Execer& ex, RegistrySummary& s, const registrySlice& slice) {
  const int64_t id = s.Item.ID;
  PLATFORM_ASSIGN_OR_RETURN(auto cycles,
                            ex.QueryInt(ctx, "SELECT COUNT(DISTINCT cycle_id) FROM checks WHERE registry_id = ?", {id}));
  s.TotalCycles = cycles.value_or(0);

  s.LastCheckedAt.reset();
  PLATFORM_RETURN_IF_ERROR(ex.QueryRow(
      ctx,
      "SELECT checked_at FROM checks WHERE registry_id = ? "
      "ORDER BY cycle_id DESC, julianday(checked_at) DESC, checked_at DESC LIMIT 1",
      {id}, [&](const Row& r) -> Status {
        PLATFORM_ASSIGN_OR_RETURN(s.LastCheckedAt, r.Time(0));
        return OK();
      }));

  std::string overall;
  s.InQueue = false;
  s.CurrentState.clear();
  PLATFORM_RETURN_IF_ERROR(ex.QueryRow(ctx, "SELECT state, overall_result FROM ip_queue WHERE registry_id = ? LIMIT 1",
                                       {id}, [&](const Row& r) {
                                         s.InQueue = true;
                                         s.CurrentState = r.Text(0);
                                         overall = r.Text(1);
                                         return OK();
                                       }));

  s.LastResult.clear();
  if (slice.RunID > 0) {
    s.LastCycleID = 0;
    PLATFORM_RETURN_IF_ERROR(ex.QueryRow(ctx, "SELECT verdict, cycle_id FROM run_results WHERE run_id = ? AND registry_id = ?",
                                         {slice.RunID, id}, [&](const Row& r) {
                                           s.LastResult = r.Text(0);
                                           s.LastCycleID = r.Int(1);
                                           return OK();
                                         }));
  } else if (s.InQueue) {
    s.LastResult = overall;  // empty while the verdict is not known yet
  } else {
    PLATFORM_ASSIGN_OR_RETURN(s.LastResult, lastCycleResultFromChecks(ctx, ex, id));
  }
  return OK();
}

Result<std::vector<RegistrySummary>> readRegistrySummaries(const ContextPtr& ctx, Execer& ex, std::string_view sql,
                                                   const Args& args, const registrySlice& slice) {
  std::vector<RegistrySummary> out;
  PLATFORM_RETURN_IF_ERROR(ex.Query(ctx, sql, args, [&](const Row& r) -> Status {
    PLATFORM_ASSIGN_OR_RETURN(auto item, scanRegistryItem(r));
    RegistrySummary s;
    s.Item = std::move(item);
    out.push_back(std::move(s));
    return OK();
  }));
  for (auto& s : out) PLATFORM_RETURN_IF_ERROR(fillRegistrySummary(ctx, ex, s, slice));
  PLATFORM_RETURN_IF_ERROR(fillRegistryLevels(ctx, ex, out, slice));
  return out;
}

Result<std::vector<RegistrySummary>> DB::ListRegistry(const ContextPtr& ctx) {
  static const std::string sql =
      fmt::format("SELECT {} FROM ip_registry ORDER BY julianday(first_seen_at), id", kRegistryColumns);
  return readRegistrySummaries(ctx, *this, sql, {}, registrySlice{});
}

Result<RegistrySummary> DB::GetRegistryByAddress(const ContextPtr& ctx, std::string_view address) {
  static const std::string sql = fmt::format("SELECT {} FROM ip_registry WHERE ip_address = ?", kRegistryColumns);
  PLATFORM_ASSIGN_OR_RETURN(auto list, readRegistrySummaries(ctx, *this, sql, {address}, registrySlice{}));
  if (list.empty()) return Fail(Wrapf(Error(ErrNotFound), "ip {}", platform::Quote(address)));
  return std::move(list.front());
}

Result<std::vector<RegistryCycle>> DB::ListRegistryCycles(const ContextPtr& ctx, int64_t registry_id) {
  const int64_t id = registry_id;
  std::vector<RegistryCycle> out;
  PLATFORM_RETURN_IF_ERROR(Query(
      ctx,
      "WITH cyc(cycle_id) AS ("
      "  SELECT cycle_id FROM checks WHERE registry_id = ?"
      "  UNION SELECT cycle_id FROM events WHERE registry_id = ? AND cycle_id > 0"
      "  UNION SELECT cycle_id FROM ip_queue WHERE registry_id = ?"
      ") "
      "SELECT cyc.cycle_id,"
      "  COALESCE((SELECT MAX(run_id) FROM ("
      "      SELECT run_id FROM checks WHERE registry_id = ? AND cycle_id = cyc.cycle_id"
      "      UNION ALL SELECT run_id FROM ip_queue WHERE registry_id = ? AND cycle_id = cyc.cycle_id)),"
      "    (SELECT MAX(run_id) FROM run_results WHERE registry_id = ? AND cycle_id = cyc.cycle_id), 0),"
      "  rr.verdict, rr.aggregated_at "
      "FROM cyc LEFT JOIN run_results rr ON rr.registry_id = ? AND rr.cycle_id = cyc.cycle_id AND rr.verdict_derived = 0"
      "  AND rr.run_id = (SELECT MAX(run_id) FROM run_results WHERE registry_id = ? AND cycle_id = cyc.cycle_id) "
      "ORDER BY cyc.cycle_id DESC",
      {id, id, id, id, id, id, id, id}, [&](const Row& r) -> Status {
        RegistryCycle c;
        c.CycleID = r.Int(0);
        c.RunID = r.Int(1);
        c.Verdict = r.Text(2);
        PLATFORM_ASSIGN_OR_RETURN(c.AggregatedAt, r.Time(3));
        out.push_back(std::move(c));
        return OK();
      }));
  std::map<int64_t, std::vector<std::string>> failed_on;
  PLATFORM_RETURN_IF_ERROR(Query(ctx,
                                 "SELECT DISTINCT cycle_id, validator_id FROM ip_self_check_failures "
                                 "WHERE registry_id = ? ORDER BY cycle_id, validator_id",
                                 {id}, [&](const Row& r) {
                                   failed_on[r.Int(0)].push_back(r.Text(1));
                                   return OK();
                                 }));
  for (auto& c : out) {
    if (auto it = failed_on.find(c.CycleID); it != failed_on.end()) c.SelfCheckFailedOn = it->second;
  }
  return out;
}

Status DB::PruneRegistryHistory(const ContextPtr& ctx, int64_t registry_id, int64_t keep) {
  if (keep <= 0) return OK();
  // Pruned checks of finalized runs leave their digests stale: the keeper
  // remakes them.
  struct Nudge {
    DB* db;
    ~Nudge() { db->nudgeDigestKeeper(); }
  } nudge{this};
  return InTx(ctx, [&](Tx& tx) -> Status {
    auto cut = tx.QueryInt(ctx,
                           "SELECT MIN(cycle_id) FROM (SELECT DISTINCT cycle_id FROM checks WHERE registry_id = ? "
                           "ORDER BY cycle_id DESC LIMIT ?)",
                           {registry_id, keep});
    if (!cut) return Fail(Wrapf(cut.error(), "find prune cutoff for registry {}", registry_id));
    if (!*cut) return OK();
    auto c = tx.Exec(ctx, "DELETE FROM checks WHERE registry_id = ? AND cycle_id < ?", {registry_id, **cut});
    if (!c) return Fail(Wrapf(c.error(), "prune checks for registry {}", registry_id));
    auto e = tx.Exec(ctx, "DELETE FROM events WHERE registry_id = ? AND cycle_id < ?", {registry_id, **cut});
    if (!e) return Fail(Wrapf(e.error(), "prune events for registry {}", registry_id));
    return OK();
  });
}

}  // namespace db
