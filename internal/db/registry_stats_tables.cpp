// The summary tables of the registry statistics, derived from checks and run
// results and never read for anything else:
//
//   stats_latest         per address, the counts of its newest checked cycle
//                        by direction, family and key (target or site)
//   stats_latest_checks  per address, a copy of the checks of its newest
//                        checked cycle that have a direction, by direction,
//                        family and key (the breakdown's check lists)
//   stats_run_keys       per run, the counts of its results' checks by
//                        direction, family and key
//   stats_run_addresses  per run, the counts of each result's checks by
//                        direction and family
//   stats_run_buckets    per run, the counts of its results' checks by
//                        direction, family, address bucket and key, where
//                        the bucket is the address text without its last
//                        group of digits (for IPv4 the /24): a subnet is then
//                        mostly whole buckets, so a trend within it reads a
//                        few rows per run
//
// The direction, family and key of a check are those of check_class.h, the
// rule the listing, its filters and the analytics count by.
//
// They are not numbered migrations: a file without them gets them on open,
// and they are filled in bounded steps by a background builder while the
// statistics are computed from the checks themselves. Triggers on checks and
// run_results keep every part the builder has covered up to date, so every
// write path of the store (upserts, run results, prunes, deletes) is followed
// without its code knowing. stats_progress says what is covered: registry ids
// below latest_upto; runs below run_at, and of run run_at the registry ids
// below run_upto. kStatsCovered in both means the tables are complete.
//
// The one exception to the triggers is the agents' batch upsert of checks,
// the hottest write: per-row triggers cost it more than the checks
// themselves, so inside its transaction it marks stats_progress.batch, the
// newest-cycle triggers and the run-table triggers stand aside, and it keeps
// stats_latest and stats_latest_checks once for the batch
// (keepLatestStatsForBatch). It does so only for cycles without a run result,
// whose checks the run tables do not count yet.
#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "internal/db/check_class.h"
#include "internal/db/db.h"
#include "internal/db/internal.h"

namespace db {

using platform::Fail;
using platform::OK;
using platform::Wrap;

namespace {

// Bump when the tables or triggers change, the classification of check rows
// (check_class.h) included: a file whose tables were made by another version
// gets them dropped and built again.
constexpr int64_t kStatsVersion = 4;

}  // namespace

std::string statsBucketOf(std::string_view address) {
  return fmt::format("rtrim({}, '{}')", address, kStatsBucketTrim);
}

namespace {

// Whether the builder has covered registry id `reg` (stats_latest), or the
// result of run `run` for registry id `reg` (the run tables).
std::string latestCovered(std::string_view reg) {
  return fmt::format("{} < (SELECT latest_upto FROM stats_progress WHERE id = 1)", reg);
}
std::string runCovered(std::string_view run, std::string_view reg) {
  return fmt::format("EXISTS (SELECT 1 FROM stats_progress p WHERE p.id = 1 AND ({0} < p.run_at OR ({0} = p.run_at "
                     "AND {1} < p.run_upto)))",
                     run, reg);
}

// Whether the builder has covered registry id `reg` and no batch upsert is
// keeping the newest-cycle tables itself (see keepLatestStatsForBatch).
std::string latestCoveredOutsideBatch(std::string_view reg) {
  return fmt::format("{} < (SELECT latest_upto FROM stats_progress WHERE id = 1 AND batch = 0)", reg);
}
constexpr std::string_view kOutsideBatch = "(SELECT batch FROM stats_progress WHERE id = 1) = 0";

// Whether check row `x` counts in the run tables: it carries a run and a
// direction, the builder has covered its result, and it lies in the cycle of
// its address's result in that run.
std::string runCounted(std::string_view x) {
  return fmt::format(
      "{0}.run_id IS NOT NULL AND {1} <> '' AND {2} AND EXISTS (SELECT 1 FROM run_results rr WHERE rr.run_id = "
      "{0}.run_id AND rr.registry_id = {0}.registry_id AND rr.cycle_id = {0}.cycle_id)",
      x, checkLevelSQL(x), runCovered(fmt::format("{}.run_id", x), fmt::format("{}.registry_id", x)));
}

// Adds (sign +1) or takes away (sign -1) one counted check row `x` in the
// run tables.
std::string runCheckDelta(std::string_view x, int sign) {
  return fmt::format(
      "INSERT INTO stats_run_keys (run_id, level, family, key, total, ok) "
      "SELECT {0}.run_id, {1}, {2}, {3}, {4}, {4} * ({0}.success <> 0) "
      "ON CONFLICT (run_id, level, family, key) DO UPDATE SET total = total + excluded.total, ok = ok + excluded.ok;\n"
      "INSERT INTO stats_run_addresses (run_id, level, family, registry_id, total, ok) "
      "SELECT {0}.run_id, {1}, {2}, {0}.registry_id, {4}, {4} * ({0}.success <> 0) "
      "ON CONFLICT (run_id, level, family, registry_id) DO UPDATE SET total = total + excluded.total, "
      "ok = ok + excluded.ok;\n"
      "INSERT INTO stats_run_buckets (run_id, level, family, bucket, key, total, ok) "
      "SELECT {0}.run_id, {1}, {2}, {5}, {3}, {4}, {4} * ({0}.success <> 0) FROM ip_registry b "
      "WHERE b.id = {0}.registry_id "
      "ON CONFLICT (run_id, level, family, bucket, key) DO UPDATE SET total = total + excluded.total, "
      "ok = ok + excluded.ok;\n",
      x, checkLevelSQL(x), checkFamilySQL(x), checkKeySQL(x), sign, statsBucketOf("b.ip_address"));
}

// stats_run_buckets: adds (+1) or takes away (-1) under bucket `bucket` the
// counted checks that `from` gives (the check as c, the registry row as b,
// the run id as `run`).
std::string runBucketDelta(std::string_view run, std::string_view from, std::string_view group,
                           std::string_view bucket, int sign) {
  return fmt::format(
      "INSERT INTO stats_run_buckets (run_id, level, family, bucket, key, total, ok) "
      "SELECT {0}, {1} AS lvl, {2} AS fam, {3}, {4} AS k, {5} * COUNT(*), {5} * SUM(c.success <> 0) "
      "{6} GROUP BY {7}lvl, fam, k "
      "ON CONFLICT (run_id, level, family, bucket, key) DO UPDATE SET total = total + excluded.total, "
      "ok = ok + excluded.ok;\n",
      run, checkLevelSQL("c"), checkFamilySQL("c"), bucket, checkKeySQL("c"), sign, from, group);
}

// Adds (+1) or takes away (-1) the counted checks of one run result `x` in
// the run tables.
std::string runResultDelta(std::string_view x, int sign) {
  const std::string cond = fmt::format(
      "c.run_id = {0}.run_id AND c.registry_id = {0}.registry_id AND c.cycle_id = {0}.cycle_id AND {1} <> '' AND {2}",
      x, checkLevelSQL("c"), runCovered(fmt::format("{}.run_id", x), fmt::format("{}.registry_id", x)));
  const std::string from = "FROM checks c WHERE " + cond;
  return fmt::format(
      "INSERT INTO stats_run_keys (run_id, level, family, key, total, ok) "
      "SELECT {0}.run_id, {1} AS lvl, {2} AS fam, {3} AS k, {5} * COUNT(*), {5} * SUM(c.success <> 0) {4} "
      "GROUP BY lvl, fam, k "
      "ON CONFLICT (run_id, level, family, key) DO UPDATE SET total = total + excluded.total, ok = ok + excluded.ok;\n"
      "INSERT INTO stats_run_addresses (run_id, level, family, registry_id, total, ok) "
      "SELECT {0}.run_id, {1} AS lvl, {2} AS fam, {0}.registry_id, {5} * COUNT(*), {5} * SUM(c.success <> 0) {4} "
      "GROUP BY lvl, fam "
      "ON CONFLICT (run_id, level, family, registry_id) DO UPDATE SET total = total + excluded.total, "
      "ok = ok + excluded.ok;\n",
      x, checkLevelSQL("c"), checkFamilySQL("c"), checkKeySQL("c"), from, sign) +
         runBucketDelta(fmt::format("{}.run_id", x),
                        fmt::format("FROM ip_registry b CROSS JOIN checks c WHERE b.id = {}.registry_id AND {}", x,
                                    cond),
                        "", statsBucketOf("b.ip_address"), sign);
}

// stats_run_buckets: the counts of every run result of registry row `r`
// (OLD or NEW of ip_registry) under the bucket of its address `address`.
std::string addressBucketDelta(std::string_view r, std::string_view address, int sign) {
  return runBucketDelta(
      "rr.run_id",
      fmt::format("FROM run_results rr CROSS JOIN checks c ON c.run_id = rr.run_id AND c.registry_id = rr.registry_id "
                  "AND c.cycle_id = rr.cycle_id WHERE rr.registry_id = {0}.id AND {1} <> '' AND {2}",
                  r, checkLevelSQL("c"), runCovered("rr.run_id", "rr.registry_id")),
      "rr.run_id, ", statsBucketOf(address), sign);
}

// The columns of stats_latest_checks and the values of check row `x` for
// them.
constexpr std::string_view kLatestCheckColumns =
    "level, family, key, registry_id, check_id, validator_id, source, check_type, target, success, "
    "latency_ms, detail, checked_at";

// Writes the copies that `select` gives (the values of kLatestCheckColumns;
// it must end in a WHERE clause), a copy already there taking the new values.
// An explicit upsert rather than INSERT OR REPLACE: inside a trigger fired by
// the checks' upsert, whose DO UPDATE turns an OR clause within the trigger
// into ABORT, a copy already there would fail the agents' batch.
std::string latestCopyUpsert(std::string_view select) {
  return fmt::format(
      "INSERT INTO stats_latest_checks ({0}) {1} ON CONFLICT (level, family, key, registry_id, check_id) DO UPDATE "
      "SET validator_id = excluded.validator_id, source = excluded.source, check_type = excluded.check_type, "
      "target = excluded.target, success = excluded.success, latency_ms = excluded.latency_ms, "
      "detail = excluded.detail, checked_at = excluded.checked_at",
      kLatestCheckColumns, select);
}
std::string latestCheckValues(std::string_view x) {
  return fmt::format(
      "{1}, {2}, {3}, {0}.registry_id, {0}.id, {0}.validator_id, {0}.source, {0}.check_type, "
      "{0}.target, {0}.success, {0}.latency_ms, {0}.detail, {0}.checked_at",
      x, checkLevelSQL(x), checkFamilySQL(x), checkKeySQL(x));
}

// stats_latest_checks: takes away the copies of the stats_latest rows of
// registry ids under `cond` (on stats_latest; run before those rows go). An
// address has copies only under the keys of its stats_latest rows, so they
// are found by the copies' key without an index of their own.
std::string latestChecksRemove(std::string_view cond) {
  return fmt::format(
      "DELETE FROM stats_latest_checks WHERE (level, family, key, registry_id) IN "
      "(SELECT level, family, key, registry_id FROM stats_latest WHERE {});\n",
      cond);
}

// stats_latest and stats_latest_checks: adds check row `x` when its cycle is
// the address's newest (an older cycle's rows go first). The trigger's WHEN
// has made sure the builder covers the address. The key of stats_latest
// starts with the registry id and the cycle, so the older and newer cycles
// are found by one seek.
std::string latestAdd(std::string_view x) {
  return latestChecksRemove(fmt::format("registry_id = {0}.registry_id AND cycle_id < {0}.cycle_id", x)) +
         fmt::format(
      "DELETE FROM stats_latest WHERE registry_id = {0}.registry_id AND cycle_id < {0}.cycle_id;\n"
      "INSERT INTO stats_latest (registry_id, level, family, key, cycle_id, total, ok) "
      "SELECT {0}.registry_id, {1}, {2}, {3}, {0}.cycle_id, 1, {0}.success <> 0 WHERE NOT EXISTS "
      "(SELECT 1 FROM stats_latest l WHERE l.registry_id = {0}.registry_id AND l.cycle_id > {0}.cycle_id) "
      "ON CONFLICT (registry_id, cycle_id, level, family, key) DO UPDATE SET total = total + 1, "
      "ok = ok + excluded.ok;\n"
      "{4};\n",
      x, checkLevelSQL(x), checkFamilySQL(x), checkKeySQL(x),
      latestCopyUpsert(fmt::format("SELECT {} WHERE {} <> '' AND NOT EXISTS (SELECT 1 FROM stats_latest l WHERE "
                                   "l.registry_id = {}.registry_id AND l.cycle_id > {}.cycle_id)",
                                   latestCheckValues(x), checkLevelSQL(x), x, x)));
}

// stats_latest: takes check row `x` away when it was counted.
std::string latestRemove(std::string_view x) {
  return fmt::format(
      "UPDATE stats_latest SET total = total - 1, ok = ok - ({0}.success <> 0) WHERE registry_id = {0}.registry_id "
      "AND level = {1} AND family = {2} AND key = {3} AND cycle_id = {0}.cycle_id AND {4};\n"
      "DELETE FROM stats_latest WHERE registry_id = {0}.registry_id AND total <= 0;\n"
      "DELETE FROM stats_latest_checks WHERE level = {1} AND family = {2} AND key = {3} AND "
      "registry_id = {0}.registry_id AND check_id = {0}.id;\n",
      x, checkLevelSQL(x), checkFamilySQL(x), checkKeySQL(x), latestCovered(fmt::format("{}.registry_id", x)));
}

// stats_latest: the rows of registry id `reg` read again from its checks.
std::string latestRecount(std::string_view reg, bool only_when_empty) {
  const std::string cond = only_when_empty
                               ? fmt::format(" AND NOT EXISTS (SELECT 1 FROM stats_latest l WHERE l.registry_id = {})",
                                             reg)
                               : "";
  // The copies first: the condition looks at stats_latest as it was.
  const std::string copies =
      (only_when_empty ? "" : latestChecksRemove(fmt::format("registry_id = {}", reg))) +
      latestCopyUpsert(fmt::format("SELECT {0} FROM checks c WHERE c.registry_id = {1} AND c.cycle_id = (SELECT "
                                   "MAX(c2.cycle_id) FROM checks c2 WHERE c2.registry_id = {1}) AND {2} <> '' AND "
                                   "{3}{4}",
                                   latestCheckValues("c"), reg, checkLevelSQL("c"), latestCovered(reg), cond)) +
      ";\n";
  return copies + fmt::format(
      "{5}"
      "INSERT INTO stats_latest (registry_id, level, family, key, cycle_id, total, ok) "
      "SELECT c.registry_id, {1} AS lvl, {2} AS fam, {3} AS k, c.cycle_id, COUNT(*), SUM(c.success <> 0) "
      "FROM checks c WHERE c.registry_id = {0} AND c.cycle_id = "
      "(SELECT MAX(c2.cycle_id) FROM checks c2 WHERE c2.registry_id = {0}) AND {4}{6} GROUP BY lvl, fam, k;\n",
      reg, checkLevelSQL("c"), checkFamilySQL("c"), checkKeySQL("c"), latestCovered(reg),
      only_when_empty ? "" : fmt::format("DELETE FROM stats_latest WHERE registry_id = {};\n", reg), cond);
}

// stats_latest rows and stats_latest_checks copies from the checks c that
// `from` gives ("FROM ... WHERE ..."), each check's cycle counted whole.
std::string latestFill(std::string_view from) {
  return fmt::format(
      "INSERT INTO stats_latest (registry_id, level, family, key, cycle_id, total, ok) "
      "SELECT c.registry_id, {0} AS lvl, {1} AS fam, {2} AS k, c.cycle_id, COUNT(*), SUM(c.success <> 0) "
      "{3} GROUP BY c.registry_id, c.cycle_id, lvl, fam, k",
      checkLevelSQL("c"), checkFamilySQL("c"), checkKeySQL("c"), from);
}
std::string latestCopy(std::string_view from) {
  return latestCopyUpsert(fmt::format("SELECT {} {} AND {} <> ''", latestCheckValues("c"), from, checkLevelSQL("c")));
}

constexpr std::string_view kTriggerNames[] = {
    "stats_checks_insert", "stats_checks_delete", "stats_checks_update", "stats_checks_move",
    "stats_checks_run_insert", "stats_checks_run_delete", "stats_checks_run_unset", "stats_checks_run_set",
    "stats_results_insert", "stats_results_delete", "stats_results_update", "stats_registry_address",
    "stats_checks_details",
};
constexpr std::string_view kTableNames[] = {"stats_latest", "stats_latest_checks", "stats_run_keys",
                                            "stats_run_addresses", "stats_run_buckets", "stats_progress"};

std::string statsSchemaSQL() {
  std::string s = fmt::format(R"sql(
CREATE TABLE IF NOT EXISTS stats_progress (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  version INTEGER NOT NULL,
  latest_upto INTEGER NOT NULL,
  run_at INTEGER NOT NULL,
  run_upto INTEGER NOT NULL,
  -- 1 only inside the transaction of a batch upsert of checks, which keeps
  -- the newest-cycle tables itself; never committed as 1.
  batch INTEGER NOT NULL DEFAULT 0
);
INSERT OR IGNORE INTO stats_progress (id, version, latest_upto, run_at, run_upto) VALUES (1, {0}, 0, 0, 0);
CREATE TABLE IF NOT EXISTS stats_latest (
  registry_id INTEGER NOT NULL,
  level TEXT NOT NULL,
  family TEXT NOT NULL,
  key TEXT NOT NULL,
  cycle_id INTEGER NOT NULL,
  total INTEGER NOT NULL,
  ok INTEGER NOT NULL,
  PRIMARY KEY (registry_id, cycle_id, level, family, key)
) WITHOUT ROWID;
-- The breakdown reads one direction and family of every address.
CREATE INDEX IF NOT EXISTS stats_latest_scope ON stats_latest (level, family, registry_id, key, total, ok);
-- The copied columns carry no type, so that each value is kept as stored.
CREATE TABLE IF NOT EXISTS stats_latest_checks (
  level TEXT NOT NULL,
  family TEXT NOT NULL,
  key TEXT NOT NULL,
  registry_id INTEGER NOT NULL,
  check_id INTEGER NOT NULL,
  validator_id, source, check_type, target, success, latency_ms, detail, checked_at,
  PRIMARY KEY (level, family, key, registry_id, check_id)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS stats_run_keys (
  run_id INTEGER NOT NULL,
  level TEXT NOT NULL,
  family TEXT NOT NULL,
  key TEXT NOT NULL,
  total INTEGER NOT NULL,
  ok INTEGER NOT NULL,
  PRIMARY KEY (run_id, level, family, key)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS stats_run_addresses (
  run_id INTEGER NOT NULL,
  level TEXT NOT NULL,
  family TEXT NOT NULL,
  registry_id INTEGER NOT NULL,
  total INTEGER NOT NULL,
  ok INTEGER NOT NULL,
  PRIMARY KEY (run_id, level, family, registry_id)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS stats_run_buckets (
  run_id INTEGER NOT NULL,
  level TEXT NOT NULL,
  family TEXT NOT NULL,
  bucket TEXT NOT NULL,
  key TEXT NOT NULL,
  total INTEGER NOT NULL,
  ok INTEGER NOT NULL,
  PRIMARY KEY (run_id, level, family, bucket, key)
) WITHOUT ROWID;
)sql",
                              kStatsVersion);
  // Triggers are code rather than data: they are made afresh on every open.
  for (std::string_view t : kTriggerNames) s += fmt::format("DROP TRIGGER IF EXISTS {};\n", t);
  const std::string covered_new = latestCoveredOutsideBatch("NEW.registry_id");
  s += "CREATE TRIGGER stats_checks_insert AFTER INSERT ON checks WHEN " + covered_new + " BEGIN\n" +
       latestAdd("NEW") + "END;\n";
  s += "CREATE TRIGGER stats_checks_delete AFTER DELETE ON checks BEGIN\n" + latestRemove("OLD") +
       latestRecount("OLD.registry_id", true) + "END;\n";
  // A check that keeps its address and cycle (an upsert) moves by its delta;
  // one that changes them has both addresses counted again.
  s += "CREATE TRIGGER stats_checks_update AFTER UPDATE OF source, check_type, target, success, run_id "
       "ON checks WHEN OLD.registry_id IS NEW.registry_id AND OLD.cycle_id IS NEW.cycle_id AND " + covered_new +
       " BEGIN\n" +
       latestRemove("OLD") + latestAdd("NEW") + "END;\n";
  s += "CREATE TRIGGER stats_checks_move AFTER UPDATE OF registry_id, cycle_id, source, check_type, "
       "target, success, run_id ON checks WHEN OLD.registry_id IS NOT NEW.registry_id OR OLD.cycle_id IS NOT "
       "NEW.cycle_id BEGIN\n" +
       latestRecount("OLD.registry_id", false) + latestRecount("NEW.registry_id", false) + "END;\n";
  // The copies follow the columns that only they hold.
  s += "CREATE TRIGGER stats_checks_details AFTER UPDATE OF validator_id, latency_ms, detail, checked_at ON checks "
       "WHEN " + covered_new + " BEGIN\n" +
       fmt::format("UPDATE stats_latest_checks SET validator_id = NEW.validator_id, latency_ms = NEW.latency_ms, "
                   "detail = NEW.detail, checked_at = NEW.checked_at WHERE level = {} AND family = {} AND key = {} "
                   "AND registry_id = NEW.registry_id AND check_id = NEW.id;\n",
                   checkLevelSQL("NEW"), checkFamilySQL("NEW"), checkKeySQL("NEW")) +
       "END;\n";
  // The run tables only hear of checks that count there (most checks are
  // written before their result is). A batch upsert writes only into cycles
  // without a result, so its checks never count there.
  constexpr std::string_view kCheckColumns = "registry_id, cycle_id, source, check_type, target, success, run_id";
  s += fmt::format("CREATE TRIGGER stats_checks_run_insert AFTER INSERT ON checks WHEN {} AND ", kOutsideBatch) +
       runCounted("NEW") + " BEGIN\n" +
       runCheckDelta("NEW", 1) + "END;\n";
  s += "CREATE TRIGGER stats_checks_run_delete AFTER DELETE ON checks WHEN " + runCounted("OLD") + " BEGIN\n" +
       runCheckDelta("OLD", -1) + "END;\n";
  s += fmt::format("CREATE TRIGGER stats_checks_run_unset AFTER UPDATE OF {} ON checks WHEN {} AND ", kCheckColumns,
                   kOutsideBatch) +
       runCounted("OLD") + " BEGIN\n" + runCheckDelta("OLD", -1) + "END;\n";
  s += fmt::format("CREATE TRIGGER stats_checks_run_set AFTER UPDATE OF {} ON checks WHEN {} AND ", kCheckColumns,
                   kOutsideBatch) +
       runCounted("NEW") + " BEGIN\n" + runCheckDelta("NEW", 1) + "END;\n";
  s += "CREATE TRIGGER stats_results_insert AFTER INSERT ON run_results BEGIN\n" +
       runResultDelta("NEW", 1) + "END;\n";
  s += "CREATE TRIGGER stats_results_delete AFTER DELETE ON run_results BEGIN\n" +
       runResultDelta("OLD", -1) + "END;\n";
  s += "CREATE TRIGGER stats_results_update AFTER UPDATE OF run_id, registry_id, cycle_id ON "
       "run_results WHEN OLD.run_id IS NOT NEW.run_id OR OLD.registry_id IS NOT NEW.registry_id OR OLD.cycle_id IS "
       "NOT NEW.cycle_id BEGIN\n" +
       runResultDelta("OLD", -1) + runResultDelta("NEW", 1) + "END;\n";
  // An address spelled anew moves its counts to its new bucket.
  s += "CREATE TRIGGER stats_registry_address AFTER UPDATE OF ip_address ON ip_registry WHEN OLD.ip_address IS "
       "NOT NEW.ip_address BEGIN\n" +
       addressBucketDelta("OLD", "OLD.ip_address", -1) + addressBucketDelta("NEW", "NEW.ip_address", 1) +
       "END;\n";
  // Nothing to build in a file without addresses or results.
  s += fmt::format(
      "UPDATE stats_progress SET latest_upto = {0} WHERE id = 1 AND NOT EXISTS (SELECT 1 FROM ip_registry);\n"
      "UPDATE stats_progress SET run_at = {0}, run_upto = {0} WHERE id = 1 AND NOT EXISTS "
      "(SELECT 1 FROM run_results);\n",
      kStatsCovered);
  return s;
}

std::string dropStatsSQL() {
  std::string s;
  for (std::string_view t : kTriggerNames) s += fmt::format("DROP TRIGGER IF EXISTS {};\n", t);
  for (std::string_view t : kTableNames) s += fmt::format("DROP TABLE IF EXISTS {};\n", t);
  return s;
}

}  // namespace

Status ensureRegistryStatsTables(const ContextPtr& ctx, DB& db) {
  Status made = db.InTx(ctx, [&](Tx& tx) -> Status {
    auto exists =
        tx.QueryInt(ctx, "SELECT COUNT(*) FROM sqlite_schema WHERE type = 'table' AND name = 'stats_progress'");
    if (!exists) return Fail(Wrap("look for the registry statistics tables", exists.error()));
    std::optional<int64_t> version;
    if (exists->value_or(0) > 0) {
      auto v = tx.QueryInt(ctx, "SELECT version FROM stats_progress WHERE id = 1");
      if (!v) return Fail(Wrap("read registry statistics version", v.error()));
      version = *v;
    }
    if (version && *version != kStatsVersion) {
      PLATFORM_RETURN_IF_ERROR(tx.ExecScript(ctx, dropStatsSQL()));
    }
    if (auto s = tx.ExecScript(ctx, statsSchemaSQL()); !s) {
      return Fail(Wrap("create registry statistics tables", s.error()));
    }
    return ensureRegistryCycles(ctx, tx);
  });
  if (made) db.statsTables_.store(true);
  return made;
}

Status dropRegistryStatsTables(const ContextPtr& ctx, DB& db) {
  db.statsTables_.store(false);
  return db.ExecScript(ctx, dropStatsSQL() + dropRegistryCyclesSQL());
}

Result<StatsProgress> readStatsProgress(const ContextPtr& ctx, Execer& ex) {
  StatsProgress p;
  bool found = false;
  PLATFORM_RETURN_IF_ERROR(ex.Query(ctx, "SELECT latest_upto, run_at, run_upto FROM stats_progress WHERE id = 1", {},
                                    [&](const Row& r) {
                                      p.latest_upto = r.Int(0);
                                      p.run_at = r.Int(1);
                                      p.run_upto = r.Int(2);
                                      found = true;
                                      return OK();
                                    }));
  if (!found) return Fail(platform::Error("registry statistics progress row is missing"));
  PLATFORM_ASSIGN_OR_RETURN(p.cycles_upto, registryCyclesUpto(ctx, ex));
  return p;
}

Result<BuilderStep> buildRegistryStatsStep(const ContextPtr& ctx, Execer& tx, int64_t width) {
  PLATFORM_ASSIGN_OR_RETURN(StatsProgress p, readStatsProgress(ctx, tx));
  width = std::max<int64_t>(width, 1);
  // The checked cycles of the listing come once the statistics' own tables
  // are done.
  if (p.latest_upto == kStatsCovered && p.run_at == kStatsCovered) return buildRegistryCyclesStep(ctx, tx, width);
  if (p.latest_upto != kStatsCovered) {
    PLATFORM_ASSIGN_OR_RETURN(auto first,
                              tx.QueryInt(ctx, "SELECT MIN(id) FROM ip_registry WHERE id >= ?", {p.latest_upto}));
    if (!first) {
      PLATFORM_RETURN_IF_ERROR(
          tx.Exec(ctx, "UPDATE stats_progress SET latest_upto = ? WHERE id = 1", {kStatsCovered}));
      return BuilderStep::kMovedOn;  // on to the runs
    }
    const int64_t lo = p.latest_upto;
    const int64_t hi = *first + width;
    static const std::string remove_copies = latestChecksRemove("registry_id >= ?1 AND registry_id < ?2");
    PLATFORM_RETURN_IF_ERROR(tx.Exec(ctx, remove_copies, {lo, hi}));
    PLATFORM_RETURN_IF_ERROR(
        tx.Exec(ctx, "DELETE FROM stats_latest WHERE registry_id >= ? AND registry_id < ?", {lo, hi}));
    static const std::string newest =
        "FROM (SELECT registry_id, MAX(cycle_id) AS cycle_id FROM checks WHERE registry_id >= ?1 AND "
        "registry_id < ?2 GROUP BY registry_id) m "
        "CROSS JOIN checks c ON c.registry_id = m.registry_id AND c.cycle_id = m.cycle_id WHERE true";
    static const std::string fill = latestFill(newest);
    PLATFORM_RETURN_IF_ERROR(tx.Exec(ctx, fill, {lo, hi}));
    static const std::string copy = latestCopy(newest);
    PLATFORM_RETURN_IF_ERROR(tx.Exec(ctx, copy, {lo, hi}));
    PLATFORM_RETURN_IF_ERROR(tx.Exec(ctx, "UPDATE stats_progress SET latest_upto = ? WHERE id = 1", {hi}));
    return BuilderStep::kWorked;
  }
  if (p.run_at == kStatsCovered) return BuilderStep::kMovedOn;  // on to the checked cycles
  std::optional<int64_t> first;
  if (p.run_at > 0) {
    PLATFORM_ASSIGN_OR_RETURN(first, tx.QueryInt(ctx,
                                                 "SELECT MIN(registry_id) FROM run_results WHERE run_id = ? AND "
                                                 "registry_id >= ?",
                                                 {p.run_at, p.run_upto}));
  }
  if (!first) {
    // The run is done (or none was begun): on to the next run with results.
    PLATFORM_ASSIGN_OR_RETURN(auto next,
                              tx.QueryInt(ctx, "SELECT MIN(run_id) FROM run_results WHERE run_id > ?", {p.run_at}));
    if (!next) {
      PLATFORM_RETURN_IF_ERROR(tx.Exec(ctx, "UPDATE stats_progress SET run_at = ?, run_upto = ? WHERE id = 1",
                                       {kStatsCovered, kStatsCovered}));
      return BuilderStep::kMovedOn;  // on to the checked cycles
    }
    PLATFORM_RETURN_IF_ERROR(tx.Exec(ctx, "DELETE FROM stats_run_keys WHERE run_id = ?", {*next}));
    PLATFORM_RETURN_IF_ERROR(tx.Exec(ctx, "DELETE FROM stats_run_addresses WHERE run_id = ?", {*next}));
    PLATFORM_RETURN_IF_ERROR(tx.Exec(ctx, "DELETE FROM stats_run_buckets WHERE run_id = ?", {*next}));
    PLATFORM_RETURN_IF_ERROR(
        tx.Exec(ctx, "UPDATE stats_progress SET run_at = ?, run_upto = 0 WHERE id = 1", {*next}));
    return BuilderStep::kMovedOn;
  }
  const int64_t hi = *first + width;
  static const std::string checks = fmt::format(
      "FROM run_results rr CROSS JOIN checks c ON c.run_id = rr.run_id AND c.registry_id = rr.registry_id AND "
      "c.cycle_id = rr.cycle_id WHERE rr.run_id = ?1 AND rr.registry_id >= ?2 AND rr.registry_id < ?3 AND {0} <> '' ",
      checkLevelSQL("c"));
  static const std::string keys = fmt::format(
      "INSERT INTO stats_run_keys (run_id, level, family, key, total, ok) "
      "SELECT ?1, {0} AS lvl, {1} AS fam, {2} AS k, COUNT(*), SUM(c.success <> 0) {3}GROUP BY lvl, fam, k "
      "ON CONFLICT (run_id, level, family, key) DO UPDATE SET total = total + excluded.total, ok = ok + excluded.ok",
      checkLevelSQL("c"), checkFamilySQL("c"), checkKeySQL("c"), checks);
  static const std::string addresses = fmt::format(
      "INSERT INTO stats_run_addresses (run_id, level, family, registry_id, total, ok) "
      "SELECT ?1, {0} AS lvl, {1} AS fam, c.registry_id, COUNT(*), SUM(c.success <> 0) {2}"
      "GROUP BY lvl, fam, c.registry_id "
      "ON CONFLICT (run_id, level, family, registry_id) DO UPDATE SET total = total + excluded.total, "
      "ok = ok + excluded.ok",
      checkLevelSQL("c"), checkFamilySQL("c"), checks);
  static const std::string buckets = fmt::format(
      "INSERT INTO stats_run_buckets (run_id, level, family, bucket, key, total, ok) "
      "SELECT ?1, {0} AS lvl, {1} AS fam, {2} AS bk, {3} AS k, COUNT(*), SUM(c.success <> 0) "
      "FROM run_results rr CROSS JOIN checks c ON c.run_id = rr.run_id AND c.registry_id = rr.registry_id AND "
      "c.cycle_id = rr.cycle_id CROSS JOIN ip_registry b ON b.id = rr.registry_id "
      "WHERE rr.run_id = ?1 AND rr.registry_id >= ?2 AND rr.registry_id < ?3 AND {0} <> '' "
      "GROUP BY lvl, fam, bk, k "
      "ON CONFLICT (run_id, level, family, bucket, key) DO UPDATE SET total = total + excluded.total, "
      "ok = ok + excluded.ok",
      checkLevelSQL("c"), checkFamilySQL("c"), statsBucketOf("b.ip_address"), checkKeySQL("c"));
  PLATFORM_RETURN_IF_ERROR(tx.Exec(ctx, keys, {p.run_at, *first, hi}));
  PLATFORM_RETURN_IF_ERROR(tx.Exec(ctx, addresses, {p.run_at, *first, hi}));
  PLATFORM_RETURN_IF_ERROR(tx.Exec(ctx, buckets, {p.run_at, *first, hi}));
  PLATFORM_RETURN_IF_ERROR(tx.Exec(ctx, "UPDATE stats_progress SET run_upto = ? WHERE id = 1", {hi}));
  return BuilderStep::kWorked;
}

Status setStatsBatch(const ContextPtr& ctx, Execer& tx, bool on) {
  PLATFORM_RETURN_IF_ERROR(tx.Exec(ctx, "UPDATE stats_progress SET batch = ? WHERE id = 1", {int64_t{on ? 1 : 0}}));
  return OK();
}

namespace {

// Keys per statement of beginLatestStatsForBatch: statements of 64, 32, ...,
// 1 keys, as the batch upsert writes its rows.
constexpr size_t kBatchKeyRows = 64;

// Takes away from stats_latest what the checks under `rows` keys count (the
// keys' registry id, cycle, source, check type and target as VALUES).
const std::string& batchMinusSQL(size_t rows) {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> out;
    for (size_t n = 1; n <= kBatchKeyRows; n *= 2) {
      std::string values;
      for (size_t i = 0; i < n; i++) values += i == 0 ? "(?,?,?,?,?)" : ",(?,?,?,?,?)";
      out.push_back(fmt::format(
          "WITH k (reg, cyc, source, check_type, target) AS (VALUES {0}) "
          "UPDATE stats_latest SET total = stats_latest.total - x.n, ok = stats_latest.ok - x.n_ok FROM ("
          "SELECT c.registry_id AS reg, c.cycle_id AS cyc, {1} AS lvl, {2} AS fam, {3} AS kk, COUNT(*) AS n, "
          "SUM(c.success <> 0) AS n_ok FROM k CROSS JOIN checks c ON c.registry_id = k.reg AND c.cycle_id = k.cyc AND "
          "c.source = k.source AND c.check_type = k.check_type AND c.target = k.target "
          "GROUP BY c.registry_id, c.cycle_id, lvl, fam, kk) x "
          "WHERE stats_latest.registry_id = x.reg AND stats_latest.cycle_id = x.cyc AND stats_latest.level = x.lvl "
          "AND stats_latest.family = x.fam AND stats_latest.key = x.kk",
          values, checkLevelSQL("c"), checkFamilySQL("c"), checkKeySQL("c")));
    }
    return out;
  }();
  return texts[static_cast<size_t>(std::countr_zero(rows))];
}

}  // namespace

Result<LatestStatsPlan> beginLatestStatsForBatch(const ContextPtr& ctx, Execer& tx,
                                                const std::vector<BatchCheckKey>& keys) {
  LatestStatsPlan plan;
  for (const BatchCheckKey& k : keys) plan.emplace(std::make_pair(k.reg, k.cycle), LatestStatsMode::kSkip);
  // Where each cycle stands: nothing until the builder covers the address,
  // nothing for late checks of a cycle older than the one counted.
  for (auto& [cycle, mode] : plan) {
    PLATFORM_RETURN_IF_ERROR(tx.QueryRow(ctx,
                                         "SELECT ?1 < latest_upto, (SELECT MAX(cycle_id) FROM stats_latest WHERE "
                                         "registry_id = ?1) FROM stats_progress WHERE id = 1",
                                         {cycle.first}, [&](const Row& r) {
                                           if (!r.Bool(0)) return OK();
                                           const std::optional<int64_t> counted = r.NullInt(1);
                                           if (!counted || *counted < cycle.second) {
                                             mode = LatestStatsMode::kFresh;
                                           } else if (*counted == cycle.second) {
                                             mode = LatestStatsMode::kDelta;
                                           }
                                           return OK();
                                         }));
  }
  // The checks the batch will overwrite in counted cycles leave the counts
  // now; keepLatestStatsForBatch counts them again as they are written. Each
  // key once, however often the batch names it.
  std::vector<const BatchCheckKey*> overwrite;
  for (const BatchCheckKey& k : keys) {
    if (plan.at({k.reg, k.cycle}) == LatestStatsMode::kDelta) overwrite.push_back(&k);
  }
  std::sort(overwrite.begin(), overwrite.end(), [](const auto* a, const auto* b) { return *a < *b; });
  overwrite.erase(std::unique(overwrite.begin(), overwrite.end(), [](const auto* a, const auto* b) { return *a == *b; }),
                  overwrite.end());
  for (size_t at = 0; at < overwrite.size();) {
    const size_t rows = std::bit_floor(std::min(kBatchKeyRows, overwrite.size() - at));
    Args args;
    args.reserve(rows * 5);
    for (size_t i = at; i < at + rows; i++) {
      const BatchCheckKey& k = *overwrite[i];
      args.insert(args.end(), {k.reg, k.cycle, k.source, k.check_type, k.target});
    }
    PLATFORM_RETURN_IF_ERROR(tx.Exec(ctx, batchMinusSQL(rows), args));
    at += rows;
  }
  return plan;
}

Status keepLatestStatsForBatch(const ContextPtr& ctx, Execer& tx, const LatestStatsPlan& plan,
                               const std::map<std::pair<int64_t, int64_t>, std::vector<int64_t>>& written) {
  for (const auto& [cycle, ids] : written) {
    auto it = plan.find(cycle);
    if (it == plan.end() || it->second == LatestStatsMode::kSkip) continue;
    const auto [reg, cycle_id] = cycle;
    std::vector<int64_t> unique = ids;
    std::sort(unique.begin(), unique.end());
    unique.erase(std::unique(unique.begin(), unique.end()), unique.end());
    const std::string id_list = jsonIntArray(unique);
    if (it->second == LatestStatsMode::kFresh) {
      // An older cycle's rows and copies go; the cycle, new to the tables,
      // is counted from its checks (the batch's, as a rule).
      static const std::string remove_older = latestChecksRemove("registry_id = ?1 AND cycle_id < ?2");
      PLATFORM_RETURN_IF_ERROR(tx.Exec(ctx, remove_older, {reg, cycle_id}));
      PLATFORM_RETURN_IF_ERROR(
          tx.Exec(ctx, "DELETE FROM stats_latest WHERE registry_id = ?1 AND cycle_id <= ?2", {reg, cycle_id}));
      static const std::string count = latestFill("FROM checks c WHERE c.registry_id = ?1 AND c.cycle_id = ?2");
      PLATFORM_RETURN_IF_ERROR(tx.Exec(ctx, count, {reg, cycle_id}));
      static const std::string copy_cycle = latestCopy("FROM checks c WHERE c.registry_id = ?1 AND c.cycle_id = ?2");
      PLATFORM_RETURN_IF_ERROR(tx.Exec(ctx, copy_cycle, {reg, cycle_id}));
      continue;
    }
    // The checks written count again (the overwritten ones were taken away
    // before the batch), and their copies take their new values in place:
    // an upsert keeps a check's key and id.
    static const std::string add = fmt::format(
        "INSERT INTO stats_latest (registry_id, level, family, key, cycle_id, total, ok) "
        "SELECT c.registry_id, {0} AS lvl, {1} AS fam, {2} AS k, c.cycle_id, COUNT(*), SUM(c.success <> 0) "
        "FROM checks c WHERE c.id IN (SELECT value FROM json_each(?1)) GROUP BY c.registry_id, c.cycle_id, lvl, fam, k "
        "ON CONFLICT (registry_id, cycle_id, level, family, key) DO UPDATE SET total = total + excluded.total, "
        "ok = ok + excluded.ok",
        checkLevelSQL("c"), checkFamilySQL("c"), checkKeySQL("c"));
    PLATFORM_RETURN_IF_ERROR(tx.Exec(ctx, add, {id_list}));
    PLATFORM_RETURN_IF_ERROR(
        tx.Exec(ctx, "DELETE FROM stats_latest WHERE registry_id = ?1 AND cycle_id = ?2 AND total <= 0", {reg, cycle_id}));
    static const std::string copy = latestCopy("FROM checks c WHERE c.id IN (SELECT value FROM json_each(?))");
    PLATFORM_RETURN_IF_ERROR(tx.Exec(ctx, copy, {id_list}));
  }
  return OK();
}

// ---- The builder on the handle ------------------------------------------------

namespace {
constexpr std::string_view kStatsTablesName = "registry statistics";

// The parts of the registry statistics, in the order the builder makes
// them: each is read by its own readers once it is ready.
constexpr std::string_view kLatestPart = "newest cycles";
constexpr std::string_view kRunsPart = "runs";
constexpr std::string_view kCyclesPart = "checked cycles";
}  // namespace

void DB::setStatsReady(const StatsProgress& p, bool announce) {
  const bool latest = p.latest_upto == kStatsCovered, runs = p.run_at == kStatsCovered,
             cycles = p.cycles_upto == kStatsCovered;
  // With `announce` (the builder's steps), a part that turns ready says so.
  const std::pair<bool, std::string_view> turned[] = {{latest && !statsLatestReady_.exchange(latest), kLatestPart},
                                                      {runs && !statsRunsReady_.exchange(runs), kRunsPart},
                                                      {cycles && !cyclesReady_.exchange(cycles), kCyclesPart}};
  if (!announce) return;
  for (const auto& [now, part] : turned) {
    if (now) logInfo("derived table ready", {platform::Attr("tables", kStatsTablesName), platform::Attr("part", part)});
  }
}

std::string DB::pendingStatsParts() const {
  std::string out;
  for (const auto& [ready, part] : {std::pair{statsLatestReady_.load(), kLatestPart},
                                    std::pair{statsRunsReady_.load(), kRunsPart},
                                    std::pair{cyclesReady_.load(), kCyclesPart}}) {
    if (ready) continue;
    if (!out.empty()) out += ", ";
    out += part;
  }
  return out;
}

Status DB::startStatsBuilder(const ContextPtr& ctx) {
  PLATFORM_RETURN_IF_ERROR(ensureRegistryStatsTables(ctx, *this));
  PLATFORM_ASSIGN_OR_RETURN(StatsProgress p, readStatsProgress(ctx, *this));
  setStatsReady(p, false);
  if (RegistryStatsReady()) {
    logInfo("derived tables ready", {platform::Attr("tables", kStatsTablesName)});
    return OK();
  }
  logInfo("building derived tables in the background",
          {platform::Attr("tables", kStatsTablesName), platform::Attr("parts", pendingStatsParts())});
  statsBuilder_.Start(*clock_, [this](const ContextPtr& c) { runStatsBuilder(c); });
  return OK();
}

Result<BuilderStep> DB::statsStep(const ContextPtr& ctx, int64_t width, platform::Duration& held) {
  StatsProgress p;
  PLATFORM_ASSIGN_OR_RETURN(BuilderStep done, builderStep(
                                                  ctx,
                                                  [&](Execer& ex) -> Result<BuilderStep> {
                                                    PLATFORM_ASSIGN_OR_RETURN(BuilderStep d,
                                                                              buildRegistryStatsStep(ctx, ex, width));
                                                    PLATFORM_ASSIGN_OR_RETURN(p, readStatsProgress(ctx, ex));
                                                    return d;
                                                  },
                                                  held));
  setStatsReady(p, true);
  return done;
}

void DB::runStatsBuilder(const ContextPtr& ctx) {
  const auto start = clock_->Mono();
  if (runBuilderSteps(ctx, "build registry statistics tables", 256,
                      [&](int64_t width, platform::Duration& held) { return statsStep(ctx, width, held); })) {
    logInfo("derived tables ready",
            {platform::Attr("tables", kStatsTablesName), platform::Attr("took", clock_->Mono() - start)});
  }
}

bool DB::RegistryStatsReady() const {
  return statsLatestReady_.load() && statsRunsReady_.load() && cyclesReady_.load();
}

Status DB::WaitRegistryStatsReady(const ContextPtr& ctx) {
  while (!RegistryStatsReady()) {
    PLATFORM_RETURN_IF_ERROR(platform::Sleep(ctx, std::chrono::milliseconds(5)));
  }
  return OK();
}

}  // namespace db
