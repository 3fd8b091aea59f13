#include <algorithm>
#include <iterator>
#include <map>
#include <optional>
#include <tuple>
#include <unordered_map>

#include <fmt/format.h>

#include "internal/db/db.h"
#include "internal/db/internal.h"
#include "internal/platform/domain.h"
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
  return std::string(platform::Text(platform::VerdictFor(ok, n)));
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
  if (!*id) return Fail(Wrapf(Error(ErrNotFound), "lookup registry id for {}", address));
  return **id;
}

Result<int64_t> nextRegistryCycleTx(const ContextPtr& ctx, Execer& tx, int64_t registry_id, const std::string& now) {
  auto next = tx.QueryInt(ctx, "SELECT next_cycle FROM ip_registry WHERE id = ?", {registry_id});
  if (!next) return Fail(Wrapf(next.error(), "read next_cycle for registry {}", registry_id));
  if (!*next) return Fail(Wrapf(Error(ErrNotFound), "read next_cycle for registry {}", registry_id));
  auto up = tx.Exec(ctx, "UPDATE ip_registry SET next_cycle = next_cycle + 1, last_seen_at = ?, updated_at = ? WHERE id = ?",
                    {now, now, registry_id});
  if (!up) return Fail(Wrapf(up.error(), "advance next_cycle for registry {}", registry_id));
  return **next;
}

namespace {

// What the summary fill reads of one address's checks: the number of its
// checked cycles, the newest of them, and of that cycle the checks and
// passes, its latest check time (the highest instant, then the highest
// text, as the listing orders them) and, without a queue row, the verdict
// recorded for that cycle in a run result.
struct newestCycle {
  int64_t cycles = 0;
  int64_t top = 0;
  int64_t n = 0, ok = 0;
  bool seen = false;                 // a check of the newest cycle was read
  std::optional<double> latest_jd;   // julianday(checked_at) of the latest check
  std::optional<std::string> latest;  // its checked_at
  std::string recorded;
};

// Whether (jd, text) comes after the latest check time kept so far.
bool later(const newestCycle& c, const std::optional<double>& jd, const std::optional<std::string>& text) {
  if (!c.seen) return true;
  if (jd.has_value() != c.latest_jd.has_value()) return jd.has_value();
  if (jd && *jd != *c.latest_jd) return *jd > *c.latest_jd;
  if (text.has_value() != c.latest.has_value()) return text.has_value();
  return text && *text > *c.latest;
}

// How the statements of a batch name its registry ids: when the ids are
// dense (from the lowest to the highest there are at most twice as many ids
// as the batch has), as that range, which SQLite reads as one stretch of
// its index; otherwise as their list, one index seek per id. The readers
// leave out rows of ids in the range that are not in the batch (their slot
// is npos).
class batchIDs {
 public:
  explicit batchIDs(const std::vector<int64_t>& ids) {
    if (ids.empty()) {
      list_ = "[]";
      return;
    }
    const auto [lo, hi] = std::minmax_element(ids.begin(), ids.end());
    // As unsigned: a span past the int64 range is no overflow.
    const uint64_t span = static_cast<uint64_t>(*hi) - static_cast<uint64_t>(*lo);
    if (span < 2 * static_cast<uint64_t>(ids.size())) {
      range_ = {*lo, *hi};
    } else {
      list_ = jsonIntArray(ids);
    }
  }
  // The condition on `column` ("r.id", say).
  std::string Cond(std::string_view column) const {
    if (range_) return fmt::format("{} BETWEEN ? AND ?", column);
    return fmt::format("{} IN (SELECT value FROM json_each(?))", column);
  }
  // Its arguments, in placeholder order.
  void AppendArgs(Args& args) const {
    if (range_) {
      args.push_back(range_->first);
      args.push_back(range_->second);
    } else {
      args.push_back(list_);
    }
  }
  Args ArgsAlone() const {
    Args a;
    AppendArgs(a);
    return a;
  }

 private:
  std::optional<std::pair<int64_t, int64_t>> range_;
  std::string list_;
};

// The pairs [registry id, its newest cycle] of the slots `slots` as a JSON
// array.
std::string newestPairs(const summaryPlaces& places, const std::vector<newestCycle>& newest,
                        const std::vector<size_t>& slots) {
  std::string pairs = "[";
  for (size_t slot : slots) {
    fmt::format_to(std::back_inserter(pairs), "{}[{},{}]", pairs.size() > 1 ? "," : "", places.IDs()[slot],
                   newest[slot].top);
  }
  return pairs + "]";
}

// Reads the checks of the newest cycle of the slots `slots` (whose newest
// cycles are in `newest`) into their number, passes and latest check time
// and, with `levels`, their level counts.
Status readNewestChecks(const ContextPtr& ctx, Execer& ex, const summaryPlaces& places,
                        std::vector<newestCycle>& newest, const std::vector<size_t>& slots, slotLevels* levels) {
  if (slots.empty()) return OK();
  return ex.Query(
      ctx,
      "SELECT c.registry_id, c.source, c.check_type, c.success, c.checked_at, julianday(c.checked_at) "
      "FROM json_each(?) j CROSS JOIN checks c ON c.registry_id = (j.value ->> 0) AND c.cycle_id = (j.value ->> 1)",
      {newestPairs(places, newest, slots)}, [&](const Row& r) {
        const size_t slot = places.SlotOf(r.Int(0));
        if (slot == summaryPlaces::npos) return OK();
        newestCycle& c = newest[slot];
        const bool success = r.Bool(3);
        c.n++;
        if (success) c.ok++;
        const std::optional<double> jd = r.IsNull(5) ? std::nullopt : std::optional<double>(r.Real(5));
        std::optional<std::string> text = r.NullText(4);
        if (later(c, jd, text)) {
          c.latest_jd = jd;
          c.latest = std::move(text);
        }
        c.seen = true;
        if (levels) {
          const std::string level = CheckLevel(r.View(1));
          if (!level.empty()) levels->Add(slot, level, CheckFamily(r.View(2)), 1, success ? 1 : 0);
        }
        return OK();
      });
}

// The newest cycles of the batch from the summary tables: registry_cycles
// for the cycles, the newest one's counts and latest check time, and, with
// `levels`, stats_latest for its level counts where it has the cycle whole
// (the others read their newest checks).
Status newestFromTables(const ContextPtr& ctx, Execer& ex, const summaryPlaces& places, const batchIDs& ids,
                        std::vector<newestCycle>& newest, slotLevels* levels) {
  // One row per address: with a single max() the other columns come from
  // the row of its newest cycle.
  PLATFORM_RETURN_IF_ERROR(ex.Query(ctx,
                                    "SELECT registry_id, COUNT(*), MAX(cycle_id), checks, ok, latest_at FROM "
                                    "registry_cycles WHERE " +
                                        ids.Cond("registry_id") + " GROUP BY registry_id",
                                    ids.ArgsAlone(), [&](const Row& r) {
                                      const size_t slot = places.SlotOf(r.Int(0));
                                      if (slot == summaryPlaces::npos) return OK();
                                      newestCycle& c = newest[slot];
                                      c.cycles = r.Int(1);
                                      c.top = r.Int(2);
                                      c.n = r.Int(3);
                                      c.ok = r.Int(4);
                                      c.latest = r.NullText(5);
                                      c.seen = true;
                                      return OK();
                                    }));
  if (!levels) return OK();
  // The level counts of the newest cycle, and the checks it counts in all,
  // to tell that stats_latest has the cycle whole. Read one direction and
  // family at a time (the few stored, one index seek each), along the
  // covering index of the scope: numbers only, each key's row summed into
  // its address's before it is counted.
  std::vector<std::pair<std::string, std::string>> scopes;
  // The next value of `column` after `after` (the first without), under the
  // condition `where` and its arguments.
  auto next = [&](std::string_view column, const std::string& where, Args args,
                  const std::optional<std::string>& after) -> Result<std::optional<std::string>> {
    std::string sql = fmt::format("SELECT {0} FROM stats_latest WHERE {1}{2} ORDER BY {0} LIMIT 1", column, where,
                                  after ? fmt::format(" AND {} > ?", column) : "");
    if (after) args.push_back(*after);
    std::optional<std::string> out;
    PLATFORM_RETURN_IF_ERROR(ex.Query(ctx, sql, args, [&](const Row& r) {
      out = r.Text(0);
      return OK();
    }));
    return out;
  };
  for (std::optional<std::string> level;;) {
    PLATFORM_ASSIGN_OR_RETURN(level, next("level", "1 = 1", {}, level));
    if (!level) break;
    for (std::optional<std::string> family;;) {
      PLATFORM_ASSIGN_OR_RETURN(family, next("family", "level = ?", {*level}, family));
      if (!family) break;
      scopes.emplace_back(*level, *family);
    }
  }
  std::vector<int64_t> seen_n(places.Slots());
  const std::string sql =
      "SELECT registry_id, cycle_id, total, ok FROM stats_latest WHERE level = ? AND family = ? AND " +
      ids.Cond("registry_id");
  for (const auto& [level, family] : scopes) {
    Args a{level, family};
    ids.AppendArgs(a);
    // The address and cycle being summed, and their sums so far.
    size_t slot = summaryPlaces::npos;
    int64_t cycle = 0, total = 0, ok = 0;
    auto count = [&] {
      if (slot == summaryPlaces::npos) return;
      const newestCycle& c = newest[slot];
      if (!c.seen || c.top != cycle) return;
      seen_n[slot] += total;
      if (!level.empty()) levels->Add(slot, level, family, total, ok);
    };
    PLATFORM_RETURN_IF_ERROR(ex.Query(ctx, sql, a, [&](const Row& r) {
      const int64_t id = r.Int(0), cyc = r.Int(1);
      if (slot == summaryPlaces::npos || places.IDs()[slot] != id || cycle != cyc) {
        count();
        slot = places.SlotOf(id);
        cycle = cyc;
        total = ok = 0;
      }
      total += r.Int(2);
      ok += r.Int(3);
      return OK();
    }));
    count();
  }
  std::vector<size_t> read;
  for (size_t slot = 0; slot < newest.size(); slot++) {
    newestCycle& c = newest[slot];
    if (!c.seen || seen_n[slot] == c.n) continue;
    read.push_back(slot);
    levels->Clear(slot);
    c.n = c.ok = 0;
    c.latest_jd.reset();
    c.latest.reset();
    c.seen = false;
  }
  return readNewestChecks(ctx, ex, places, newest, read, levels);
}

// Fills one batch (at most registrySummaryChunk summaries): a few
// statements over all its registry ids, whatever its size. With `tables`
// (registry_cycles and stats_latest complete) the newest cycles come from
// the summary tables, else from the checks.
Status fillSummaryBatch(const ContextPtr& ctx, Execer& ex, std::vector<RegistrySummary>& batch,
                        const registrySlice& slice, bool tables) {
  const summaryPlaces places(batch);
  const size_t slots = places.Slots();
  const batchIDs ids(places.IDs());
  // The newest cycle's checks give its verdict, its latest check time and,
  // when no run, direction or family narrows them, the level counts.
  const bool levels_here = slice.RunID <= 0 && !slice.scoped();
  std::optional<slotLevels> levels;
  if (levels_here) levels.emplace(slots);
  slotLevels* tally = levels ? &*levels : nullptr;
  std::vector<newestCycle> newest(slots);
  if (tables) {
    PLATFORM_RETURN_IF_ERROR(newestFromTables(ctx, ex, places, ids, newest, tally));
  } else {
    std::vector<size_t> regs;
    PLATFORM_RETURN_IF_ERROR(ex.Query(ctx,
                                      "SELECT registry_id, COUNT(DISTINCT cycle_id), MAX(cycle_id) FROM checks WHERE " +
                                          ids.Cond("registry_id") + " GROUP BY registry_id",
                                      ids.ArgsAlone(), [&](const Row& r) {
                                        const size_t slot = places.SlotOf(r.Int(0));
                                        if (slot == summaryPlaces::npos) return OK();
                                        newestCycle& c = newest[slot];
                                        c.cycles = r.Int(1);
                                        c.top = r.Int(2);
                                        regs.push_back(slot);
                                        return OK();
                                      }));
    PLATFORM_RETURN_IF_ERROR(readNewestChecks(ctx, ex, places, newest, regs, tally));
  }
  struct queued {
    std::string state, overall;
  };
  std::vector<std::optional<queued>> queue(slots);
  PLATFORM_RETURN_IF_ERROR(ex.Query(ctx, "SELECT registry_id, state, overall_result FROM ip_queue WHERE " +
                                             ids.Cond("registry_id") + " ORDER BY registry_id, id",
                                    ids.ArgsAlone(), [&](const Row& r) {
                                      const size_t slot = places.SlotOf(r.Int(0));
                                      if (slot != summaryPlaces::npos && !queue[slot]) {
                                        queue[slot] = queued{r.Text(1), r.Text(2)};
                                      }
                                      return OK();
                                    }));
  std::vector<std::optional<std::pair<std::string, int64_t>>> run_result(slots);  // verdict, cycle
  if (slice.RunID > 0) {
    Args args;
    args.push_back(slice.RunID);
    ids.AppendArgs(args);
    PLATFORM_RETURN_IF_ERROR(ex.Query(ctx,
                                      "SELECT registry_id, verdict, cycle_id FROM run_results WHERE run_id = ? AND " +
                                          ids.Cond("registry_id"),
                                      args, [&](const Row& r) {
                                        const size_t slot = places.SlotOf(r.Int(0));
                                        if (slot != summaryPlaces::npos && !run_result[slot]) {
                                          run_result[slot].emplace(r.Text(1), r.Int(2));
                                        }
                                        return OK();
                                      }));
  } else {
    // The verdict recorded for the newest checked cycle of an address that
    // has left the queue: the run result of the highest run.
    std::vector<size_t> unqueued;
    for (size_t slot = 0; slot < slots; slot++) {
      if (!queue[slot] && newest[slot].n > 0) unqueued.push_back(slot);
    }
    if (!unqueued.empty()) {
      PLATFORM_RETURN_IF_ERROR(ex.Query(ctx,
                                        "SELECT rr.registry_id, rr.verdict FROM json_each(?) j CROSS JOIN run_results "
                                        "rr ON rr.registry_id = (j.value ->> 0) AND rr.cycle_id = (j.value ->> 1) "
                                        "WHERE rr.verdict <> '' ORDER BY rr.registry_id, rr.run_id DESC",
                                        {newestPairs(places, newest, unqueued)}, [&](const Row& r) {
                                          const size_t slot = places.SlotOf(r.Int(0));
                                          if (slot == summaryPlaces::npos) return OK();
                                          newestCycle& c = newest[slot];
                                          if (c.recorded.empty()) c.recorded = r.Text(1);
                                          return OK();
                                        }));
    }
  }

  for (size_t pos = 0; pos < batch.size(); pos++) {
    RegistrySummary& s = batch[pos];
    const size_t slot = places.SlotAt(pos);
    const newestCycle& c = newest[slot];
    s.TotalCycles = c.cycles;
    s.LastCheckedAt.reset();
    if (c.seen && c.latest) {
      PLATFORM_ASSIGN_OR_RETURN(s.LastCheckedAt, nullStringToTimePtr(*c.latest, true));
    }
    const auto& q = queue[slot];
    s.InQueue = q.has_value();
    s.CurrentState = s.InQueue ? q->state : "";
    s.LastResult.clear();
    if (slice.RunID > 0) {
      const auto& rr = run_result[slot];
      s.LastResult = rr ? rr->first : "";
      s.LastCycleID = rr ? rr->second : 0;
    } else if (s.InQueue) {
      s.LastResult = q->overall;  // empty while the verdict is not known yet
    } else if (c.n > 0 && !c.recorded.empty()) {
      s.LastResult = c.recorded;
    } else {
      s.LastResult = derivedVerdict(c.n, c.ok);
    }
    if (levels_here) s.LastCycleID = c.seen ? c.top : 0;
  }
  if (!levels_here) return fillRegistryLevels(ctx, ex, batch, slice);
  levels->Apply(places, batch);
  return OK();
}

}  // namespace

Status eachRegistrySummaryChunk(const ContextPtr& ctx, Execer& ex, const std::vector<int64_t>& ids,
                                const registrySlice& slice, bool tables,
                                const std::function<Status(std::vector<RegistrySummary>&)>& fn) {
  std::vector<RegistrySummary> chunk;
  for (size_t start = 0; start < ids.size(); start += registrySummaryChunk) {
    const size_t end = std::min(ids.size(), start + registrySummaryChunk);
    const std::vector<int64_t> part(ids.begin() + static_cast<std::ptrdiff_t>(start),
                                    ids.begin() + static_cast<std::ptrdiff_t>(end));
    std::unordered_map<int64_t, std::optional<RegistryItem>> read;
    for (int64_t id : part) read.try_emplace(id);
    const batchIDs batch(part);
    PLATFORM_RETURN_IF_ERROR(ex.Query(ctx, fmt::format("SELECT {} FROM ip_registry WHERE {}", kRegistryColumns,
                                                       batch.Cond("id")),
                                      batch.ArgsAlone(), [&](const Row& r) -> Status {
                                        // A row of the range that the batch does not list is left out.
                                        auto it = read.find(r.Int(0));
                                        if (it == read.end()) return OK();
                                        PLATFORM_ASSIGN_OR_RETURN(auto item, scanRegistryItem(r));
                                        it->second = std::move(item);
                                        return OK();
                                      }));
    chunk.clear();
    for (int64_t id : part) {
      // A registry row is never deleted; one that is not there is left out.
      if (auto it = read.find(id); it != read.end() && it->second) chunk.emplace_back().Item = *it->second;
    }
    PLATFORM_RETURN_IF_ERROR(fillSummaryBatch(ctx, ex, chunk, slice, tables));
    PLATFORM_RETURN_IF_ERROR(fn(chunk));
  }
  return OK();
}

Result<std::vector<int64_t>> registryIDsInListingOrder(const ContextPtr& ctx, Execer& ex, int64_t top) {
  // A range holds the connection for a few milliseconds.
  constexpr int64_t kRange = 4096;
  std::vector<ListingPlace> places;
  places.reserve(static_cast<size_t>(std::max<int64_t>(top, 0)));
  for (int64_t lo = 0; lo <= top; lo += kRange) {
    PLATFORM_RETURN_IF_ERROR(ex.Query(ctx,
                                      "SELECT id, julianday(first_seen_at) FROM ip_registry WHERE id >= ? AND id < ? "
                                      "AND id <= ?",
                                      {lo, lo + kRange, top}, [&](const Row& r) {
                                        places.push_back(ListingPlace::Read(r, 0, 1));
                                        return OK();
                                      }));
  }
  std::sort(places.begin(), places.end());
  std::vector<int64_t> ids;
  ids.reserve(places.size());
  for (const ListingPlace& p : places) ids.push_back(p.id);
  return ids;
}

size_t registryListingHeldBytes(int64_t addresses) {
  constexpr size_t kAddressText = 48;  // an IPv6 address's text, on the heap
  const size_t summary = sizeof(RegistrySummary) + sizeof(RegistryItem) + 2 * kAddressText +
                         2 * RegistryFamilies().size() * sizeof(TypeStat) + 64;  // 64: the row's map node
  const size_t n = static_cast<size_t>(std::max<int64_t>(addresses, 0));
  // The places and the ids made of them, then the ids and a chunk.
  return std::max(n * (sizeof(ListingPlace) + sizeof(int64_t)),
                  n * sizeof(int64_t) + std::min(n, registrySummaryChunk) * summary);
}

Status DB::ListRegistryChunks(const ContextPtr& ctx, const std::function<Status(std::vector<RegistrySummary>&)>& chunk,
                              const std::function<Status(size_t bytes)>& hold) {
  // Rows are never deleted and ids grow: the highest bounds the count, and
  // rows added later are left out.
  PLATFORM_ASSIGN_OR_RETURN(auto top, QueryInt(ctx, "SELECT MAX(id) FROM ip_registry"));
  if (hold) PLATFORM_RETURN_IF_ERROR(hold(registryListingHeldBytes(top.value_or(0))));
  BulkReads bulk(*this);
  PLATFORM_ASSIGN_OR_RETURN(auto ids, registryIDsInListingOrder(ctx, bulk, top.value_or(0)));
  return eachRegistrySummaryChunk(ctx, bulk, ids, registrySlice{}, summaryTables(), chunk);
}

Result<RegistrySummary> DB::GetRegistryByAddress(const ContextPtr& ctx, std::string_view address) {
  PLATFORM_ASSIGN_OR_RETURN(auto id, QueryInt(ctx, "SELECT id FROM ip_registry WHERE ip_address = ?", {address}));
  std::optional<RegistrySummary> found;
  if (id) {
    PLATFORM_RETURN_IF_ERROR(eachRegistrySummaryChunk(ctx, *this, {*id}, registrySlice{}, summaryTables(),
                                                      [&](std::vector<RegistrySummary>& chunk) {
                                                        if (!chunk.empty()) found = std::move(chunk.front());
                                                        return OK();
                                                      }));
  }
  if (!found) return Fail(Wrapf(Error(ErrNotFound), "ip {}", platform::Quote(address)));
  return std::move(*found);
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
