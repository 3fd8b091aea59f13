// Test support for the analytics: a run built in memory (results, checks,
// subnets, sites) whose Input streams its checks the way the store does.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/analytics/analysis.h"
#include "internal/db/db.h"
#include "internal/platform/json.h"
#include "internal/platform/timetext.h"

namespace analytics::testing {

using namespace std::chrono_literals;

// 2024-05-01T10:00:00Z
inline platform::WallTime T0() { return *platform::ParseTimeText("2024-05-01T10:00:00Z"); }

// A run in memory. Addresses get registry ids 1, 2, ... in the order added,
// and are aggregated one minute after the run started.
struct RunFixture {
  db::CheckRun run{7, "manual", "finalized", T0(), T0() + 10min};
  std::vector<db::RunResult> results;
  std::vector<db::RunCheck> checks;
  std::vector<db::Subnet> subnets;
  SiteNames sites;
  int64_t rechecked = 0;
  std::optional<platform::IPPrefix> prefix;

  int64_t addr(std::string ip, std::string verdict, int64_t expected = -1) {
    db::RunResult r;
    r.RegistryID = static_cast<int64_t>(results.size()) + 1;
    r.IPAddress = std::move(ip);
    r.CycleID = 1;
    r.Verdict = std::move(verdict);
    r.AggregatedAt = T0() + 1min;
    r.ExpectedChecks = expected;
    results.push_back(r);
    return r.RegistryID;
  }

  // A check recorded `after` past the address's aggregation (negative:
  // before it).
  db::RunCheck& check(int64_t id, std::string source, std::string type, std::string target, bool ok,
                      std::string detail = "ok", std::string validator = "val-1",
                      platform::Duration after = -1s) {
    db::RunCheck c;
    c.RegistryID = id;
    c.Source = std::move(source);
    c.CheckType = std::move(type);
    c.Target = std::move(target);
    c.Success = ok;
    c.ValidatorID = std::move(validator);
    c.Detail = ok ? "ok" : std::move(detail);
    c.RecordedAt = T0() + 1min + after;
    checks.push_back(c);
    return checks.back();
  }
  db::RunCheck& egress(int64_t id, std::string type, std::string target, bool ok, std::string validator = "val-1",
                       std::string detail = "timeout") {
    return check(id, "egress", std::move(type), std::move(target), ok, std::move(detail), std::move(validator));
  }
  db::RunCheck& ingress(int64_t id, int slot, std::string type, bool ok, std::string detail = "i/o timeout") {
    return check(id, "inbound-site-" + std::to_string(slot), std::move(type), results[size_t(id - 1)].IPAddress, ok,
                 std::move(detail));
  }

  Input input() const {
    Input in;
    in.Run = run;
    in.Results = results;
    in.Subnets = subnets;
    in.SiteNames = sites;
    in.Rechecked = rechecked;
    in.Subnet = prefix;
    in.Each = [this](const CheckStep& step) {
      for (const auto& c : checks) step(c);
      return platform::OK();
    };
    return in;
  }

  std::shared_ptr<const Analysis> analyse() const {
    auto an = Compute(input());
    EXPECT_TRUE(an.has_value()) << an.error().text();
    return std::make_shared<const Analysis>(an ? std::move(*an) : Analysis());
  }
};

// Writes the run into a real store: the run row, a registry row per address
// (shared with other runs of the same address), its run result in cycle
// `cycle` and its checks there. Site names and subnets are not written.
inline void StoreRun(db::DB& store, const platform::ContextPtr& ctx, const RunFixture& f, int64_t cycle = 1) {
  auto exec = [&](std::string_view sql, const db::Args& args) {
    auto r = store.Exec(ctx, sql, args);
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().text();
  };
  const std::string started = platform::FormatTimeText(f.run.StartedAt);
  std::optional<std::string> finalized;
  if (f.run.FinalizedAt) finalized = platform::FormatTimeText(*f.run.FinalizedAt);
  exec("INSERT INTO check_runs (id, kind, state, started_at, finalized_at) VALUES (?, ?, ?, ?, ?)",
       {f.run.ID, f.run.Kind, f.run.State, started, finalized});
  std::map<int64_t, int64_t> ids;  // fixture registry id -> store registry id
  for (const auto& r : f.results) {
    exec("INSERT OR IGNORE INTO ip_registry (ip_address, first_seen_at, last_seen_at) VALUES (?, ?, ?)",
         {r.IPAddress, started, started});
    auto id = store.QueryInt(ctx, "SELECT id FROM ip_registry WHERE ip_address = ?", {r.IPAddress});
    ASSERT_TRUE(id && *id);
    ids[r.RegistryID] = **id;
    std::optional<int64_t> expected;
    if (r.ExpectedChecks >= 0) expected = r.ExpectedChecks;
    exec("INSERT INTO run_results (run_id, registry_id, ip_address, cycle_id, verdict, aggregated_at, "
         "expected_checks) VALUES (?, ?, ?, ?, ?, ?, ?)",
         {f.run.ID, **id, r.IPAddress, cycle, r.Verdict, platform::FormatTimeText(r.AggregatedAt), expected});
  }
  for (const auto& c : f.checks) {
    const std::string at = platform::FormatTimeText(c.RecordedAt);
    exec("INSERT INTO checks (registry_id, cycle_id, ip_address, attempt_number, validator_id, source, check_type, "
         "target, success, detail, checked_at, created_at, recorded_at, after_verdict, run_id) "
         "VALUES (?, ?, ?, 1, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
         {ids[c.RegistryID], cycle, f.results[size_t(c.RegistryID - 1)].IPAddress, c.ValidatorID, c.Source,
          c.CheckType, c.Target, c.Success, c.Detail, at, at, at, c.AfterVerdict, f.run.ID});
  }
}

// The report as JSON values, as a client reads them.
inline nlohmann::json reportJSON(const Analysis& an) {
  return *platform::ParseJSON(platform::DumpJSON(nlohmann::ordered_json(an.report())));
}

}  // namespace analytics::testing
