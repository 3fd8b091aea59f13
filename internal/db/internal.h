// Routines shared by the store's own files; not for callers of the store.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/db/db.h"
#include "internal/platform/domain.h"

namespace db {

// One schema migration: its version and its SQL script.
struct Migration {
  int version;
  std::string_view name;
  std::string_view sql;
};

// The schema migrations, versions 1 to 17 in order.
const std::vector<Migration>& Migrations();

// The newest schema version.
int LatestSchemaVersion();

// Applies every migration of `list` above the file's user_version, each in
// its own transaction together with its new user_version. With `log`: an
// INFO line when migrations start and one when they end, with the versions,
// and a WARN when the file's version is newer than the last of `list` (the
// file is still opened).
Status runMigrations(const ContextPtr& ctx, DB& db, const std::vector<Migration>& list,
                     platform::Logger* log = nullptr);

// Applies the migrations up to and including `version` to a file opened with
// OpenRaw. Tests use it to build files at older schema versions.
Status MigrateTo(const ContextPtr& ctx, DB& db, int version);

// The id of the newest open check run; opens one of `kind` (manual when
// empty) with started_at `now` when none is open.
Result<int64_t> openRunTx(const ContextPtr& ctx, Execer& tx, std::string_view kind, const std::string& now);

// Sets up the counting of every change to a run's checks and results that
// RunDataVersion reads (temporary triggers of the connection).
Status countRunDataChanges(const ContextPtr& ctx, DB& db);

// Attaches unfinished queue rows without a run to the newest open run,
// opening a manual one only when none is open and there is a row to attach.
Status adoptOrphanQueueRows(const ContextPtr& ctx, DB& db);

// The statement that ends a validator's hold on one queue row. Parameters:
// updated_at (time text), validator id, queue row id. The holder becomes idle
// unless it is unreachable; a validator holding another row is untouched.
const std::string& freeValidatorSQL();

// The statement that ends every hold on one queue row, whoever holds it.
// Parameters: updated_at (time text), queue row id.
const std::string& freeHoldersSQL();

// Finalizes open runs without unfinished queue rows (finalized_at = their
// latest result, else now) and deletes finalized runs without results.
Status finalizeRunsTx(const ContextPtr& ctx, Execer& tx, const std::string& now);

// Records the run result of a queue row in its run; a row without a run gets
// none. expected < 0 is stored as unknown.
Status upsertRunResultTx(const ContextPtr& ctx, Execer& tx, int64_t ip_id, std::string_view verdict,
                         int64_t expected, const std::string& now);

// The registry id of the address, creating its row when it has none.
Result<int64_t> findOrCreateRegistryTx(const ContextPtr& ctx, Execer& tx, std::string_view address,
                                       const std::string& now);

// Hands out the registry's next cycle number and advances the counter.
Result<int64_t> nextRegistryCycleTx(const ContextPtr& ctx, Execer& tx, int64_t registry_id, const std::string& now);

// The verdict of a set of checks: none passed is fail, all passed is pass,
// otherwise partial; no checks gives "".
std::string derivedVerdict(int64_t n, int64_t ok);

// Reads the registry rows of `ids` and fills their summaries under the
// slice, registrySummaryChunk at a time, handing each filled chunk to `fn`
// in the order of `ids`. No statement is open while `fn` runs, so on a
// handle (not a transaction) `fn` may take its time. Ids without a row are
// left out.
// Every field after the item is filled as the registry views show it under
// the slice: the checked cycles, the latest check time, the queue row, the
// last verdict, the cycle that counts and the level counts; a few
// statements per chunk, none per address. With `tables` (registry_cycles
// and stats_latest complete on this file) the cycles are read from the
// summary tables instead of the checks.
Status eachRegistrySummaryChunk(const ContextPtr& ctx, Execer& ex, const std::vector<int64_t>& ids,
                                const registrySlice& slice, bool tables,
                                const std::function<Status(std::vector<RegistrySummary>&)>& fn);

// The registry ids of a batch of summaries, each numbered once (its slot,
// in the order of first appearance), and the slot of every summary (an id
// may come more than once), so that what is read per address is kept in
// flat arrays by slot.
class summaryPlaces {
 public:
  static constexpr size_t npos = static_cast<size_t>(-1);
  explicit summaryPlaces(const std::vector<RegistrySummary>& list);
  // The distinct registry ids, by slot.
  const std::vector<int64_t>& IDs() const { return ids_; }
  size_t Slots() const { return ids_.size(); }
  // The slot of `id`; npos when it is not in the batch.
  size_t SlotOf(int64_t id) const {
    auto it = slot_.find(id);
    return it == slot_.end() ? npos : it->second;
  }
  // The slot of the summary at position `pos` of the batch.
  size_t SlotAt(size_t pos) const { return at_[pos]; }
  // How many summaries of the batch have the slot's id.
  size_t Count(size_t slot) const { return count_[slot]; }

 private:
  std::vector<int64_t> ids_;
  std::unordered_map<int64_t, size_t> slot_;
  std::vector<size_t> at_;
  std::vector<size_t> count_;
};

// Level counts per slot of a batch (checks, of them passed, per direction
// and family) until they are handed to the batch's summaries.
class slotLevels {
 public:
  explicit slotLevels(size_t slots) : levels_(slots) {}
  // Counts `total` checks, `ok` of them passed, of the family under the
  // direction ("egress", else ingress).
  void Add(size_t slot, std::string_view level, std::string_view family, int64_t total, int64_t ok);
  // Forgets what the slot counted so far.
  void Clear(size_t slot) { levels_[slot] = {}; }
  // Sets Egress and Ingress of every summary of `list` to its slot's counts,
  // each direction's families in order.
  void Apply(const summaryPlaces& places, std::vector<RegistrySummary>& list);

 private:
  std::vector<std::pair<LevelResult, LevelResult>> levels_;  // egress, ingress
};

// Sets LastCycleID, Egress and Ingress of every summary, in batches.
Status fillRegistryLevels(const ContextPtr& ctx, Execer& ex, std::vector<RegistrySummary>& list,
                          const registrySlice& slice);

// The counting query of one batch of the level fill.
SQLFragment registryLevelsQuery(const std::vector<int64_t>& ids, const registrySlice& slice);

// Calls `fn` with every registry row (id, ip_address, then `columns`, which
// starts with a comma when given) and whether its address lies inside the
// prefix; ErrValidation when the prefix is not one.
Status eachRegistryAddress(const ContextPtr& ctx, Execer& ex, std::string_view prefix, std::string_view columns,
                           const std::function<void(const Row&, bool inside)>& fn);

// The registry ids that a filter's text and subnet leave, sorted; none when
// neither is given.
Result<std::optional<std::vector<int64_t>>> filteredRegistryIDs(const ContextPtr& ctx, Execer& ex,
                                                                 std::string_view query, std::string_view subnet);
// Whether `id` is among `ids` (sorted), or `ids` is none.
bool contains(const std::optional<std::vector<int64_t>>& ids, int64_t id);

// An address's place in the registry listing: by first sighting as an
// instant (julianday(first_seen_at); none, for an unreadable time, first),
// then by id.
struct ListingPlace {
  std::optional<double> first_seen;
  int64_t id = 0;

  // From an id column and a julianday(first_seen_at) column.
  static ListingPlace Read(const Row& r, int id_col, int julianday_col) {
    return ListingPlace{r.IsNull(julianday_col) ? std::nullopt : std::optional<double>(r.Real(julianday_col)),
                        r.Int(id_col)};
  }
  friend bool operator<(const ListingPlace& a, const ListingPlace& b) {
    if (a.first_seen.has_value() != b.first_seen.has_value()) return !a.first_seen.has_value();
    if (a.first_seen && *a.first_seen != *b.first_seen) return *a.first_seen < *b.first_seen;
    return a.id < b.id;
  }
};

// Every registry id up to `top` in listing order, read a range of ids at a
// time (each read a bulk step when `ex` is DB::BulkReads, so that no step
// sorts the whole registry while others wait) and sorted here.
Result<std::vector<int64_t>> registryIDsInListingOrder(const ContextPtr& ctx, Execer& ex, int64_t top);

// The most a listing of up to `addresses` registry rows holds while it
// waits for the store or its client: its places in listing order and the
// ids made of them (24 bytes an address), then the ids and one chunk of
// summaries with the rows they were read from, each summary at its largest
// (an IPv6 address, every family in both directions).
size_t registryListingHeldBytes(int64_t addresses);

// Registry ids whose address lies inside the prefix.
Result<std::vector<int64_t>> subnetIDs(const ContextPtr& ctx, Execer& ex, std::string_view prefix);

// The from part (ending in a blank), the condition and the arguments of a
// registry filter under a slice.
struct RegistryFilterSQL {
  std::string from;
  std::string cond;
  Args args;
};
Result<RegistryFilterSQL> registryFilterSQL(const ContextPtr& ctx, Execer& ex, const RegistryFilter& f,
                                            const registrySlice& slice);

// Removes one queue row inside the caller's transaction: frees every
// validator holding it, detaches its checks and events, deletes its site
// completions and the row. Returns what the row held. ErrNotFound when there
// is no row.
Result<ClearedHold> deleteIPTx(const ContextPtr& ctx, Execer& tx, int64_t id, const std::string& now);

// The row's state, owner and floating IP id; none when there is no row.
Result<std::optional<ClearedHold>> readHoldTx(const ContextPtr& ctx, Execer& tx, int64_t id);

// The operations the configuration seed runs inside its transaction; the
// methods of the same names run them on the handle.
// With keep_stored_port, a known validator keeps its port (an agent's
// registration); without, the given port replaces it (the seed, where a
// later entry of the same id wins).
Status registerValidatorOn(const ContextPtr& ctx, Execer& ex, std::string_view validator_id, std::string_view hostname,
                           std::string_view os_port_id, std::string_view agent_version, const std::string& now,
                           bool keep_stored_port = false);
Status upsertSiteOn(const ContextPtr& ctx, Execer& ex, int64_t idx, std::string_view site_id, const std::string& now);
Result<std::vector<TargetGroup>> listTargetGroupsOn(const ContextPtr& ctx, Execer& ex);
Status upsertTargetGroupOn(const ContextPtr& ctx, Execer& ex, std::string_view name, const std::vector<std::string>& targets,
                           const std::string& now);
Status upsertCheckTypeOn(const ContextPtr& ctx, Execer& ex, std::string_view name, bool enabled,
                         const std::optional<std::vector<std::string>>& target_groups, const std::string& now);

// ---- Builders of derived tables (db.cpp) ----------------------------------------

// What one step of a builder did: worked on the current stretch of the build,
// moved on to another (the next run or part: its first step finds its rows'
// cost anew), or finished the build.
enum class BuilderStep : int { kWorked, kMovedOn, kDone };

// ---- Summary tables of the registry statistics (registry_stats_tables.cpp) ----

// The progress value that covers every registry id and run.
inline constexpr int64_t kStatsCovered = std::numeric_limits<int64_t>::max();

// What the summary tables cover: registry ids below latest_upto (newest
// cycles); runs below run_at, and of run run_at the registry ids below
// run_upto (run results); registry ids below cycles_upto (registry_cycles).
struct StatsProgress {
  int64_t latest_upto = 0;
  int64_t run_at = 0;
  int64_t run_upto = 0;
  int64_t cycles_upto = 0;
};

// The bucket of an address in stats_run_buckets: its text without the
// trailing characters of kStatsBucketTrim. statsBucketOf is that as SQL over
// the address expression `address`.
inline constexpr std::string_view kStatsBucketTrim = "0123456789abcdefABCDEF";
std::string statsBucketOf(std::string_view address);

// Creates the summary tables and their triggers when missing (or made by
// another version), in one transaction. A file without addresses or results
// is covered at once.
Status ensureRegistryStatsTables(const ContextPtr& ctx, DB& db);
// Drops the summary tables and their triggers.
Status dropRegistryStatsTables(const ContextPtr& ctx, DB& db);
Result<StatsProgress> readStatsProgress(const ContextPtr& ctx, Execer& ex);
// One bounded step of the build inside the caller's transaction: up to
// `width` registry ids of the newest cycles, else of one run's results, else
// of the checked cycles.
Result<BuilderStep> buildRegistryStatsStep(const ContextPtr& ctx, Execer& tx, int64_t width);

// The checked cycles of every address (registry_cycles.cpp): creates the
// table and its triggers when missing (or made by another version), inside
// the caller's transaction; drops them; what the builder has covered; one
// bounded step of the build (up to `width` registry ids).
Status ensureRegistryCycles(const ContextPtr& ctx, Execer& tx);
std::string dropRegistryCyclesSQL();
Result<int64_t> registryCyclesUpto(const ContextPtr& ctx, Execer& ex);
Result<BuilderStep> buildRegistryCyclesStep(const ContextPtr& ctx, Execer& tx, int64_t width);

// A batch upsert of checks keeps the newest-cycle tables itself: it turns the
// per-row triggers of those tables (and of the run tables) aside with
// setStatsBatch(true) inside its transaction, writes only into cycles that
// have no run result, and turns them back before it commits. Before it
// writes, beginLatestStatsForBatch notes how each cycle stands in the tables
// and takes away what the checks the batch will overwrite count there;
// after, keepLatestStatsForBatch counts the checks it wrote. The tables end
// as the triggers would have left them, at a cost that follows the batch,
// not the cycle it lands in.
Status setStatsBatch(const ContextPtr& ctx, Execer& tx, bool on);

// The key of a check a batch writes, in the cycle of its queue row.
struct BatchCheckKey {
  int64_t reg = 0;
  int64_t cycle = 0;
  std::string source, check_type, target;
  friend auto operator<=>(const BatchCheckKey&, const BatchCheckKey&) = default;
};

// How the newest-cycle tables take a batch, per (registry id, cycle).
enum class LatestStatsMode {
  kSkip,   // not covered by the builder yet, or older than the cycle counted
  kDelta,  // the cycle counted: the batch moves its counts
  kFresh,  // newer than the cycle counted (or none is): it replaces it
};
using LatestStatsPlan = std::map<std::pair<int64_t, int64_t>, LatestStatsMode>;

Result<LatestStatsPlan> beginLatestStatsForBatch(const ContextPtr& ctx, Execer& tx,
                                                const std::vector<BatchCheckKey>& keys);
// `written`: per (registry id, cycle) the ids of the checks the batch wrote.
Status keepLatestStatsForBatch(const ContextPtr& ctx, Execer& tx, const LatestStatsPlan& plan,
                               const std::map<std::pair<int64_t, int64_t>, std::vector<int64_t>>& written);

// ---- Checks of a run (runs.cpp) and their digests (run_digests.cpp) -----------

// The columns of checks whose change changes what a run's analysis reads.
inline constexpr std::string_view kRunCheckColumns =
    "registry_id, cycle_id, source, check_type, target, success, validator_id, detail, created_at, recorded_at, "
    "after_verdict, run_id";

// DB::EachRunCheck on any execer (a transaction of the caller's).
Status eachRunCheckOn(const ContextPtr& ctx, Execer& ex, int64_t run_id, int64_t lo, int64_t hi,
                      const std::function<void(const RunCheck&)>& fn);

// DB::RunDataVersion on any execer, for the handle of data epoch `epoch`.
Result<std::string> runDataVersionOn(const ContextPtr& ctx, Execer& ex, uint64_t epoch, int64_t run_id);

// Creates the digest tables and their triggers when missing (or made by
// another version), in one transaction. A file without checks of a run is
// covered at once.
Status ensureRunDigestTables(const ContextPtr& ctx, DB& db);
// One bounded step of the digests' first build inside the caller's
// transaction: up to `width` registry ids of one run.
Result<BuilderStep> buildRunDigestsStep(const ContextPtr& ctx, Execer& tx, int64_t width);
// Makes the digest of the address of `registry_id` in run `run_id` afresh
// from its checks, inside the caller's transaction, when the first build has
// covered it. An address whose checks cannot be read stays stale (a report
// then reads its checks and meets the same fault).
Status refreshRunDigestOn(const ContextPtr& ctx, Execer& tx, int64_t run_id, int64_t registry_id);

// A JSON array of integers: "[1,2,3]".
std::string jsonIntArray(const std::vector<int64_t>& values);

// Checks ingress ports in order: 1..65535 and no repeats (ErrValidation).
Status validateInboundPorts(const std::vector<int64_t>& ports);

// The queue states that end a row's work (IsTerminalIPState) as an SQL
// list: "('done', 'failed', 'occupied')".
inline constexpr std::string_view kTerminalStatesSQL = platform::kTerminalIPStatesSQL;

// The queue states of a row at work on a validator (IsActiveIPState) as an
// SQL list: "('assigning_fip', ...)".
const std::string& activeStatesSQL();

// The condition on validators `v` that can claim a queued row, now or once
// they finish the row they hold: idle or assigned, with a port.
inline constexpr std::string_view kClaimableValidatorSQL = "v.state IN ('idle', 'assigned') AND v.os_port_id <> ''";

// The state a validator takes when it stops holding a queue row: idle, unless
// it is unreachable, which only a heartbeat or a registration ends.
inline constexpr std::string_view kIdleUnlessUnreachableSQL =
    "CASE WHEN state = 'unreachable' THEN 'unreachable' ELSE 'idle' END";

// The statements of a handle, each a bulk step of its connection lock (see
// DB::acquire): for a listing's many bounded reads.
class DB::BulkReads final : public Execer {
 public:
  explicit BulkReads(DB& db) : db_(db) {}
  Result<ExecResult> Exec(const ContextPtr& ctx, std::string_view sql, const Args& args) override;
  Status Query(const ContextPtr& ctx, std::string_view sql, const Args& args, const RowFn& fn) override;
  Status ExecScript(const ContextPtr& ctx, std::string_view sql) override;

 private:
  DB& db_;
};

}  // namespace db
