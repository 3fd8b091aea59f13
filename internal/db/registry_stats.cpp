// Registry statistics over the counted checks of the registry filter
// (breakdown) and over the run results of finalized check runs (trend,
// always-pass). Once the summary tables are complete (registry_stats_tables.cpp)
// they are read from them, in chunks of registry ids or one run at a time so
// that no read holds the connection for long; until then, and for the filters
// the tables cannot answer (a breakdown of one run narrowed by text, verdict or
// subnet; a trend within a subnet), the checks are counted in the database,
// walking the indexes of checks (its unique key from registry_id, and
// run_id/registry_id/cycle_id) and of run_results (its key from run_id). Id
// lists go as one JSON array argument each.
#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/db/db.h"
#include "internal/db/internal.h"
#include "internal/platform/ip.h"
#include "internal/platform/quote.h"

namespace db {

using platform::Error;
using platform::Fail;
using platform::OK;

// The registry ids that the filter's text and subnet leave, sorted; none
// when neither is given.
Result<std::optional<std::vector<int64_t>>> filteredRegistryIDs(const ContextPtr& ctx, Execer& ex,
                                                                 std::string_view query, std::string_view subnet) {
  std::optional<std::vector<int64_t>> ids;
  if (!subnet.empty()) {
    PLATFORM_ASSIGN_OR_RETURN(auto in, subnetIDs(ctx, ex, subnet));
    std::sort(in.begin(), in.end());
    ids = std::move(in);
  }
  if (!query.empty()) {
    std::vector<int64_t> hit;
    PLATFORM_RETURN_IF_ERROR(ex.Query(ctx, "SELECT id FROM ip_registry WHERE instr(ip_address, ?) > 0 ORDER BY id",
                                      {std::string(query)}, [&](const Row& r) {
                                        hit.push_back(r.Int(0));
                                        return OK();
                                      }));
    if (ids) {
      std::vector<int64_t> both;
      std::set_intersection(ids->begin(), ids->end(), hit.begin(), hit.end(), std::back_inserter(both));
      hit = std::move(both);
    }
    ids = std::move(hit);
  }
  return ids;
}

bool contains(const std::optional<std::vector<int64_t>>& ids, int64_t id) {
  return !ids || std::binary_search(ids->begin(), ids->end(), id);
}

// ---- ListedChecks -------------------------------------------------------------

Status ListedChecks::Append(const Row& row, int at) {
  PLATFORM_ASSIGN_OR_RETURN(const WallTime checked_at, row.RequiredTime(at + 8));
  const std::string_view ip = row.View(at), detail = row.View(at + 7);
  Item item;
  item.texts_at = arena_.size();
  // SQLite keeps every text shorter than 2^31 bytes.
  item.ip_size = static_cast<uint32_t>(ip.size());
  item.detail_size = static_cast<uint32_t>(detail.size());
  item.validator = intern(kValidator, row.View(at + 1));
  item.source = intern(kSource, row.View(at + 2));
  item.check_type = intern(kCheckType, row.View(at + 3));
  const std::string_view target = row.View(at + 4);
  item.target = target == ip ? kTheAddress : intern(kTarget, target);
  item.success = row.Bool(at + 5);
  item.latency_ms = row.Int(at + 6);
  item.checked_at = checked_at;
  arena_.append(ip);
  arena_.append(detail);
  items_.push_back(item);
  return OK();
}

ListedCheck ListedChecks::at(size_t i) const {
  const Item& item = items_[i];
  const std::string_view texts(arena_);
  ListedCheck c;
  c.IPAddress = texts.substr(item.texts_at, item.ip_size);
  c.ValidatorID = texts_[item.validator];
  c.Source = texts_[item.source];
  c.CheckType = texts_[item.check_type];
  c.Target = item.target == kTheAddress ? c.IPAddress : std::string_view(texts_[item.target]);
  c.Success = item.success;
  c.LatencyMS = item.latency_ms;
  c.Detail = texts.substr(item.texts_at + item.ip_size, item.detail_size);
  c.CheckedAt = item.checked_at;
  return c;
}

uint32_t ListedChecks::intern(Shared field, std::string_view text) {
  uint32_t& last = last_[field];
  if (last != kTheAddress && texts_[last] == text) return last;
  if (auto it = text_ids_.find(text); it != text_ids_.end()) return last = it->second;
  const auto id = static_cast<uint32_t>(texts_.size());
  text_ids_.emplace(texts_.emplace_back(text), id);
  return last = id;
}

namespace {

void append(Args& to, Args from) {
  for (auto& a : from) to.push_back(std::move(a));
}

// The key of a statistic: the egress target, or the site source for ingress.
std::string keyColumn(std::string_view level) { return checkKeyColumnSQL("c", level); }
std::string groupName(std::string_view level) { return level == kLevelIngress ? "site" : "target"; }

// Registry ids read from the summary tables per chunk.
constexpr int64_t kStatsChunkIDs = 8192;

// The condition of the summary tables on direction and (when given) family,
// with its arguments.
SQLFragment statsScope(std::string_view level, std::string_view family) {
  SQLFragment f{"level = ?", {std::string(level)}};
  if (!family.empty()) {
    f.sql += " AND family = ?";
    f.args.push_back(std::string(family));
  }
  return f;
}

void sortBreakdownRows(std::vector<BreakdownRow>& rows) {
  std::sort(rows.begin(), rows.end(), [](const BreakdownRow& a, const BreakdownRow& b) {
    if (a.OK != b.OK) return a.OK > b.OK;
    return a.Key < b.Key;
  });
}

// ---- Breakdown --------------------------------------------------------------

// The counted checks of the filtered addresses: `source` follows "FROM " and
// yields one row per counted check with the registry row as r and the check
// as c; `args` are its arguments in placeholder order. `filter` is the
// registry listing's own part, which counts the selected addresses.
struct BreakdownSource {
  std::string source;
  std::string key;
  Args args;
  RegistryFilterSQL filter;
};

// A breakdown's slice must be valid and name its direction and family.
Status requireBreakdownScope(const RegistryFilter& f) {
  const registrySlice slice{f.RunID, f.Level, f.Family};
  PLATFORM_RETURN_IF_ERROR(slice.validate());
  if (f.Level.empty() || f.Family.empty()) {
    return Fail(platform::Wrap("direction and protocol are required", Error(ErrValidation)));
  }
  return OK();
}

Result<BreakdownSource> breakdownChecks(const ContextPtr& ctx, Execer& ex, const RegistryFilter& f) {
  const registrySlice slice{f.RunID, f.Level, f.Family};
  PLATFORM_RETURN_IF_ERROR(requireBreakdownScope(f));
  PLATFORM_ASSIGN_OR_RETURN(auto fs, registryFilterSQL(ctx, ex, f, slice));
  BreakdownSource out;
  out.key = keyColumn(f.Level);
  out.source = fs.from;
  out.args = fs.args;
  // CROSS JOIN keeps the checks inside the loop over the selected addresses:
  // without it SQLite may scan every check and look its address up instead.
  if (slice.RunID > 0) {
    out.source += "CROSS JOIN checks c ON c.registry_id = r.id AND c.cycle_id = rr.cycle_id WHERE " + fs.cond +
                  " AND c.run_id = ?";
    out.args.push_back(slice.RunID);
  } else {
    // The newest cycle with any check, whatever its direction.
    out.source +=
        "CROSS JOIN checks c ON c.registry_id = r.id AND c.cycle_id = "
        "(SELECT MAX(c2.cycle_id) FROM checks c2 WHERE c2.registry_id = r.id) WHERE " + fs.cond;
  }
  SQLFragment scope = slice.scopeCond();
  out.source += " AND " + scope.sql;
  append(out.args, std::move(scope.args));
  out.filter = std::move(fs);
  return out;
}

// The rows (key, total, ok) of stats_latest under the filter's direction and
// family of every address that passes the filter's text, subnet and verdict,
// read in chunks of registry ids; `fn` gets each such address once, in id
// order, with its rows.
using LatestRows = std::vector<std::tuple<std::string, int64_t, int64_t>>;

Status eachLatestAddress(const ContextPtr& ctx, Execer& ex, const RegistryFilter& f,
                         const std::function<void(int64_t id, LatestRows& rows)>& fn) {
  PLATFORM_ASSIGN_OR_RETURN(auto ids, filteredRegistryIDs(ctx, ex, f.Query, f.Subnet));
  if ((ids && ids->empty()) || f.LastResult == "cancelled") return OK();
  PLATFORM_ASSIGN_OR_RETURN(auto top, ex.QueryInt(ctx, "SELECT MAX(id) FROM ip_registry"));
  const SQLFragment scope = statsScope(f.Level, f.Family);
  const std::string sql = "SELECT registry_id, key, total, ok FROM stats_latest WHERE registry_id >= ? AND "
                          "registry_id < ? AND " + scope.sql + " AND total > 0";
  // The rows of the address being read, kept until its verdict is known.
  struct Pending {
    int64_t id = -1;
    int64_t total = 0;
    int64_t ok = 0;
    LatestRows rows;
  } cur;
  auto flush = [&] {
    if (cur.id >= 0 && contains(ids, cur.id) &&
        (f.LastResult.empty() || derivedVerdict(cur.total, cur.ok) == f.LastResult)) {
      fn(cur.id, cur.rows);
    }
    cur = Pending{};
  };
  const int64_t last = top.value_or(0);
  for (int64_t lo = ids ? ids->front() : 0; lo <= last; lo += kStatsChunkIDs) {
    if (ids) {
      // Skip to the next chunk that holds a selected id.
      auto next = std::lower_bound(ids->begin(), ids->end(), lo);
      if (next == ids->end()) break;
      lo = *next;
    }
    Args args{lo, lo + kStatsChunkIDs};
    for (const auto& a : scope.args) args.push_back(a);
    PLATFORM_RETURN_IF_ERROR(ex.Query(ctx, sql, args, [&](const Row& r) {
      const int64_t id = r.Int(0);
      if (id != cur.id) {
        flush();
        cur.id = id;
      }
      const int64_t total = r.Int(2), ok = r.Int(3);
      cur.total += total;
      cur.ok += ok;
      cur.rows.emplace_back(r.Text(1), total, ok);
      return OK();
    }));
    flush();
  }
  return OK();
}

// The breakdown of the newest checked cycles from stats_latest.
Result<Breakdown> breakdownFromLatest(const ContextPtr& ctx, Execer& ex, const RegistryFilter& f) {
  Breakdown out;
  out.Group = groupName(f.Level);
  std::unordered_map<std::string, std::pair<int64_t, int64_t>> keys;
  PLATFORM_RETURN_IF_ERROR(eachLatestAddress(ctx, ex, f, [&](int64_t, LatestRows& rows) {
    out.Addresses++;
    for (auto& [key, total, ok] : rows) {
      auto& k = keys[std::move(key)];
      k.first += total;
      k.second += ok;
    }
  }));
  out.Rows.reserve(keys.size());
  for (auto& [key, counts] : keys) out.Rows.push_back(BreakdownRow{key, counts.first, counts.second});
  sortBreakdownRows(out.Rows);
  return out;
}

// The check list of one key of the newest checked cycles: the copies in
// stats_latest_checks (read in chunks of registry ids) of the addresses that
// pass the filter, put in the listing's order here. Without a text, subnet or
// verdict every address with copies under the key passes; otherwise the
// passing addresses come from stats_latest first.
Result<ListedChecks> breakdownListFromLatest(const ContextPtr& ctx, Execer& ex, std::string_view key,
                                             const RegistryFilter& f) {
  const bool every = f.Query.empty() && f.Subnet.empty() && f.LastResult.empty();
  std::vector<int64_t> passed;  // id order
  if (!every) {
    PLATFORM_RETURN_IF_ERROR(eachLatestAddress(ctx, ex, f, [&](int64_t id, LatestRows&) { passed.push_back(id); }));
    if (passed.empty()) return ListedChecks{};
  }
  PLATFORM_ASSIGN_OR_RETURN(auto top, ex.QueryInt(ctx, "SELECT MAX(id) FROM ip_registry"));
  const int64_t last = top.value_or(0);
  const registrySlice slice{0, f.Level, f.Family};
  const SQLFragment scope = slice.scopeCond();
  const std::string sql = fmt::format(
      "SELECT r.id, julianday(r.first_seen_at), r.ip_address, c.validator_id, c.source, c.check_type, c.target, "
      "c.success, c.latency_ms, c.detail, c.checked_at FROM stats_latest_checks c "
      "CROSS JOIN ip_registry r ON r.id = c.registry_id WHERE c.level = ? AND c.family = ? AND c.key = ? AND "
      "c.registry_id >= ? AND c.registry_id < ? AND {} AND {} = ?",
      scope.sql, keyColumn(f.Level));
  // The checks stay where they were read; the order is sorted by small keys
  // and the texts are compared only between checks of one address.
  ListedChecks checks;
  struct Key {
    bool ok;
    ListingPlace place;
    uint32_t at;
  };
  std::vector<Key> keys;
  auto next = passed.begin();
  for (int64_t lo = every ? 0 : *next; lo <= last; lo += kStatsChunkIDs) {
    if (!every) {
      next = std::lower_bound(next, passed.end(), lo);
      if (next == passed.end()) break;
      lo = *next;
    }
    Args args{f.Level, f.Family, std::string(key), lo, lo + kStatsChunkIDs};
    for (const auto& a : scope.args) args.push_back(a);
    args.push_back(std::string(key));
    PLATFORM_RETURN_IF_ERROR(ex.Query(ctx, sql, args, [&](const Row& row) -> Status {
      if (!every && !std::binary_search(next, passed.end(), row.Int(0))) return OK();
      PLATFORM_RETURN_IF_ERROR(checks.Append(row, 2));
      keys.push_back(Key{row.Bool(7), ListingPlace::Read(row, 0, 1), static_cast<uint32_t>(keys.size())});
      return OK();
    }));
  }
  // Failed checks first, then in listing order of their addresses, then by
  // check type, source and target.
  std::sort(keys.begin(), keys.end(), [&](const Key& a, const Key& b) {
    if (a.ok != b.ok) return !a.ok;
    if (a.place.id != b.place.id) return a.place < b.place;
    const ListedCheck x = checks.Added(a.at);
    const ListedCheck y = checks.Added(b.at);
    return std::tie(x.CheckType, x.Source, x.Target) < std::tie(y.CheckType, y.Source, y.Target);
  });
  std::vector<uint32_t> order;
  order.reserve(keys.size());
  for (const Key& k : keys) order.push_back(k.at);
  keys = {};
  checks.Order(std::move(order));
  return checks;
}

// The breakdown of one run from the run tables (no text, verdict or subnet).
Result<Breakdown> breakdownFromRun(const ContextPtr& ctx, Execer& ex, const RegistryFilter& f) {
  Breakdown out;
  out.Group = groupName(f.Level);
  Args args{f.RunID, f.Level, f.Family};
  PLATFORM_RETURN_IF_ERROR(ex.Query(ctx,
                                    "SELECT key, total, ok FROM stats_run_keys WHERE run_id = ? AND level = ? AND "
                                    "family = ? AND total > 0",
                                    args, [&](const Row& r) {
                                      out.Rows.push_back(BreakdownRow{r.Text(0), r.Int(1), r.Int(2)});
                                      return OK();
                                    }));
  sortBreakdownRows(out.Rows);
  PLATFORM_ASSIGN_OR_RETURN(auto n, ex.QueryInt(ctx,
                                                "SELECT COUNT(*) FROM stats_run_addresses WHERE run_id = ? AND "
                                                "level = ? AND family = ? AND total > 0",
                                                args));
  out.Addresses = n.value_or(0);
  return out;
}

// ---- Runs of a period ---------------------------------------------------------

// "YYYY-MM-DDT00:00:00" of `day`, `days_after` days later; none past the
// year 9999, which no stored time reaches.
std::optional<std::string> dayStart(Day day, int days_after) {
  const std::chrono::year_month_day ymd{day + std::chrono::days(days_after)};
  const int year = static_cast<int>(ymd.year());
  if (year > 9999) return std::nullopt;
  return fmt::format("{:04}-{:02}-{:02}T00:00:00", year, static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

struct ChosenRuns {
  std::vector<TrendRun> runs;  // oldest first, Addresses 0
  bool truncated = false;
};

// The finalized runs started within the UTC days of the period, the newest
// `limit` of them (TrendDefaultRuns without a bound, TrendMaxRuns with one).
// Bounds and starts are compared as instants.
Result<ChosenRuns> trendRuns(const ContextPtr& ctx, Execer& ex, const std::optional<Day>& from,
                             const std::optional<Day>& to) {
  std::string sql = "SELECT id, started_at, finalized_at FROM check_runs WHERE state = 'finalized'";
  Args args;
  if (auto start = from ? dayStart(*from, 0) : std::nullopt) {
    sql += " AND julianday(started_at) >= julianday(?)";
    args.push_back(*start);
  }
  if (auto end = to ? dayStart(*to, 1) : std::nullopt) {
    sql += " AND julianday(started_at) < julianday(?)";
    args.push_back(*end);
  }
  const int64_t limit = from || to ? TrendMaxRuns : TrendDefaultRuns;
  sql += " ORDER BY id DESC LIMIT ?";
  args.push_back(limit + 1);
  ChosenRuns out;
  PLATFORM_RETURN_IF_ERROR(ex.Query(ctx, sql, args, [&](const Row& row) -> Status {
    TrendRun run;
    run.ID = row.Int(0);
    PLATFORM_ASSIGN_OR_RETURN(run.StartedAt, row.RequiredTime(1));
    PLATFORM_ASSIGN_OR_RETURN(run.FinalizedAt, row.Time(2));
    out.runs.push_back(std::move(run));
    return OK();
  }));
  if (static_cast<int64_t>(out.runs.size()) > limit) {
    out.runs.resize(static_cast<size_t>(limit));
    out.truncated = true;
  }
  std::reverse(out.runs.begin(), out.runs.end());
  return out;
}

// The condition on a run result rr that keeps the results of the runs and,
// with a subnet, of the addresses inside it. `usable` is false when the
// subnet holds no registered address, so that nothing can match.
struct RunsCond {
  SQLFragment cond;
  bool usable = true;
  std::optional<std::vector<int64_t>> subnet;  // the subnet's registry ids, sorted
};

Result<RunsCond> trendRunsCond(const ContextPtr& ctx, Execer& ex, const std::vector<TrendRun>& runs,
                               std::string_view subnet) {
  std::vector<int64_t> ids;
  ids.reserve(runs.size());
  for (const auto& r : runs) ids.push_back(r.ID);
  RunsCond out;
  out.cond.sql = "rr.run_id IN (SELECT value FROM json_each(?))";
  out.cond.args.push_back(jsonIntArray(ids));
  if (!subnet.empty()) {
    PLATFORM_ASSIGN_OR_RETURN(auto reg, subnetIDs(ctx, ex, subnet));
    if (reg.empty()) {
      out.usable = false;
      return out;
    }
    out.cond.sql += " AND rr.registry_id IN (SELECT value FROM json_each(?))";
    out.cond.args.push_back(jsonIntArray(reg));
    std::sort(reg.begin(), reg.end());
    out.subnet = std::move(reg);
  }
  return out;
}

// The counted checks of the run results under a condition on rr: those of
// the result's cycle that carry the result's run.
constexpr std::string_view kResultChecks =
    "run_results rr JOIN checks c ON c.run_id = rr.run_id AND c.registry_id = rr.registry_id "
    "AND c.cycle_id = rr.cycle_id ";

// The registry ids inside a subnet by bucket (stats_run_buckets): those
// inside (sorted), the buckets all of whose addresses lie inside, and the ids
// inside whose bucket also holds an address outside it.
struct SubnetBuckets {
  std::vector<int64_t> ids;
  std::unordered_set<std::string> whole;
  std::vector<int64_t> split;  // sorted
};

Result<SubnetBuckets> subnetBuckets(const ContextPtr& ctx, Execer& ex, std::string_view subnet) {
  std::unordered_map<std::string, bool> all_inside;
  std::vector<std::pair<int64_t, std::string>> inside;
  PLATFORM_RETURN_IF_ERROR(eachRegistryAddress(ctx, ex, subnet, ", " + statsBucketOf("ip_address"),
                                               [&](const Row& r, bool in) {
                                                 std::string bucket = r.Text(2);
                                                 auto [it, fresh] = all_inside.try_emplace(bucket, in);
                                                 if (!fresh && !in) it->second = false;
                                                 if (in) inside.emplace_back(r.Int(0), std::move(bucket));
                                               }));
  SubnetBuckets out;
  for (auto& [id, bucket] : inside) {
    out.ids.push_back(id);
    if (!all_inside[bucket]) {
      out.split.push_back(id);
    } else {
      out.whole.insert(std::move(bucket));
    }
  }
  std::sort(out.ids.begin(), out.ids.end());
  std::sort(out.split.begin(), out.split.end());
  return out;
}

// Trend counts by (key, run), in point order.
struct TrendCounts {
  std::map<std::pair<std::string, int64_t>, std::pair<int64_t, int64_t>> points;

  void Add(std::string key, int64_t run, int64_t total, int64_t ok) {
    auto& p = points[{std::move(key), run}];
    p.first += total;
    p.second += ok;
  }
  void Into(std::vector<TrendPoint>& out) const {
    out.reserve(points.size());
    for (const auto& [k, n] : points) out.push_back(TrendPoint{k.second, k.first, n.first, n.second});
  }
};

// Validates the slice of a statistic over runs and requires its direction.
Status requireDirection(const registrySlice& slice) {
  PLATFORM_RETURN_IF_ERROR(slice.validate());
  if (slice.Level.empty()) return Fail(platform::Wrap("direction is required", Error(ErrValidation)));
  return OK();
}

// ---- Always-pass ----------------------------------------------------------------

// The tally of one address over the chosen runs.
struct alwaysPassScan {
  std::string ip;
  int64_t runs = 0;
  int64_t total = 0;
  int64_t ok = 0;
  WallTime first{};
  WallTime last{};
};

struct AlwaysPassData {
  ChosenRuns chosen;
  std::vector<alwaysPassScan> rows;  // address order
};

// Rows in address order (platform::AddressTextLess), each text read once.
void sortByAddress(std::vector<alwaysPassScan>& rows) {
  std::vector<std::pair<platform::IPAddr, alwaysPassScan>> keyed;
  keyed.reserve(rows.size());
  for (auto& s : rows) {
    auto ip = platform::IPAddr::Parse(s.ip);
    keyed.emplace_back(ip.value_or(platform::IPAddr()), std::move(s));
  }
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    return platform::AddressTextLess(a.first, a.second.ip, b.first, b.second.ip);
  });
  rows.clear();
  for (auto& k : keyed) rows.push_back(std::move(k.second));
}

// The counted checks per address of one run: (registry id, total, ok) rows,
// several per address when the family is open. From run_results and checks
// before the run tables are complete.
std::string alwaysPassRunSQL(bool from_tables, const registrySlice& slice, Args& args) {
  if (from_tables) {
    SQLFragment scope = statsScope(slice.Level, slice.Family);
    append(args, std::move(scope.args));
    return "SELECT registry_id, total, ok FROM stats_run_addresses WHERE run_id = ?1 AND " + scope.sql +
           " AND total > 0";
  }
  SQLFragment scope = slice.scopeCond();
  append(args, std::move(scope.args));
  return "SELECT rr.registry_id, COUNT(*), SUM(c.success <> 0) FROM " + std::string(kResultChecks) +
         "WHERE rr.run_id = ?1 AND " + scope.sql + " GROUP BY rr.registry_id";
}

Result<AlwaysPassData> alwaysPassRows(const ContextPtr& ctx, Execer& ex, const std::optional<Day>& from,
                                      const std::optional<Day>& to, const RegistryFilter& f,
                                      bool from_tables) {
  const registrySlice slice{0, f.Level, f.Family};
  PLATFORM_RETURN_IF_ERROR(requireDirection(slice));
  AlwaysPassData out;
  PLATFORM_ASSIGN_OR_RETURN(out.chosen, trendRuns(ctx, ex, from, to));
  if (out.chosen.runs.empty()) return out;
  PLATFORM_ASSIGN_OR_RETURN(auto rc, trendRunsCond(ctx, ex, out.chosen.runs, f.Subnet));
  if (!rc.usable) return out;

  // One run per statement, oldest first, tallied here by registry id.
  struct Tally {
    int64_t runs = 0, total = 0, ok = 0;
    int64_t first = 0, last = 0;  // run ids
  };
  // Tallies by registry id: a dense table while the ids are few enough,
  // else a map (ids past the table).
  PLATFORM_ASSIGN_OR_RETURN(auto top, ex.QueryInt(ctx, "SELECT MAX(id) FROM ip_registry"));
  constexpr int64_t kDenseIDs = int64_t{1} << 21;
  const int64_t max_id = std::clamp<int64_t>(top.value_or(0), 0, kDenseIDs - 1);
  std::vector<Tally> dense(static_cast<size_t>(max_id) + 1);
  std::unordered_map<int64_t, Tally> sparse;
  auto tallyOf = [&](int64_t id) -> Tally& {
    return id >= 0 && id <= max_id ? dense[static_cast<size_t>(id)] : sparse[id];
  };
  Args run_args{int64_t{0}};
  const std::string run_sql = alwaysPassRunSQL(from_tables, slice, run_args);
  for (const TrendRun& run : out.chosen.runs) {
    run_args[0] = run.ID;
    PLATFORM_RETURN_IF_ERROR(ex.Query(ctx, run_sql, run_args, [&](const Row& row) {
      const int64_t id = row.Int(0);
      if (!contains(rc.subnet, id)) return OK();
      Tally& t = tallyOf(id);
      if (t.runs == 0 || t.last != run.ID) {
        t.runs++;
        if (t.first == 0) t.first = run.ID;
        t.last = run.ID;
      }
      t.total += row.Int(1);
      t.ok += row.Int(2);
      return OK();
    }));
  }
  std::vector<int64_t> ids;
  for (size_t id = 0; id < dense.size(); id++) {
    if (dense[id].runs > 0) ids.push_back(static_cast<int64_t>(id));
  }
  for (const auto& [id, t] : sparse) ids.push_back(id);
  if (ids.empty()) return out;
  std::sort(ids.begin(), ids.end());

  std::map<int64_t, WallTime> started;
  for (const auto& r : out.chosen.runs) started.emplace(r.ID, r.StartedAt);
  // The addresses of the tallied ids (and the filter's text), read in chunks.
  std::string addr_sql = "SELECT id, ip_address FROM ip_registry WHERE id >= ? AND id <= ?";
  if (!f.Query.empty()) addr_sql += " AND instr(ip_address, ?) > 0";
  constexpr size_t kAddressChunk = 32768;
  out.rows.reserve(ids.size());
  for (size_t i = 0; i < ids.size(); i += kAddressChunk) {
    const size_t j = std::min(ids.size(), i + kAddressChunk) - 1;
    Args args{ids[i], ids[j]};
    if (!f.Query.empty()) args.push_back(f.Query);
    PLATFORM_RETURN_IF_ERROR(ex.Query(ctx, addr_sql, args, [&](const Row& row) {
      const Tally& t = tallyOf(row.Int(0));
      if (t.runs == 0) return OK();
      out.rows.push_back(alwaysPassScan{row.Text(1), t.runs, t.total, t.ok, started[t.first], started[t.last]});
      return OK();
    }));
  }
  sortByAddress(out.rows);
  return out;
}

// The points and address counts of a trend within a subnet from the run
// tables: the subnet's whole buckets from stats_run_buckets and its other
// addresses (those sharing a bucket with an address outside) from their
// checks, one run per statement.
Status trendInSubnet(const ContextPtr& ctx, Execer& ex, const RegistryFilter& filter, Trend& out) {
  PLATFORM_ASSIGN_OR_RETURN(auto sb, subnetBuckets(ctx, ex, filter.Subnet));
  if (sb.ids.empty()) return OK();
  const std::optional<std::vector<int64_t>> ids(std::move(sb.ids));
  const SQLFragment scope = statsScope(filter.Level, filter.Family);
  // Only the subnet's whole buckets are read: with a family, one seek each.
  const std::string bucket_sql = "SELECT key, total, ok FROM stats_run_buckets WHERE run_id = ? AND " + scope.sql +
                                 " AND bucket IN (SELECT value FROM json_each(?)) AND total > 0";
  const std::string whole = nlohmann::json(std::vector<std::string>(sb.whole.begin(), sb.whole.end())).dump();
  const registrySlice slice{0, filter.Level, filter.Family};
  const SQLFragment check_scope = slice.scopeCond();
  const std::string key = keyColumn(filter.Level);
  const std::string split_sql = "SELECT " + key + ", COUNT(*), SUM(c.success <> 0) FROM " +
                                std::string(kResultChecks) +
                                "WHERE rr.run_id = ?1 AND rr.registry_id IN (SELECT value FROM json_each(?2)) AND " +
                                check_scope.sql + " GROUP BY " + key;
  constexpr size_t kSplitChunk = 2000;
  TrendCounts counts;
  for (TrendRun& run : out.Runs) {
    PLATFORM_RETURN_IF_ERROR(ex.Query(ctx, "SELECT registry_id FROM run_results WHERE run_id = ?", {run.ID},
                                      [&](const Row& row) {
                                        if (contains(ids, row.Int(0))) run.Addresses++;
                                        return OK();
                                      }));
    Args args{run.ID};
    for (const auto& a : scope.args) args.push_back(a);
    args.push_back(whole);
    // Summed by key here first: a run has a few keys over many buckets.
    std::map<std::string, std::pair<int64_t, int64_t>, std::less<>> by_key;
    PLATFORM_RETURN_IF_ERROR(ex.Query(ctx, bucket_sql, args, [&](const Row& row) {
      const std::string_view k = row.View(0);
      auto it = by_key.find(k);
      if (it == by_key.end()) it = by_key.emplace(std::string(k), std::pair<int64_t, int64_t>{}).first;
      it->second.first += row.Int(1);
      it->second.second += row.Int(2);
      return OK();
    }));
    for (auto& [k, n] : by_key) counts.Add(k, run.ID, n.first, n.second);
    for (size_t i = 0; i < sb.split.size(); i += kSplitChunk) {
      const size_t j = std::min(sb.split.size(), i + kSplitChunk);
      Args split_args{run.ID, jsonIntArray({sb.split.begin() + static_cast<ptrdiff_t>(i),
                                            sb.split.begin() + static_cast<ptrdiff_t>(j)})};
      for (const auto& a : check_scope.args) split_args.push_back(a);
      PLATFORM_RETURN_IF_ERROR(ex.Query(ctx, split_sql, split_args, [&](const Row& row) {
        counts.Add(row.Text(0), run.ID, row.Int(1), row.Int(2));
        return OK();
      }));
    }
  }
  counts.Into(out.Points);
  return OK();
}

}  // namespace

Result<Breakdown> DB::RegistryBreakdown(const ContextPtr& ctx, const RegistryFilter& filter) {
  PLATFORM_RETURN_IF_ERROR(requireBreakdownScope(filter));
  if (filter.RunID <= 0 && statsLatestReady()) return breakdownFromLatest(ctx, *this, filter);
  if (filter.RunID > 0 && statsRunsReady() && filter.Query.empty() && filter.LastResult.empty() &&
      filter.Subnet.empty()) {
    return breakdownFromRun(ctx, *this, filter);
  }
  PLATFORM_ASSIGN_OR_RETURN(auto bc, breakdownChecks(ctx, *this, filter));
  Breakdown out;
  out.Group = groupName(filter.Level);
  const std::string sql = fmt::format(
      "SELECT {0}, COUNT(*), SUM(c.success <> 0) AS ok FROM {1} GROUP BY {0} ORDER BY ok DESC, {0}", bc.key,
      bc.source);
  PLATFORM_RETURN_IF_ERROR(Query(ctx, sql, bc.args, [&](const Row& row) -> Status {
    out.Rows.push_back(BreakdownRow{row.Text(0), row.Int(1), row.Int(2)});
    return OK();
  }));
  PLATFORM_ASSIGN_OR_RETURN(
      auto n, QueryInt(ctx, "SELECT COUNT(*) FROM " + bc.filter.from + "WHERE " + bc.filter.cond, bc.filter.args));
  out.Addresses = n.value_or(0);
  return out;
}

Result<ListedChecks> DB::RegistryBreakdownListCompact(const ContextPtr& ctx, std::string_view key,
                                                      const RegistryFilter& filter) {
  PLATFORM_RETURN_IF_ERROR(requireBreakdownScope(filter));
  ListedChecks out;
  if (filter.RunID <= 0 && statsLatestReady()) {
    PLATFORM_ASSIGN_OR_RETURN(out, breakdownListFromLatest(ctx, *this, key, filter));
  } else {
    PLATFORM_ASSIGN_OR_RETURN(auto bc, breakdownChecks(ctx, *this, filter));
    const std::string sql = fmt::format(
        "SELECT r.ip_address, c.validator_id, c.source, c.check_type, c.target, c.success, c.latency_ms, c.detail, "
        "c.checked_at FROM {1} AND {0} = ? "
        "ORDER BY c.success <> 0, julianday(r.first_seen_at), r.id, c.check_type, c.source, c.target",
        bc.key, bc.source);
    Args args = std::move(bc.args);
    args.push_back(key);
    PLATFORM_RETURN_IF_ERROR(Query(ctx, sql, args, [&](const Row& row) { return out.Append(row, 0); }));
  }
  if (out.empty()) return Fail(platform::Wrapf(Error(ErrNotFound), "breakdown key {}", platform::Quote(key)));
  return out;
}

Result<std::vector<Check>> DB::RegistryBreakdownList(const ContextPtr& ctx, std::string_view key,
                                                     const RegistryFilter& filter) {
  PLATFORM_ASSIGN_OR_RETURN(auto listed, RegistryBreakdownListCompact(ctx, key, filter));
  std::vector<Check> out(listed.size());
  for (size_t i = 0; i < listed.size(); i++) {
    const ListedCheck c = listed[i];
    Check& to = out[i];
    to.IPAddress = c.IPAddress;
    to.ValidatorID = c.ValidatorID;
    to.Source = c.Source;
    to.CheckType = c.CheckType;
    to.Target = c.Target;
    to.Success = c.Success;
    to.LatencyMS = c.LatencyMS;
    to.Detail = c.Detail;
    to.CheckedAt = c.CheckedAt;
  }
  return out;
}

Result<Trend> DB::RegistryTrend(const ContextPtr& ctx, std::optional<Day> from, std::optional<Day> to,
                                const RegistryFilter& filter) {
  const registrySlice slice{0, filter.Level, filter.Family};
  PLATFORM_RETURN_IF_ERROR(requireDirection(slice));
  Trend out;
  out.Group = groupName(filter.Level);
  PLATFORM_ASSIGN_OR_RETURN(auto chosen, trendRuns(ctx, *this, from, to));
  out.Runs = std::move(chosen.runs);
  out.Truncated = chosen.truncated;
  if (out.Runs.empty()) return out;
  if (!filter.Subnet.empty() && statsRunsReady()) {
    PLATFORM_RETURN_IF_ERROR(trendInSubnet(ctx, *this, filter, out));
    return out;
  }
  PLATFORM_ASSIGN_OR_RETURN(auto rc, trendRunsCond(ctx, *this, out.Runs, filter.Subnet));
  if (!rc.usable) return out;

  std::map<int64_t, TrendRun*> by_id;
  for (auto& r : out.Runs) by_id[r.ID] = &r;
  const std::string count_sql = "SELECT rr.run_id, COUNT(*) FROM run_results rr WHERE " + rc.cond.sql +
                                " GROUP BY rr.run_id";
  PLATFORM_RETURN_IF_ERROR(Query(ctx, count_sql, rc.cond.args, [&](const Row& row) -> Status {
    if (auto it = by_id.find(row.Int(0)); it != by_id.end()) it->second->Addresses = row.Int(1);
    return OK();
  }));

  if (filter.Subnet.empty() && statsRunsReady()) {
    // The per-run keys: a few rows per run, summed over the families when
    // the family is open.
    SQLFragment scope = statsScope(filter.Level, filter.Family);
    Args args{rc.cond.args.front()};
    append(args, std::move(scope.args));
    PLATFORM_RETURN_IF_ERROR(Query(ctx,
                                   "SELECT run_id, key, SUM(total), SUM(ok) FROM stats_run_keys WHERE run_id IN "
                                   "(SELECT value FROM json_each(?)) AND " + scope.sql +
                                       " AND total > 0 GROUP BY run_id, key ORDER BY key, run_id",
                                   args, [&](const Row& row) -> Status {
                                     out.Points.push_back(TrendPoint{row.Int(0), row.Text(1), row.Int(2), row.Int(3)});
                                     return OK();
                                   }));
    return out;
  }

  // From the checks: one run per statement, so that no read holds the
  // connection for all the runs; within a subnet the addresses are told
  // apart here.
  SQLFragment scope = slice.scopeCond();
  const std::string key = keyColumn(filter.Level);
  const bool by_address = rc.subnet.has_value();
  const std::string sql = "SELECT " + key + ", COUNT(*), SUM(c.success <> 0)" +
                          (by_address ? ", rr.registry_id" : "") + " FROM " + std::string(kResultChecks) +
                          "WHERE rr.run_id = ?1 AND " + scope.sql + " GROUP BY " +
                          (by_address ? "rr.registry_id, " : "") + key;
  Args args{int64_t{0}};
  append(args, std::move(scope.args));
  TrendCounts counts;
  for (const TrendRun& run : out.Runs) {
    args[0] = run.ID;
    PLATFORM_RETURN_IF_ERROR(Query(ctx, sql, args, [&](const Row& row) -> Status {
      if (!by_address || contains(rc.subnet, row.Int(3))) counts.Add(row.Text(0), run.ID, row.Int(1), row.Int(2));
      return OK();
    }));
  }
  counts.Into(out.Points);
  return out;
}

Result<AlwaysPass> DB::RegistryAlwaysPass(const ContextPtr& ctx, std::optional<Day> from,
                                          std::optional<Day> to, const RegistryFilter& filter) {
  PLATFORM_ASSIGN_OR_RETURN(auto data, alwaysPassRows(ctx, *this, from, to, filter, statsRunsReady()));
  AlwaysPass out;
  out.Runs = static_cast<int64_t>(data.chosen.runs.size());
  out.Truncated = data.chosen.truncated;
  if (!data.chosen.runs.empty()) {
    out.FirstRunAt = data.chosen.runs.front().StartedAt;
    out.LastRunAt = data.chosen.runs.back().StartedAt;
  }
  out.Addresses = static_cast<int64_t>(data.rows.size());
  for (const auto& s : data.rows) {
    if (s.ok == s.total) out.Passed++;
  }
  return out;
}

Result<std::pair<std::vector<AlwaysPassRow>, int64_t>> DB::RegistryAlwaysPassList(const ContextPtr& ctx,
                                                                                  std::optional<Day> from,
                                                                                  std::optional<Day> to,
                                                                                  const RegistryFilter& filter) {
  PLATFORM_ASSIGN_OR_RETURN(auto data, alwaysPassRows(ctx, *this, from, to, filter, statsRunsReady()));
  std::vector<AlwaysPassRow> rows;
  for (auto& s : data.rows) {
    if (s.ok != s.total) continue;
    rows.push_back(AlwaysPassRow{std::move(s.ip), s.runs, s.total, s.first, s.last});
  }
  return std::make_pair(std::move(rows), static_cast<int64_t>(data.chosen.runs.size()));
}

}  // namespace db
