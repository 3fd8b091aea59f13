// The registry statistics read from their summary tables give the same
// answers as a plain count over the stored checks, kept here: on generated
// runs with rechecks, cancelled and deleted addresses, late and changed
// checks, pruned history, a subnet label change and a site rename; on a file
// that lacks the tables until the background builder has made them; and when
// writes land between the builder's steps.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "internal/db/db.h"
#include "internal/db/internal.h"
#include "internal/db/testutil.h"
#include "internal/platform/ip.h"

namespace db {
namespace {

using namespace std::chrono_literals;
using testing::KeptLines;

constexpr platform::Duration kLease = 90s;

// ---- The facts and the straightforward count over them ------------------------

struct FactCheck {
  int64_t reg = 0, cycle = 0;
  std::optional<int64_t> run;
  std::string source, type, target;
  bool ok = false;
  std::string validator, detail;
  int64_t latency = 0;
  WallTime checked{};
};
struct FactResult {
  int64_t run = 0, reg = 0, cycle = 0;
};
struct FactRun {
  int64_t id = 0;
  std::string state;
  WallTime started{};
  std::optional<WallTime> finalized;
};
struct Facts {
  std::map<int64_t, std::string> addr;  // registry id -> address
  std::map<int64_t, std::optional<double>> firstSeen;  // registry id -> julianday(first_seen_at)
  std::vector<FactCheck> checks;
  std::vector<FactResult> results;
  std::vector<FactRun> runs;  // id order
  std::map<std::pair<int64_t, int64_t>, std::vector<size_t>> byCycle;  // (registry, cycle) -> checks
  std::map<int64_t, int64_t> newest;                                   // registry -> newest checked cycle

  std::vector<const FactCheck*> cycle(int64_t reg, int64_t cycle_id) const {
    std::vector<const FactCheck*> out;
    if (auto it = byCycle.find({reg, cycle_id}); it != byCycle.end()) {
      for (size_t i : it->second) out.push_back(&checks[i]);
    }
    return out;
  }
};

Facts ReadFacts(const platform::ContextPtr& ctx, DB& db) {
  Facts f;
  auto q = [&](std::string_view sql, const RowFn& fn) {
    auto s = db.Query(ctx, sql, {}, fn);
    EXPECT_TRUE(s.has_value()) << sql << ": " << s.error().text();
  };
  q("SELECT id, ip_address, julianday(first_seen_at) FROM ip_registry", [&](const Row& r) {
    f.addr[r.Int(0)] = r.Text(1);
    f.firstSeen[r.Int(0)] = r.IsNull(2) ? std::nullopt : std::optional<double>(r.Real(2));
    return platform::OK();
  });
  q("SELECT registry_id, cycle_id, run_id, source, check_type, target, success, validator_id, detail, latency_ms, "
    "checked_at FROM checks",
    [&](const Row& r) -> Status {
      FactCheck c{r.Int(0), r.Int(1), r.NullInt(2), r.Text(3), r.Text(4), r.Text(5), r.Bool(6),
                  r.Text(7),  r.Text(8), r.Int(9),     {}};
      PLATFORM_ASSIGN_OR_RETURN(c.checked, r.RequiredTime(10));
      f.checks.push_back(std::move(c));
      return platform::OK();
    });
  q("SELECT run_id, registry_id, cycle_id FROM run_results", [&](const Row& r) {
    f.results.push_back(FactResult{r.Int(0), r.Int(1), r.Int(2)});
    return platform::OK();
  });
  q("SELECT id, state, started_at, finalized_at FROM check_runs ORDER BY id", [&](const Row& r) -> Status {
    FactRun run{r.Int(0), r.Text(1), {}, {}};
    PLATFORM_ASSIGN_OR_RETURN(run.started, r.RequiredTime(2));
    PLATFORM_ASSIGN_OR_RETURN(run.finalized, r.Time(3));
    f.runs.push_back(run);
    return platform::OK();
  });
  for (size_t i = 0; i < f.checks.size(); i++) {
    const FactCheck& c = f.checks[i];
    f.byCycle[{c.reg, c.cycle}].push_back(i);
    f.newest[c.reg] = std::max(f.newest[c.reg], c.cycle);
  }
  return f;
}

// ASCII case folded, as SQLite's LIKE does.
bool startsWithFolded(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); i++) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(s[i]) != lower(prefix[i])) return false;
  }
  return true;
}

std::string levelOf(const FactCheck& c) {
  if (c.source == "egress") return "egress";
  if (startsWithFolded(c.source, "inbound-site-")) return "ingress";
  return "";
}

bool counted(const FactCheck& c, const RegistryFilter& f) {
  if (levelOf(c) != f.Level) return false;
  return f.Family.empty() || c.type == f.Family || startsWithFolded(c.type, f.Family + "-");
}

std::string keyOf(const FactCheck& c) { return levelOf(c) == "ingress" ? c.source : c.target; }

bool inSubnet(const std::string& addr, const std::string& subnet) {
  auto net = platform::IPPrefix::Parse(subnet);
  auto ip = platform::IPAddr::Parse(addr);
  return net && ip && net->Masked().Contains(*ip);
}

bool selected(const Facts& facts, int64_t reg, const RegistryFilter& f) {
  const std::string& addr = facts.addr.at(reg);
  if (!f.Query.empty() && addr.find(f.Query) == std::string::npos) return false;
  return f.Subnet.empty() || inSubnet(addr, f.Subnet);
}

const FactResult* resultOf(const Facts& facts, int64_t run, int64_t reg) {
  for (const auto& r : facts.results) {
    if (r.run == run && r.reg == reg) return &r;
  }
  return nullptr;
}

// The addresses the filter selects with their counted checks, in id order.
std::vector<std::pair<int64_t, std::vector<const FactCheck*>>> scopedAddresses(const Facts& facts,
                                                                               const RegistryFilter& f) {
  std::vector<std::pair<int64_t, std::vector<const FactCheck*>>> out;
  for (const auto& [reg, addr] : facts.addr) {
    if (!selected(facts, reg, f)) continue;
    std::vector<const FactCheck*> cs;
    if (f.RunID > 0) {
      const FactResult* rr = resultOf(facts, f.RunID, reg);
      if (!rr) continue;
      for (const FactCheck* c : facts.cycle(reg, rr->cycle)) {
        if (c->run == f.RunID && counted(*c, f)) cs.push_back(c);
      }
    } else if (auto it = facts.newest.find(reg); it != facts.newest.end()) {
      for (const FactCheck* c : facts.cycle(reg, it->second)) {
        if (counted(*c, f)) cs.push_back(c);
      }
    }
    if (cs.empty()) continue;
    const int64_t ok = std::count_if(cs.begin(), cs.end(), [](const FactCheck* c) { return c->ok; });
    const std::string verdict = ok == 0 ? "fail" : ok == static_cast<int64_t>(cs.size()) ? "pass" : "partial";
    if (!f.LastResult.empty() && verdict != f.LastResult) continue;
    out.emplace_back(reg, std::move(cs));
  }
  return out;
}

// Listing order: first seen (unreadable times first), then id.
bool listedBefore(const Facts& facts, int64_t a, int64_t b) {
  const auto& fa = facts.firstSeen.at(a);
  const auto& fb = facts.firstSeen.at(b);
  if (fa.has_value() != fb.has_value()) return !fa.has_value();
  if (fa && *fa != *fb) return *fa < *fb;
  return a < b;
}

Breakdown countBreakdown(const Facts& facts, const RegistryFilter& f) {
  Breakdown out;
  out.Group = f.Level == "ingress" ? "site" : "target";
  std::map<std::string, std::pair<int64_t, int64_t>> keys;
  for (const auto& [reg, cs] : scopedAddresses(facts, f)) {
    out.Addresses++;
    for (const FactCheck* c : cs) {
      keys[keyOf(*c)].first++;
      keys[keyOf(*c)].second += c->ok ? 1 : 0;
    }
  }
  for (const auto& [key, n] : keys) out.Rows.push_back(BreakdownRow{key, n.first, n.second});
  std::sort(out.Rows.begin(), out.Rows.end(), [](const BreakdownRow& a, const BreakdownRow& b) {
    return a.OK != b.OK ? a.OK > b.OK : a.Key < b.Key;
  });
  return out;
}

// A page of the registry listing: the total and the ids listed.
std::string countPage(const Facts& facts, const RegistryFilter& f, int64_t limit, int64_t offset) {
  std::vector<int64_t> ids;
  for (const auto& [reg, cs] : scopedAddresses(facts, f)) ids.push_back(reg);
  std::sort(ids.begin(), ids.end(), [&](int64_t a, int64_t b) { return listedBefore(facts, a, b); });
  std::string s = fmt::format("total={}", ids.size());
  const size_t from = limit > 0 ? std::min(ids.size(), static_cast<size_t>(std::max<int64_t>(offset, 0))) : 0;
  const size_t to = limit > 0 ? std::min(ids.size(), from + static_cast<size_t>(limit)) : ids.size();
  for (size_t i = from; i < to; i++) s += fmt::format(" | {} {}", ids[i], facts.addr.at(ids[i]));
  return s;
}

std::string renderCheck(const std::string& ip, const std::string& source, const std::string& type,
                        const std::string& target, bool ok, const std::string& validator, int64_t latency,
                        const std::string& detail, WallTime checked) {
  return fmt::format(" | {} {} {} {} {} {} {} {} {}", ip, source, type, target, ok, validator, latency, detail,
                     timeToDB(checked));
}

// The breakdown's check list of one key; "not found" when it has none.
std::string countBreakdownList(const Facts& facts, const std::string& key, const RegistryFilter& f) {
  std::vector<const FactCheck*> listed;
  for (const auto& [reg, cs] : scopedAddresses(facts, f)) {
    for (const FactCheck* c : cs) {
      if (keyOf(*c) == key) listed.push_back(c);
    }
  }
  if (listed.empty()) return "not found";
  std::sort(listed.begin(), listed.end(), [&](const FactCheck* a, const FactCheck* b) {
    if (a->ok != b->ok) return !a->ok;
    if (a->reg != b->reg) return listedBefore(facts, a->reg, b->reg);
    return std::tie(a->type, a->source, a->target) < std::tie(b->type, b->source, b->target);
  });
  std::string s;
  for (const FactCheck* c : listed) {
    s += renderCheck(facts.addr.at(c->reg), c->source, c->type, c->target, c->ok, c->validator, c->latency,
                     c->detail, c->checked);
  }
  return s;
}

struct Period {
  std::optional<Day> from, to;
};

std::pair<std::vector<FactRun>, bool> chosenRuns(const Facts& facts, const Period& p) {
  std::vector<FactRun> runs;
  for (auto it = facts.runs.rbegin(); it != facts.runs.rend(); ++it) {
    if (it->state != "finalized") continue;
    const Day day = std::chrono::floor<std::chrono::days>(it->started);
    if ((p.from && day < *p.from) || (p.to && day > *p.to)) continue;
    runs.push_back(*it);
  }
  const size_t limit = p.from || p.to ? 200 : 30;
  const bool truncated = runs.size() > limit;
  if (truncated) runs.resize(limit);
  std::reverse(runs.begin(), runs.end());
  return {runs, truncated};
}

// The counted checks of the run results of the chosen runs.
template <typename Fn>
void eachResultCheck(const Facts& facts, const std::vector<FactRun>& runs, const RegistryFilter& f, Fn fn) {
  for (const FactRun& run : runs) {
    for (const auto& rr : facts.results) {
      if (rr.run != run.id || !selected(facts, rr.reg, f)) continue;
      for (const FactCheck* c : facts.cycle(rr.reg, rr.cycle)) {
        if (c->run == run.id && counted(*c, f)) fn(run, *c);
      }
    }
  }
}

Trend countTrend(const Facts& facts, const Period& p, RegistryFilter f) {
  f.Query.clear();  // not read by the trend
  Trend out;
  out.Group = f.Level == "ingress" ? "site" : "target";
  auto [runs, truncated] = chosenRuns(facts, p);
  out.Truncated = truncated;
  std::map<std::pair<std::string, int64_t>, std::pair<int64_t, int64_t>> points;
  for (const FactRun& run : runs) {
    TrendRun tr{run.id, run.started, run.finalized, 0};
    for (const auto& rr : facts.results) {
      if (rr.run == run.id && selected(facts, rr.reg, f)) tr.Addresses++;
    }
    out.Runs.push_back(tr);
  }
  eachResultCheck(facts, runs, f, [&](const FactRun& run, const FactCheck& c) {
    auto& n = points[{keyOf(c), run.id}];
    n.first++;
    n.second += c.ok ? 1 : 0;
  });
  for (const auto& [k, n] : points) out.Points.push_back(TrendPoint{k.second, k.first, n.first, n.second});
  return out;
}

struct PassTally {
  std::set<int64_t> runs;
  int64_t total = 0, ok = 0;
};

std::pair<AlwaysPass, std::vector<AlwaysPassRow>> countAlwaysPass(const Facts& facts, const Period& p,
                                                                  const RegistryFilter& f) {
  auto [runs, truncated] = chosenRuns(facts, p);
  AlwaysPass sum;
  sum.Runs = static_cast<int64_t>(runs.size());
  sum.Truncated = truncated;
  if (!runs.empty()) {
    sum.FirstRunAt = runs.front().started;
    sum.LastRunAt = runs.back().started;
  }
  std::map<int64_t, PassTally> tally;
  eachResultCheck(facts, runs, f, [&](const FactRun& run, const FactCheck& c) {
    auto& t = tally[c.reg];
    t.runs.insert(run.id);
    t.total++;
    t.ok += c.ok ? 1 : 0;
  });
  std::map<int64_t, WallTime> started;
  for (const auto& r : runs) started[r.id] = r.started;
  std::vector<AlwaysPassRow> rows;
  for (const auto& [reg, t] : tally) {
    sum.Addresses++;
    if (t.ok != t.total) continue;
    sum.Passed++;
    rows.push_back(AlwaysPassRow{facts.addr.at(reg), static_cast<int64_t>(t.runs.size()), t.total,
                                 started[*t.runs.begin()], started[*t.runs.rbegin()]});
  }
  std::sort(rows.begin(), rows.end(), [](const AlwaysPassRow& a, const AlwaysPassRow& b) {
    auto ia = platform::IPAddr::Parse(a.IPAddress), ib = platform::IPAddr::Parse(b.IPAddress);
    return platform::AddressTextLess(ia.value_or(platform::IPAddr()), a.IPAddress, ib.value_or(platform::IPAddr()),
                                     b.IPAddress);
  });
  return {sum, rows};
}

// ---- Answers as text, field by field -------------------------------------------

std::string timeText(const std::optional<WallTime>& t) { return t ? timeToDB(*t) : "none"; }

std::string Render(const Breakdown& b) {
  std::string s = fmt::format("{} addresses={}", b.Group, b.Addresses);
  for (const auto& r : b.Rows) s += fmt::format(" | {} {}/{}", r.Key, r.Total, r.OK);
  return s;
}

std::string RenderIDs(const std::pair<std::vector<RegistrySummary>, int64_t>& page) {
  std::string s = fmt::format("total={}", page.second);
  for (const auto& r : page.first) s += fmt::format(" | {} {}", r.Item.ID, r.Item.IPAddress);
  return s;
}

std::string Render(const LevelResult& l) {
  std::string s = fmt::format("{}/{}", l.Total, l.OK);
  for (const auto& t : l.ByType) s += fmt::format(" {}:{}/{}", t.Type, t.Total, t.OK);
  return s;
}

// Every field of a page.
std::string Render(const std::pair<std::vector<RegistrySummary>, int64_t>& page) {
  std::string s = fmt::format("total={}", page.second);
  for (const auto& r : page.first) {
    const RegistryItem& i = r.Item;
    s += fmt::format(" | {} {} {} {} {} {} {} cycles={} last={} at={} queued={} state={} cycle={} egress={} "
                     "ingress={}",
                     i.ID, i.IPAddress, timeToDB(i.FirstSeenAt), timeToDB(i.LastSeenAt), i.NextCycle,
                     timeToDB(i.CreatedAt), timeToDB(i.UpdatedAt), r.TotalCycles, r.LastResult,
                     timeText(r.LastCheckedAt), r.InQueue, r.CurrentState, r.LastCycleID, Render(r.Egress),
                     Render(r.Ingress));
  }
  return s;
}

std::string Render(const std::vector<Check>& list) {
  std::string s;
  for (const Check& c : list) {
    s += renderCheck(c.IPAddress, c.Source, c.CheckType, c.Target, c.Success, c.ValidatorID, c.LatencyMS, c.Detail,
                     c.CheckedAt);
  }
  return s;
}

std::string Render(const Trend& t) {
  std::string s = fmt::format("{} truncated={}", t.Group, t.Truncated);
  for (const auto& r : t.Runs) {
    s += fmt::format(" | run {} {} {} {}", r.ID, timeToDB(r.StartedAt), timeText(r.FinalizedAt), r.Addresses);
  }
  for (const auto& p : t.Points) s += fmt::format(" | {}@{} {}/{}", p.Key, p.RunID, p.Total, p.OK);
  return s;
}

std::string Render(const AlwaysPass& a, const std::vector<AlwaysPassRow>& rows, int64_t list_runs) {
  std::string s = fmt::format("runs={} truncated={} first={} last={} addresses={} passed={} list_runs={}", a.Runs,
                              a.Truncated, timeText(a.FirstRunAt), timeText(a.LastRunAt), a.Addresses, a.Passed,
                              list_runs);
  for (const auto& r : rows) {
    s += fmt::format(" | {} {} {} {} {}", r.IPAddress, r.RunsChecked, r.Checks, timeToDB(r.FirstRunAt),
                     timeToDB(r.LastRunAt));
  }
  return s;
}

// ---- Generated history along the store's own road ------------------------------

// One check of a cycle.
struct Planned {
  std::string source, type, target;
};

const std::vector<Planned>& checkMenu() {
  static const std::vector<Planned> menu = {
      {"egress", "https", "https://a.example.net/health"},
      {"egress", "https", "https://b.example.net/health"},
      {"egress", "icmp", "198.51.100.10"},
      {"egress", "ssh", "198.51.100.20:22"},
      {"inbound-site-1", "tcp-22", ""},
      {"inbound-site-1", "tcp-443", ""},
      {"inbound-site-1", "tls-443", ""},
      {"inbound-site-2", "tcp-22", ""},
      {"inbound-site-2", "icmp", ""},
      // Spelled in other capitals: counted as the lower case spellings are,
      // but for a type without a hyphen, whose family keeps its capitals.
      {"inbound-site-2", "TCP-8080", ""},
      {"Inbound-Site-3", "tcp-22", ""},
      {"egress", "TCP", "198.51.100.30"},
      // No direction at all.
      {"relay", "tcp-22", ""},
  };
  return menu;
}

std::vector<std::string> addressPool() {
  std::vector<std::string> out;
  for (int i = 1; i <= 9; i++) out.push_back(fmt::format("10.0.0.{}", i));
  for (int i = 1; i <= 6; i++) out.push_back(fmt::format("10.0.1.{}", i * 10));
  for (int i = 1; i <= 4; i++) out.push_back(fmt::format("192.168.5.{}", i));
  for (int i = 1; i <= 3; i++) out.push_back(fmt::format("2001:db8::{}", i));
  return out;
}

// A check of the menu's entry `p` for the queue row `item`.
Check menuCheck(const IPQueueItem& item, const Planned& p, bool ok, WallTime at) {
  Check k;
  k.IPID = item.ID;
  k.IPAddress = item.IPAddress;
  k.AttemptNumber = item.AttemptNumber;
  k.Source = p.source;
  k.CheckType = p.type;
  k.Target = p.target;
  k.Success = ok;
  k.Detail = ok ? "ok" : "refused";
  k.CheckedAt = at;
  return k;
}

// What a check says rewritten in place, in some address's newest cycle.
constexpr std::string_view kRewriteNewestCheck =
    "UPDATE checks SET detail = 'edited', latency_ms = latency_ms + 7, validator_id = 'v-9' WHERE id = "
    "(SELECT MAX(c.id) FROM checks c WHERE c.source = 'egress' AND c.check_type = 'https' AND c.cycle_id = "
    "(SELECT MAX(c2.cycle_id) FROM checks c2 WHERE c2.registry_id = c.registry_id))";

class History {
 public:
  History(DB& db, platform::FakeClock& clock, platform::ContextPtr ctx, uint32_t seed)
      : db_(db), clock_(clock), ctx_(std::move(ctx)), rng_(seed) {}

  bool chance(int percent) { return std::uniform_int_distribution<int>(1, 100)(rng_) <= percent; }

  void exec(std::string_view sql, const Args& args = {}) {
    auto r = db_.Exec(ctx_, sql, args);
    EXPECT_TRUE(r.has_value()) << sql << ": " << r.error().text();
  }

  void upsert(const std::vector<Check>& batch) {
    auto r = db_.UpsertChecksIfOpen(ctx_, batch);
    EXPECT_TRUE(r.has_value()) << r.error().text();
  }

  // One launch: a random part of the pool submitted, each address claimed
  // and checked in turn; some are rechecked within the run, cancelled while
  // checking or deleted once done. Returns the run id.
  int64_t Run() {
    std::vector<std::string> addrs;
    for (const auto& a : addressPool()) {
      if (chance(60)) addrs.push_back(a);
    }
    if (addrs.empty()) addrs.push_back(addressPool().front());
    auto sub = db_.SubmitIPs(ctx_, addrs);
    EXPECT_TRUE(sub.has_value()) << sub.error().text();
    int64_t run = 0;
    int rechecks = 0;
    for (int guard = 0; guard < 100; guard++) {
      exec("UPDATE validators SET state = 'idle', current_ip_id = NULL WHERE validator_id = 'v-1'");
      auto claimed = db_.ClaimNextQueued(ctx_, "v-1", kLease);
      EXPECT_TRUE(claimed.has_value()) << claimed.error().text();
      if (!claimed || !claimed->has_value()) break;
      const IPQueueItem item = **claimed;
      run = db_.GetIPRunID(ctx_, item.ID).value_or(0);
      EXPECT_TRUE(db_.SetFIPAssociated(ctx_, item.ID, "v-1", item.AttemptNumber, "fip", kLease).has_value());
      EXPECT_TRUE(db_.SetChecking(ctx_, item.ID, "v-1", item.AttemptNumber, kLease).has_value());
      std::vector<Check> batch;
      for (const Planned& p : checkMenu()) {
        if (chance(70)) batch.push_back(menuCheck(item, p, chance(75), db_.Now()));
      }
      if (batch.size() > 2 && chance(40)) {
        // Posted in two parts: the second lands in a cycle the first began.
        const auto half = batch.begin() + static_cast<std::ptrdiff_t>(batch.size() / 2);
        upsert(std::vector<Check>(batch.begin(), half));
        upsert(std::vector<Check>(half, batch.end()));
      } else {
        upsert(batch);
      }
      // A repeated report replaces a check: an upsert that moves its outcome,
      // or one that only changes what it says.
      if (!batch.empty() && chance(30)) {
        batch.resize(1);
        batch[0].Success = !batch[0].Success;
        upsert(batch);
      }
      if (!batch.empty() && chance(30)) {
        batch.resize(1);
        batch[0].Detail = "reported again";
        batch[0].LatencyMS = 42;
        upsert(batch);
      }
      if (chance(10)) {
        EXPECT_TRUE(db_.CancelIP(ctx_, item.ID).has_value());
      } else {
        EXPECT_TRUE(db_.SetAggregating(ctx_, item.ID).has_value());
        const char* verdicts[] = {"pass", "partial", "fail"};
        EXPECT_TRUE(db_.FinishIPExpected(ctx_, item.ID, verdicts[rng_() % 3], 13).has_value());
        EXPECT_TRUE(db_.ReleaseFIP(ctx_, item.ID, "v-1").has_value());
      }
      clock_.Advance(1min);
      auto left = db_.QueryInt(ctx_, "SELECT COUNT(*) FROM ip_queue WHERE state = 'queued'");
      if (left && left->value_or(0) > 0 && rechecks < 2 && chance(25)) {
        // Checked again while the run is open: a new cycle of the same run.
        rechecks++;
        EXPECT_TRUE(db_.SubmitIPs(ctx_, {item.IPAddress}).has_value());
      } else if (chance(8)) {
        EXPECT_TRUE(db_.DeleteIP(ctx_, item.ID).has_value());
      }
    }
    clock_.Advance(26h);
    return run;
  }

  // Writes after the fact: a late check into a finalized run's result cycle,
  // a stored check's outcome flipped and one deleted, history pruned, the
  // subnets relabelled and a site renamed.
  void Aftermath(int64_t run) {
    exec(
        "INSERT INTO checks (registry_id, cycle_id, ip_id, ip_address, attempt_number, source, check_type, target, "
        "success, checked_at, run_id, after_verdict) "
        "SELECT rr.registry_id, rr.cycle_id, NULL, rr.ip_address, 1, 'egress', 'https', 'https://late.example.net/', "
        "0, '2024-05-01T10:00:00Z', rr.run_id, 1 FROM run_results rr WHERE rr.run_id = ? "
        "ORDER BY rr.registry_id LIMIT 1 ON CONFLICT DO NOTHING",
        {run});
    exec("UPDATE checks SET success = 1 - success WHERE id = (SELECT MIN(id) FROM checks WHERE run_id = ?)", {run});
    // Check times rewritten: the latest of a cycle made the earliest, one
    // made the latest in another zone, and two of one instant in two forms.
    exec("UPDATE checks SET checked_at = '2020-01-01T00:00:00Z' WHERE id = (SELECT MAX(id) FROM checks WHERE "
         "run_id = ?)",
         {run});
    exec("UPDATE checks SET checked_at = '2030-01-01T05:00:00+05:00' WHERE id = (SELECT MIN(id) FROM checks WHERE "
         "run_id = ? AND source = 'egress')",
         {run});
    exec("UPDATE checks SET checked_at = '2030-01-01 00:00:00' WHERE id = (SELECT MAX(id) FROM checks WHERE "
         "run_id = ? AND source = 'egress')",
         {run});
    exec(kRewriteNewestCheck);
    exec("DELETE FROM checks WHERE id = (SELECT MAX(id) FROM checks WHERE run_id = ? AND source <> 'egress')", {run});
    // A whole newest cycle taken away: the one before it is the newest again.
    exec("DELETE FROM checks WHERE registry_id = (SELECT MIN(registry_id) FROM run_results WHERE run_id = ?1) AND "
         "cycle_id = (SELECT MAX(cycle_id) FROM checks WHERE registry_id = "
         "(SELECT MIN(registry_id) FROM run_results WHERE run_id = ?1))",
         {run});
    // Rows moved by hand: a check to another cycle, a result taken away.
    exec("UPDATE checks SET cycle_id = cycle_id + 1000 WHERE id = (SELECT MAX(id) FROM checks WHERE run_id = ?)", {run});
    exec("DELETE FROM run_results WHERE run_id = ? AND registry_id = (SELECT MAX(registry_id) FROM run_results "
         "WHERE run_id = ?)",
         {run, run});
    auto regs = db_.Query(ctx_, "SELECT id FROM ip_registry ORDER BY id LIMIT 3", {}, [&](const Row& r) {
      pruned_.push_back(r.Int(0));
      return platform::OK();
    });
    EXPECT_TRUE(regs.has_value());
    for (int64_t reg : pruned_) EXPECT_TRUE(db_.PruneRegistryHistory(ctx_, reg, 1).has_value());
    pruned_.clear();
    EXPECT_TRUE(db_.ReplaceSubnets(ctx_, {Subnet{"10.0.0.0/16", fmt::format("office {}", run)}}).has_value());
    EXPECT_TRUE(db_.UpsertSite(ctx_, 1, fmt::format("site-{}", run)).has_value());
  }

 private:
  DB& db_;
  platform::FakeClock& clock_;
  platform::ContextPtr ctx_;
  std::mt19937 rng_;
  std::vector<int64_t> pruned_;
};

// ---- The filters asked ----------------------------------------------------------

RegistryFilter F(std::string level, std::string family, int64_t run = 0, std::string query = "",
                 std::string verdict = "", std::string subnet = "") {
  return RegistryFilter{std::move(query), std::move(verdict), run, std::move(subnet), std::move(level),
                        std::move(family)};
}

const std::vector<std::pair<std::string, std::string>>& scopes() {
  static const std::vector<std::pair<std::string, std::string>> s = {
      {"egress", "https"}, {"egress", "icmp"}, {"egress", "tcp"}, {"egress", "ssh"},
      {"ingress", "tcp"},  {"ingress", "tls"}, {"ingress", "icmp"},
  };
  return s;
}

std::vector<RegistryFilter> breakdownFilters(const Facts& facts) {
  std::vector<RegistryFilter> out;
  std::vector<int64_t> runs{0};
  for (const auto& r : facts.runs) runs.push_back(r.id);
  for (const auto& [level, family] : scopes()) {
    for (int64_t run : runs) {
      out.push_back(F(level, family, run));
      for (const char* v : {"pass", "partial", "fail", "cancelled"}) out.push_back(F(level, family, run, "", v));
      out.push_back(F(level, family, run, "10.0.", ""));
      out.push_back(F(level, family, run, "", "", "10.0.1.0/24"));
      out.push_back(F(level, family, run, "", "", "2001:db8::/64"));
      out.push_back(F(level, family, run, "", "", "172.16.0.0/12"));
      out.push_back(F(level, family, run, ":", "pass", "2001:db8::/32"));
    }
  }
  return out;
}

std::vector<RegistryFilter> periodFilters() {
  std::vector<RegistryFilter> out;
  for (const auto& [level, family] : scopes()) {
    out.push_back(F(level, family));
    out.push_back(F(level, family, 0, "", "", "10.0.0.0/16"));
    out.push_back(F(level, family, 0, "10.0.1.", ""));
    out.push_back(F(level, family, 0, "", "", "172.16.0.0/12"));
    // Subnets that take part of the addresses sharing a /24 or a last group.
    out.push_back(F(level, family, 0, "", "", "10.0.0.0/29"));
    out.push_back(F(level, family, 0, "", "", "2001:db8::2/127"));
  }
  for (const char* level : {"egress", "ingress"}) {
    out.push_back(F(level, ""));
    out.push_back(F(level, "", 0, "", "", "10.0.0.0/24"));
    out.push_back(F(level, "", 0, "", "", "10.0.0.4/30"));
    out.push_back(F(level, "", 0, "192.", ""));
  }
  return out;
}

std::vector<Period> periods(const Facts& facts) {
  std::vector<Period> out{{}};
  if (facts.runs.empty()) return out;
  const Day first = std::chrono::floor<std::chrono::days>(facts.runs.front().started);
  const Day last = std::chrono::floor<std::chrono::days>(facts.runs.back().started);
  out.push_back({first, last});
  out.push_back({first + std::chrono::days(1), first + std::chrono::days(1)});
  out.push_back({std::nullopt, first + std::chrono::days(2)});
  out.push_back({first + std::chrono::days(2), std::nullopt});
  return out;
}

std::string label(const RegistryFilter& f) {
  return fmt::format("level={} family={} run={} query={} verdict={} subnet={}", f.Level, f.Family, f.RunID, f.Query,
                     f.LastResult, f.Subnet);
}

// The filters of the registry listing with a direction: the breakdown's and
// the directions alone.
std::vector<RegistryFilter> pageFilters(const Facts& facts) {
  std::vector<RegistryFilter> out = breakdownFilters(facts);
  std::vector<int64_t> runs{0};
  for (const auto& r : facts.runs) runs.push_back(r.id);
  for (const char* level : {"egress", "ingress"}) {
    for (int64_t run : runs) {
      out.push_back(F(level, "", run));
      out.push_back(F(level, "", run, "", "partial"));
      out.push_back(F(level, "", run, "10.0.0.", "pass", "10.0.0.0/29"));
    }
  }
  return out;
}

// Every answer of `db` compared with the count over `facts`; returns how
// many answers were compared. Every field of the listed pages goes to
// `pages` when given, by filter.
int ExpectSameAnswers(const platform::ContextPtr& ctx, DB& db, const Facts& facts, std::string_view what,
                      std::map<std::string, std::string>* pages = nullptr) {
  int compared = 0;
  for (const RegistryFilter& f : breakdownFilters(facts)) {
    auto got = db.RegistryBreakdown(ctx, f);
    if (!got) {
      ADD_FAILURE() << what << " " << label(f) << ": " << got.error().text();
      continue;
    }
    const Breakdown want = countBreakdown(facts, f);
    EXPECT_EQ(Render(*got), Render(want)) << what << " breakdown " << label(f);
    compared++;
    if (f.RunID > 0 && f.RunID != facts.runs.front().id) continue;
    std::vector<std::string> keys{"no-such-key"};
    for (const auto& row : want.Rows) keys.push_back(row.Key);
    for (const std::string& key : keys) {
      auto list = db.RegistryBreakdownList(ctx, key, f);
      if (!list && !platform::Is(list.error(), ErrNotFound)) {
        ADD_FAILURE() << what << " list " << key << " " << label(f) << ": " << list.error().text();
        continue;
      }
      EXPECT_EQ(list ? Render(*list) : "not found", countBreakdownList(facts, key, f))
          << what << " breakdown list " << key << " " << label(f);
      compared++;
    }
  }
  for (const RegistryFilter& f : pageFilters(facts)) {
    for (auto [limit, offset] : {std::pair<int64_t, int64_t>{3, 2}, {0, 0}}) {
      auto page = db.ListRegistryPage(ctx, f, limit, offset);
      if (!page) {
        ADD_FAILURE() << what << " page " << label(f) << ": " << page.error().text();
        continue;
      }
      const std::string at = fmt::format("{} limit={} offset={}", label(f), limit, offset);
      EXPECT_EQ(RenderIDs(*page), countPage(facts, f, limit, offset)) << what << " page " << at;
      if (pages) (*pages)[at] = Render(*page);
      compared++;
    }
  }
  for (const Period& p : periods(facts)) {
    auto dayText = [](const std::optional<Day>& d) { return d ? timeToDB(WallTime(*d)) : std::string("-"); };
    const std::string span = fmt::format("from={} to={}", dayText(p.from), dayText(p.to));
    for (const RegistryFilter& f : periodFilters()) {
      auto trend = db.RegistryTrend(ctx, p.from, p.to, f);
      auto sum = db.RegistryAlwaysPass(ctx, p.from, p.to, f);
      auto list = db.RegistryAlwaysPassList(ctx, p.from, p.to, f);
      if (!trend || !sum || !list) {
        ADD_FAILURE() << what << " " << label(f) << " " << span << ": failed";
        continue;
      }
      EXPECT_EQ(Render(*trend), Render(countTrend(facts, p, f))) << what << " trend " << label(f) << " " << span;
      auto [want_sum, want_rows] = countAlwaysPass(facts, p, f);
      EXPECT_EQ(Render(*sum, list->first, list->second), Render(want_sum, want_rows, want_sum.Runs))
          << what << " always-pass " << label(f) << " " << span;
      compared += 3;
    }
  }
  return compared;
}

class StatsTablesTest : public testing::QueueTest {
 protected:
  void SetUp() override {
    QueueTest::SetUp();
    AddValidator("v-1");
  }

  // A raw handle on the store's file: no builder, so the statistics are
  // counted from the checks.
  std::shared_ptr<DB> OpenRaw() {
    auto raw = DB::OpenRaw(ctx_, path(), clock_);
    EXPECT_TRUE(raw.has_value()) << raw.error().text();
    return raw.value_or(nullptr);
  }

  void WaitReady(DB& db) {
    auto bounded = platform::Context::WithTimeout(ctx_, 60s);
    auto s = db.WaitRegistryStatsReady(bounded);
    ASSERT_TRUE(s.has_value()) << "summary tables not built within 60 s: " << s.error().text();
  }
};

TEST_F(StatsTablesTest, TablesAndTheCheckCountAgreeOverGeneratedRuns) {
  ASSERT_TRUE(db_->RegistryStatsReady()) << "a new file has nothing to build";
  History h(*db_, clock_, ctx_, 20240501);
  for (int i = 0; i < 5; i++) {
    const int64_t run = h.Run();
    if (i % 2 == 1) h.Aftermath(run);
  }
  // One run left open, with an address in the middle of its checks.
  ASSERT_OK(db_->SubmitIPs(ctx_, {"10.0.0.1", "10.0.0.2"}));
  // First sightings out of id order, two of them the same instant written
  // in two ways: the listings order by the instant, then by id.
  Exec("UPDATE ip_registry SET first_seen_at = '2020-01-01T00:00:00Z' WHERE id = (SELECT MAX(id) FROM ip_registry)");
  Exec("UPDATE ip_registry SET first_seen_at = '2020-01-01T01:00:00+01:00' WHERE id = "
       "(SELECT MIN(id) + 4 FROM ip_registry)");
  Exec("UPDATE ip_registry SET first_seen_at = '2019-12-31T23:59:59.5Z' WHERE id = "
       "(SELECT MIN(id) + 6 FROM ip_registry)");
  Exec(kRewriteNewestCheck);

  // Every answer compared with the plain count, and every field of the
  // listed pages with those of a handle that never reads the tables (which
  // counts from the checks): before and after an address is spelled anew,
  // which moves it to another /24.
  for (const char* round : {"as stored", "an address respelled"}) {
    SCOPED_TRACE(round);
    const Facts facts = ReadFacts(ctx_, *db_);
    ASSERT_GE(facts.runs.size(), 5u);
    std::map<std::string, std::string> tables_pages, checks_pages;
    EXPECT_GT(ExpectSameAnswers(ctx_, *db_, facts, "tables", &tables_pages), 0);
    auto raw = OpenRaw();
    ASSERT_NE(raw, nullptr);
    ASSERT_FALSE(raw->RegistryStatsReady());
    ExpectSameAnswers(ctx_, *raw, facts, "checks", &checks_pages);
    // The whole listing and the pages of filters that narrow no checks: the
    // summaries read from the summary tables are those of the checks.
    ASSERT_TRUE(db_->RegistryStatsReady());
    auto whole = testing::WholeRegistry(ctx_, *db_);
    auto whole_checks = testing::WholeRegistry(ctx_, *raw);
    ASSERT_TRUE(whole.has_value() && whole_checks.has_value());
    EXPECT_EQ(Render({*whole, 0}), Render({*whole_checks, 0})) << "the whole listing";
    std::vector<RegistryFilter> unscoped = {F("", ""), F("", "", 0, "10.0.", "pass"),
                                            F("", "", 0, "", "partial", "10.0.0.0/16")};
    for (const auto& r : facts.runs) unscoped.push_back(F("", "", r.id));
    for (const RegistryFilter& f : unscoped) {
      for (auto [limit, offset] : {std::pair<int64_t, int64_t>{3, 2}, {0, 0}}) {
        auto a = db_->ListRegistryPage(ctx_, f, limit, offset);
        auto b = raw->ListRegistryPage(ctx_, f, limit, offset);
        ASSERT_TRUE(a.has_value() && b.has_value()) << label(f);
        EXPECT_EQ(Render(*a), Render(*b)) << "page " << label(f) << " limit=" << limit;
      }
    }
    for (const auto& [reg, addr] : facts.addr) {
      auto a = db_->GetRegistryByAddress(ctx_, addr);
      auto b = raw->GetRegistryByAddress(ctx_, addr);
      ASSERT_TRUE(a.has_value() && b.has_value()) << addr;
      EXPECT_EQ(Render({{*a}, 0}), Render({{*b}, 0})) << addr;
    }
    (void)raw->Close();
    EXPECT_EQ(tables_pages.size(), checks_pages.size());
    for (const auto& [at, page] : tables_pages) EXPECT_EQ(page, checks_pages[at]) << "page " << at;
    Exec("UPDATE ip_registry SET ip_address = '192.168.5.77' WHERE ip_address = '10.0.0.3'");
  }
}

TEST_F(StatsTablesTest, ABatchIntoACycleThatHasItsRunResultIsCountedInTheRunTablesToo) {
  History h(*db_, clock_, ctx_, 11);
  h.Run();
  // An address being checked whose cycle already has its run result: the
  // batch's checks count in the run's tables as they land, new ones and
  // rewritten ones alike.
  ASSERT_OK(db_->SubmitIPs(ctx_, {"10.0.0.5", "10.0.1.10"}));
  Exec("UPDATE validators SET state = 'idle', current_ip_id = NULL WHERE validator_id = 'v-1'");
  auto claimed = db_->ClaimNextQueued(ctx_, "v-1", kLease);
  ASSERT_TRUE(claimed.has_value() && claimed->has_value());
  const IPQueueItem item = **claimed;
  ASSERT_OK(db_->SetFIPAssociated(ctx_, item.ID, "v-1", item.AttemptNumber, "fip", kLease));
  ASSERT_OK(db_->SetChecking(ctx_, item.ID, "v-1", item.AttemptNumber, kLease));
  std::vector<Check> batch;
  for (const Planned& p : checkMenu()) batch.push_back(menuCheck(item, p, batch.size() % 3 != 0, db_->Now()));
  std::vector<Check> first(batch.begin(), batch.begin() + 4);
  ASSERT_OK(db_->UpsertChecksIfOpen(ctx_, first));
  Exec("INSERT INTO run_results (run_id, registry_id, ip_address, cycle_id, verdict, aggregated_at) "
       "SELECT run_id, registry_id, ip_address, cycle_id, 'partial', '2024-05-01T10:00:00Z' FROM ip_queue "
       "WHERE id = ?",
       {item.ID});
  ASSERT_OK(db_->UpsertChecksIfOpen(ctx_, batch));
  batch.resize(2);
  for (Check& k : batch) k.Success = !k.Success;
  ASSERT_OK(db_->UpsertChecksIfOpen(ctx_, batch));
  // The batch mark is never left behind in the file.
  EXPECT_EQ(db_->QueryInt(ctx_, "SELECT batch FROM stats_progress")->value_or(-1), 0);
  ExpectSameAnswers(ctx_, *db_, ReadFacts(ctx_, *db_), "checks into a cycle with its result");
}

// The checks' upsert rewrites a check whose copy of the newest cycle is
// there: the copy takes the new values, whether the per-check triggers or
// the batch keep it, and for a plain upsert statement too.
TEST_F(StatsTablesTest, AnUpsertOfACheckWhoseCopyIsThereRewritesTheCopy) {
  History h(*db_, clock_, ctx_, 17);
  h.Run();
  for (bool with_result : {false, true}) {
    SCOPED_TRACE(with_result ? "a cycle with its run result (the triggers)" : "a cycle without (the batch)");
    ASSERT_OK(db_->SubmitIPs(ctx_, {"10.0.0.7"}));
    Exec("UPDATE validators SET state = 'idle', current_ip_id = NULL WHERE validator_id = 'v-1'");
    auto claimed = db_->ClaimNextQueued(ctx_, "v-1", kLease);
    ASSERT_TRUE(claimed.has_value() && claimed->has_value());
    ASSERT_OK(db_->SetFIPAssociated(ctx_, (*claimed)->ID, "v-1", (*claimed)->AttemptNumber, "fip", kLease));
    ASSERT_OK(db_->SetChecking(ctx_, (*claimed)->ID, "v-1", (*claimed)->AttemptNumber, kLease));
    auto read = db_->GetIP(ctx_, (*claimed)->ID);
    ASSERT_TRUE(read.has_value()) << read.error().text();
    const IPQueueItem item = *read;
    if (with_result) {
      Exec("INSERT INTO run_results (run_id, registry_id, ip_address, cycle_id, verdict, aggregated_at) "
           "SELECT run_id, registry_id, ip_address, cycle_id, 'partial', '2024-05-01T10:00:00Z' FROM ip_queue "
           "WHERE id = ?",
           {item.ID});
    }
    std::vector<Check> batch;
    for (const Planned& p : checkMenu()) batch.push_back(menuCheck(item, p, true, db_->Now()));
    ASSERT_OK(db_->UpsertChecksIfOpen(ctx_, batch));
    ASSERT_GT(Int("SELECT COUNT(*) FROM stats_latest_checks WHERE registry_id = ?", {item.RegistryID}), 0);
    for (Check& k : batch) {
      k.Success = false;
      k.Detail = "reported again";
      k.LatencyMS = 99;
    }
    ASSERT_OK(db_->UpsertChecksIfOpen(ctx_, batch));
    EXPECT_EQ(Int("SELECT COUNT(*) FROM stats_latest_checks WHERE registry_id = ? AND (detail <> 'reported again' OR "
                  "success <> 0 OR latency_ms <> 99)",
                  {item.RegistryID}),
              0);
    ExpectSameAnswers(ctx_, *db_, ReadFacts(ctx_, *db_), "upserted again");
    Exec("INSERT INTO checks (registry_id, cycle_id, ip_id, ip_address, attempt_number, validator_id, source, "
         "check_type, target, success, latency_ms, detail, checked_at, created_at, recorded_at, run_id) "
         "SELECT registry_id, cycle_id, ip_id, ip_address, attempt_number, validator_id, source, check_type, target, "
         "1, 5, 'upserted by hand', checked_at, created_at, recorded_at, run_id FROM checks WHERE registry_id = ? "
         "AND cycle_id = ? ON CONFLICT (registry_id, cycle_id, source, check_type, target) DO UPDATE SET "
         "success = excluded.success, latency_ms = excluded.latency_ms, detail = excluded.detail",
         {item.RegistryID, item.CycleID});
    EXPECT_EQ(Int("SELECT COUNT(*) FROM stats_latest_checks WHERE registry_id = ? AND detail <> 'upserted by hand'",
                  {item.RegistryID}),
              0);
    ExpectSameAnswers(ctx_, *db_, ReadFacts(ctx_, *db_), "upserted by a statement");
    ASSERT_OK(db_->CancelIP(ctx_, item.ID));
  }
}

TEST_F(StatsTablesTest, AFileWithoutTheTablesReadsTheSameBeforeAndAfterTheyAreBuilt) {
  History h(*db_, clock_, ctx_, 7);
  for (int i = 0; i < 4; i++) h.Aftermath(h.Run());
  const Facts facts = ReadFacts(ctx_, *db_);
  ASSERT_OK(dropRegistryStatsTables(ctx_, *db_));
  (void)db_->Close();
  db_.reset();

  {
    // Before: the file as an older build left it, counted from the checks.
    auto raw = OpenRaw();
    ASSERT_NE(raw, nullptr);
    ExpectSameAnswers(ctx_, *raw, facts, "before the build");
    EXPECT_EQ(raw->QueryInt(ctx_, "SELECT COUNT(*) FROM sqlite_schema WHERE name LIKE 'stats_%'")->value_or(-1), 0);
    (void)raw->Close();
  }
  Reopen();  // starts the builder
  ExpectSameAnswers(ctx_, *db_, facts, "while building");
  WaitReady(*db_);
  ExpectSameAnswers(ctx_, *db_, facts, "after the build");
}

TEST_F(StatsTablesTest, AHandleWithoutTheTablesTakesBatchesAsBefore) {
  ASSERT_OK(dropRegistryStatsTables(ctx_, *db_));
  (void)db_->Close();
  db_.reset();
  auto raw = OpenRaw();
  ASSERT_NE(raw, nullptr);
  History h(*raw, clock_, ctx_, 21);
  h.Run();
  const Facts facts = ReadFacts(ctx_, *raw);
  EXPECT_FALSE(facts.checks.empty());
  (void)raw->Close();
  Reopen();
  WaitReady(*db_);
  ExpectSameAnswers(ctx_, *db_, facts, "built after batches on a handle without the tables");
}

TEST_F(StatsTablesTest, WritesBetweenTheBuildersStepsAreCountedOnce) {
  History h(*db_, clock_, ctx_, 99);
  for (int i = 0; i < 3; i++) h.Run();
  ASSERT_OK(dropRegistryStatsTables(ctx_, *db_));
  (void)db_->Close();
  db_.reset();

  // The build driven by hand in steps of one registry id, with the store at
  // work between them: checks upserted, results recorded, runs finalized,
  // history pruned, checks changed after the fact.
  auto raw = OpenRaw();
  ASSERT_NE(raw, nullptr);
  ASSERT_OK(ensureRegistryStatsTables(ctx_, *raw));
  History during(*raw, clock_, ctx_, 100);
  int steps = 0, interleaved = 0;
  for (bool done = false; !done; steps++) {
    ASSERT_LT(steps, 5000) << "the build does not end";
    auto r = raw->InTx(ctx_, [&](Tx& tx) { return buildRegistryStatsStep(ctx_, tx, 1); });
    ASSERT_TRUE(r.has_value()) << r.error().text();
    done = *r == BuilderStep::kDone;
    if (steps % 9 == 4 && interleaved < 5) {
      interleaved++;
      const int64_t run = during.Run();
      during.Aftermath(run);
    }
  }
  EXPECT_GT(steps, 20);
  const Facts facts = ReadFacts(ctx_, *raw);
  (void)raw->Close();

  Reopen();
  ASSERT_TRUE(db_->RegistryStatsReady()) << "the build was finished by hand";
  ExpectSameAnswers(ctx_, *db_, facts, "built between writes");
}

TEST_F(StatsTablesTest, TablesOfAnotherVersionAreBuiltAgain) {
  History h(*db_, clock_, ctx_, 3);
  h.Run();
  const Facts facts = ReadFacts(ctx_, *db_);
  auto listed = testing::WholeRegistry(ctx_, *db_);
  ASSERT_TRUE(listed.has_value()) << listed.error().text();
  // Wrong counts under another version's mark: they must not be read.
  Exec("UPDATE stats_run_keys SET total = total + 5");
  Exec("UPDATE stats_latest SET ok = 0");
  Exec("UPDATE stats_progress SET version = version + 100");
  // The checked cycles as the version before made them, with the count of
  // the checks its two spellings of the classification disagreed on, and
  // wrong counts.
  Exec("ALTER TABLE registry_cycles ADD COLUMN odd INTEGER NOT NULL DEFAULT 1");
  Exec("UPDATE registry_cycles SET checks = checks + 1, ok = 0");
  Exec("UPDATE registry_cycles_progress SET version = version - 1");
  Reopen();
  WaitReady(*db_);
  ExpectSameAnswers(ctx_, *db_, facts, "rebuilt");
  auto relisted = testing::WholeRegistry(ctx_, *db_);
  ASSERT_TRUE(relisted.has_value()) << relisted.error().text();
  EXPECT_EQ(Render({*relisted, 0}), Render({*listed, 0})) << "the whole listing";
  EXPECT_EQ(Int("SELECT COUNT(*) FROM pragma_table_info('registry_cycles') WHERE name = 'odd'"), 0);
}

TEST_F(StatsTablesTest, CloseStopsTheBuilderPromptly) {
  History h(*db_, clock_, ctx_, 5);
  for (int i = 0; i < 2; i++) h.Run();
  for (int i = 0; i < 5; i++) {
    Reopen();
    ASSERT_OK(dropRegistryStatsTables(ctx_, *db_));
    Reopen();  // a builder with a whole file to read
    ASSERT_OK(db_->Close());
    auto after = db_->RegistryBreakdown(ctx_, F("egress", "https"));
    EXPECT_TRUE(!after.has_value() && platform::Is(after.error(), ErrClosed));
  }
}


// A build step that keeps failing is logged at ERROR the first time, then at
// most once a minute, while the waits between tries double up to a minute;
// once it gets through, the build goes on and says when it is done.
TEST_F(StatsTablesTest, AFailingBuildStepIsLoggedAndRetriedLessOftenUntilItGetsThrough) {
  History h(*db_, clock_, ctx_, 13);
  h.Run();
  const Facts facts = ReadFacts(ctx_, *db_);
  // The tables to be built again, and an obstacle to every count they take.
  Exec("UPDATE stats_progress SET latest_upto = 0, run_at = 0, run_upto = 0");
  Exec("CREATE TRIGGER obstacle BEFORE INSERT ON stats_latest BEGIN SELECT RAISE(ABORT, 'disk quota exceeded'); END");
  auto kept = std::make_shared<KeptLines>();
  options_.log = KeptLines::Logger(kept);
  Reopen();
  EXPECT_EQ(kept->With({"level=INFO", "msg=\"building derived tables in the background\"",
                        "tables=\"registry statistics\"", "parts=\"newest cycles, runs\""}).size(), 1u);
  EXPECT_EQ(kept->With({"level=INFO", "msg=\"derived tables ready\"", "tables=\"run digests\""}).size(), 1u);

  const std::initializer_list<std::string_view> failed = {"level=ERROR", "msg=\"build registry statistics tables\"",
                                                          "err=\"disk quota exceeded\""};
  ASSERT_TRUE(kept->WaitFor(1, failed)) << "the failure was not logged";
  EXPECT_EQ(kept->With({"level=ERROR", "failures=1", "retry_in=1s"}).size(), 1u);
  // Tried again after 1, 2, 4, 8, 16 and 32 s: the sixth try is the first a
  // minute after the line, and its line counts the five before it with it.
  platform::Duration waited{};
  for (int64_t wait : {1, 2, 4, 8, 16, 32}) {
    ASSERT_TRUE(clock_.WaitForTimers(1)) << "no wait before the next try";
    EXPECT_EQ(kept->With(failed).size(), 1u) << "logged again " << waited.count() / 1'000'000'000 << " s after";
    clock_.Advance(std::chrono::seconds(wait));
    waited += std::chrono::seconds(wait);
  }
  ASSERT_TRUE(kept->WaitFor(2, failed)) << "not logged again a minute later";
  EXPECT_EQ(kept->With({"level=ERROR", "failures=6", "retry_in=1m0s"}).size(), 1u);
  EXPECT_FALSE(db_->RegistryStatsReady());

  Exec("DROP TRIGGER obstacle");
  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(std::chrono::minutes(1));
  WaitReady(*db_);
  ASSERT_TRUE(kept->WaitFor(1, {"level=INFO", "msg=\"build registry statistics tables recovered\"", "failures=7"}));
  ASSERT_TRUE(kept->WaitFor(1, {"level=INFO", "msg=\"derived tables ready\"", "tables=\"registry statistics\"",
                                "took=2m3s"}));
  ExpectSameAnswers(ctx_, *db_, facts, "built once the obstacle went");
  // Each part that was built said when it was ready, in the order of the
  // build; the checked cycles, ready all along, said nothing.
  const auto ready = kept->With({"level=INFO", "msg=\"derived table ready\"", "tables=\"registry statistics\""});
  ASSERT_EQ(ready.size(), 2u);
  EXPECT_NE(ready[0].find("part=\"newest cycles\""), std::string::npos) << ready[0];
  EXPECT_NE(ready[1].find("part=runs"), std::string::npos) << ready[1];
}

}  // namespace
}  // namespace db
