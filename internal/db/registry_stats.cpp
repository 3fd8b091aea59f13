// Registry statistics over the counted checks of the registry filter
// (breakdown) and over the run results of finalized check runs (trend,
// always-pass). The counting is grouped in the database, walking the indexes
// of checks (its unique key from registry_id, and run_id/registry_id/cycle_id)
// and of run_results (its key from run_id); id lists go as one JSON array
// argument each.
#include <algorithm>
#include <chrono>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "internal/db/db.h"
#include "internal/db/internal.h"
#include "internal/platform/ip.h"
#include "internal/platform/quote.h"

namespace db {

using platform::Error;
using platform::Fail;
using platform::OK;

namespace {

void append(Args& to, Args from) {
  for (auto& a : from) to.push_back(std::move(a));
}

// The key of a statistic: the egress target, or the site source for ingress.
std::string_view keyColumn(std::string_view level) { return level == kLevelIngress ? "c.source" : "c.target"; }
std::string groupName(std::string_view level) { return level == kLevelIngress ? "site" : "target"; }

// ---- Breakdown --------------------------------------------------------------

// The counted checks of the filtered addresses: `source` follows "FROM " and
// yields one row per counted check with the registry row as r and the check
// as c; `args` are its arguments in placeholder order. `filter` is the
// registry listing's own part, which counts the selected addresses.
struct BreakdownSource {
  std::string source;
  std::string_view key;
  Args args;
  RegistryFilterSQL filter;
};

Result<BreakdownSource> breakdownChecks(const ContextPtr& ctx, Execer& ex, const RegistryFilter& f) {
  const registrySlice slice{f.RunID, f.Level, f.Family};
  PLATFORM_RETURN_IF_ERROR(slice.validate());
  if (f.Level.empty() || f.Family.empty()) {
    return Fail(platform::Wrap("direction and protocol are required", Error(ErrValidation)));
  }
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

// ---- Runs of a period ---------------------------------------------------------

// "YYYY-MM-DDT00:00:00" of the UTC day of t, `days_after` days later.
std::string dayStart(WallTime t, int days_after) {
  const auto day = std::chrono::floor<std::chrono::days>(t) + std::chrono::days(days_after);
  const std::chrono::year_month_day ymd{day};
  return fmt::format("{:04}-{:02}-{:02}T00:00:00", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

struct ChosenRuns {
  std::vector<TrendRun> runs;  // oldest first, Addresses 0
  bool truncated = false;
};

// The finalized runs started within the UTC days of the period, the newest
// `limit` of them (TrendDefaultRuns without a bound, TrendMaxRuns with one).
// Bounds and starts are compared as instants.
Result<ChosenRuns> trendRuns(const ContextPtr& ctx, Execer& ex, const std::optional<WallTime>& from,
                             const std::optional<WallTime>& to) {
  std::string sql = "SELECT id, started_at, finalized_at FROM check_runs WHERE state = 'finalized'";
  Args args;
  if (from) {
    sql += " AND julianday(started_at) >= julianday(?)";
    args.push_back(dayStart(*from, 0));
  }
  if (to) {
    sql += " AND julianday(started_at) < julianday(?)";
    args.push_back(dayStart(*to, 1));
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
  }
  return out;
}

// The counted checks of the run results under a condition on rr: those of
// the result's cycle that carry the result's run.
constexpr std::string_view kResultChecks =
    "run_results rr JOIN checks c ON c.run_id = rr.run_id AND c.registry_id = rr.registry_id "
    "AND c.cycle_id = rr.cycle_id ";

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

Result<AlwaysPassData> alwaysPassRows(const ContextPtr& ctx, Execer& ex, const std::optional<WallTime>& from,
                                      const std::optional<WallTime>& to, const RegistryFilter& f) {
  const registrySlice slice{0, f.Level, f.Family};
  PLATFORM_RETURN_IF_ERROR(requireDirection(slice));
  AlwaysPassData out;
  PLATFORM_ASSIGN_OR_RETURN(out.chosen, trendRuns(ctx, ex, from, to));
  if (out.chosen.runs.empty()) return out;
  PLATFORM_ASSIGN_OR_RETURN(auto rc, trendRunsCond(ctx, ex, out.chosen.runs, f.Subnet));
  if (!rc.usable) return out;

  std::string sql =
      "SELECT r.ip_address, COUNT(DISTINCT c.run_id), COUNT(*), SUM(c.success <> 0), MIN(c.run_id), MAX(c.run_id) "
      "FROM " + std::string(kResultChecks) + "JOIN ip_registry r ON r.id = rr.registry_id WHERE " + rc.cond.sql;
  Args args = std::move(rc.cond.args);
  if (!f.Query.empty()) {
    sql += " AND instr(r.ip_address, ?) > 0";
    args.push_back(f.Query);
  }
  SQLFragment scope = slice.scopeCond();
  sql += " AND " + scope.sql + " GROUP BY rr.registry_id";
  append(args, std::move(scope.args));

  std::map<int64_t, WallTime> started;
  for (const auto& r : out.chosen.runs) started.emplace(r.ID, r.StartedAt);
  PLATFORM_RETURN_IF_ERROR(ex.Query(ctx, sql, args, [&](const Row& row) -> Status {
    alwaysPassScan s;
    s.ip = row.Text(0);
    s.runs = row.Int(1);
    s.total = row.Int(2);
    s.ok = row.Int(3);
    s.first = started[row.Int(4)];
    s.last = started[row.Int(5)];
    out.rows.push_back(std::move(s));
    return OK();
  }));
  sortByAddress(out.rows);
  return out;
}

}  // namespace

Result<Breakdown> DB::RegistryBreakdown(const ContextPtr& ctx, const RegistryFilter& filter) {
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

Result<std::vector<Check>> DB::RegistryBreakdownList(const ContextPtr& ctx, std::string_view key,
                                                     const RegistryFilter& filter) {
  PLATFORM_ASSIGN_OR_RETURN(auto bc, breakdownChecks(ctx, *this, filter));
  const std::string sql = fmt::format(
      "SELECT r.ip_address, c.validator_id, c.source, c.check_type, c.target, c.success, c.latency_ms, c.detail, "
      "c.checked_at FROM {1} AND {0} = ? "
      "ORDER BY c.success <> 0, julianday(r.first_seen_at), r.id, c.check_type, c.source, c.target",
      bc.key, bc.source);
  Args args = std::move(bc.args);
  args.push_back(key);
  std::vector<Check> out;
  PLATFORM_RETURN_IF_ERROR(Query(ctx, sql, args, [&](const Row& row) -> Status {
    Check c;
    c.IPAddress = row.Text(0);
    c.ValidatorID = row.Text(1);
    c.Source = row.Text(2);
    c.CheckType = row.Text(3);
    c.Target = row.Text(4);
    c.Success = row.Bool(5);
    c.LatencyMS = row.Int(6);
    c.Detail = row.Text(7);
    PLATFORM_ASSIGN_OR_RETURN(c.CheckedAt, row.RequiredTime(8));
    out.push_back(std::move(c));
    return OK();
  }));
  if (out.empty()) return Fail(platform::Wrapf(Error(ErrNotFound), "breakdown key {}", platform::Quote(key)));
  return out;
}

Result<Trend> DB::RegistryTrend(const ContextPtr& ctx, std::optional<WallTime> from, std::optional<WallTime> to,
                                const RegistryFilter& filter) {
  const registrySlice slice{0, filter.Level, filter.Family};
  PLATFORM_RETURN_IF_ERROR(requireDirection(slice));
  Trend out;
  out.Group = groupName(filter.Level);
  PLATFORM_ASSIGN_OR_RETURN(auto chosen, trendRuns(ctx, *this, from, to));
  out.Runs = std::move(chosen.runs);
  out.Truncated = chosen.truncated;
  if (out.Runs.empty()) return out;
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

  SQLFragment scope = slice.scopeCond();
  const std::string key(keyColumn(filter.Level));
  const std::string sql = "SELECT rr.run_id, " + key + ", COUNT(*), SUM(c.success <> 0) FROM " +
                          std::string(kResultChecks) + "WHERE " + rc.cond.sql + " AND " + scope.sql +
                          " GROUP BY rr.run_id, " + key + " ORDER BY " + key + ", rr.run_id";
  Args args = std::move(rc.cond.args);
  append(args, std::move(scope.args));
  PLATFORM_RETURN_IF_ERROR(Query(ctx, sql, args, [&](const Row& row) -> Status {
    out.Points.push_back(TrendPoint{row.Int(0), row.Text(1), row.Int(2), row.Int(3)});
    return OK();
  }));
  return out;
}

Result<AlwaysPass> DB::RegistryAlwaysPass(const ContextPtr& ctx, std::optional<WallTime> from,
                                          std::optional<WallTime> to, const RegistryFilter& filter) {
  PLATFORM_ASSIGN_OR_RETURN(auto data, alwaysPassRows(ctx, *this, from, to, filter));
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
                                                                                  std::optional<WallTime> from,
                                                                                  std::optional<WallTime> to,
                                                                                  const RegistryFilter& filter) {
  PLATFORM_ASSIGN_OR_RETURN(auto data, alwaysPassRows(ctx, *this, from, to, filter));
  std::vector<AlwaysPassRow> rows;
  for (auto& s : data.rows) {
    if (s.ok != s.total) continue;
    rows.push_back(AlwaysPassRow{std::move(s.ip), s.runs, s.total, s.first, s.last});
  }
  return std::make_pair(std::move(rows), static_cast<int64_t>(data.chosen.runs.size()));
}

}  // namespace db
