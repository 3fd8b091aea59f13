/*
 * Filters, orders and pages the registry of addresses, and counts the checks of listed addresses
 * by direction and family. ListRegistryPageChunks validates the filter, then takes the page's ids
 * from the summary tables where pageFromTables can answer, and otherwise from the SQL that
 * registryFilterSQL builds. The ids go on to eachRegistrySummaryChunk together with the caller's
 * callback, while fillRegistryLevels adds the counts to a list of summaries. SQL text and its
 * arguments grow side by side, so arguments must be pushed in the order their placeholders stand
 * in the final statement.
 */
#include <algorithm>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <unordered_map>
#include <tuple>

#include <fmt/format.h>

#include "internal/db/db.h"
#include "internal/db/internal.h"
#include "internal/platform/ip.h"
#include "internal/platform/domain.h"
#include "internal/platform/quote.h"

namespace db {

using platform::Error;
using platform::Fail;
using platform::OK;
using platform::Wrapf;

// Built on the first call and kept for the life of the program, so callers may hold on to the
// reference.
const std::vector<std::string>& RegistryLevels() {
  static const std::vector<std::string> levels = {std::string(kLevelEgress), std::string(kLevelIngress)};
  return levels;
}

const std::vector<std::string>& RegistryFamilies() {
  static const std::vector<std::string> families = {"icmp", "tcp", "ssh", "https", "tls"};
  return families;
}

// The comparison is exact, so "EGRESS" and " egress" are refused. An empty string is refused too,
// which is why validate() tests for empty before it asks.
bool IsValidRegistryLevel(std::string_view s) {
  const auto& l = RegistryLevels();
  return std::find(l.begin(), l.end(), s) != l.end();
}

bool IsValidRegistryFamily(std::string_view s) {
  const auto& f = RegistryFamilies();
  return std::find(f.begin(), f.end(), s) != f.end();
}

// For n = 3 this gives "?, ?, ?", and for n = 0 an empty string. Three characters per item are
// reserved, slightly more than the text needs, so the string does not regrow.
std::string placeholders(size_t n) {
  std::string out;
  out.reserve(n * 3);
  for (size_t i = 0; i < n; i++) out += i == 0 ? "?" : ", ?";
  return out;
}

// An empty level or family means no restriction and passes. The level is tested first, so a slice
// with both wrong reports only the level.
Status registrySlice::validate() const {
  if (!Level.empty() && !IsValidRegistryLevel(Level)) {
    return Fail(Wrapf(Error(ErrValidation), "level {}", platform::Quote(Level)));
  }
  if (!Family.empty() && !IsValidRegistryFamily(Family)) {
    return Fail(Wrapf(Error(ErrValidation), "family {}", platform::Quote(Family)));
  }
  return OK();
}

SQLFragment registrySlice::scopeCond() const {
  // The neutral first term lets each restriction be added with a leading AND, and lets callers
  // embed the result after their own AND even when nothing is restricted.
  SQLFragment f{"1 = 1", {}};
  if (Level == kLevelEgress) {
    f.sql += " AND " + checkIsEgressSQL("c");
  } else if (Level == kLevelIngress) {
    f.sql += " AND " + checkIsIngressSQL("c");
  }
  if (!Family.empty()) {
    f.sql += " AND " + checkFamilyIsSQL("c", "?");
    // The family is bound twice because the condition built above uses its placeholder twice. If
    // checkFamilyIsSQL changes how often it repeats the placeholder, the pushes here must change
    // with it.
    f.args.push_back(Family);
    f.args.push_back(Family);
  }
  return f;
}

// The text is meant for a subquery: it refers to the outer alias r and, under a run, to rr, which
// registryFilterSQL joins only when RunID is above 0. Without a run the newest cycle is chosen
// over all checks of the address, before the scope applies. An address with egress checks in cycle
// 1 and only ingress checks in cycle 2 therefore has nothing under egress.
SQLFragment registrySlice::scopeFrom() const {
  SQLFragment cond = scopeCond();
  SQLFragment f;
  if (RunID > 0) {
    f.sql = "checks c WHERE c.registry_id = r.id AND c.run_id = ? AND c.cycle_id = rr.cycle_id AND " + cond.sql;
    f.args.push_back(RunID);
  } else {
    f.sql =
        "checks c WHERE c.registry_id = r.id AND c.cycle_id = "
        "(SELECT MAX(c2.cycle_id) FROM checks c2 WHERE c2.registry_id = r.id) AND " + cond.sql;
  }
  // The scope condition ends the text, so its arguments follow the run id.
  for (auto& a : cond.args) f.args.push_back(std::move(a));
  return f;
}

namespace {

// The derived verdict of the checks selected by `from`, NULL without checks.
std::string derivedVerdictSQL(const std::string& from) {
  // The NULL matters to callers that compare the result with "= ?": the comparison is then NULL as
  // well, and an address without matching checks is left out whatever verdict is asked for.
  return "(SELECT CASE WHEN COUNT(*) = 0 THEN NULL " + platform::VerdictWhenSQL("SUM(c.success <> 0)", "COUNT(*)") +
         " END FROM " + from + ")";
}

void append(Args& to, Args from) {
  for (auto& a : from) to.push_back(std::move(a));
}

}  // namespace

// Calls fn for every registry row read, including those outside the prefix, with the id in column
// 0 and the address in column 1. The text in columns is pasted directly behind ip_address, so it
// must be empty or start with a comma; its values begin at column 2.
Status eachRegistryAddress(const ContextPtr& ctx, Execer& ex, std::string_view prefix, std::string_view columns,
                           const std::function<void(const Row&, bool inside)>& fn) {
  auto parsed = platform::IPPrefix::Parse(prefix);
  if (!parsed) {
    // The parser's own reason stays in the text, while ErrValidation as the cause lets callers
    // recognise bad input by kind.
    return Fail(Error::WithCause(fmt::format("subnet {}: {}: {}", platform::Quote(prefix), parsed.error().text(),
                                             ErrValidation.text()),
                                 Error(ErrValidation)));
  }
  const platform::IPPrefix net = parsed->Masked();
  // Read in ranges of ids, so that no statement holds the connection while
  // the whole registry is parsed.
  constexpr int64_t kChunk = 16384;
  // MAX gives no value on an empty table. The bound then falls back to 0, and the loop runs one
  // query that finds nothing.
  PLATFORM_ASSIGN_OR_RETURN(auto top, ex.QueryInt(ctx, "SELECT MAX(id) FROM ip_registry"));
  const std::string sql = fmt::format("SELECT id, ip_address{} FROM ip_registry WHERE id >= ? AND id < ?", columns);
  for (int64_t lo = 0; lo <= top.value_or(0); lo += kChunk) {
    PLATFORM_RETURN_IF_ERROR(ex.Query(ctx, sql, {lo, lo + kChunk}, [&](const Row& r) {
      auto ip = platform::IPAddr::Parse(r.Text(1));
      // A stored text that does not parse as an address counts as outside and does not end the
      // walk.
      fn(r, ip && net.Contains(*ip));
      return OK();
    }));
  }
  return OK();
}

Result<std::vector<int64_t>> subnetIDs(const ContextPtr& ctx, Execer& ex, std::string_view prefix) {
  std::vector<int64_t> ids;
  PLATFORM_RETURN_IF_ERROR(eachRegistryAddress(ctx, ex, prefix, "", [&](const Row& r, bool inside) {
    if (inside) ids.push_back(r.Int(0));
  }));
  return ids;
}

// Returns the FROM and WHERE parts separately so that the caller can use them for both the page
// and a count. The run's join comes first in the text, so its argument is pushed before those of
// the conditions, and each condition pushes its own arguments as it is added.
Result<RegistryFilterSQL> registryFilterSQL(const ContextPtr& ctx, Execer& ex, const RegistryFilter& f,
                                            const registrySlice& slice) {
  RegistryFilterSQL out;
  // The left join keeps addresses that have no queue row; q.id is NULL for them, which the verdict
  // condition below relies on.
  out.from = "ip_registry r LEFT JOIN ip_queue q ON q.registry_id = r.id ";
  if (slice.RunID > 0) {
    out.from += "JOIN run_results rr ON rr.run_id = ? AND rr.registry_id = r.id ";
    out.args.push_back(slice.RunID);
  }
  std::vector<std::string> conds;
  if (!f.Query.empty()) {
    // Unlike LIKE, instr has no wildcards and respects case, so "%" finds only addresses that
    // contain a percent sign.
    conds.push_back("instr(r.ip_address, ?) > 0");
    out.args.push_back(f.Query);
  }
  if (!f.LastResult.empty() && slice.scoped()) {
    if (f.LastResult == "cancelled") {
      // A scoped verdict is derived from counts of passed checks, and a cancellation cannot be
      // read from those, so no row is selected.
      conds.push_back("0");
    } else {
      SQLFragment from = slice.scopeFrom();
      conds.push_back(derivedVerdictSQL(from.sql) + " = ?");
      append(out.args, std::move(from.args));
      out.args.push_back(f.LastResult);
    }
  } else if (!f.LastResult.empty() && slice.RunID > 0) {
    // With a run but no direction or family, the verdict stored with the run's result decides, not
    // its checks.
    conds.push_back("rr.verdict = ?");
    out.args.push_back(f.LastResult);
  } else if (!f.LastResult.empty()) {
    // Without a queue row: the verdict recorded for the newest checked cycle,
    // else the one its checks give (as the listed LastResult).
    conds.push_back(
        "((q.id IS NOT NULL AND q.overall_result = ?) OR (q.id IS NULL AND COALESCE("
        "(SELECT rl.verdict FROM run_results rl WHERE rl.registry_id = r.id AND rl.verdict <> '' AND rl.cycle_id = "
        "(SELECT MAX(c2.cycle_id) FROM checks c2 WHERE c2.registry_id = r.id) ORDER BY rl.run_id DESC LIMIT 1), " +
        derivedVerdictSQL("checks c WHERE c.registry_id = r.id AND c.cycle_id = "
                          "(SELECT MAX(c2.cycle_id) FROM checks c2 WHERE c2.registry_id = r.id)") +
        ") = ?))");
    // One binding for addresses with a queue row and one for those without. A queued address is
    // judged by its queue row alone, even when that holds no verdict yet.
    out.args.push_back(f.LastResult);
    out.args.push_back(f.LastResult);
  } else if (slice.scoped()) {
    SQLFragment from = slice.scopeFrom();
    // Needed only when no verdict is asked for, since the scoped verdict condition already leaves
    // out addresses without matching checks.
    conds.push_back("EXISTS (SELECT 1 FROM " + from.sql + ")");
    append(out.args, std::move(from.args));
  }
  if (!f.Subnet.empty()) {
    // The membership test runs in C++ before the main statement, which then gets plain ids.
    PLATFORM_ASSIGN_OR_RETURN(auto ids, subnetIDs(ctx, ex, f.Subnet));
    if (ids.empty()) {
      conds.push_back("0");
    } else {
      conds.push_back("r.id IN (SELECT value FROM json_each(?))");
      // The whole id list travels as one JSON argument, so a wide subnet does not run into the
      // limit on bound parameters.
      out.args.push_back(jsonIntArray(ids));
    }
  }
  if (conds.empty()) {
    out.cond = "1 = 1";
  } else {
    for (size_t i = 0; i < conds.size(); i++) out.cond += (i ? " AND " : "") + conds[i];
  }
  return out;
}

// Arguments follow the text: the run for the join, the ids, the run again, then the scope. For run
// 7, ids 4 and 9 and family tcp they are 7, 4, 9, 7, tcp, tcp. The order of the selected columns
// is what fillRegistryLevels reads by index.
SQLFragment registryLevelsQuery(const std::vector<int64_t>& ids, const registrySlice& slice) {
  SQLFragment cond = slice.scopeCond();
  SQLFragment q;
  q.sql = "SELECT c.registry_id, c.cycle_id, c.source, c.check_type, COUNT(*), SUM(c.success <> 0) FROM checks c ";
  if (slice.RunID > 0) {
    q.sql += "JOIN run_results rr ON rr.run_id = ? AND rr.registry_id = c.registry_id AND rr.cycle_id = c.cycle_id ";
    q.args.push_back(slice.RunID);
  }
  q.sql += "WHERE c.registry_id IN (" + placeholders(ids.size()) + ") ";
  for (int64_t id : ids) q.args.push_back(id);
  if (slice.RunID > 0) {
    // Matching the result's cycle is not enough, because one cycle can hold checks of several
    // runs.
    q.sql += "AND c.run_id = ? ";
    q.args.push_back(slice.RunID);
  } else {
    q.sql += "AND c.cycle_id = (SELECT MAX(c2.cycle_id) FROM checks c2 WHERE c2.registry_id = c.registry_id) ";
  }
  q.sql += "AND " + cond.sql + " GROUP BY c.registry_id, c.cycle_id, c.source, c.check_type";
  append(q.args, std::move(cond.args));
  return q;
}

// Gives each distinct id a slot in order of first appearance. For ids 7, 9, 7 the slots hold 7 and
// 9, the counts are 2 and 1, and the positions map to slots 0, 1, 0.
summaryPlaces::summaryPlaces(const std::vector<RegistrySummary>& list) {
  slot_.reserve(list.size());
  at_.reserve(list.size());
  for (const RegistrySummary& s : list) {
    auto [it, added] = slot_.try_emplace(s.Item.ID, ids_.size());
    if (added) {
      ids_.push_back(s.Item.ID);
      count_.push_back(0);
    }
    at_.push_back(it->second);
    count_[it->second]++;
  }
}

// Any level other than egress is booked as ingress, so callers must drop checks without a
// direction first. Rows that differ only in source or port, such as tcp-443 from two sites, add up
// in one family entry.
void slotLevels::Add(size_t slot, std::string_view level, std::string_view family, int64_t total, int64_t ok) {
  LevelResult& lr = level == kLevelEgress ? levels_[slot].first : levels_[slot].second;
  lr.Total += total;
  lr.OK += ok;
  // A direction has a handful of families: a look along them is the
  // cheapest index.
  for (TypeStat& t : lr.ByType) {
    if (t.Type == family) {
      t.Total += total;
      t.OK += ok;
      return;
    }
  }
  lr.ByType.push_back(TypeStat{std::string(family), total, ok});
}

// Meant to be called once, after the last Add, because it moves results out of the slots. Families
// are sorted here since Add appends them in the order the rows arrive.
void slotLevels::Apply(const summaryPlaces& places, std::vector<RegistrySummary>& list) {
  for (auto& [egress, ingress] : levels_) {
    for (LevelResult* lr : {&egress, &ingress}) {
      std::sort(lr->ByType.begin(), lr->ByType.end(),
                [](const TypeStat& a, const TypeStat& b) { return a.Type < b.Type; });
    }
  }
  for (size_t pos = 0; pos < list.size(); pos++) {
    const size_t slot = places.SlotAt(pos);
    auto& levels = levels_[slot];
    // A slot used by one position can give its results away; a slot shared by repeated ids has to
    // be copied, or the later positions would get emptied lists.
    if (places.Count(slot) == 1) {
      list[pos].Egress = std::move(levels.first);
      list[pos].Ingress = std::move(levels.second);
    } else {
      list[pos].Egress = levels.first;
      list[pos].Ingress = levels.second;
    }
  }
}

// An empty list runs no query. A row whose address has no matching checks keeps its LastCycleID,
// while its counts are overwritten with zeros.
Status fillRegistryLevels(const ContextPtr& ctx, Execer& ex, std::vector<RegistrySummary>& list,
                          const registrySlice& slice) {
  const summaryPlaces places(list);
  const std::vector<int64_t>& all = places.IDs();
  slotLevels levels(places.Slots());
  std::vector<std::optional<int64_t>> cycle(places.Slots());
  for (size_t start = 0; start < all.size(); start += registryLevelsChunk) {
    const size_t end = std::min(all.size(), start + registryLevelsChunk);
    const std::vector<int64_t> ids(all.begin() + static_cast<std::ptrdiff_t>(start),
                                   all.begin() + static_cast<std::ptrdiff_t>(end));
    SQLFragment q = registryLevelsQuery(ids, slice);
    PLATFORM_RETURN_IF_ERROR(ex.Query(ctx, q.sql, q.args, [&](const Row& r) {
      const size_t slot = places.SlotOf(r.Int(0));
      if (slot == summaryPlaces::npos) return OK();
      // Stored before the direction is looked at, so a cycle that holds only checks of neither
      // direction is still reported.
      cycle[slot] = r.Int(1);
      const std::string level = CheckLevel(r.View(2));
      if (level.empty()) return OK();
      levels.Add(slot, level, CheckFamily(r.View(3)), r.Int(4), r.Int(5));
      return OK();
    }));
  }
  for (size_t pos = 0; pos < list.size(); pos++) {
    if (const auto& c = cycle[places.SlotAt(pos)]) list[pos].LastCycleID = *c;
  }
  levels.Apply(places, list);
  return OK();
}

namespace {

// The counted checks of a slice with a direction per registry id, from the
// summary tables: of the newest checked cycle (stats_latest) or of the run's
// result (stats_run_addresses). Read per family and in chunks of registry
// ids, so that no statement holds the connection for long.
Result<std::unordered_map<int64_t, std::pair<int64_t, int64_t>>> scopeSums(const ContextPtr& ctx, Execer& ex,
                                                                           const registrySlice& slice) {
  const bool of_run = slice.RunID > 0;
  const std::string table = of_run ? "stats_run_addresses" : "stats_latest";
  // The run's placeholder stands before the level's, and scopeArgs pushes them in that same order.
  const std::string where = fmt::format("{}level = ?", of_run ? "run_id = ? AND " : "");
  auto scopeArgs = [&] {
    Args a;
    if (of_run) a.push_back(slice.RunID);
    a.push_back(slice.Level);
    return a;
  };
  std::vector<std::string> families;
  if (!slice.Family.empty()) {
    families.push_back(slice.Family);
  } else {
    // Every family stored under the direction, one index seek each.
    for (std::optional<std::string> after;;) {
      Args a = scopeArgs();
      a.push_back(after.value_or(""));
      std::optional<std::string> next;
      PLATFORM_RETURN_IF_ERROR(ex.Query(ctx,
                                        fmt::format("SELECT family FROM {} WHERE {} AND family {} ? ORDER BY family "
                                                    "LIMIT 1",
                                                    table, where, after ? ">" : ">="),
                                        a, [&](const Row& r) {
                                          next = r.Text(0);
                                          return OK();
                                        }));
      if (!next) break;
      // Copied here because the next line moves the value into the search position. With icmp and
      // tcp stored, three seeks run: they find icmp, then tcp, then nothing, which ends the loop.
      families.push_back(*next);
      after = std::move(next);
    }
  }
  PLATFORM_ASSIGN_OR_RETURN(auto top, ex.QueryInt(ctx, "SELECT MAX(id) FROM ip_registry"));
  // Rows with a total of 0 are skipped, so an id present in the result has at least one counted
  // check. pageFromTables relies on that.
  const std::string sql = fmt::format(
      "SELECT registry_id, total, ok FROM {} WHERE {} AND family = ? AND registry_id >= ? AND registry_id < ? AND "
      "total > 0",
      table, where);
  constexpr int64_t kChunk = 8192;
  std::unordered_map<int64_t, std::pair<int64_t, int64_t>> out;
  for (const std::string& family : families) {
    for (int64_t lo = 0; lo <= top.value_or(0); lo += kChunk) {
      Args a = scopeArgs();
      a.push_back(family);
      a.push_back(lo);
      a.push_back(lo + kChunk);
      PLATFORM_RETURN_IF_ERROR(ex.Query(ctx, sql, a, [&](const Row& r) {
        // The entry starts at zero and adds up over families: 2 of 2 icmp and 1 of 3 tcp checks
        // give a total of 5 with 3 passed.
        auto& n = out[r.Int(0)];
        n.first += r.Int(1);
        n.second += r.Int(2);
        return OK();
      }));
    }
  }
  return out;
}

// The registry ids of one page of a listing, in listing order, and the
// total of all matches.
struct PageIDs {
  std::vector<int64_t> ids;
  int64_t total = 0;
};

// The page of a filter with a direction from the summary tables (`tables`
// says they are complete for the filter's kind); none without a direction
// or before they are.
Result<std::optional<PageIDs>> pageFromTables(const ContextPtr& ctx, Execer& db, const RegistryFilter& filter,
                                              int64_t limit, int64_t offset, bool tables) {
  const registrySlice slice{filter.RunID, filter.Level, filter.Family};
  // No value sends the caller to the SQL path, whereas a PageIDs without ids is a final answer of
  // no matches.
  if (filter.Level.empty() || !tables) return std::optional<PageIDs>();
  PLATFORM_ASSIGN_OR_RETURN(auto ids, filteredRegistryIDs(ctx, db, filter.Query, filter.Subnet));
  PageIDs out;
  if ((ids && ids->empty()) || filter.LastResult == "cancelled") return std::optional<PageIDs>(std::move(out));
  PLATFORM_ASSIGN_OR_RETURN(auto sums, scopeSums(ctx, db, slice));
  std::vector<ListingPlace> matches;
  PLATFORM_ASSIGN_OR_RETURN(auto top, db.QueryInt(ctx, "SELECT MAX(id) FROM ip_registry"));
  constexpr int64_t kChunk = 16384;
  for (int64_t lo = 0; lo <= top.value_or(0); lo += kChunk) {
    PLATFORM_RETURN_IF_ERROR(db.Query(ctx,
                                      "SELECT id, julianday(first_seen_at) FROM ip_registry WHERE id >= ? AND id < ?",
                                      {lo, lo + kChunk}, [&](const Row& r) {
                                        const int64_t id = r.Int(0);
                                        auto it = sums.find(id);
                                        // Absence from the sums means no check in the scope, the
                                        // counterpart of the EXISTS condition on the SQL path.
                                        if (it == sums.end() || !contains(ids, id)) return OK();
                                        if (!filter.LastResult.empty() &&
                                            derivedVerdict(it->second.first, it->second.second) != filter.LastResult) {
                                          return OK();
                                        }
                                        matches.push_back(ListingPlace::Read(r, 0, 1));
                                        return OK();
                                      }));
  }
  std::sort(matches.begin(), matches.end());
  out.total = static_cast<int64_t>(matches.size());
  size_t from = 0, to = matches.size();
  if (limit > 0) {
    // Clamping keeps the range inside the matches. With 5 matches and limit 2, offset 4 gives one
    // id, offset 10 none, and offset -3 counts as 0. Without a positive limit the offset is
    // ignored and everything is returned.
    from = static_cast<size_t>(std::clamp<int64_t>(offset, 0, out.total));
    to = from + static_cast<size_t>(std::min<int64_t>(limit, out.total - static_cast<int64_t>(from)));
  }
  out.ids.reserve(to - from);
  for (size_t i = from; i < to; i++) out.ids.push_back(matches[i].id);
  return std::optional<PageIDs>(std::move(out));
}

}  // namespace

// The callbacks run in a fixed order: hold, if given, before the listing is read, then total once,
// then the chunks. An error from hold or total ends the call before anything later runs.
Status DB::ListRegistryPageChunks(const ContextPtr& ctx, const RegistryFilter& filter, int64_t limit, int64_t offset,
                                  const std::function<Status(int64_t total)>& total,
                                  const std::function<Status(std::vector<RegistrySummary>&)>& chunk,
                                  const std::function<Status(size_t bytes)>& hold) {
  registrySlice slice{filter.RunID, filter.Level, filter.Family};
  PLATFORM_RETURN_IF_ERROR(slice.validate());
  if (hold) {
    PLATFORM_ASSIGN_OR_RETURN(auto top, QueryInt(ctx, "SELECT MAX(id) FROM ip_registry"));
    const int64_t most = top.value_or(0);
    // The highest id serves as an upper bound on the number of rows. With a highest id of 1200,
    // limit 50 asks for 50 rows' worth and limit 0 for 1200.
    PLATFORM_RETURN_IF_ERROR(hold(registryListingHeldBytes(limit > 0 ? std::min(limit, most) : most)));
  }
  BulkReads bulk(*this);
  PLATFORM_ASSIGN_OR_RETURN(auto page, pageFromTables(ctx, bulk, filter, limit, offset,
                                                      slice.RunID > 0 ? statsRunsReady() : statsLatestReady()));
  if (!page) {
    PLATFORM_ASSIGN_OR_RETURN(auto f, registryFilterSQL(ctx, bulk, filter, slice));
    // The page carries the total of all matches, so the filter (a subquery
    // per address when scoped) runs once rather than once more for a count.
    // Only an empty page needs the count on its own.
    std::string sql = "SELECT r.id, COUNT(*) OVER () FROM " + f.from + "WHERE " + f.cond +
                      " ORDER BY julianday(r.first_seen_at), r.id";
    Args args = f.args;
    if (limit > 0) {
      sql += " LIMIT ? OFFSET ?";
      args.push_back(limit);
      // A negative offset counts as 0, as on the path through the summary tables.
      args.push_back(offset > 0 ? offset : 0);
    }
    page.emplace();
    std::optional<int64_t> counted;
    PLATFORM_RETURN_IF_ERROR(bulk.Query(ctx, sql, args, [&](const Row& r) {
      page->ids.push_back(r.Int(0));
      counted = r.Int(1);
      return OK();
    }));
    // No rows can mean no matches or an offset past the end. With 5 matches and offset 10 the page
    // is empty, yet the total must be 5. The count uses f.args because args may also hold the
    // limit and offset.
    if (!counted) {
      PLATFORM_ASSIGN_OR_RETURN(counted,
                                bulk.QueryInt(ctx, "SELECT COUNT(*) FROM " + f.from + "WHERE " + f.cond, f.args));
    }
    page->total = counted.value_or(0);
  }
  PLATFORM_RETURN_IF_ERROR(total(page->total));
  return eachRegistrySummaryChunk(ctx, bulk, page->ids, slice, summaryTables(), chunk);
}

// Collects the whole page in memory, for callers that do not need it in pieces. The summaries are
// moved out of each chunk.
Result<std::pair<std::vector<RegistrySummary>, int64_t>> DB::ListRegistryPage(const ContextPtr& ctx,
                                                                             const RegistryFilter& filter,
                                                                             int64_t limit, int64_t offset) {
  std::pair<std::vector<RegistrySummary>, int64_t> out;
  PLATFORM_RETURN_IF_ERROR(ListRegistryPageChunks(
      ctx, filter, limit, offset,
      [&](int64_t total) {
        out.second = total;
        return OK();
      },
      [&](std::vector<RegistrySummary>& chunk) {
        std::move(chunk.begin(), chunk.end(), std::back_inserter(out.first));
        return OK();
      }));
  return out;
}

}  // namespace db
