// Tests of the registry listing: the filter (address text, verdict, run,
// subnet, direction and family), paging, and the per-direction check counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "internal/db/db.h"
#include "internal/db/internal.h"
#include "internal/db/testutil.h"
#include "internal/platform/errors.h"

namespace db {
namespace {

using namespace std::chrono_literals;

// Forwards to another Execer and records the argument count of every query.
class CountingExecer : public Execer {
 public:
  // Keeps only a reference, so the wrapped Execer must outlive this object.
  explicit CountingExecer(Execer& inner) : inner_(inner) {}

  Result<ExecResult> Exec(const ContextPtr& ctx, std::string_view sql, const Args& args = {}) override {
    return inner_.Exec(ctx, sql, args);
  }
  Status Query(const ContextPtr& ctx, std::string_view sql, const Args& args, const RowFn& fn) override {
    // Recorded before forwarding, so a query that fails is counted too. Exec and ExecScript leave
    // no record.
    query_args.push_back(args.size());
    return inner_.Query(ctx, sql, args, fn);
  }
  Status ExecScript(const ContextPtr& ctx, std::string_view sql) override { return inner_.ExecScript(ctx, sql); }

  std::vector<size_t> query_args;

 private:
  Execer& inner_;
};

// Common ground for the listing tests. Rows come in through the store with SubmitEach or straight
// into the tables with the Add helpers, and List reads them back through ListRegistryPage. RegID,
// AddCheck and AddRunResult find an address by its text, so its registry row has to exist before
// they are called.
class RegistryListTest : public testing::StoreTest {
 protected:
  // Submits the addresses one at a time, a minute apart, so that their
  // first_seen_at follows the list.
  void SubmitEach(const std::vector<std::string>& addrs) {
    for (const auto& a : addrs) {
      auto r = db_->SubmitIPs(ctx_, {a});
      // A fatal assertion in a helper leaves only the helper. The calling test goes on with the
      // addresses submitted so far.
      ASSERT_TRUE(r.has_value()) << a << ": " << r.error().text();
      clock_.Advance(1min);
    }
  }

  // A registry row without a queue row.
  void AddRegistry(const std::string& addr, std::string_view first_seen = "2024-05-01T09:00:00Z") {
    // Writing to the table directly allows text that is not an address, such as "odd%row", and a
    // chosen first_seen_at. The same time fills all four time columns.
    Exec(
        "INSERT INTO ip_registry (ip_address, first_seen_at, last_seen_at, next_cycle, created_at, updated_at) "
        "VALUES (?, ?, ?, 1, ?, ?)",
        {addr, first_seen, first_seen, first_seen, first_seen});
  }

  int64_t RegID(const std::string& addr) { return Int("SELECT id FROM ip_registry WHERE ip_address = ?", {addr}); }

  void AddCheck(const std::string& addr, int64_t cycle, std::string_view source, std::string_view type, bool success,
                std::optional<int64_t> run = std::nullopt) {
    // The cycle also serves as the attempt number, and ip_id stays NULL, so the check hangs on the
    // registry row alone. Without a run the run_id is NULL, and a filter by run does not find the
    // check.
    Exec(
        "INSERT INTO checks (registry_id, cycle_id, ip_id, ip_address, attempt_number, source, check_type, target, "
        "success, checked_at, run_id) "
        "VALUES ((SELECT id FROM ip_registry WHERE ip_address = ?), ?, NULL, ?, ?, ?, ?, '', ?, "
        "'2024-05-01T10:00:00Z', ?)",
        {addr, cycle, addr, cycle, source, type, success, run});
  }

  void AddRunResult(int64_t run, const std::string& addr, int64_t cycle, std::string_view verdict) {
    // The verdict is stored as given and need not agree with the checks, so a test can tell a
    // recorded verdict from a derived one.
    Exec(
        "INSERT INTO run_results (run_id, registry_id, ip_address, cycle_id, verdict, verdict_derived, "
        "aggregated_at) VALUES (?, (SELECT id FROM ip_registry WHERE ip_address = ?), ?, ?, ?, 0, "
        "'2024-05-01T10:30:00Z')",
        {run, addr, addr, cycle, verdict});
  }

  void SetQueue(const std::string& addr, std::string_view state, std::string_view overall) {
    // An update only: once DeleteQueueRow has removed the row, this changes nothing.
    Exec("UPDATE ip_queue SET state = ?, overall_result = ? WHERE ip_address = ?", {state, overall, addr});
  }

  // References from checks and events are cleared first, so that no row points at the queue row
  // when it goes. The registry row and its checks stay, which leaves an address known but no
  // longer queued.
  void DeleteQueueRow(const std::string& addr) {
    Exec("UPDATE checks SET ip_id = NULL WHERE ip_id IN (SELECT id FROM ip_queue WHERE ip_address = ?)", {addr});
    Exec("UPDATE events SET ip_id = NULL WHERE ip_id IN (SELECT id FROM ip_queue WHERE ip_address = ?)", {addr});
    Exec("DELETE FROM ip_queue WHERE ip_address = ?", {addr});
  }

  struct Page {
    std::vector<RegistrySummary> rows;
    // Stays -1 when the listing fails. No real count is negative, so a failed call cannot pass for
    // an empty page.
    int64_t total = -1;
    std::vector<std::string> Addrs() const {
      std::vector<std::string> out;
      for (const auto& s : rows) out.push_back(s.Item.IPAddress);
      return out;
    }
  };

  // The default limit of 0 asks for all rows. An error is reported as a failure here, and the test
  // goes on with an empty page.
  Page List(const RegistryFilter& f, int64_t limit = 0, int64_t offset = 0) {
    auto r = db_->ListRegistryPage(ctx_, f, limit, offset);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
    if (!r) return {};
    return Page{std::move(r->first), r->second};
  }

  // The pointer leads into the given page, so it is valid only while that page lives and its rows
  // are unchanged. A missing address records a failure and returns null, which callers must test
  // before use.
  const RegistrySummary* Find(const Page& p, const std::string& addr) {
    for (const auto& s : p.rows) {
      if (s.Item.IPAddress == addr) return &s;
    }
    ADD_FAILURE() << addr << " not listed";
    return nullptr;
  }
};

using Addrs = std::vector<std::string>;

// A RegistryFilter for tables of cases, every field defaulted so that a
// designated initializer names only what a case sets.
struct Filter {
  std::string Query = "";
  std::string LastResult = "";
  int64_t RunID = 0;
  std::string Subnet = "";
  std::string Level = "";
  std::string Family = "";
  // The values are passed by position, so their order must follow the members of RegistryFilter.
  // Most are strings, and swapping two of them would still compile.
  operator RegistryFilter() const { return RegistryFilter{Query, LastResult, RunID, Subnet, Level, Family}; }
};

// The second address loses its queue row and must still be listed, since the registry decides what
// exists and the queue only adds to it.
TEST_F(RegistryListTest, NoFilterListsEveryRegistryRow) {
  SubmitEach({"10.0.0.1", "10.0.0.2", "10.0.0.3"});
  DeleteQueueRow("10.0.0.2");
  Page p = List({});
  EXPECT_EQ(p.Addrs(), (Addrs{"10.0.0.1", "10.0.0.2", "10.0.0.3"}));
  EXPECT_EQ(p.total, Int("SELECT COUNT(*) FROM ip_registry"));
  EXPECT_EQ(p.total, 3);
}

// The two rows added directly contain the characters LIKE treats as wildcards. As a pattern, "%"
// or "_" would match every address; as literal text each finds exactly one.
TEST_F(RegistryListTest, QueryIsALiteralCaseSensitiveSubstring) {
  SubmitEach({"10.0.1.5", "110.0.1.9", "10.0.2.1", "abc::1"});
  AddRegistry("odd%row");
  AddRegistry("odd_row");
  struct Case {
    std::string query;
    Addrs want;
  };
  const std::vector<Case> cases = {
      {"10.0.1", {"110.0.1.9", "10.0.1.5"}},  // not a prefix match
      {"%", {"odd%row"}},
      {"_", {"odd_row"}},
      {"ABC", {}},
      {"abc", {"abc::1"}},
      {"1.5", {"10.0.1.5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    Page p = List(Filter{.Query = c.query});
    Addrs got = p.Addrs();
    // This test is about which rows match, so both sides are sorted and the listing order plays no
    // part.
    std::sort(got.begin(), got.end());
    Addrs want = c.want;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    EXPECT_EQ(p.total, static_cast<int64_t>(c.want.size()));
  }
}

TEST_F(RegistryListTest, VerdictFilterWithoutRunOrScopeMatchesTheShownResult) {
  // in-pass: queue verdict pass. gone-pass: no queue row, newest cycle all
  // passed. waiting: queued, no verdict yet, checks all passed. in-fail: queue
  // says fail though its checks passed. gone-partial: newest cycle mixed,
  // older one passed. gone-empty: no checks at all.
  SubmitEach({"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5", "10.0.0.6"});
  // With a queue row present its verdict decides, so this address needs no checks to be found
  // under pass.
  SetQueue("10.0.0.1", "done", "pass");
  // The failure in cycle 1 must not count. Cycle 2 passed 2 of 2, which gives pass; with the older
  // check included it would be 2 of 3 and partial.
  AddCheck("10.0.0.2", 1, "egress", "icmp", false);
  AddCheck("10.0.0.2", 2, "egress", "icmp", true);
  AddCheck("10.0.0.2", 2, "inbound-site-1", "icmp", true);
  DeleteQueueRow("10.0.0.2");
  // Its queue row holds no verdict, and the passed check must not stand in for one, so this
  // address is in none of the expected lists.
  AddCheck("10.0.0.3", 1, "egress", "icmp", true);
  SetQueue("10.0.0.4", "done", "fail");
  AddCheck("10.0.0.4", 1, "egress", "icmp", true);
  AddCheck("10.0.0.5", 1, "egress", "icmp", true);
  AddCheck("10.0.0.5", 2, "egress", "icmp", true);
  // Cycle 2 now holds one pass and one failure, hence partial. The queue row is deleted below so
  // that the checks are consulted at all.
  AddCheck("10.0.0.5", 2, "egress", "tcp-22", false);
  DeleteQueueRow("10.0.0.5");
  // Without a queue row, checks or a run result there is nothing to derive a verdict from, so no
  // verdict filter finds this address.
  DeleteQueueRow("10.0.0.6");

  struct Case {
    std::string verdict;
    Addrs want;
  };
  for (const Case& c : std::vector<Case>{
           {"pass", {"10.0.0.1", "10.0.0.2"}},
           {"fail", {"10.0.0.4"}},
           {"partial", {"10.0.0.5"}},
           {"cancelled", {}},
       }) {
    SCOPED_TRACE(c.verdict);
    Page p = List(Filter{.LastResult = c.verdict});
    EXPECT_EQ(p.Addrs(), c.want);
    EXPECT_EQ(p.total, static_cast<int64_t>(c.want.size()));
    // The filter and the displayed value are computed in different places. This ties them
    // together: a row found under a verdict must also show it.
    for (const auto& s : p.rows) EXPECT_EQ(s.LastResult, c.verdict) << s.Item.IPAddress;
  }
}

// Covers direction and family filters alone, together, and combined with a verdict, which is then
// derived from the checks in scope only.
TEST_F(RegistryListTest, ScopedFiltersLookAtTheNewestCycleOnly) {
  // e: egress checks passed. i: ingress only now, egress in an older cycle.
  // t: a tcp check whose type is upper case. c: cancelled, with tcp checks.
  // m: an ingress source in mixed case (the prefix tests ignore case).
  SubmitEach({"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5"});
  AddCheck("10.0.0.1", 1, "egress", "tcp-443", true);
  AddCheck("10.0.0.1", 1, "egress", "icmp", true);
  AddCheck("10.0.0.2", 1, "egress", "icmp", true);
  // This newer cycle has no egress check, so the address drops out of the egress filter although
  // cycle 1 had a passed one.
  AddCheck("10.0.0.2", 2, "inbound-site-1", "icmp", false);
  AddCheck("10.0.0.3", 1, "inbound-site-2", "TCP-22", true);
  // The type starts with "tcp" but is another family. Were it counted, the address would be
  // partial under tcp instead of pass, because this check failed.
  AddCheck("10.0.0.3", 1, "inbound-site-2", "tcpdump", false);
  // Without a scope the queue's verdict finds this address under cancelled. Under egress its
  // single failed check makes it fail, and cancelled together with a family matches nothing.
  SetQueue("10.0.0.4", "done", "cancelled");
  AddCheck("10.0.0.4", 1, "egress", "tcp-80", false);
  AddCheck("10.0.0.5", 1, "Inbound-Site-1", "icmp", true);

  struct Case {
    Filter f;
    Addrs want;
  };
  // The addresses are expected in the order they were submitted, which is also the order of
  // first_seen_at.
  const std::vector<Case> cases = {
      {Filter{.Level = "egress"}, {"10.0.0.1", "10.0.0.4"}},
      {Filter{.Level = "ingress"}, {"10.0.0.2", "10.0.0.3", "10.0.0.5"}},
      {Filter{.Family = "tcp"}, {"10.0.0.1", "10.0.0.3", "10.0.0.4"}},
      {Filter{.Level = "ingress", .Family = "icmp"}, {"10.0.0.2", "10.0.0.5"}},
      {Filter{.LastResult = "pass", .Level = "egress"}, {"10.0.0.1"}},
      {Filter{.LastResult = "fail", .Level = "egress"}, {"10.0.0.4"}},
      {Filter{.LastResult = "fail", .Level = "ingress"}, {"10.0.0.2"}},
      {Filter{.LastResult = "pass", .Level = "ingress"}, {"10.0.0.5"}},
      {Filter{.LastResult = "pass", .Family = "tcp"}, {"10.0.0.1", "10.0.0.3"}},
      {Filter{.LastResult = "cancelled", .Family = "tcp"}, {}},
      {Filter{.LastResult = "cancelled"}, {"10.0.0.4"}},
  };
  for (size_t i = 0; i < cases.size(); i++) {
    SCOPED_TRACE(i);
    Page p = List(cases[i].f);
    EXPECT_EQ(p.Addrs(), cases[i].want);
    EXPECT_EQ(p.total, static_cast<int64_t>(cases[i].want.size()));
  }
}

// Under a run, both the cycle and the checks must belong to that run's result, even if the address
// has been checked again since.
TEST_F(RegistryListTest, RunFilterCountsTheRunsResultCycle) {
  SubmitEach({"10.0.0.1", "10.0.0.2", "10.0.0.3"});
  // .1: result of run 7 in cycle 1; a newer cycle 2 in run 8.
  AddCheck("10.0.0.1", 1, "egress", "icmp", false, 7);
  AddCheck("10.0.0.1", 1, "egress", "tcp-22", true, 7);
  // Were the checks selected by cycle alone, this one would show up in the ingress count of run 7,
  // which is expected to be 0.
  AddCheck("10.0.0.1", 1, "inbound-site-1", "icmp", true, 6);  // same cycle, other run
  AddCheck("10.0.0.1", 2, "egress", "icmp", true, 8);
  AddRunResult(7, "10.0.0.1", 1, "partial");
  AddRunResult(8, "10.0.0.1", 2, "pass");
  // .2: result of run 7 in cycle 3.
  AddCheck("10.0.0.2", 3, "inbound-site-1", "icmp", true, 7);
  AddRunResult(7, "10.0.0.2", 3, "pass");
  // .3: in run 8 only.
  AddCheck("10.0.0.3", 1, "egress", "icmp", true, 8);
  AddRunResult(8, "10.0.0.3", 1, "pass");

  Page p = List(Filter{.RunID = 7});
  ASSERT_EQ(p.Addrs(), (Addrs{"10.0.0.1", "10.0.0.2"}));
  EXPECT_EQ(p.total, 2);
  const RegistrySummary& a = p.rows[0];
  EXPECT_EQ(a.LastResult, "partial");
  // Cycle 2 is newer but belongs to run 8, so the listing for run 7 stays at cycle 1.
  EXPECT_EQ(a.LastCycleID, 1);
  EXPECT_EQ(a.Egress.Total, 2);
  EXPECT_EQ(a.Egress.OK, 1);
  EXPECT_EQ(a.Ingress.Total, 0);
  EXPECT_EQ(a.TotalCycles, 2);  // all checks, whatever the run
  const RegistrySummary& b = p.rows[1];
  EXPECT_EQ(b.LastResult, "pass");
  EXPECT_EQ(b.LastCycleID, 3);
  EXPECT_EQ(b.Ingress.Total, 1);

  // The first address passes in run 8 but is partial in run 7, so the same verdict filter gives
  // different rows for the two runs.
  EXPECT_EQ(List(Filter{.LastResult = "pass", .RunID = 7}).Addrs(), (Addrs{"10.0.0.2"}));
  EXPECT_EQ(List(Filter{.LastResult = "pass", .RunID = 8}).Addrs(), (Addrs{"10.0.0.1", "10.0.0.3"}));
  // Scoped under a run: the verdict of the run's egress checks of .1 is partial.
  EXPECT_EQ(List(Filter{.LastResult = "partial", .RunID = 7, .Level = "egress"}).Addrs(), (Addrs{"10.0.0.1"}));
  // The first address has an ingress check in cycle 1, but from run 6, so only the second one
  // qualifies.
  EXPECT_EQ(List(Filter{.RunID = 7, .Level = "ingress"}).Addrs(), (Addrs{"10.0.0.2"}));

  // An unknown run is no error; it lists nothing and has a total of 0.
  Page none = List(Filter{.RunID = 99});
  EXPECT_TRUE(none.rows.empty());
  EXPECT_EQ(none.total, 0);
}

TEST_F(RegistryListTest, SubnetFilter) {
  SubmitEach({"10.0.0.1", "10.200.3.4", "11.0.0.1", "192.168.1.1", "2001:db8::1", "2001:db9::1",
              "::ffff:10.0.0.1"});
  // Text that does not parse must neither break the walk nor match, not even under a zero-length
  // prefix.
  AddRegistry("not-an-address");
  struct Case {
    std::string subnet;
    Addrs want;
  };
  const std::vector<Case> cases = {
      {"10.0.0.0/8", {"10.0.0.1", "10.200.3.4"}},
      {"10.1.2.3/8", {"10.0.0.1", "10.200.3.4"}},  // host bits ignored
      {"10.0.0.1/32", {"10.0.0.1"}},
      {"0.0.0.0/0", {"10.0.0.1", "10.200.3.4", "11.0.0.1", "192.168.1.1"}},
      {"2001:db8::/32", {"2001:db8::1"}},
      {"::/0", {"2001:db8::1", "2001:db9::1", "::ffff:10.0.0.1"}},
      {"172.16.0.0/12", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subnet);
    Page p = List(Filter{.Subnet = c.subnet});
    EXPECT_EQ(p.Addrs(), c.want);
    EXPECT_EQ(p.total, static_cast<int64_t>(c.want.size()));
  }
  // Combined with the address text.
  EXPECT_EQ(List(Filter{.Query = "200", .Subnet = "10.0.0.0/8"}).Addrs(), (Addrs{"10.200.3.4"}));
}

// Each case must fail with ErrValidation as its kind and name the offending value in quotes. Where
// level and family are both wrong, the level is the one reported.
TEST_F(RegistryListTest, InvalidFiltersFailValidation) {
  SubmitEach({"10.0.0.1"});
  struct Case {
    Filter f;
    std::string want;  // exact text, or a prefix when it ends in ": "
  };
  const std::vector<Case> cases = {
      {Filter{.Level = "EGRESS"}, "level \"EGRESS\": validation failed"},
      {Filter{.Level = "EGRESS", .Family = "ftp"}, "level \"EGRESS\": validation failed"},
      {Filter{.Level = " egress"}, "level \" egress\": validation failed"},
      {Filter{.Family = "ftp"}, "family \"ftp\": validation failed"},
      {Filter{.Family = "TCP"}, "family \"TCP\": validation failed"},
      {Filter{.Subnet = "x"}, "subnet \"x\": "},
      {Filter{.Subnet = "10.0.0.0"}, "subnet \"10.0.0.0\": "},
      {Filter{.Subnet = "10.0.0.0/33"}, "subnet \"10.0.0.0/33\": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto r = db_->ListRegistryPage(ctx_, c.f, 0, 0);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(platform::Is(r.error(), ErrValidation)) << r.error().text();
    // Subnet errors carry the parser's reason in the middle, so only the start and the end are
    // compared. The size check then proves that some reason stands between them.
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(r.error().text().starts_with(c.want)) << r.error().text();
      EXPECT_TRUE(r.error().text().ends_with(": validation failed")) << r.error().text();
      EXPECT_GT(r.error().text().size(), c.want.size() + std::string_view(": validation failed").size());
    } else {
      EXPECT_EQ(r.error().text(), c.want);
    }
  }
}

// The time of e is 08:30 in UTC, which puts it between a at 08:00 and b at 09:00. The entries b
// and d share an instant, so the lower id goes first.
TEST_F(RegistryListTest, PagingByFirstSeenInstant) {
  // Ids run a..e; first_seen_at puts them in the order c, a, e, b, d (e's
  // offset time sorts last as text).
  AddRegistry("a", "2024-05-01T08:00:00Z");
  AddRegistry("b", "2024-05-01T09:00:00Z");
  AddRegistry("c", "2024-05-01T07:00:00Z");
  AddRegistry("d", "2024-05-01T09:00:00Z");
  AddRegistry("e", "2024-05-01T10:30:00+02:00");
  struct Case {
    int64_t limit, offset;
    Addrs want;
  };
  // With limit 0 or -1 the offset has no effect. Offset 4 leaves a single row, offset 10 none, and
  // a negative offset starts at the beginning.
  const std::vector<Case> cases = {
      {0, 0, {"c", "a", "e", "b", "d"}},  {0, 3, {"c", "a", "e", "b", "d"}}, {-1, 2, {"c", "a", "e", "b", "d"}},
      {2, 0, {"c", "a"}},                 {2, 2, {"e", "b"}},                {2, 4, {"d"}},
      {2, 10, {}},                        {2, -3, {"c", "a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("limit {} offset {}", c.limit, c.offset));
    Page p = List({}, c.limit, c.offset);
    EXPECT_EQ(p.Addrs(), c.want);
    // The total does not depend on the page. For offset 10 no row carries it, so this also covers
    // the separate count.
    EXPECT_EQ(p.total, 5);
  }
}

// The listing's order is read a range of ids at a time and sorted in
// memory: across several ranges, with ids that skip, instants that tie or
// are written two ways, and times that cannot be read (first), it is the
// order SQL gives.
TEST_F(RegistryListTest, ListingOrderReadInRangesIsTheOrderSQLGives) {
  // The ids run 4, 6, 10, 12 and so on up to 27000, leaving gaps. One row in eleven has an
  // unreadable time, and two in eleven name 10:00 UTC in different notations. The rest, over 6500
  // rows, spread over at most 5000 different minutes, so ties are certain and the id has to settle
  // them.
  Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 9000) "
       "INSERT INTO ip_registry (id, ip_address, first_seen_at, last_seen_at, next_cycle, created_at, updated_at) "
       "SELECT i * 3 + (i % 2), 'a' || i, CASE i % 11 WHEN 0 THEN 'not a time' WHEN 1 THEN '2024-05-01 10:00:00' "
       "WHEN 2 THEN '2024-05-01T12:00:00+02:00' ELSE strftime('%Y-%m-%dT%H:%M:%SZ', '2024-04-01', '+' || "
       "((i * 7919) % 5000) || ' minutes') END, '2024-05-01T00:00:00Z', 1, '2024-05-01T00:00:00Z', "
       "'2024-05-01T00:00:00Z' FROM n");
  std::vector<int64_t> want;
  // SQL's own order is the reference. An unreadable time gives NULL from julianday, which SQLite
  // sorts before any value.
  ASSERT_TRUE(db_->Query(ctx_, "SELECT id FROM ip_registry ORDER BY julianday(first_seen_at), id", {},
                         [&](const Row& r) {
                           want.push_back(r.Int(0));
                           return platform::OK();
                         }));
  auto top = db_->QueryInt(ctx_, "SELECT MAX(id) FROM ip_registry");
  ASSERT_TRUE(top && *top);
  // Guards the test itself: with fewer ids a single range could hold all rows, and joining ranges
  // would go untested.
  ASSERT_GT(**top, 3 * 4096) << "the rows span several ranges";
  DB::BulkReads bulk(*db_);
  auto got = registryIDsInListingOrder(ctx_, bulk, **top);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->size(), want.size());
  // Compared as a plain bool, so a mismatch prints the message and not two lists of 9000 ids.
  EXPECT_TRUE(*got == want) << "the order differs from SQL's";
  // Rows above the highest id read first are left out.
  auto fewer = registryIDsInListingOrder(ctx_, bulk, 100);
  ASSERT_TRUE(fewer) << fewer.error().text();
  std::vector<int64_t> low;
  // Filtering the reference list keeps its order, so the short result is checked for order as well
  // as content.
  for (int64_t id : want) {
    if (id <= 100) low.push_back(id);
  }
  EXPECT_EQ(*fewer, low);
  EXPECT_GT(db_->BulkSteps(), 3u) << "the ranges were not read as bulk steps";
}

// ---- Level counts ----------------------------------------------------------------

TEST_F(RegistryListTest, LevelsCountTheNewestCycleByDirectionAndFamily) {
  // The first address tests the choice of cycle and the sums over ports, the second the sums over
  // sites and the split by direction.
  SubmitEach({"10.0.0.1", "10.0.0.2"});
  // Older cycle: never counted.
  AddCheck("10.0.0.1", 1, "egress", "icmp", true);
  AddCheck("10.0.0.1", 1, "inbound-site-1", "tcp-22", true);
  // Newest cycle, one site.
  AddCheck("10.0.0.1", 2, "inbound-site-1", "tcp-443", true);
  AddCheck("10.0.0.1", 2, "inbound-site-1", "tcp-80", false);
  AddCheck("10.0.0.1", 2, "inbound-site-1", "icmp", true);
  // This check is in the newest cycle, yet the ingress total stays 3 and the egress total 0.
  AddCheck("10.0.0.1", 2, "controller", "icmp", false);  // neither direction
  // Two sites and egress: one family entry per direction.
  AddCheck("10.0.0.2", 1, "inbound-site-1", "tcp-443", true);
  AddCheck("10.0.0.2", 1, "inbound-site-2", "tcp-443", false);
  AddCheck("10.0.0.2", 1, "egress", "tcp-443", true);
  AddCheck("10.0.0.2", 1, "egress", "https-443", true);

  Page p = List({});
  ASSERT_EQ(p.rows.size(), 2u);
  const RegistrySummary& a = p.rows[0];
  EXPECT_EQ(a.LastCycleID, 2);
  // The three are tcp-443, tcp-80 and icmp, of which tcp-80 failed, so 2 passed. Both tcp ports
  // share one family entry.
  EXPECT_EQ(a.Ingress.Total, 3);
  EXPECT_EQ(a.Ingress.OK, 2);
  ASSERT_EQ(a.Ingress.ByType.size(), 2u);
  // The index is reliable because the families are sorted by name before they reach the row.
  EXPECT_EQ(a.Ingress.ByType[0].Type, "icmp");
  EXPECT_EQ(a.Ingress.ByType[0].Total, 1);
  EXPECT_EQ(a.Ingress.ByType[0].OK, 1);
  EXPECT_EQ(a.Ingress.ByType[1].Type, "tcp");
  EXPECT_EQ(a.Ingress.ByType[1].Total, 2);
  EXPECT_EQ(a.Ingress.ByType[1].OK, 1);
  EXPECT_EQ(a.Egress.Total, 0);
  EXPECT_EQ(a.Egress.OK, 0);
  EXPECT_TRUE(a.Egress.ByType.empty());

  const RegistrySummary& b = p.rows[1];
  EXPECT_EQ(b.LastCycleID, 1);
  // The tcp-443 checks of the two sites, one passed and one failed, end up in a single tcp entry.
  EXPECT_EQ(b.Ingress.Total, 2);
  EXPECT_EQ(b.Ingress.OK, 1);
  ASSERT_EQ(b.Ingress.ByType.size(), 1u);
  EXPECT_EQ(b.Ingress.ByType[0].Type, "tcp");
  EXPECT_EQ(b.Egress.Total, 2);
  ASSERT_EQ(b.Egress.ByType.size(), 2u);
  EXPECT_EQ(b.Egress.ByType[0].Type, "https");
  EXPECT_EQ(b.Egress.ByType[1].Type, "tcp");

  // Under a family only that family counts.
  Page tcp = List(Filter{.Family = "tcp"});
  const RegistrySummary* at = Find(tcp, "10.0.0.1");
  ASSERT_NE(at, nullptr);
  // The icmp check of the same cycle is gone, which leaves the two tcp ports with one pass.
  EXPECT_EQ(at->Ingress.Total, 2);
  EXPECT_EQ(at->Ingress.OK, 1);
  ASSERT_EQ(at->Ingress.ByType.size(), 1u);
  EXPECT_EQ(at->Ingress.ByType[0].Type, "tcp");
  // The shown verdict stays the address's overall one.
  EXPECT_EQ(at->LastResult, "");
}

// Calls fillRegistryLevels directly, because a listing under egress would already have left this
// address out: its newest cycle has only an ingress check.
TEST_F(RegistryListTest, ScopedLevelsNeverFallBackToAnOlderCycle) {
  SubmitEach({"10.0.0.1"});
  AddCheck("10.0.0.1", 1, "egress", "icmp", true);
  AddCheck("10.0.0.1", 2, "inbound-site-1", "icmp", true);
  std::vector<RegistrySummary> list(1);
  list[0].Item.ID = RegID("10.0.0.1");
  ASSERT_TRUE(fillRegistryLevels(ctx_, *db_, list, registrySlice{0, "egress", ""}).has_value());
  // The query returns no row for this address, so the cycle keeps its initial 0 and does not show
  // cycle 1 or 2.
  EXPECT_EQ(list[0].LastCycleID, 0);
  EXPECT_EQ(list[0].Egress.Total, 0);
  EXPECT_EQ(list[0].Egress.OK, 0);
  EXPECT_TRUE(list[0].Egress.ByType.empty());
  EXPECT_EQ(list[0].Ingress.Total, 0);
}

TEST_F(RegistryListTest, LevelsAreCountedInBatches) {
  // Chosen so that the ids do not divide evenly: two full batches of 500 and a last one of 201.
  constexpr int64_t kAddresses = 1201;
  // Address n has n % 3 + 1 egress tcp checks of which the first passed.
  Exec(fmt::format(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
      "INSERT INTO ip_registry (ip_address, first_seen_at, last_seen_at, next_cycle, created_at, updated_at) "
      "SELECT '10.9.' || (i / 256) || '.' || (i % 256), '2024-05-01T09:00:00Z', '2024-05-01T09:00:00Z', 2, "
      "'2024-05-01T09:00:00Z', '2024-05-01T09:00:00Z' FROM n",
      kAddresses));
  // The join on j gives an address id % 3 + 1 checks: id 3 gets one, id 5 gets three, of the types
  // tcp-1 to tcp-3. Only the one with j = 1 is stored as passed.
  Exec(
      "WITH RECURSIVE k(j) AS (SELECT 1 UNION ALL SELECT j + 1 FROM k WHERE j < 3) "
      "INSERT INTO checks (registry_id, cycle_id, ip_address, attempt_number, source, check_type, target, success, "
      "checked_at) "
      "SELECT r.id, 1, r.ip_address, 1, 'egress', 'tcp-' || k.j, '', k.j = 1, '2024-05-01T10:00:00Z' "
      "FROM ip_registry r JOIN k ON k.j <= r.id % 3 + 1");

  std::vector<RegistrySummary> list;
  // Only the id is set, as it is all that fillRegistryLevels needs to find a row's checks.
  ASSERT_TRUE(db_->Query(ctx_, "SELECT id FROM ip_registry ORDER BY id", {}, [&](const Row& r) {
                   RegistrySummary s;
                   s.Item.ID = r.Int(0);
                   list.push_back(s);
                   return platform::OK();
                 }).has_value());
  ASSERT_EQ(list.size(), static_cast<size_t>(kAddresses));

  CountingExecer counting(*db_);
  ASSERT_TRUE(fillRegistryLevels(ctx_, counting, list, registrySlice{}).has_value());
  // Without a run or scope the ids are the only arguments, so the argument count of a query equals
  // its batch size.
  EXPECT_EQ(counting.query_args, (std::vector<size_t>{500, 500, 201}));
  // Checking every row shows that results land at the right position in each batch, not just that
  // the sums agree.
  for (size_t i = 0; i < list.size(); i++) {
    const RegistrySummary& s = list[i];
    const int64_t want = s.Item.ID % 3 + 1;
    ASSERT_EQ(s.Egress.Total, want) << "row " << i;
    ASSERT_EQ(s.Egress.OK, 1) << "row " << i;
    ASSERT_EQ(s.Egress.ByType.size(), 1u) << "row " << i;
    ASSERT_EQ(s.Egress.ByType[0].Total, want) << "row " << i;
    ASSERT_EQ(s.LastCycleID, 1) << "row " << i;
  }

  std::vector<RegistrySummary> empty;
  CountingExecer idle(*db_);
  ASSERT_TRUE(fillRegistryLevels(ctx_, idle, empty, registrySlice{}).has_value());
  // An empty list must not reach the database, where it would ask for an empty set of ids.
  EXPECT_TRUE(idle.query_args.empty());

  // The listing fills every row of a large page the same way.
  Page p = List({});
  EXPECT_EQ(p.total, kAddresses);
  ASSERT_EQ(p.rows.size(), static_cast<size_t>(kAddresses));
  // Row 500 is the first one beyond a batch of 500, and row 1200 is the last of all 1201.
  EXPECT_EQ(p.rows[500].Egress.Total, p.rows[500].Item.ID % 3 + 1);
  EXPECT_EQ(p.rows[1200].Egress.Total, p.rows[1200].Item.ID % 3 + 1);
}

}  // namespace
}  // namespace db
