// The checked cycles of every address, kept beside the checks for the
// registry listing, whose summary of an address counts its checked cycles and
// reads the newest of them:
//
//   registry_cycles           per address and cycle with checks: how many
//                             checks and passes, and the latest check time
//                             (the highest julianday(checked_at), then the
//                             highest text, as the listing orders them)
//   registry_cycles_progress  what the builder has covered: registry ids below
//                             upto (kStatsCovered: all)
//
// Like the summary tables of the registry statistics they are no numbered
// migration: a file without them gets them on open and the statistics'
// builder fills them after its own tables, in bounded steps, while the
// listing reads the checks. Triggers on checks keep every covered address up
// to date on every write path, the agents' batch upsert included.
#include <algorithm>

#include <fmt/format.h>

#include "internal/db/db.h"
#include "internal/db/internal.h"

namespace db {

using platform::Fail;
using platform::OK;
using platform::Wrap;

namespace {

// Bump when the table or its triggers change: a file whose rows were made by
// another version gets them built again.
constexpr int64_t kCyclesVersion = 2;

constexpr std::string_view kTriggerNames[] = {"cycles_checks_insert", "cycles_checks_delete", "cycles_checks_update",
                                              "cycles_checks_move"};

std::string covered(std::string_view reg) {
  return fmt::format("{} < (SELECT upto FROM registry_cycles_progress WHERE id = 1)", reg);
}

// The latest check of a cycle, as "(julianday, text)" for a row-value
// assignment.
std::string latestOf(std::string_view reg, std::string_view cycle) {
  return fmt::format(
      "(SELECT julianday(l.checked_at), l.checked_at FROM checks l WHERE l.registry_id = {} AND l.cycle_id = {} "
      "ORDER BY julianday(l.checked_at) DESC, l.checked_at DESC LIMIT 1)",
      reg, cycle);
}

// Whether the time (jd, at) comes after the row's latest (latest_jd,
// latest_at): the higher julianday (a NULL one lowest), then the higher text.
std::string laterThanRow(std::string_view jd, std::string_view at) {
  return fmt::format(
      "(({0} IS NOT NULL AND (registry_cycles.latest_jd IS NULL OR {0} > registry_cycles.latest_jd)) OR ({0} IS "
      "registry_cycles.latest_jd AND {1} IS NOT NULL AND (registry_cycles.latest_at IS NULL OR {1} > "
      "registry_cycles.latest_at)))",
      jd, at);
}

// Counts check row `x` in (adds) when its address is covered.
std::string cyclesAdd(std::string_view x) {
  return fmt::format(
      "INSERT INTO registry_cycles (registry_id, cycle_id, checks, ok, latest_jd, latest_at) "
      "SELECT {0}.registry_id, {0}.cycle_id, 1, {0}.success <> 0, julianday({0}.checked_at), {0}.checked_at "
      "WHERE {1} "
      "ON CONFLICT (registry_id, cycle_id) DO UPDATE SET checks = checks + 1, ok = ok + excluded.ok, "
      "latest_jd = CASE WHEN {2} THEN excluded.latest_jd ELSE latest_jd END, "
      "latest_at = CASE WHEN {2} THEN excluded.latest_at ELSE latest_at END;\n",
      x, covered(fmt::format("{}.registry_id", x)), laterThanRow("excluded.latest_jd", "excluded.latest_at"));
}

// Takes check row `x` out (a row of an address not covered is not there).
std::string cyclesRemove(std::string_view x) {
  return fmt::format(
      "UPDATE registry_cycles SET checks = checks - 1, ok = ok - ({0}.success <> 0) "
      "WHERE registry_id = {0}.registry_id AND cycle_id = {0}.cycle_id;\n"
      "DELETE FROM registry_cycles WHERE registry_id = {0}.registry_id AND cycle_id = {0}.cycle_id AND checks <= 0;\n"
      "UPDATE registry_cycles SET (latest_jd, latest_at) = {1} WHERE registry_id = {0}.registry_id AND cycle_id = "
      "{0}.cycle_id AND latest_jd IS julianday({0}.checked_at) AND latest_at IS {0}.checked_at;\n",
      x, latestOf(fmt::format("{}.registry_id", x), fmt::format("{}.cycle_id", x)));
}

std::string tableSQL() {
  std::string s = fmt::format(R"sql(
CREATE TABLE IF NOT EXISTS registry_cycles_progress (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  version INTEGER NOT NULL,
  upto INTEGER NOT NULL
);
INSERT OR IGNORE INTO registry_cycles_progress (id, version, upto) VALUES (1, {0}, 0);
-- latest_at carries no type, so that the check time is kept as stored.
CREATE TABLE IF NOT EXISTS registry_cycles (
  registry_id INTEGER NOT NULL,
  cycle_id INTEGER NOT NULL,
  checks INTEGER NOT NULL,
  ok INTEGER NOT NULL,
  latest_jd REAL,
  latest_at,
  PRIMARY KEY (registry_id, cycle_id)
) WITHOUT ROWID;
)sql",
                              kCyclesVersion);
  // Triggers are code rather than data: they are made afresh on every open.
  for (std::string_view t : kTriggerNames) s += fmt::format("DROP TRIGGER IF EXISTS {};\n", t);
  s += "CREATE TRIGGER cycles_checks_insert AFTER INSERT ON checks BEGIN\n" + cyclesAdd("NEW") + "END;\n";
  s += "CREATE TRIGGER cycles_checks_delete AFTER DELETE ON checks BEGIN\n" + cyclesRemove("OLD") + "END;\n";
  // A check that keeps its address and cycle (an upsert) moves by its delta;
  // the latest time is read again only when it was this check's and no
  // longer is.
  s += fmt::format(
      "CREATE TRIGGER cycles_checks_update AFTER UPDATE OF success, checked_at ON checks WHEN "
      "OLD.registry_id IS NEW.registry_id AND OLD.cycle_id IS NEW.cycle_id BEGIN\n"
      "UPDATE registry_cycles SET ok = ok - (OLD.success <> 0) + (NEW.success <> 0), "
      "latest_jd = CASE WHEN {0} THEN julianday(NEW.checked_at) ELSE latest_jd END, "
      "latest_at = CASE WHEN {0} THEN NEW.checked_at ELSE latest_at END "
      "WHERE registry_id = NEW.registry_id AND cycle_id = NEW.cycle_id;\n"
      "UPDATE registry_cycles SET (latest_jd, latest_at) = {1} WHERE registry_id = NEW.registry_id AND cycle_id = "
      "NEW.cycle_id AND latest_jd IS julianday(OLD.checked_at) AND latest_at IS OLD.checked_at AND NOT "
      "(julianday(NEW.checked_at) IS julianday(OLD.checked_at) AND NEW.checked_at IS OLD.checked_at);\n"
      "END;\n",
      laterThanRow("julianday(NEW.checked_at)", "NEW.checked_at"),
      latestOf("NEW.registry_id", "NEW.cycle_id"));
  s += "CREATE TRIGGER cycles_checks_move AFTER UPDATE OF registry_id, cycle_id ON checks WHEN OLD.registry_id IS "
       "NOT NEW.registry_id OR OLD.cycle_id IS NOT NEW.cycle_id BEGIN\n" +
       cyclesRemove("OLD") + cyclesAdd("NEW") + "END;\n";
  // Nothing to build in a file without addresses.
  s += fmt::format(
      "UPDATE registry_cycles_progress SET upto = {} WHERE id = 1 AND NOT EXISTS (SELECT 1 FROM ip_registry);\n",
      kStatsCovered);
  return s;
}

}  // namespace

std::string dropRegistryCyclesSQL() {
  std::string s;
  for (std::string_view t : kTriggerNames) s += fmt::format("DROP TRIGGER IF EXISTS {};\n", t);
  s += "DROP TABLE IF EXISTS registry_cycles;\nDROP TABLE IF EXISTS registry_cycles_progress;\n";
  return s;
}

Status ensureRegistryCycles(const ContextPtr& ctx, Execer& tx) {
  auto exists = tx.QueryInt(ctx,
                            "SELECT COUNT(*) FROM sqlite_schema WHERE type = 'table' AND name = "
                            "'registry_cycles_progress'");
  if (!exists) return Fail(Wrap("look for the registry cycles table", exists.error()));
  if (exists->value_or(0) > 0) {
    auto v = tx.QueryInt(ctx, "SELECT version FROM registry_cycles_progress WHERE id = 1");
    if (!v) return Fail(Wrap("read the registry cycles' version", v.error()));
    if (*v != kCyclesVersion) PLATFORM_RETURN_IF_ERROR(tx.ExecScript(ctx, dropRegistryCyclesSQL()));
  }
  if (auto s = tx.ExecScript(ctx, tableSQL()); !s) return Fail(Wrap("create the registry cycles table", s.error()));
  return OK();
}

Result<int64_t> registryCyclesUpto(const ContextPtr& ctx, Execer& ex) {
  PLATFORM_ASSIGN_OR_RETURN(auto upto, ex.QueryInt(ctx, "SELECT upto FROM registry_cycles_progress WHERE id = 1"));
  if (!upto) return Fail(platform::Error("registry cycles' progress row is missing"));
  return *upto;
}

Result<BuilderStep> buildRegistryCyclesStep(const ContextPtr& ctx, Execer& tx, int64_t width) {
  PLATFORM_ASSIGN_OR_RETURN(const int64_t upto, registryCyclesUpto(ctx, tx));
  if (upto == kStatsCovered) return BuilderStep::kDone;
  PLATFORM_ASSIGN_OR_RETURN(auto first, tx.QueryInt(ctx, "SELECT MIN(id) FROM ip_registry WHERE id >= ?", {upto}));
  if (!first) {
    PLATFORM_RETURN_IF_ERROR(tx.Exec(ctx, "UPDATE registry_cycles_progress SET upto = ? WHERE id = 1", {kStatsCovered}));
    return BuilderStep::kDone;
  }
  const int64_t hi = *first + std::max<int64_t>(width, 1);
  PLATFORM_RETURN_IF_ERROR(
      tx.Exec(ctx, "DELETE FROM registry_cycles WHERE registry_id >= ? AND registry_id < ?", {upto, hi}));
  static constexpr std::string_view fill =
      "INSERT INTO registry_cycles (registry_id, cycle_id, checks, ok, latest_jd, latest_at) "
      "SELECT g.registry_id, g.cycle_id, g.n, g.ok, julianday(g.at), g.at FROM "
      "(SELECT c.registry_id, c.cycle_id, COUNT(*) AS n, SUM(c.success <> 0) AS ok, "
      "(SELECT l.checked_at FROM checks l WHERE l.registry_id = c.registry_id AND l.cycle_id = c.cycle_id "
      "ORDER BY julianday(l.checked_at) DESC, l.checked_at DESC LIMIT 1) AS at FROM checks c "
      "WHERE c.registry_id >= ?1 AND c.registry_id < ?2 GROUP BY c.registry_id, c.cycle_id) g WHERE true";
  PLATFORM_RETURN_IF_ERROR(tx.Exec(ctx, fill, {upto, hi}));
  PLATFORM_RETURN_IF_ERROR(tx.Exec(ctx, "UPDATE registry_cycles_progress SET upto = ? WHERE id = 1", {hi}));
  return BuilderStep::kWorked;
}

}  // namespace db
