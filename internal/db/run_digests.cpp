// The run digests in the file (run_digests.h):
//
//   run_digests          per run and address: the cycle summed up, whether the
//                        address was rechecked, and the digest's stored form
//   run_digest_stale     per run, the addresses whose checks or result changed
//                        since their digest was made
//   run_digest_progress  how far the first build has come
//
// Like the registry statistics' summary tables they are no numbered
// migration: a file without them gets them on open, and a builder fills them
// for the runs already there in bounded steps. Triggers on checks and
// run_results list every covered address whose checks or result change as
// stale, whatever write path changes them; a result that is recorded makes
// its address's digest afresh in the same transaction (refreshRunDigestOn),
// and a report that had to read a stale address's checks keeps the digest it
// made (PutRunDigests). A digest is thus made once per address and result
// in the common case, and a stale one is never read for its checks.
//
// Coverage: runs below run_at, and of run run_at the registry ids below
// reg_upto; kStatsCovered in run_at means every run.
#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <set>

#include <fmt/format.h>

#include "internal/db/db.h"
#include "internal/db/internal.h"

namespace db {

using platform::Fail;
using platform::OK;
using platform::Wrap;

namespace {

// Bump when the tables, the triggers or the stored form change: a file whose
// digests were made by another version gets them dropped and built again.
constexpr int64_t kDigestsVersion = 1;

// The lowest registry id a run's build starts from.
constexpr int64_t kFromStart = -kStatsCovered;

std::string coveredSQL(std::string_view run, std::string_view reg) {
  return fmt::format("EXISTS (SELECT 1 FROM run_digest_progress p WHERE p.id = 1 AND ({0} < p.run_at OR ({0} = "
                     "p.run_at AND {1} < p.reg_upto)))",
                     run, reg);
}

// Lists the address of row `x` (NEW or OLD) as stale when it is covered. (An
// upsert clause rather than OR IGNORE: the conflict clause of the statement
// that fires a trigger overrides an OR clause within it.)
std::string markStale(std::string_view x) {
  return fmt::format(
      "INSERT INTO run_digest_stale (run_id, registry_id) SELECT {0}.run_id, {0}.registry_id "
      "WHERE {0}.run_id IS NOT NULL AND {1} ON CONFLICT (run_id, registry_id) DO NOTHING;\n",
      x, coveredSQL(fmt::format("{}.run_id", x), fmt::format("{}.registry_id", x)));
}

constexpr std::string_view kTriggerNames[] = {
    "digest_checks_insert",  "digest_checks_delete",  "digest_checks_update",
    "digest_results_insert", "digest_results_delete", "digest_results_update",
};
constexpr std::string_view kTableNames[] = {"run_digests", "run_digest_stale", "run_digest_progress"};

std::string digestsSchemaSQL() {
  std::string s = fmt::format(R"sql(
CREATE TABLE IF NOT EXISTS run_digest_progress (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  version INTEGER NOT NULL,
  run_at INTEGER NOT NULL,
  reg_upto INTEGER NOT NULL
);
INSERT OR IGNORE INTO run_digest_progress (id, version, run_at, reg_upto) VALUES (1, {0}, 0, {1});
CREATE TABLE IF NOT EXISTS run_digests (
  run_id INTEGER NOT NULL,
  registry_id INTEGER NOT NULL,
  cycle_id INTEGER,
  rechecked INTEGER NOT NULL,
  digest BLOB,
  PRIMARY KEY (run_id, registry_id)
);
CREATE TABLE IF NOT EXISTS run_digest_stale (
  run_id INTEGER NOT NULL,
  registry_id INTEGER NOT NULL,
  PRIMARY KEY (run_id, registry_id)
) WITHOUT ROWID;
)sql",
                              kDigestsVersion, kFromStart);
  for (std::string_view t : kTriggerNames) s += fmt::format("DROP TRIGGER IF EXISTS {};\n", t);
  s += "CREATE TRIGGER digest_checks_insert AFTER INSERT ON checks BEGIN\n" + markStale("NEW") + "END;\n";
  s += "CREATE TRIGGER digest_checks_delete AFTER DELETE ON checks BEGIN\n" + markStale("OLD") + "END;\n";
  s += fmt::format("CREATE TRIGGER digest_checks_update AFTER UPDATE OF {} ON checks BEGIN\n", kRunCheckColumns) +
       markStale("OLD") + markStale("NEW") + "END;\n";
  s += "CREATE TRIGGER digest_results_insert AFTER INSERT ON run_results BEGIN\n" + markStale("NEW") + "END;\n";
  s += "CREATE TRIGGER digest_results_delete AFTER DELETE ON run_results BEGIN\n" + markStale("OLD") + "END;\n";
  s += "CREATE TRIGGER digest_results_update AFTER UPDATE OF run_id, registry_id, cycle_id ON run_results WHEN "
       "OLD.run_id IS NOT NEW.run_id OR OLD.registry_id IS NOT NEW.registry_id OR OLD.cycle_id IS NOT NEW.cycle_id "
       "BEGIN\n" +
       markStale("OLD") + markStale("NEW") + "END;\n";
  // Nothing to build in a file without checks of a run.
  s += fmt::format(
      "UPDATE run_digest_progress SET run_at = {} WHERE id = 1 AND NOT EXISTS "
      "(SELECT 1 FROM checks WHERE run_id IS NOT NULL);\n",
      kStatsCovered);
  return s;
}

std::string dropDigestsSQL() {
  std::string s;
  for (std::string_view t : kTriggerNames) s += fmt::format("DROP TRIGGER IF EXISTS {};\n", t);
  for (std::string_view t : kTableNames) s += fmt::format("DROP TABLE IF EXISTS {};\n", t);
  return s;
}

struct Progress {
  int64_t run_at = 0;
  int64_t reg_upto = 0;
};

Result<Progress> readProgress(const ContextPtr& ctx, Execer& ex) {
  Progress p;
  PLATFORM_ASSIGN_OR_RETURN(bool found,
                            ex.QueryRow(ctx, "SELECT run_at, reg_upto FROM run_digest_progress WHERE id = 1", {},
                                        [&](const Row& r) {
                                          p.run_at = r.Int(0);
                                          p.reg_upto = r.Int(1);
                                          return OK();
                                        }));
  if (!found) return Fail(platform::Error("run digests' progress row is missing"));
  return p;
}

bool covers(const Progress& p, int64_t run, int64_t reg) {
  return run < p.run_at || (run == p.run_at && reg < p.reg_upto);
}

// Keeps the digests of run `run` in one statement: their stored forms go as
// one parameter, each row taking its stretch of it, the other columns as a
// JSON array of [registry id, cycle, rechecked, offset from 1, length].
Status putDigests(const ContextPtr& ctx, Execer& ex, int64_t run, const std::vector<StoredRunDigest>& digests) {
  if (digests.empty()) return OK();
  static constexpr std::string_view sql =
      "INSERT OR REPLACE INTO run_digests (run_id, registry_id, cycle_id, rechecked, digest) SELECT ?1, j.value ->> "
      "0, j.value ->> 1, j.value ->> 2, CASE WHEN j.value ->> 3 IS NULL THEN NULL ELSE substr(?2, j.value ->> 3, "
      "j.value ->> 4) END FROM json_each(?3) j";
  size_t bytes = 0;
  for (const auto& d : digests) bytes += d.CycleID ? d.Blob.size() : 0;
  Blob blobs;
  blobs.bytes.reserve(bytes);
  std::string rows = "[";
  rows.reserve(digests.size() * 40);
  for (const auto& d : digests) {
    if (rows.size() > 1) rows += ',';
    if (d.CycleID) {
      fmt::format_to(std::back_inserter(rows), "[{},{},{},{},{}]", d.RegistryID, *d.CycleID, d.Rechecked ? 1 : 0,
                     blobs.bytes.size() + 1, d.Blob.size());
      blobs.bytes += d.Blob;
    } else {
      fmt::format_to(std::back_inserter(rows), "[{},null,{},null,0]", d.RegistryID, d.Rechecked ? 1 : 0);
    }
  }
  rows += ']';
  auto r = ex.Exec(ctx, sql, {run, std::move(blobs), rows});
  if (!r) return Fail(Wrap("store run digests", r.error()));
  return OK();
}

// The digests of the addresses with checks in run `run` and registry ids lo
// to hi, made from their checks; the result cycles come from run_results.
Result<std::vector<StoredRunDigest>> makeDigests(const ContextPtr& ctx, Execer& ex, int64_t run, int64_t lo,
                                                 int64_t hi) {
  std::map<int64_t, int64_t> cycles;
  PLATFORM_RETURN_IF_ERROR(ex.Query(ctx,
                                    "SELECT registry_id, cycle_id FROM run_results WHERE run_id = ? AND registry_id "
                                    "BETWEEN ? AND ?",
                                    {run, lo, hi}, [&](const Row& r) {
                                      cycles.emplace(r.Int(0), r.Int(1));
                                      return OK();
                                    }));
  std::vector<StoredRunDigest> out;
  RunDigestBuilder b;
  auto keep = [&](const RunDigest* d) {
    if (d != nullptr) out.push_back(ToStored(*d));
  };
  PLATFORM_RETURN_IF_ERROR(eachRunCheckOn(ctx, ex, run, lo, hi, [&](const RunCheck& c) {
    std::optional<int64_t> cycle;
    if (auto it = cycles.find(c.RegistryID); it != cycles.end()) cycle = it->second;
    keep(b.Add(c, cycle));
  }));
  keep(b.Finish());
  return out;
}

// The registry ids that `sql` gives for run `run` and registry ids lo to hi
// (its three parameters, in that order).
Result<std::vector<int64_t>> registryIDsOfRun(const ContextPtr& ctx, Execer& ex, std::string_view sql, int64_t run,
                                              int64_t lo, int64_t hi) {
  std::vector<int64_t> regs;
  PLATFORM_RETURN_IF_ERROR(ex.Query(ctx, sql, {run, lo, hi}, [&](const Row& r) {
    regs.push_back(r.Int(0));
    return OK();
  }));
  return regs;
}

// Makes the digests of registry ids lo to hi of run `run` afresh and takes
// them off the stale list. Where the checks of the stretch cannot be read,
// each address is tried alone, and those that fail stay stale.
Status rebuildStretch(const ContextPtr& ctx, Execer& ex, int64_t run, int64_t lo, int64_t hi) {
  PLATFORM_RETURN_IF_ERROR(
      ex.Exec(ctx, "DELETE FROM run_digests WHERE run_id = ? AND registry_id BETWEEN ? AND ?", {run, lo, hi}));
  PLATFORM_RETURN_IF_ERROR(
      ex.Exec(ctx, "DELETE FROM run_digest_stale WHERE run_id = ? AND registry_id BETWEEN ? AND ?", {run, lo, hi}));
  auto made = makeDigests(ctx, ex, run, lo, hi);
  if (made) return putDigests(ctx, ex, run, *made);
  PLATFORM_RETURN_IF_ERROR(ctx->Check());
  PLATFORM_ASSIGN_OR_RETURN(
      auto regs, registryIDsOfRun(ctx, ex, "SELECT DISTINCT registry_id FROM checks WHERE run_id = ? AND registry_id "
                                           "BETWEEN ? AND ?",
                                  run, lo, hi));
  for (int64_t reg : regs) {
    auto one = makeDigests(ctx, ex, run, reg, reg);
    if (one) {
      PLATFORM_RETURN_IF_ERROR(putDigests(ctx, ex, run, *one));
      continue;
    }
    PLATFORM_RETURN_IF_ERROR(ctx->Check());
    PLATFORM_RETURN_IF_ERROR(
        ex.Exec(ctx, "INSERT OR IGNORE INTO run_digest_stale (run_id, registry_id) VALUES (?, ?)", {run, reg}));
  }
  return OK();
}

}  // namespace

StoredRunDigest ToStored(const RunDigest& d) {
  StoredRunDigest s{d.RegistryID, d.CycleID, d.Rechecked, {}};
  if (d.CycleID) s.Blob = EncodeRunDigest(d);
  return s;
}

Status ensureRunDigestTables(const ContextPtr& ctx, DB& db) {
  return db.InTx(ctx, [&](Tx& tx) -> Status {
    auto exists = tx.QueryInt(ctx,
                              "SELECT COUNT(*) FROM sqlite_schema WHERE type = 'table' AND name = "
                              "'run_digest_progress'");
    if (!exists) return Fail(Wrap("look for the run digest tables", exists.error()));
    if (exists->value_or(0) > 0) {
      auto v = tx.QueryInt(ctx, "SELECT version FROM run_digest_progress WHERE id = 1");
      if (!v) return Fail(Wrap("read the run digests' version", v.error()));
      if (*v != kDigestsVersion) PLATFORM_RETURN_IF_ERROR(tx.ExecScript(ctx, dropDigestsSQL()));
    }
    if (auto s = tx.ExecScript(ctx, digestsSchemaSQL()); !s) return Fail(Wrap("create run digest tables", s.error()));
    return OK();
  });
}

Result<BuilderStep> buildRunDigestsStep(const ContextPtr& ctx, Execer& tx, int64_t width) {
  PLATFORM_ASSIGN_OR_RETURN(Progress p, readProgress(ctx, tx));
  if (p.run_at == kStatsCovered) return BuilderStep::kDone;
  std::optional<int64_t> first;
  if (p.run_at > 0) {
    PLATFORM_ASSIGN_OR_RETURN(first, tx.QueryInt(ctx,
                                                 "SELECT MIN(registry_id) FROM checks WHERE run_id = ? AND "
                                                 "registry_id >= ?",
                                                 {p.run_at, p.reg_upto}));
  }
  if (!first) {
    PLATFORM_ASSIGN_OR_RETURN(auto next, tx.QueryInt(ctx, "SELECT MIN(run_id) FROM checks WHERE run_id > ?", {p.run_at}));
    const int64_t run_at = next ? *next : kStatsCovered;
    PLATFORM_RETURN_IF_ERROR(
        tx.Exec(ctx, "UPDATE run_digest_progress SET run_at = ?, reg_upto = ? WHERE id = 1", {run_at, kFromStart}));
    return next ? BuilderStep::kMovedOn : BuilderStep::kDone;
  }
  width = std::max<int64_t>(width, 1);
  const int64_t hi = *first > kStatsCovered - width ? kStatsCovered : *first + width;
  PLATFORM_RETURN_IF_ERROR(rebuildStretch(ctx, tx, p.run_at, p.reg_upto, hi - 1));
  PLATFORM_RETURN_IF_ERROR(tx.Exec(ctx, "UPDATE run_digest_progress SET reg_upto = ? WHERE id = 1", {hi}));
  return BuilderStep::kWorked;
}

Status refreshRunDigestOn(const ContextPtr& ctx, Execer& tx, int64_t run_id, int64_t registry_id) {
  // A handle opened without the digests (OpenRaw on an older file) has none to keep.
  PLATFORM_ASSIGN_OR_RETURN(auto present, tx.QueryInt(ctx,
                                                      "SELECT COUNT(*) FROM sqlite_schema WHERE type = 'table' AND "
                                                      "name = 'run_digest_progress'"));
  if (present.value_or(0) == 0) return OK();
  PLATFORM_ASSIGN_OR_RETURN(Progress p, readProgress(ctx, tx));
  if (!covers(p, run_id, registry_id)) return OK();
  return rebuildStretch(ctx, tx, run_id, registry_id, registry_id);
}

// ---- Reading and keeping digests -------------------------------------------------

Result<RunDigestCoverage> DB::GetRunDigestCoverage(const ContextPtr& ctx, int64_t run_id) {
  RunDigestCoverage out;
  PLATFORM_ASSIGN_OR_RETURN(Progress p, readProgress(ctx, *this));
  out.Covered = run_id < p.run_at;
  if (!out.Covered) return out;
  PLATFORM_RETURN_IF_ERROR(Query(ctx, "SELECT registry_id FROM run_digest_stale WHERE run_id = ? ORDER BY registry_id",
                                 {run_id}, [&](const Row& r) {
                                   out.Stale.push_back(r.Int(0));
                                   return OK();
                                 }));
  return out;
}

Status DB::EachRunDigest(const ContextPtr& ctx, int64_t run_id, int64_t lo, int64_t hi,
                         const std::function<void(const RunDigest&)>& fn) {
  static constexpr std::string_view sql =
      "SELECT registry_id, cycle_id, rechecked, digest FROM run_digests WHERE run_id = ? AND registry_id BETWEEN ? "
      "AND ? ORDER BY registry_id";
  RunDigest d;
  return Query(ctx, sql, {run_id, lo, hi}, [&](const Row& row) -> Status {
    d.RegistryID = row.Int(0);
    d.CycleID = row.NullInt(1);
    d.Rechecked = row.Bool(2);
    if (d.CycleID) {
      if (auto s = DecodeRunDigest(row.BlobView(3), d); !s) {
        return Fail(Wrap(fmt::format("run {} registry id {}", run_id, d.RegistryID), s.error()));
      }
    } else {
      d.Stored = 0;
      d.Strings.clear();
      d.Groups.clear();
      d.Failures.clear();
    }
    fn(d);
    return OK();
  });
}

Result<bool> DB::PutRunDigests(const ContextPtr& ctx, int64_t run_id, const std::string& version,
                               const std::vector<StoredRunDigest>& digests, const std::vector<int64_t>& gone) {
  return InTx(ctx, [&](Tx& tx) -> Result<bool> {
    PLATFORM_ASSIGN_OR_RETURN(std::string now, runDataVersionOn(ctx, tx, dataEpoch_, run_id));
    if (now != version) return false;
    PLATFORM_RETURN_IF_ERROR(putDigests(ctx, tx, run_id, digests));
    std::vector<int64_t> fresh;
    fresh.reserve(digests.size() + gone.size());
    for (const auto& d : digests) fresh.push_back(d.RegistryID);
    if (!gone.empty()) {
      PLATFORM_RETURN_IF_ERROR(tx.Exec(ctx,
                                       "DELETE FROM run_digests WHERE run_id = ? AND registry_id IN (SELECT value "
                                       "FROM json_each(?))",
                                       {run_id, jsonIntArray(gone)}));
      fresh.insert(fresh.end(), gone.begin(), gone.end());
    }
    if (!fresh.empty()) {
      PLATFORM_RETURN_IF_ERROR(tx.Exec(ctx,
                                       "DELETE FROM run_digest_stale WHERE run_id = ? AND registry_id IN (SELECT "
                                       "value FROM json_each(?))",
                                       {run_id, jsonIntArray(fresh)}));
    }
    return true;
  });
}

// ---- The first build and the upkeep -------------------------------------------------

namespace {

constexpr std::string_view kDigestsName = "run digests";

// One step of the upkeep of run `run`: makes afresh the digests of up to
// `width` of its stale addresses with registry ids from `from` on, leaving out
// those in `skip`, and moves `from` past them; those whose checks could not
// be read (they stay stale) go to `unreadable`. True once no stale address
// of the run is left from `from` on.
Result<bool> refreshStaleDigestsStep(const ContextPtr& ctx, Execer& tx, int64_t run, int64_t& from,
                                     const std::set<int64_t>& skip, std::vector<int64_t>& unreadable,
                                     int64_t width) {
  width = std::max<int64_t>(width, 1);
  // The stale addresses from `from` on, each with the next registry id after
  // it that has a result in the run: consecutive stale addresses with no
  // result between them are made in one stretch of registry ids.
  struct Stale {
    int64_t reg;
    std::optional<int64_t> nextResult;
  };
  std::vector<Stale> stale;
  PLATFORM_RETURN_IF_ERROR(tx.Query(ctx,
                                    "SELECT s.registry_id, (SELECT MIN(rr.registry_id) FROM run_results rr WHERE "
                                    "rr.run_id = ?1 AND rr.registry_id > s.registry_id) FROM run_digest_stale s "
                                    "WHERE s.run_id = ?1 AND s.registry_id >= ?2 ORDER BY s.registry_id LIMIT ?3",
                                    {run, from, width + static_cast<int64_t>(skip.size())}, [&](const Row& r) {
                                      stale.push_back(Stale{r.Int(0), r.NullInt(1)});
                                      return OK();
                                    }));
  const bool last = stale.size() < static_cast<size_t>(width) + skip.size();
  std::vector<std::pair<int64_t, int64_t>> stretches;
  for (size_t i = 0; i < stale.size(); i++) {
    if (skip.contains(stale[i].reg)) continue;
    const bool joins = !stretches.empty() && i > 0 && !skip.contains(stale[i - 1].reg) &&
                       (!stale[i - 1].nextResult || *stale[i - 1].nextResult >= stale[i].reg);
    if (joins) {
      stretches.back().second = stale[i].reg;
    } else {
      stretches.emplace_back(stale[i].reg, stale[i].reg);
    }
  }
  for (const auto& [lo, hi] : stretches) {
    PLATFORM_RETURN_IF_ERROR(rebuildStretch(ctx, tx, run, lo, hi));
    // What is still stale could not be read (rebuildStretch keeps it listed).
    PLATFORM_ASSIGN_OR_RETURN(auto left, registryIDsOfRun(ctx, tx,
                                                          "SELECT registry_id FROM run_digest_stale WHERE run_id = ? "
                                                          "AND registry_id BETWEEN ? AND ?",
                                                          run, lo, hi));
    unreadable.insert(unreadable.end(), left.begin(), left.end());
  }
  if (!stale.empty()) from = stale.back().reg + 1;
  return last;
}

}  // namespace

Status DB::startDigestBuilder(const ContextPtr& ctx) {
  PLATFORM_RETURN_IF_ERROR(ensureRunDigestTables(ctx, *this));
  PLATFORM_ASSIGN_OR_RETURN(Progress p, readProgress(ctx, *this));
  digestsReady_.store(p.run_at == kStatsCovered);
  if (digestsReady_.load()) {
    logInfo("derived tables ready", {platform::Attr("tables", kDigestsName)});
  } else {
    logInfo("building derived tables in the background", {platform::Attr("tables", kDigestsName)});
  }
  if (digestsReady_.load() && !keepDigests_) return OK();
  digestsBuilder_.Start(*clock_, [this](const ContextPtr& c) {
    runDigestBuilder(c);
    if (keepDigests_) keepDigests(c);
  });
  return OK();
}

void DB::runDigestBuilder(const ContextPtr& ctx) {
  if (digestsReady_.load()) return;
  const auto start = clock_->Mono();
  const bool built = runBuilderSteps(ctx, "build run digests", 64,
                                     [&](int64_t width, platform::Duration& held) -> Result<BuilderStep> {
                                       auto done = builderStep(
                                           ctx, [&](Execer& ex) { return buildRunDigestsStep(ctx, ex, width); }, held);
                                       if (done && *done == BuilderStep::kDone) digestsReady_.store(true);
                                       return done;
                                     });
  if (built) {
    logInfo("derived tables ready", {platform::Attr("tables", kDigestsName), platform::Attr("took", clock_->Mono() - start)});
  }
}

std::optional<std::vector<int64_t>> DB::staleFinalizedRuns() {
  // Looking costs a few index seeks; it waits for nobody, so that the
  // keeper's rounds never stand in the way of the service's own calls.
  if (!tryAcquire()) return std::nullopt;
  struct Release {
    DB* db;
    ~Release() { db->release(); }
  } rel{this};
  std::vector<int64_t> runs;
  auto s = conn_.Query(platform::Context::Background(),
                       "SELECT r.id FROM check_runs r WHERE r.state = 'finalized' AND EXISTS (SELECT 1 FROM "
                       "run_digest_stale s WHERE s.run_id = r.id) ORDER BY r.id",
                       {}, [&](const Row& r) {
                         runs.push_back(r.Int(0));
                         return OK();
                       });
  if (!s) return std::vector<int64_t>{};  // a failing look is tried on the next round
  return runs;
}

void DB::nudgeDigestKeeper() {
  {
    platform::MutexLock lk(keeperMu_);
    keeperNudged_ = true;
  }
  keeperCv_.NotifyAll();
}

void DB::keepDigests(const ContextPtr& ctx) {
  // Stale addresses whose checks could not be read: left to the reports,
  // which meet the same fault, rather than read again on every round.
  std::map<int64_t, std::set<int64_t>> unreadable;
  // The first round takes whatever the file holds stale; later ones come
  // when nudged, or every digestPoll_ (OpenOptions::digest_poll) for the
  // runs that were stale the time before too, so that a burst of changes (an
  // operator at work) is taken in once it has settled.
  bool nudged = true;
  std::set<int64_t> seen;
  while (!ctx->Done()) {
    if (!nudged) {
      platform::MutexLock lk(keeperMu_);
      nudged = keeperCv_.WaitFor(keeperMu_, ctx->Token(), digestPoll_, [&]() REQUIRES(keeperMu_) { return keeperNudged_; });
      keeperNudged_ = false;
    }
    if (ctx->Done()) return;
    auto found = staleFinalizedRuns();
    if (!found) {
      // The connection was busy: a nudged round looks again shortly (in real
      // time: the keeper sets no timers on the store's clock while all is well).
      if (nudged) {
        platform::MutexLock lk(keeperMu_);
        keeperCv_.WaitFor(keeperMu_, ctx->Token(), std::chrono::milliseconds(50), [] { return false; });
      }
      continue;
    }
    std::vector<int64_t> runs;
    for (int64_t run : *found) {
      if (nudged || seen.contains(run)) runs.push_back(run);
    }
    seen = std::set<int64_t>(found->begin(), found->end());
    nudged = false;
    for (int64_t run : runs) {
      std::set<int64_t>& skip = unreadable[run];
      int64_t from = std::numeric_limits<int64_t>::min();
      runBuilderSteps(ctx, "refresh stale run digests", 64,
                      [&](int64_t width, platform::Duration& held) -> Result<BuilderStep> {
                        int64_t next = from;
                        std::vector<int64_t> failed;
                        auto done = builderStep(
                            ctx,
                            [&](Execer& ex) -> Result<BuilderStep> {
                              PLATFORM_ASSIGN_OR_RETURN(
                                  bool last, refreshStaleDigestsStep(ctx, ex, run, next, skip, failed, width));
                              return last ? BuilderStep::kDone : BuilderStep::kWorked;
                            },
                            held);
                        if (done) {
                          from = next;
                          skip.insert(failed.begin(), failed.end());
                        }
                        return done;
                      });
      if (ctx->Done()) return;
    }
  }
}

bool DB::RunDigestsReady() const { return digestsReady_.load(); }

Status DB::WaitRunDigestsReady(const ContextPtr& ctx) {
  while (!RunDigestsReady()) PLATFORM_RETURN_IF_ERROR(platform::Sleep(ctx, std::chrono::milliseconds(5)));
  return OK();
}

}  // namespace db
