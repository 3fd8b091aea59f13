// Tests of the registry statistics: the breakdown per target or site and its
// check list, the trend over finalized runs, and the always-pass view.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/db/db.h"
#include "internal/db/internal.h"
#include "internal/db/testutil.h"
#include "internal/platform/errors.h"
#include "internal/platform/timetext.h"

namespace db {
namespace {

using namespace std::chrono_literals;
using testing::T;
using Strings = std::vector<std::string>;

// RunThrough passes this lease when it claims, associates and checks an address. It moves the test
// clock only after the release, so a lease cannot run out halfway through an address.
constexpr platform::Duration kLease = 90s;

// A RegistryFilter for tables of cases, every field defaulted.
struct Filter {
  std::string Query = "";
  std::string LastResult = "";
  int64_t RunID = 0;
  std::string Subnet = "";
  std::string Level = "";
  std::string Family = "";
  // The fields go into RegistryFilter by position, so this list has to keep that struct's field
  // order. Five of the six are strings, and two of them swapped would still compile. The
  // conversion is implicit, which lets the cases pass a Filter straight to the store's calls.
  operator RegistryFilter() const { return RegistryFilter{Query, LastResult, RunID, Subnet, Level, Family}; }
};

// One check of a cycle.
struct C {
  // Tests fill this by position, so a short form such as {"egress", "icmp"} means an empty target
  // and a passed check. A failed check without a target has to write the empty string first:
  // {"inbound-site-1", "tcp-443", "", false}.
  std::string source;
  std::string type;
  std::string target = "";
  bool ok = true;
};
using Plan = std::vector<std::pair<std::string, std::vector<C>>>;

// Zero passes is tested before equality, so an empty list gives "fail" although 0 of 0 would also
// count as equal. Two passes out of three give "partial".
std::string VerdictOf(const std::vector<C>& checks) {
  size_t ok = std::count_if(checks.begin(), checks.end(), [](const C& c) { return c.ok; });
  if (ok == 0) return "fail";
  return ok == checks.size() ? "pass" : "partial";
}

// The UTC day of a time, as the HTTP API passes a period's bounds.
std::optional<Day> DayOf(std::optional<WallTime> t) {
  // A missing bound stays missing, which leaves that side of the period open. The floor drops the
  // time of day: 17:45 on May 3 and 06:00 on May 3 become the same day.
  if (!t) return std::nullopt;
  return std::chrono::floor<std::chrono::days>(*t);
}

// Fixture with two ways to fill the store. RunThrough drives the store's own calls, so run
// results, cycles and checks come out as the queue writes them. The Add methods insert rows
// directly and suit cases that need chosen ids, odd time texts or checks that disagree with their
// run. The Must methods then call one statistic each and return its value.
class StatsTest : public testing::QueueTest {
 protected:
  void SetUp() override {
    // The base set-up runs first because the validator is stored through the fixture it prepares.
    // RunThrough claims as "v-1", so a test that calls FreshStore and then wants a validator has
    // to add it again.
    QueueTest::SetUp();
    AddValidator("v-1");
  }

  // One check run along the store's own road: the addresses are submitted
  // (opening a run when none is open), then each in turn is claimed, checked
  // with its checks, aggregated and released, a minute apart. The run
  // finalizes with the last verdict. Returns the run id.
  int64_t RunThrough(const Plan& plan) {
    Strings addrs;
    for (const auto& p : plan) addrs.push_back(p.first);
    // The whole plan is submitted in one call, and the loop below expects the claims to come back
    // in the same order. A plan therefore has to list its addresses in the order they are to be
    // checked.
    auto sub = db_->SubmitIPs(ctx_, addrs);
    EXPECT_TRUE(sub.has_value()) << sub.error().text();
    int64_t run = -1;
    for (const auto& [addr, checks] : plan) {
      SCOPED_TRACE(addr);
      auto claimed = db_->ClaimNextQueued(ctx_, "v-1", kLease);
      // This tells a failed call (no outer value) from an empty queue (no inner value); either
      // ends the helper with -1 and a recorded failure, because the later steps have no item to
      // work on.
      if (!claimed || !claimed->has_value()) {
        ADD_FAILURE() << "nothing claimed";
        return -1;
      }
      const int64_t id = (*claimed)->ID;
      EXPECT_EQ((*claimed)->IPAddress, addr);
      // The attempt number from the claim is handed to the two lease steps that follow, tying them
      // to this attempt. The checks below take theirs from the item as read back after those
      // steps.
      const int64_t attempt = (*claimed)->AttemptNumber;
      EXPECT_TRUE(db_->SetFIPAssociated(ctx_, id, "v-1", attempt, "fip-" + addr, kLease).has_value());
      EXPECT_TRUE(db_->SetChecking(ctx_, id, "v-1", attempt, kLease).has_value());
      auto item = db_->GetIP(ctx_, id);
      EXPECT_TRUE(item.has_value());
      std::vector<Check> batch;
      for (const C& c : checks) {
        Check k;
        k.IPID = id;
        k.IPAddress = addr;
        k.AttemptNumber = item ? item->AttemptNumber : 0;
        // Only egress checks name the validator. For an inbound check the site is already in the
        // source, and the validator stays empty.
        k.ValidatorID = c.source == "egress" ? "v-1" : "";
        k.Source = c.source;
        k.CheckType = c.type;
        k.Target = c.target;
        k.Success = c.ok;
        k.LatencyMS = 12;
        k.Detail = c.ok ? "" : "refused";
        k.CheckedAt = db_->Now();
        batch.push_back(std::move(k));
      }
      // The call answers with one flag per check, and a single false means that check was not
      // written. The test looks at the flags as well as at the call, since a refused write would
      // otherwise show up only as wrong counts later.
      auto written = db_->UpsertChecksIfOpen(ctx_, batch);
      EXPECT_TRUE(written.has_value() &&
                  std::all_of(written->begin(), written->end(), [](bool w) { return w; }));
      EXPECT_TRUE(db_->SetAggregating(ctx_, id).has_value());
      // The verdict and the number of checks both come from the same list that was just written,
      // so the stored result agrees with the stored checks.
      EXPECT_TRUE(db_->FinishIPExpected(ctx_, id, VerdictOf(checks), static_cast<int64_t>(checks.size())).has_value());
      EXPECT_TRUE(db_->ReleaseFIP(ctx_, id, "v-1").has_value());
      auto r = db_->GetIPRunID(ctx_, id);
      run = r.value_or(-1);
      clock_.Advance(1min);
    }
    // The run is finalized only once its last address is finished, so this also proves that the
    // plan left nothing open. An empty plan would fail here, as run would still be -1.
    EXPECT_EQ(Text("SELECT state FROM check_runs WHERE id = ?", {run}), "finalized");
    // The hour puts a clear gap between the starts of successive runs. A run over four addresses
    // moves the clock by 64 minutes in total.
    clock_.Advance(1h);
    return run;
  }

  // A registry row without a queue row.
  int64_t AddRegistry(const std::string& addr, std::string_view first_seen = "2024-05-01T09:00:00Z") {
    // The first-seen text is stored exactly as given and reused for the other three times, so a
    // test can choose a spelling such as "2024-05-01 10:30:00" and see how it is compared.
    Exec(
        "INSERT INTO ip_registry (ip_address, first_seen_at, last_seen_at, next_cycle, created_at, updated_at) "
        "VALUES (?, ?, ?, 1, ?, ?)",
        {addr, first_seen, first_seen, first_seen, first_seen});
    return Int("SELECT id FROM ip_registry WHERE ip_address = ?", {addr});
  }

  // A check run row with an explicit start; finalized runs get a finish time.
  int64_t AddRun(std::string_view started_at, std::string_view state = "finalized",
                 std::optional<int64_t> id = std::nullopt) {
    // Finalized runs share one fixed finish time, and runs in other states store NULL. The start
    // text goes in unchecked, which is how a test can plant one that does not parse. A missing id
    // is bound as NULL, and SQLite then picks the next one.
    std::optional<std::string> fin;
    if (state == "finalized") fin = "2024-06-01T00:00:00Z";
    auto r = db_->Exec(ctx_, "INSERT INTO check_runs (id, kind, state, started_at, finalized_at) VALUES (?, 'manual', ?, ?, ?)",
                       {id, state, started_at, fin});
    EXPECT_TRUE(r.has_value()) << r.error().text();
    return r ? r->last_insert_id : -1;
  }

  // The address is looked up from the registry id inside the statement, so the result cannot name
  // an address that differs from its registry row. The row has to exist first.
  void AddResult(int64_t run, int64_t reg, int64_t cycle, std::string_view verdict = "pass") {
    Exec(
        "INSERT INTO run_results (run_id, registry_id, ip_address, cycle_id, verdict, aggregated_at) "
        "VALUES (?, ?, (SELECT ip_address FROM ip_registry WHERE id = ?), ?, ?, '2024-05-01T10:00:00Z')",
        {run, reg, reg, cycle, verdict});
  }

  // The check has no queue item (ip_id is NULL) and its run may be NULL too. Cycle and run are
  // separate arguments, so a test can write a check whose run is not the one its cycle belongs to.
  void AddCheck(int64_t reg, int64_t cycle, std::optional<int64_t> run, const C& c) {
    Exec(
        "INSERT INTO checks (registry_id, cycle_id, ip_id, ip_address, attempt_number, source, check_type, target, "
        "success, checked_at, run_id) "
        "VALUES (?, ?, NULL, (SELECT ip_address FROM ip_registry WHERE id = ?), 1, ?, ?, ?, ?, '2024-05-01T10:00:00Z', ?)",
        {reg, cycle, reg, c.source, c.type, c.target, c.ok, run});
  }

  // A run result of the address in cycle `cycle` with its checks in the run.
  void AddChecked(int64_t run, int64_t reg, int64_t cycle, const std::vector<C>& checks) {
    // Result and checks carry the same run and cycle, and the verdict is derived from the checks.
    // Tests that need a stray check add it with AddCheck on its own.
    AddResult(run, reg, cycle, VerdictOf(checks));
    for (const C& c : checks) AddCheck(reg, cycle, run, c);
  }

  Breakdown MustBreakdown(const RegistryFilter& f) {
    // A failed call is recorded and replaced by an empty value, so the test goes on and its later
    // comparisons fail without reading a missing result. The other Must helpers work the same way.
    auto r = db_->RegistryBreakdown(ctx_, f);
    EXPECT_TRUE(r.has_value()) << r.error().text();
    return r.value_or(Breakdown{});
  }

  Trend MustTrend(std::optional<WallTime> from, std::optional<WallTime> to, const RegistryFilter& f) {
    auto r = db_->RegistryTrend(ctx_, DayOf(from), DayOf(to), f);
    EXPECT_TRUE(r.has_value()) << r.error().text();
    return r.value_or(Trend{});
  }

  AlwaysPass MustSummary(std::optional<WallTime> from, std::optional<WallTime> to, const RegistryFilter& f) {
    auto r = db_->RegistryAlwaysPass(ctx_, DayOf(from), DayOf(to), f);
    EXPECT_TRUE(r.has_value()) << r.error().text();
    return r.value_or(AlwaysPass{});
  }

  std::pair<std::vector<AlwaysPassRow>, int64_t> MustList(std::optional<WallTime> from, std::optional<WallTime> to,
                                                          const RegistryFilter& f) {
    auto r = db_->RegistryAlwaysPassList(ctx_, DayOf(from), DayOf(to), f);
    EXPECT_TRUE(r.has_value()) << r.error().text();
    // The fallback count is -1 because 0 is a valid number of runs, so a failed call cannot pass
    // for an empty period.
    return r.value_or(std::pair<std::vector<AlwaysPassRow>, int64_t>{{}, -1});
  }
};

// "key total/ok" per row, for compact comparisons.
Strings Rows(const Breakdown& b) {
  Strings out;
  for (const auto& r : b.Rows) out.push_back(fmt::format("{} {}/{}", r.Key, r.Total, r.OK));
  return out;
}

Strings Points(const Trend& t) {
  Strings out;
  // The key comes first and may be empty: an egress icmp check without a target in run 7 prints as
  // "@7 1/1".
  for (const auto& p : t.Points) out.push_back(fmt::format("{}@{} {}/{}", p.Key, p.RunID, p.Total, p.OK));
  return out;
}

Strings Addrs(const std::vector<AlwaysPassRow>& rows) {
  Strings out;
  for (const auto& r : rows) out.push_back(r.IPAddress);
  return out;
}

// ---- Breakdown ------------------------------------------------------------------

using BreakdownTest = StatsTest;

TEST_F(BreakdownTest, RowsByPassesThenKeyBytes) {
  // Every address passed A; two passed B, one failed it. The equal-pass keys
  // come in byte order (upper case before lower case). The icmp, ingress and
  // "httpsx" checks are outside egress https.
  const C a{"egress", "https", "https://A"}, b{"egress", "https", "https://B"}, bad_b{"egress", "https", "https://B", false};
  // The type "https-alt" belongs to the https family while "httpsx" does not, so the family
  // matches the bare name or the name followed by a hyphen, not any type that starts with it.
  const C lo_a{"egress", "https-alt", "https://a"}, lo_c{"egress", "https", "https://C"};
  const C noise1{"egress", "icmp", "https://A", false}, noise2{"inbound-site-1", "https", "https://A", false},
      noise3{"egress", "httpsx", "https://A", false};
  RunThrough({{"10.0.0.1", {a, b, lo_a, noise1, noise2, noise3}},
              {"10.0.0.2", {a, b, lo_c}},
              {"10.0.0.3", {a, bad_b}}});
  Breakdown bd = MustBreakdown(Filter{.Level = "egress", .Family = "https"});
  EXPECT_EQ(bd.Group, "target");
  EXPECT_EQ(bd.Addresses, 3);
  EXPECT_EQ(Rows(bd), (Strings{"https://A 3/3", "https://B 3/2", "https://C 1/1", "https://a 1/1"}));
}

TEST_F(BreakdownTest, IngressCountsEverySitePortUnderTheFamily) {
  RunThrough({{"10.0.0.1",
               {{"inbound-site-1", "tcp-22"}, {"inbound-site-1", "tcp-443", "", false}, {"inbound-site-1", "icmp"},
                {"inbound-site-2", "tcp-22"}, {"egress", "tcp-22"}}},
              {"10.0.0.2", {{"inbound-site-2", "tcp-22"}, {"inbound-site-2", "tcp-443"}}}});
  // Totals count checks, not addresses. Site 2 gets one tcp check from the first address and two
  // from the second, giving 3/3. Site 1 gets tcp-22 and the failed tcp-443, giving 2/1, with its
  // icmp check left out.
  Breakdown bd = MustBreakdown(Filter{.Level = "ingress", .Family = "tcp"});
  EXPECT_EQ(bd.Group, "site");
  EXPECT_EQ(bd.Addresses, 2);
  EXPECT_EQ(Rows(bd), (Strings{"inbound-site-2 3/3", "inbound-site-1 2/1"}));
}

TEST_F(BreakdownTest, OnlyTheNewestCheckedCycleCounts) {
  // 10.0.0.1 passed A in its first cycle; its newest cycle has only ingress
  // checks, so it drops out of the egress rows and of the address count.
  // 10.0.0.2 failed A first and passed it in its newest cycle.
  const C a{"egress", "https", "A"}, bad_a{"egress", "https", "A", false};
  RunThrough({{"10.0.0.1", {a}}, {"10.0.0.2", {bad_a}}});
  RunThrough({{"10.0.0.1", {{"inbound-site-1", "https"}}}, {"10.0.0.2", {a}}});
  Breakdown bd = MustBreakdown(Filter{.Level = "egress", .Family = "https"});
  EXPECT_EQ(bd.Addresses, 1);
  EXPECT_EQ(Rows(bd), (Strings{"A 1/1"}));
  auto list = db_->RegistryBreakdownList(ctx_, "A", Filter{.Level = "egress", .Family = "https"});
  ASSERT_OK(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].IPAddress, "10.0.0.2");
  EXPECT_TRUE((*list)[0].Success);
}

// Query, subnet, run, direction, family and verdict together, each of them
// leaving out its own address, so that any argument out of its place changes
// the counts.
class BreakdownFilterTest : public StatsTest {
 protected:
  void SetUp() override {
    StatsTest::SetUp();
    const C a{"egress", "https", "A"}, b{"egress", "https", "B"}, bad_a{"egress", "https", "A", false},
        bad_b{"egress", "https", "B", false};
    run1_ = RunThrough({{"10.1.0.3", {bad_a}}});  // not in run 2
    run2_ = RunThrough({
        {"10.1.0.1", {a, bad_b, {"egress", "icmp", "", false}}},  // counted: partial
        {"10.1.0.2", {a, b}},                                    // counted: pass
        {"10.1.2.3", {a, bad_b}},                                // the query leaves it out
        {"10.2.0.1", {bad_a}},                                   // outside the subnet
        {"10.1.0.4", {{"inbound-site-1", "https"}}},              // no egress check
    });
    run3_ = RunThrough({{"10.1.0.1", {bad_a, bad_b}}});  // a later cycle, outside run 2
    // A check in 10.1.0.1's run-2 cycle that carries another run: never counted.
    const int64_t reg = Int("SELECT id FROM ip_registry WHERE ip_address = '10.1.0.1'");
    AddCheck(reg, Int("SELECT cycle_id FROM run_results WHERE run_id = ? AND registry_id = ?", {run2_, reg}), run1_,
             {"egress", "https", "C", false});
  }
  // Filled in by SetUp in ascending order, which lets a test use run3_ + 1 as a run that does not
  // exist. A run id of 0 in a filter means no run is chosen.
  int64_t run1_ = 0, run2_ = 0, run3_ = 0;
};

TEST_F(BreakdownFilterTest, EveryFilterFieldTogether) {
  struct Case {
    std::string verdict;
    Strings rows;
    int64_t addresses;
    Strings list_b;  // RegistryBreakdownList of key B: address and outcome
  };
  const std::vector<Case> cases = {
      {"", {"A 2/2", "B 2/1"}, 2, {"10.1.0.1 false", "10.1.0.2 true"}},
      {"partial", {"A 1/1", "B 1/0"}, 1, {"10.1.0.1 false"}},
      {"pass", {"A 1/1", "B 1/1"}, 1, {"10.1.0.2 true"}},
      {"fail", {}, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("verdict " + c.verdict);
    const Filter f{.Query = ".0.", .LastResult = c.verdict, .RunID = run2_, .Subnet = "10.1.0.0/16",
                   .Level = "egress", .Family = "https"};
    Breakdown bd = MustBreakdown(f);
    EXPECT_EQ(Rows(bd), c.rows);
    EXPECT_EQ(bd.Addresses, c.addresses);
    auto page = db_->ListRegistryPage(ctx_, f, 0, 0);
    ASSERT_OK(page);
    EXPECT_EQ(bd.Addresses, page->second);

    auto list = db_->RegistryBreakdownList(ctx_, "B", f);
    // A key without checks is reported as not found and not as an empty list, so an empty
    // expectation here stands for the error.
    if (c.list_b.empty()) {
      ASSERT_FALSE(list.has_value());
      EXPECT_TRUE(platform::Is(list.error(), ErrNotFound));
      continue;
    }
    ASSERT_OK(list);
    Strings got;
    for (const auto& k : *list) got.push_back(fmt::format("{} {}", k.IPAddress, k.Success));
    EXPECT_EQ(got, c.list_b);
  }
}

TEST_F(BreakdownFilterTest, RunFilterCountsTheRunsResultCycleOnly) {
  struct Case {
    std::string name;
    int64_t run;
    Strings rows;
    int64_t addresses;
  };
  // In run 2, A has checks from four addresses with one failure (4/3) and B from three with two
  // failures (3/1). The stray check C carries run 1's id but lies in a cycle that is not run 1's
  // result, so it stays out of the run 1 case too: the run id and the result's cycle both have to
  // match.
  const std::vector<Case> cases = {
      // 10.1.0.1 counts with its run-2 cycle, not its later failing one.
      {"run 2", run2_, {"A 4/3", "B 3/1"}, 4},
      {"run 1", run1_, {"A 1/0"}, 1},
      {"run 3", run3_, {"A 1/0", "B 1/0"}, 1},
      // Without a run each address's newest cycle: 10.1.0.1 from run 3.
      {"no run", 0, {"A 5/2", "B 3/1"}, 5},
      {"unknown run", run3_ + 1, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Breakdown bd = MustBreakdown(Filter{.RunID = c.run, .Level = "egress", .Family = "https"});
    EXPECT_EQ(Rows(bd), c.rows);
    EXPECT_EQ(bd.Addresses, c.addresses);
  }
}

TEST_F(BreakdownTest, FilterThatSelectsNothing) {
  RunThrough({{"10.0.0.1", {{"egress", "https", "A"}}}});
  // Each filter is valid but matches no address: a subnet without addresses, a verdict nobody has,
  // and a query found in no address. The breakdown then succeeds with no rows, while the list for
  // a key answers not found.
  const std::vector<Filter> filters = {
      {.Subnet = "192.168.0.0/16", .Level = "egress", .Family = "https"},
      {.LastResult = "cancelled", .Level = "egress", .Family = "https"},
      {.Query = "10.9", .Level = "egress", .Family = "https"},
  };
  for (const Filter& f : filters) {
    SCOPED_TRACE(f.Subnet + f.LastResult + f.Query);
    Breakdown bd = MustBreakdown(f);
    EXPECT_TRUE(bd.Rows.empty());
    EXPECT_EQ(bd.Addresses, 0);
    auto list = db_->RegistryBreakdownList(ctx_, "A", f);
    ASSERT_FALSE(list.has_value());
    EXPECT_TRUE(platform::Is(list.error(), ErrNotFound));
  }
}

TEST_F(BreakdownTest, ListOrderAndFields) {
  // First seen: .2 in SQLite's form at 10:30 (before .1 as text, after it as
  // an instant), .1 at 10:00, .3 at 10:00 with a higher id.
  const int64_t r2 = AddRegistry("10.0.0.2", "2024-05-01 10:30:00");
  const int64_t r1 = AddRegistry("10.0.0.1", "2024-05-01T10:00:00Z");
  const int64_t r3 = AddRegistry("10.0.0.3", "2024-05-01T10:00:00Z");
  for (int64_t reg : {r1, r2, r3}) {
    // tcp-443 is written before tcp-22 so that insertion order differs from the expected order by
    // type. No run or run result exists here, which shows that the breakdown without a run needs
    // only the checks.
    AddCheck(reg, 1, std::nullopt, {"egress", "tcp-443", "T"});
    AddCheck(reg, 1, std::nullopt, {"egress", "tcp-22", "T"});
  }
  AddCheck(r3, 1, std::nullopt, {"egress", "tcp-80", "T", false});
  AddCheck(r2, 1, std::nullopt, {"egress", "tcp-80", "T", false});
  AddCheck(r1, 1, std::nullopt, {"egress", "tcp-22", "U", false});  // another key
  Exec("UPDATE checks SET validator_id = 'v-9', latency_ms = 34, detail = 'd' WHERE registry_id = ?", {r1});

  auto list = db_->RegistryBreakdownList(ctx_, "T", Filter{.Level = "egress", .Family = "tcp"});
  ASSERT_OK(list);
  Strings got;
  for (const auto& k : *list) got.push_back(fmt::format("{} {} {}", k.IPAddress, k.CheckType, k.Success));
  // Failed checks come first, then each group goes by first-seen instant, registry id and check
  // type. Among the failures .3 (10:00) precedes .2 (10:30). Among the passes .1 and .3 share
  // 10:00, and the lower id puts .1 first.
  EXPECT_EQ(got, (Strings{"10.0.0.3 tcp-80 false", "10.0.0.2 tcp-80 false", "10.0.0.1 tcp-22 true",
                          "10.0.0.1 tcp-443 true", "10.0.0.3 tcp-22 true", "10.0.0.3 tcp-443 true",
                          "10.0.0.2 tcp-22 true", "10.0.0.2 tcp-443 true"}));

  const Check& k = (*list)[2];
  EXPECT_EQ(k.IPAddress, "10.0.0.1");
  EXPECT_EQ(k.ValidatorID, "v-9");
  EXPECT_EQ(k.Source, "egress");
  EXPECT_EQ(k.Target, "T");
  EXPECT_EQ(k.LatencyMS, 34);
  EXPECT_EQ(k.Detail, "d");
  EXPECT_EQ(k.CheckedAt, T("2024-05-01T10:00:00Z"));
  // The stored row does have a registry id, cycle 1 and attempt 1, so these zeros show that the
  // list leaves such fields at their defaults. Callers must not use a listed check to find its
  // row.
  EXPECT_EQ(k.ID, 0);
  EXPECT_EQ(k.RegistryID, 0);
  EXPECT_EQ(k.CycleID, 0);
  EXPECT_EQ(k.IPID, 0);
  EXPECT_EQ(k.AttemptNumber, 0);
  EXPECT_EQ(k.CreatedAt, WallTime{});
}

TEST_F(BreakdownTest, UnknownKeyIsNotFound) {
  RunThrough({{"10.0.0.1", {{"egress", "https", "A"}}}});
  auto list = db_->RegistryBreakdownList(ctx_, "B\"x", Filter{.Level = "egress", .Family = "https"});
  ASSERT_FALSE(list.has_value());
  EXPECT_TRUE(platform::Is(list.error(), ErrNotFound));
  // The key is quoted with its inner quote escaped, so the message shows exactly where the key
  // begins and ends.
  EXPECT_EQ(list.error().text(), "breakdown key \"B\\\"x\": not found");
}

// The compact form of a list gives back each check's texts and values as
// they were read: empty texts, a NUL byte, texts past the short-string size,
// texts repeated between checks and enough distinct ones that the texts kept
// once are rehashed; in the order given, also after the list was moved.
TEST_F(StatsTest, ListedChecksGiveBackEveryTextAndValueInTheGivenOrder) {
  struct Want {
    std::string ip, validator, source, type, target;
    bool ok;
    int64_t latency;
    std::string detail, checked_at;
  };
  // The first rows cover the extremes: all texts empty, a latency above 32 bits, a negative
  // latency, a time with milliseconds, and a target equal to its own address. The detail with a
  // NUL is built with an explicit length of 3, because a plain literal would stop after the first
  // letter.
  std::vector<Want> want = {
      {"", "", "", "", "", false, 0, "", "2024-05-01T10:00:00Z"},
      {"2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", "validator-with-a-long-name-0001", "inbound-site-12", "tcp",
       "inbound-site-12", true, int64_t{1} << 40, std::string("a\0b", 3) + " детали", "2024-05-01T10:00:00.125Z"},
      {"10.0.0.1", "v-1", "egress", "https", "", true, -1, "ok", "2024-05-01T10:00:01Z"},
      {"10.0.0.9", "v-1", "inbound-site-2", "tcp-22", "10.0.0.9", false, 3, "i/o timeout", "2024-05-01T10:00:01Z"},
      {"10.0.0.9", "v-1", "inbound-site-2", "tcp-443", "10.0.0.10", true, 3, "ok", "2024-05-01T10:00:01Z"},
  };
  for (int i = 0; i < 300; i++) {
    want.push_back({fmt::format("10.1.{}.{}", i / 256, i % 256), fmt::format("v-{}", i % 3), "egress", "https",
                    fmt::format("https://target-{}.example.org/a/long/path", i), i % 2 == 0, i,
                    std::string(static_cast<size_t>(i % 40), 'd'), "2024-05-01T10:00:02Z"});
  }
  ListedChecks list;
  // Each expected row is bound as parameters and read back as a query row, so no table has to
  // accept the odd values. The nine columns have to stay in the order that Append reads them.
  // Comparison starts after these queries have ended, so the list must hold the values itself.
  for (const Want& w : want) {
    ASSERT_TRUE(db_->Query(ctx_, "SELECT ?, ?, ?, ?, ?, ?, ?, ?, ?",
                           {w.ip, w.validator, w.source, w.type, w.target, w.ok, w.latency, w.detail, w.checked_at},
                           [&](const Row& r) { return list.Append(r, 0); }));
  }
  // A time that does not parse fails the check and adds nothing.
  EXPECT_FALSE(db_->Query(ctx_, "SELECT 'x', 'v', 's', 't', 'g', 1, 0, 'd', 'not a time'", {},
                          [&](const Row& r) { return list.Append(r, 0); }));
  // The size also proves that the row with the bad time left no partial entry behind.
  ASSERT_EQ(list.size(), want.size());

  auto text = [](const ListedCheck& c) {
    return fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}", c.IPAddress, c.ValidatorID, c.Source, c.CheckType, c.Target,
                       c.Success, c.LatencyMS, c.Detail, platform::FormatTimeText(c.CheckedAt));
  };
  auto wanted = [](const Want& w) {
    return fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}", w.ip, w.validator, w.source, w.type, w.target, w.ok, w.latency,
                       w.detail, platform::FormatTimeText(T(w.checked_at)));
  };
  for (size_t i = 0; i < want.size(); i++) EXPECT_EQ(text(list[i]), wanted(want[i])) << i;

  // With 305 entries, position 0 gets index 304 and position 304 gets index 0. The order is a
  // permutation of the positions in which the checks were appended.
  std::vector<uint32_t> reversed(want.size());
  for (size_t i = 0; i < want.size(); i++) reversed[i] = static_cast<uint32_t>(want.size() - 1 - i);
  list.Order(std::move(reversed));
  // After Order, the index operator follows the new order while Added still counts in the order of
  // appending. Both are read from the moved list, so the order and the texts have to survive the
  // move together.
  const ListedChecks moved = std::move(list);
  ASSERT_EQ(moved.size(), want.size());
  for (size_t i = 0; i < want.size(); i++) {
    EXPECT_EQ(text(moved[i]), wanted(want[want.size() - 1 - i])) << i;
    EXPECT_EQ(text(moved.Added(i)), wanted(want[i])) << i;
  }
}

// ---- Validation of every statistic ------------------------------------------------

TEST_F(StatsTest, InvalidFiltersAreValidationErrors) {
  // Runs and results exist, so that the subnet is read by every operation.
  const int64_t reg = AddRegistry("10.0.0.1");
  const int64_t run = AddRun("2024-05-01T08:00:00Z");
  AddChecked(run, reg, 1, {{"egress", "https", "A"}});

  struct Case {
    Filter f;
    std::string breakdown;  // error text of the breakdown and its list
    std::string over_runs;  // error text of the trend and the always-pass view; "" when they succeed
  };
  // The expected texts fix the order of the tests. A wrong level is reported before a wrong
  // family, and a wrong family before a missing direction, as {.Family = "nope"} shows. Names are
  // case-sensitive. The statistics over runs need a direction but accept a missing family; the
  // breakdown needs both.
  const std::vector<Case> cases = {
      {{.Level = "egress"}, "direction and protocol are required: validation failed", ""},
      {{.Family = "https"}, "direction and protocol are required: validation failed",
       "direction is required: validation failed"},
      {{}, "direction and protocol are required: validation failed", "direction is required: validation failed"},
      {{.Level = "Egress", .Family = "nope"}, "level \"Egress\": validation failed",
       "level \"Egress\": validation failed"},
      {{.Level = "ingress", .Family = "HTTPS"}, "family \"HTTPS\": validation failed",
       "family \"HTTPS\": validation failed"},
      {{.Family = "nope"}, "family \"nope\": validation failed", "family \"nope\": validation failed"},
      {{.Subnet = "10.0.0.0/33", .Level = "egress", .Family = "https"}, "subnet", "subnet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("level {:?} family {:?} subnet {:?}", c.f.Level, c.f.Family, c.f.Subnet));
    auto check = [&](const platform::Error& e, const std::string& want) {
      EXPECT_TRUE(platform::Is(e, ErrValidation)) << e.text();
      // For a bad subnet only the prefix is compared, since the rest of the message gives the
      // reason found while reading it. The word "subnet" in the cases is a marker for this branch,
      // not an expected text.
      if (want == "subnet") {
        EXPECT_TRUE(e.text().starts_with("subnet \"10.0.0.0/33\": ")) << e.text();
      } else {
        EXPECT_EQ(e.text(), want);
      }
    };
    auto bd = db_->RegistryBreakdown(ctx_, c.f);
    ASSERT_FALSE(bd.has_value());
    check(bd.error(), c.breakdown);
    auto bl = db_->RegistryBreakdownList(ctx_, "A", c.f);
    ASSERT_FALSE(bl.has_value());
    check(bl.error(), c.breakdown);

    auto tr = db_->RegistryTrend(ctx_, std::nullopt, std::nullopt, c.f);
    auto ap = db_->RegistryAlwaysPass(ctx_, std::nullopt, std::nullopt, c.f);
    auto al = db_->RegistryAlwaysPassList(ctx_, std::nullopt, std::nullopt, c.f);
    // An empty expectation means the filter is valid for the statistics over runs even though the
    // breakdown has just refused it.
    if (c.over_runs.empty()) {
      EXPECT_TRUE(tr.has_value() && ap.has_value() && al.has_value());
      continue;
    }
    ASSERT_FALSE(tr.has_value());
    check(tr.error(), c.over_runs);
    ASSERT_FALSE(ap.has_value());
    check(ap.error(), c.over_runs);
    ASSERT_FALSE(al.has_value());
    check(al.error(), c.over_runs);
  }
}

// ---- Trend: the runs of a period ---------------------------------------------------

using TrendTest = StatsTest;

TEST_F(TrendTest, WithoutAPeriodTheNewestThirtyFinalizedRunsOldestFirst) {
  std::vector<int64_t> ids;
  for (int i = 0; i < 31; i++) {
    // The days repeat after 28, so the last three runs start on May 1 to 3 but have the highest
    // ids. They are still expected at the end, which shows that newest means the highest id and
    // not the latest start. The open runs in between take up ids without being counted.
    ids.push_back(AddRun(fmt::format("2024-05-{:02}T12:00:00Z", i % 28 + 1)));
    if (i % 10 == 0) AddRun("2024-05-01T12:00:00Z", "open");
  }
  Trend t = MustTrend(std::nullopt, std::nullopt, Filter{.Level = "egress"});
  EXPECT_TRUE(t.Truncated);
  ASSERT_EQ(t.Runs.size(), 30u);
  // Thirty of the 31 finalized runs fit, so ids[0] is dropped and position 0 holds ids[1].
  for (size_t i = 0; i < t.Runs.size(); i++) EXPECT_EQ(t.Runs[i].ID, ids[i + 1]);
  EXPECT_EQ(t.Runs.front().FinalizedAt, T("2024-06-01T00:00:00Z"));

  AlwaysPass ap = MustSummary(std::nullopt, std::nullopt, Filter{.Level = "egress"});
  EXPECT_EQ(ap.Runs, 30);
  EXPECT_TRUE(ap.Truncated);

  // A period that holds all of them raises the limit: 31, not truncated.
  t = MustTrend(T("2024-01-01T00:00:00Z"), std::nullopt, Filter{.Level = "egress"});
  EXPECT_FALSE(t.Truncated);
  ASSERT_EQ(t.Runs.size(), 31u);
  EXPECT_EQ(t.Runs.front().ID, ids.front());
}

TEST_F(TrendTest, WithAPeriodAtMostTwoHundredRuns) {
  // The recursive query inserts 201 runs in one statement, one more than the limit with a period.
  // They share one start, so the id alone can decide which is dropped: the result runs from newest
  // - 199 to newest.
  Exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 201) "
      "INSERT INTO check_runs (kind, state, started_at, finalized_at) "
      "SELECT 'auto', 'finalized', '2024-05-03T10:00:00Z', '2024-05-03T11:00:00Z' FROM n");
  const int64_t newest = Int("SELECT MAX(id) FROM check_runs");
  Trend t = MustTrend(std::nullopt, T("2024-05-03T00:00:00Z"), Filter{.Level = "ingress"});
  EXPECT_TRUE(t.Truncated);
  ASSERT_EQ(t.Runs.size(), 200u);
  EXPECT_EQ(t.Runs.front().ID, newest - 199);
  EXPECT_EQ(t.Runs.back().ID, newest);
}

TEST_F(TrendTest, PeriodCoversWholeUTCDaysComparedAsInstants) {
  struct Start {
    std::string at;
    std::string name;
  };
  const std::vector<Start> starts = {
      {"2024-05-02T23:59:59.999Z", "before"},
      {"2024-05-03T00:00:00Z", "first"},
      {"2024-05-03T01:00:00+02:00", "offset"},  // 2024-05-02T23:00:00Z
      {"2024-05-03 12:00:00", "sqlite"},
      {"2024-05-03T23:59:59.999Z", "last"},
      {"2024-05-04T00:00:00Z", "next"},
      {"2024-05-04 00:00:00.5", "next-sqlite"},
      {"2024-05-06T08:00:00Z", "later"},
  };
  // Maps each run id to its label, so that a failed comparison names the boundary case and not a
  // number.
  std::map<int64_t, std::string> names;
  for (const Start& s : starts) names[AddRun(s.at)] = s.name;

  struct Case {
    std::string name;
    std::optional<WallTime> from, to;
    Strings want;
  };
  // A period covers its first day from midnight up to, but not including, the midnight after its
  // last day. The run at 01:00 with offset +02:00 is still May 2 in UTC and drops out of May 3. In
  // "only to" it stands after "first" despite its earlier start, since runs are listed by id.
  // Reversed bounds give no runs and no error.
  const std::vector<Case> cases = {
      {"same day", T("2024-05-03T00:00:00Z"), T("2024-05-03T00:00:00Z"), {"first", "sqlite", "last"}},
      {"any time of the day", T("2024-05-03T17:45:00Z"), T("2024-05-03T06:00:00Z"), {"first", "sqlite", "last"}},
      {"only to", std::nullopt, T("2024-05-03T00:00:00Z"), {"before", "first", "offset", "sqlite", "last"}},
      {"only from", T("2024-05-04T00:00:00Z"), std::nullopt, {"next", "next-sqlite", "later"}},
      {"from after to", T("2024-05-04T00:00:00Z"), T("2024-05-03T00:00:00Z"), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Trend t = MustTrend(c.from, c.to, Filter{.Level = "egress"});
    Strings got;
    for (const auto& r : t.Runs) got.push_back(names[r.ID]);
    EXPECT_EQ(got, c.want);
    EXPECT_FALSE(t.Truncated);
  }
}

TEST_F(TrendTest, StoredStartThatDoesNotParseFailsTheCall) {
  // No period is given, so the start is not needed for choosing the run, yet it is still read for
  // the answer. An unreadable one fails the call instead of being skipped.
  AddRun("yesterday");
  auto t = db_->RegistryTrend(ctx_, std::nullopt, std::nullopt, Filter{.Level = "egress"});
  EXPECT_FALSE(t.has_value());
  auto ap = db_->RegistryAlwaysPass(ctx_, std::nullopt, std::nullopt, Filter{.Level = "egress"});
  EXPECT_FALSE(ap.has_value());
}

// ---- Trend: counts per run and key ---------------------------------------------------

class TrendPointsTest : public StatsTest {
 protected:
  void SetUp() override {
    StatsTest::SetUp();
    // The three addresses lie in neighbouring /24 networks so that a subnet can pick one or two of
    // them. The runs get fixed ids from 7 to 10, which lets the expected points name them
    // directly.
    x_ = AddRegistry("10.0.0.1");
    y_ = AddRegistry("10.0.1.1");
    z_ = AddRegistry("10.0.2.1");
    AddRun("2024-05-01T08:00:00Z", "finalized", 7);
    AddRun("2024-05-02T08:00:00Z", "finalized", 8);
    AddRun("2024-05-03T08:00:00Z", "finalized", 9);
    AddRun("2024-05-04T08:00:00Z", "open", 10);
    const C a{"egress", "https", "A"}, b{"egress", "https", "B"}, bad_a{"egress", "https", "A", false};
    // Run 7: x in cycle 2 (its cycle 1 in the same run does not count), y.
    AddCheck(x_, 1, 7, {"egress", "https", "A", false});
    // B is stored before A so that the expected key order cannot come from insertion. The icmp
    // check has no target and so forms a key of its own, the empty one.
    AddChecked(7, x_, 2, {b, a, {"inbound-site-1", "tcp-22"}, {"egress", "icmp"}});
    AddChecked(7, y_, 1, {bad_a});
    // Run 8: only ingress checks.
    AddChecked(8, x_, 3, {{"inbound-site-1", "tcp-22"}, {"inbound-site-2", "https", "", false}});
    // Run 9: x, y and z; a check of x's cycle with another run id does not count.
    AddChecked(9, x_, 4, {a, b});
    // Cycle 4 is x's result in run 9, but this check carries run 8. It matches neither run
    // completely, and key C therefore appears in no expected point.
    AddCheck(x_, 4, 8, {"egress", "https", "C"});
    AddChecked(9, y_, 2, {a});
    AddChecked(9, z_, 1, {bad_a, b});
    // The open run's checks never count.
    AddChecked(10, x_, 5, {a, b});
  }
  int64_t x_ = 0, y_ = 0, z_ = 0;
};

// Run 7 has A passed by x and failed by y (2/1). Run 9 has A passed by x and y and failed by z
// (3/2), and B passed by x and z (2/2). A run's address count comes from its results, so run 8 has
// one address although it has no egress check.
TEST_F(TrendPointsTest, PointsByKeyThenRun) {
  Trend t = MustTrend(std::nullopt, std::nullopt, Filter{.Level = "egress", .Family = "https"});
  EXPECT_EQ(t.Group, "target");
  EXPECT_FALSE(t.Truncated);
  ASSERT_EQ(t.Runs.size(), 3u);
  EXPECT_EQ(t.Runs[0].ID, 7);
  EXPECT_EQ(t.Runs[0].StartedAt, T("2024-05-01T08:00:00Z"));
  EXPECT_EQ(t.Runs[0].Addresses, 2);
  EXPECT_EQ(t.Runs[1].ID, 8);  // listed with its address though it adds no point
  EXPECT_EQ(t.Runs[1].Addresses, 1);
  EXPECT_EQ(t.Runs[2].ID, 9);
  EXPECT_EQ(t.Runs[2].Addresses, 3);
  EXPECT_EQ(Points(t), (Strings{"A@7 2/1", "A@9 3/2", "B@7 1/1", "B@9 2/2"}));
}

TEST_F(TrendPointsTest, DirectionAndFamilyChooseTheChecks) {
  struct Case {
    Filter f;
    std::string group;
    Strings points;
  };
  // Ingress groups by site: site 2 has only a failed https check in run 8, which disappears once
  // the family is tcp. Egress without a family adds the icmp check under the empty key. The last
  // case asks for run 8 and still gets points from runs 7 and 9.
  const std::vector<Case> cases = {
      {{.Level = "ingress"}, "site", {"inbound-site-1@7 1/1", "inbound-site-1@8 1/1", "inbound-site-2@8 1/0"}},
      {{.Level = "ingress", .Family = "tcp"}, "site", {"inbound-site-1@7 1/1", "inbound-site-1@8 1/1"}},
      {{.Level = "egress"}, "target", {"@7 1/1", "A@7 2/1", "A@9 3/2", "B@7 1/1", "B@9 2/2"}},
      {{.Level = "egress", .Family = "ssh"}, "target", {}},
      // Query, verdict and run play no part.
      {{.Query = "zzz", .LastResult = "cancelled", .RunID = 8, .Level = "egress", .Family = "https"},
       "target",
       {"A@7 2/1", "A@9 3/2", "B@7 1/1", "B@9 2/2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.f.Level + "/" + c.f.Family);
    Trend t = MustTrend(std::nullopt, std::nullopt, c.f);
    EXPECT_EQ(t.Group, c.group);
    EXPECT_EQ(Points(t), c.points);
    ASSERT_EQ(t.Runs.size(), 3u);
    // Run 8 keeps its one address under each of these filters, as direction and family narrow the
    // points but not the address counts.
    EXPECT_EQ(t.Runs[1].Addresses, 1);
  }
}

TEST_F(TrendPointsTest, SubnetNarrowsAddressesAndPoints) {
  struct Case {
    std::string subnet;
    std::vector<int64_t> addresses;  // per run 7, 8, 9
    Strings points;
  };
  // The first subnet holds y alone, which failed A in run 7 and passed it in run 9. The /23 adds
  // x, so run 9 has A 2/2 and B 1/1 with z left out. "::/0" covers IPv6 only and matches none of
  // the IPv4 addresses. The runs stay listed even when their counts are zero.
  const std::vector<Case> cases = {
      {"10.0.1.0/24", {1, 0, 1}, {"A@7 1/0", "A@9 1/1"}},
      {"10.0.0.0/23", {2, 1, 2}, {"A@7 2/1", "A@9 2/2", "B@7 1/1", "B@9 1/1"}},
      {"192.168.0.0/16", {0, 0, 0}, {}},  // no registered address inside
      {"::/0", {0, 0, 0}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subnet);
    Trend t = MustTrend(std::nullopt, std::nullopt, Filter{.Subnet = c.subnet, .Level = "egress", .Family = "https"});
    ASSERT_EQ(t.Runs.size(), 3u);
    std::vector<int64_t> got;
    for (const auto& r : t.Runs) got.push_back(r.Addresses);
    EXPECT_EQ(got, c.addresses);
    EXPECT_EQ(Points(t), c.points);
  }
}

TEST_F(TrendTest, NoRunsGivesAnEmptyTrend) {
  AddRun("2024-05-01T08:00:00Z", "open");
  Trend t = MustTrend(std::nullopt, std::nullopt, Filter{.Subnet = "10.0.0.0/8", .Level = "ingress"});
  // The group follows from the direction alone and is set even when there is no run to count.
  EXPECT_EQ(t.Group, "site");
  EXPECT_FALSE(t.Truncated);
  EXPECT_TRUE(t.Runs.empty());
  EXPECT_TRUE(t.Points.empty());
}

// ---- Always-pass -------------------------------------------------------------------

using AlwaysPassTest = StatsTest;

TEST_F(AlwaysPassTest, PassedInEveryRunItWasCheckedIn) {
  // 10.0.0.1 passes its egress checks in runs 1, 3 and 5 and is not checked
  // in runs 2 and 4; 10.0.0.2 fails once in run 4; 10.0.0.3 is checked only
  // inbound; 10.0.0.4 fails only an ingress check.
  const C a{"egress", "https", "A"}, b{"egress", "tcp-443", "B"}, bad_a{"egress", "https", "A", false};
  const C in{"inbound-site-1", "tcp-443"}, bad_in{"inbound-site-1", "tcp-443", "", false};
  std::vector<int64_t> runs;
  std::vector<WallTime> starts;
  for (int i = 1; i <= 5; i++) {
    // The clock is read before RunThrough, whose first step opens the run at this same time.
    // Reading it afterwards would give a time more than an hour too late.
    starts.push_back(db_->Now());
    Plan plan;
    if (i % 2 == 1) plan.push_back({"10.0.0.1", {a, b, in}});
    plan.push_back({"10.0.0.2", {i == 4 ? bad_a : a}});
    plan.push_back({"10.0.0.3", {in}});
    plan.push_back({"10.0.0.4", {a, bad_in}});
    runs.push_back(RunThrough(plan));
  }

  AlwaysPass s = MustSummary(std::nullopt, std::nullopt, Filter{.Level = "egress"});
  EXPECT_EQ(s.Runs, 5);
  EXPECT_FALSE(s.Truncated);
  EXPECT_EQ(s.FirstRunAt, starts.front());
  EXPECT_EQ(s.LastRunAt, starts.back());
  EXPECT_EQ(s.Addresses, 3);
  EXPECT_EQ(s.Passed, 2);

  auto [rows, n] = MustList(std::nullopt, std::nullopt, Filter{.Level = "egress"});
  // The second value is the number of runs chosen, not the number of rows, so it is 5 beside a
  // list of two.
  EXPECT_EQ(n, 5);
  ASSERT_EQ(Addrs(rows), (Strings{"10.0.0.1", "10.0.0.4"}));
  EXPECT_EQ(rows[0].RunsChecked, 3);
  EXPECT_EQ(rows[0].Checks, 6);
  EXPECT_EQ(rows[0].FirstRunAt, starts[0]);
  EXPECT_EQ(rows[0].LastRunAt, starts[4]);
  EXPECT_EQ(rows[1].RunsChecked, 5);
  EXPECT_EQ(rows[1].Checks, 5);

  struct Case {
    Filter f;
    int64_t addresses, passed;
    Strings listed;
  };
  const std::vector<Case> cases = {
      {{.Level = "egress", .Family = "tcp"}, 1, 1, {"10.0.0.1"}},
      {{.Level = "egress", .Family = "https"}, 3, 2, {"10.0.0.1", "10.0.0.4"}},
      {{.Level = "ingress"}, 3, 2, {"10.0.0.1", "10.0.0.3"}},
      {{.Query = "0.0.4", .Level = "egress"}, 1, 1, {"10.0.0.4"}},
      {{.Query = "0.0.2", .Level = "egress"}, 1, 0, {}},
      {{.Query = "10.0.0.", .Subnet = "10.0.0.2/31", .Level = "egress"}, 1, 0, {}},
      {{.Subnet = "10.0.0.0/31", .Level = "egress"}, 1, 1, {"10.0.0.1"}},
      // Verdict and run play no part.
      {{.LastResult = "fail", .RunID = runs[1], .Level = "egress"}, 3, 2, {"10.0.0.1", "10.0.0.4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}/{} query {:?} subnet {:?}", c.f.Level, c.f.Family, c.f.Query, c.f.Subnet));
    AlwaysPass cs = MustSummary(std::nullopt, std::nullopt, c.f);
    EXPECT_EQ(cs.Runs, 5);
    EXPECT_EQ(cs.Addresses, c.addresses);
    EXPECT_EQ(cs.Passed, c.passed);
    EXPECT_EQ(Addrs(MustList(std::nullopt, std::nullopt, c.f).first), c.listed);
  }

  // A period of the last run's day alone still chooses all five (same day);
  // the day before chooses none.
  const WallTime day = starts.back();
  // The first four runs move the clock by 4 h 14 min in total (64 and 63 minutes in turn), so the
  // five starts share a day as long as the fixture's clock begins early enough in it.
  EXPECT_EQ(MustSummary(day, day, Filter{.Level = "egress"}).Runs, 5);
  AlwaysPass none = MustSummary(day - 24h, day - 24h, Filter{.Level = "egress"});
  EXPECT_EQ(none.Runs, 0);
}

TEST_F(AlwaysPassTest, NoRunsOrNoAddressInTheSubnet) {
  struct Case {
    std::string name;
    bool with_runs;
    Filter f;
  };
  const std::vector<Case> cases = {
      {"no finalized run", false, {.Level = "egress"}},
      {"empty subnet", true, {.Subnet = "172.16.0.0/12", .Level = "egress"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case begins with an empty store, so the runs of one case cannot be counted in the next.
    // The validator has to be added anew.
    FreshStore();
    AddValidator("v-1");
    std::optional<WallTime> first, last;
    const int64_t reg = AddRegistry("10.0.0.1");
    // This run has a result and a passing check but is still open, so the first case must report
    // no runs.
    AddChecked(AddRun("2024-05-01T08:00:00Z", "open"), reg, 1, {{"egress", "https", "A"}});
    if (c.with_runs) {
      AddChecked(AddRun("2024-05-02T08:00:00Z"), reg, 2, {{"egress", "https", "A"}});
      AddChecked(AddRun("2024-05-03T08:00:00.25Z"), reg, 3, {{"egress", "https", "A"}});
      first = T("2024-05-02T08:00:00Z");
      last = T("2024-05-03T08:00:00.25Z");
    }
    AlwaysPass s = MustSummary(std::nullopt, std::nullopt, c.f);
    EXPECT_EQ(s.Runs, c.with_runs ? 2 : 0);
    EXPECT_FALSE(s.Truncated);
    // Without runs both times stay unset. In the second case they are filled although no address
    // matches, as they describe the runs chosen and not the addresses. The quarter second of the
    // last start has to be kept.
    EXPECT_EQ(s.FirstRunAt, first);
    EXPECT_EQ(s.LastRunAt, last);
    EXPECT_EQ(s.Addresses, 0);
    EXPECT_EQ(s.Passed, 0);
    auto [rows, n] = MustList(std::nullopt, std::nullopt, c.f);
    EXPECT_TRUE(rows.empty());
    EXPECT_EQ(n, c.with_runs ? 2 : 0);
  }
}

TEST_F(AlwaysPassTest, AddressOrderPutsAddressesFirstThenOtherTextsByBytes) {
  struct Case {
    std::string name;
    Strings stored;
    Strings want;
  };
  std::vector<Case> cases = {
      {"mixed",
       {"10.0.0.10", "zzz", "::1", "10.0.0.9", "abc"},
       {"10.0.0.9", "10.0.0.10", "::1", "abc", "zzz"}},
      {"families and spellings",
       {"2001:db8::1", "::ffff:10.0.0.1", "255.255.255.255", "0::1", "::1", "0.0.0.0", "10.0.0.01", "Zed", "zed",
        "9.9.9.9 "},
       {"0.0.0.0", "255.255.255.255", "0::1", "::1", "::ffff:10.0.0.1", "2001:db8::1", "10.0.0.01", "9.9.9.9 ", "Zed",
        "zed"}},
  };
  // Enough texts that the sort leaves its small-range path, with addresses
  // and other texts interleaved.
  Case many{"many", {}, {}};
  for (int i = 0; i < 40; i++) many.want.push_back(fmt::format("10.0.{}.{}", i / 7, i % 7 * 40));
  for (int i = 0; i < 20; i++) many.want.push_back(fmt::format("fd00::{:x}", i * 300));
  for (int i = 0; i < 30; i++) many.want.push_back(fmt::format("host-{:02}", i));
  many.stored = many.want;
  // The generator has a fixed seed, so a failing order can be repeated with the same library.
  std::shuffle(many.stored.begin(), many.stored.end(), std::mt19937(7));
  cases.push_back(many);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreshStore();
    const int64_t run = AddRun("2024-05-01T08:00:00Z");
    // One passing check per address in a single run puts each stored text in the list, so the
    // comparison is purely about order. The ids follow the stored order, which differs from the
    // expected one.
    for (const auto& addr : c.stored) AddChecked(run, AddRegistry(addr), 1, {{"egress", "icmp"}});
    auto [rows, n] = MustList(std::nullopt, std::nullopt, Filter{.Level = "egress"});
    EXPECT_EQ(Addrs(rows), c.want);
    EXPECT_EQ(n, 1);
  }
}

}  // namespace
}  // namespace db
