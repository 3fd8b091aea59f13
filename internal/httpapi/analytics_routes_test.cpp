/*
 * Checks the analysis cache on its own, then through the admin routes, and then compares whole
 * route bodies with an independent computation. The cache tests count loader runs to tell a hit
 * from a miss. The route tests store small fixture runs in a database and read statuses, reports,
 * lists and CSV downloads. The last fixture generates two large runs from a fixed seed, applies a
 * chain of changes, and after each one expects the routes and the plain computation to give equal
 * bytes. Those changes build on one another, so their order is part of the test.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <thread>
#include <vector>

#include "internal/analytics/analytics_testutil.h"
#include "internal/analytics/compare.h"
#include "internal/httpapi/analytics_cache.h"
#include "internal/httpapi/testutil.h"
#include "internal/platform/json.h"
#include "internal/platform/timetext.h"
#include "internal/platform/url.h"
#include "internal/platform/wait_testutil.h"

namespace httpapi {
namespace {

using analytics::testing::RunFixture;
using json = nlohmann::json;

// A body that does not parse is reported with its text and becomes a JSON null, so the caller
// still gets a value to compare.
json body(const platform::ResponseWriter& w) {
  auto j = platform::ParseJSON(w.Body());
  EXPECT_TRUE(j.has_value()) << w.Body();
  return j.value_or(json());
}

// ---- The cache alone ----

// A loader that counts its calls and computes a small analysis of `run`.
struct CountingLoader {
  // Counts the runs of the returned loaders, not the calls of of(), so a cache hit leaves it
  // alone. It is atomic because the eviction test shares one loader between threads.
  std::atomic<int> calls{0};
  // The returned function keeps a pointer to this object, so the CountingLoader must outlive every
  // call made through it.
  analyticsCache::Loader of(int64_t run) {
    return [this, run]() -> platform::Result<analytics::Analysis> {
      calls++;
      RunFixture f;
      f.run.ID = run;
      auto a = f.addr("10.0.0.1", "pass");
      // An odd run gets a failed check and an even run a passed one, so runs 1 and 2 compare as
      // changed on their one common address.
      f.egress(a, "https", "https://a.example/", run % 2 == 0);
      return analytics::Compute(f.input());
    };
  }
};

TEST(AnalyticsCacheTest, HitsMissesAndLeastRecentlyUsed) {
  analyticsCache cache;
  CountingLoader load;
  // Returns the shared pointer itself, so comparing two results compares identity: equal pointers
  // mean the same computed object, not merely equal contents. The key is the whole run, with an
  // empty subnet.
  auto get = [&](int64_t run, std::string version = "v1") {
    auto an = cache.get({run, ""}, version, load.of(run));
    EXPECT_TRUE(an.has_value());
    return an ? *an : nullptr;
  };
  auto first = get(1);
  EXPECT_EQ(get(1), first);  // the same analysis, computed once
  EXPECT_EQ(load.calls, 1);
  EXPECT_NE(cache.get({1, "10.0.0.0/24"}, "v1", load.of(1)).value(), first);  // another subnet, another entry
  EXPECT_EQ(load.calls, 2);

  // Runs 2 to 15 add 14 entries to the two already there, which fills the cache to 16 without an
  // eviction.
  for (int64_t run = 2; run <= 15; run++) get(run);
  EXPECT_EQ(cache.size(), 16u);
  get(1);  // used again just before the 17th key
  // The hit above loads nothing but renews key 1: its last use moves from the second call to the
  // eighteenth. That leaves the subnet entry, used in the third call, as the oldest.
  EXPECT_EQ(load.calls, 16);
  get(17);
  EXPECT_EQ(cache.size(), 16u);
  EXPECT_EQ(load.calls, 17);
  get(1);
  EXPECT_EQ(load.calls, 17);  // key 1 survived
  // This load brings the subnet entry back and in turn evicts run 2, by now the least recently
  // used key. That is why run 2 is missing from the hits checked at the end.
  cache.get({1, "10.0.0.0/24"}, "v1", load.of(1));
  EXPECT_EQ(load.calls, 18);  // the subnet entry was the one used longest ago

  // A new version of one key replaces it in place: nothing else is evicted.
  auto fresh = get(5, "v2");
  EXPECT_EQ(load.calls, 19);
  EXPECT_EQ(cache.size(), 16u);
  // Run 5 has to be asked for at v2: at v1 it would be a miss, load again and overwrite the new
  // analysis.
  for (int64_t run : {1, 3, 4, 5, 6, 17}) get(run, run == 5 ? "v2" : "v1");
  EXPECT_EQ(load.calls, 19);
  EXPECT_EQ(get(5, "v2"), fresh);
}

TEST(AnalyticsCacheTest, FailedLoadLeavesTheCache) {
  analyticsCache cache;
  CountingLoader load;
  ASSERT_TRUE(cache.get({1, ""}, "v1", load.of(1)).has_value());
  // The same key at another version finds a stale entry, so the loader does run and its error
  // comes back. The old entry must survive this and still answer at v1.
  auto failed = cache.get({1, ""}, "v2", [] { return platform::Result<analytics::Analysis>(platform::Fail(platform::Error("disk I/O error"))); });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "disk I/O error");
  EXPECT_EQ(cache.size(), 1u);
  ASSERT_TRUE(cache.get({1, ""}, "v1", load.of(1)).has_value());
  // The count stays at one: the last request was a hit, and the failing loader does not touch the
  // counter.
  EXPECT_EQ(load.calls, 1);
}

// A comparison keeps working on its analyses while other threads fill the
// cache and evict them.
TEST(AnalyticsCacheTest, AnalysesOutliveEviction) {
  analyticsCache cache;
  CountingLoader load;
  // Holding these two pointers keeps the analyses alive once the map has dropped its own
  // references.
  auto a = cache.get({1, ""}, "v1", load.of(1)).value();
  auto b = cache.get({2, ""}, "v1", load.of(2)).value();
  std::vector<platform::TestThread> fillers;
  for (int t = 0; t < 4; t++) {
    fillers.emplace_back([&, t] {
      // The four threads ask for keys 100 to 179 without overlap: thread 0 takes 100 to 119 and
      // thread 3 takes 160 to 179. That is 80 keys for 16 places, and as keys 1 and 2 are not
      // asked for again, both are evicted by the end.
      for (int64_t run = 100 + t * 20; run < 120 + t * 20; run++) (void)cache.get({run, ""}, "v1", load.of(run));
    });
  }
  // This loop runs beside the fillers and reads only the two held analyses. Run 1 failed its check
  // and run 2 passed it, so each comparison finds one common address, and it has changed.
  for (int i = 0; i < 20; i++) {
    auto c = analytics::Compare(a, b);
    EXPECT_EQ(c.Groups.Common, 1);
    EXPECT_EQ(c.Groups.Changed, 1);
  }
  // The join has to come before the size check, since the cache is sure to be full only after the
  // fillers have made their requests.
  for (auto& t : fillers) t.join("a thread filling the cache");
  EXPECT_EQ(cache.size(), 16u);
  EXPECT_EQ(a->report().Run.ID, 1);
}

TEST(AnalyticsCacheTest, VersionTextTellsTablesApart) {
  // The two tables put the text b; on different sides of the border between two rows, and use
  // characters that are common as separators. Plain joining could blur such borders; the quoted
  // JSON texts keep them apart.
  const std::vector<db::Subnet> s1 = {{"10.0.0.0/8", "a|b;"}, {"10.1.0.0/16", ""}};
  const std::vector<db::Subnet> s2 = {{"10.0.0.0/8", "a"}, {"b;10.1.0.0/16", ""}};
  std::vector<db::Site> sites(1);
  sites[0].Index = 1;
  sites[0].SiteID = "north";
  const db::CheckRun run = RunFixture().run;
  EXPECT_NE(analyticsVersion(run, "1.2", s1, sites), analyticsVersion(run, "1.2", s2, sites));
  auto renamed = sites;
  // The index stays the same and only the site id differs, so a rename alone must change the
  // version.
  renamed[0].SiteID = "south";
  EXPECT_NE(analyticsVersion(run, "1.2", s1, sites), analyticsVersion(run, "1.2", s1, renamed));
  EXPECT_NE(analyticsVersion(run, "1.2", s1, sites), analyticsVersion(run, "1.3", s1, sites));
  // Equal inputs have to give equal text, or the cache would never hit.
  EXPECT_EQ(analyticsVersion(run, "1.2", s1, sites), analyticsVersion(run, "1.2", s1, sites));
  // Every part of the run's row that its report shows.
  auto later = run;
  later.FinalizedAt = *run.FinalizedAt + std::chrono::seconds(1);
  auto reopened = run;
  reopened.State = "open";
  // Clearing the finalization time exercises the empty text that the version puts in its place.
  reopened.FinalizedAt.reset();
  auto kind = run;
  kind.Kind = "auto";
  auto started = run;
  // The start moves by a single millisecond, so the time text must keep fractions of a second for
  // the two versions to differ.
  started.StartedAt -= std::chrono::milliseconds(1);
  for (const auto& other : {later, reopened, kind, started}) {
    EXPECT_NE(analyticsVersion(run, "1.2", s1, sites), analyticsVersion(other, "1.2", s1, sites));
  }
}

// ---- The routes ----

class AnalyticsRoutesTest : public testing::RouteTest {
 protected:
  // Finalized runs 3 and 5 and open run 6: in run 5 the address 10.1.2.7
  // failed every https check and one ingress check at slot 1.
  void SetUp() override {
    RouteTest::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so it has to be checked
    // here before the database is used.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(db_->UpsertSite(ctx_, 1, "north").has_value());
    RunFixture a, b, open;
    a.run.ID = 3;
    b.run.ID = 5;
    open.run.ID = 6;
    open.run.State = "open";
    open.run.FinalizedAt.reset();
    // This address passes in run 3 and is partial in run 5, while the second one passes in both.
    // The comparison tests count on exactly this one change.
    auto x = a.addr("10.1.2.7", "pass");
    a.egress(x, "https", "https://a.example/", true);
    a.addr("10.9.0.1", "pass");
    x = b.addr("10.1.2.7", "partial");
    b.egress(x, "https", "https://a.example/", false);
    b.ingress(x, 1, "tcp-443", false, "dial: i/o timeout");
    b.addr("10.9.0.1", "pass");
    open.addr("10.9.0.2", "pass");
    analytics::testing::StoreRun(*db_, ctx_, a, 1);
    analytics::testing::StoreRun(*db_, ctx_, b, 2);
    analytics::testing::StoreRun(*db_, ctx_, open, 3);
  }
};

// The rejected ids cover zero, a negative number, text that is no number, and twenty digits that
// do not fit 64 bits. A plus sign is accepted, and a subnet of two spaces is trimmed to nothing
// and so means the whole run.
TEST_F(AnalyticsRoutesTest, Statuses) {
  // Several cases pin the order of the checks. Run 0 with a bad subnet complains about the id,
  // which is read first. Base and target 999 give 400 and not 404, because the ids are compared
  // before either run is looked up. Base 98 with the open target 6 gives 404 and not 409, because
  // the base is loaded first.
  const struct {
    std::string target;
    int status;
    std::string error;  // empty: a success
  } cases[] = {
      {"/api/v1/admin/analytics/runs/0", 400, "invalid run id"},
      {"/api/v1/admin/analytics/runs/-3", 400, "invalid run id"},
      {"/api/v1/admin/analytics/runs/abc", 400, "invalid run id"},
      {"/api/v1/admin/analytics/runs/99999999999999999999", 400, "invalid run id"},
      {"/api/v1/admin/analytics/runs/0?subnet=x", 400, "invalid run id"},
      {"/api/v1/admin/analytics/runs/99", 404, "run 99: not found"},
      {"/api/v1/admin/analytics/runs/6", 409, "run is still open: analytics are available for finished runs"},
      {"/api/v1/admin/analytics/runs/5?subnet=10.0.0.0/33", 400,
       "invalid subnet \"10.0.0.0/33\" (a CIDR such as 203.0.113.0/24 is expected)"},
      {"/api/v1/admin/analytics/runs/5?subnet=%20%20", 200, ""},
      {"/api/v1/admin/analytics/runs/+5", 200, ""},
      {"/api/v1/admin/analytics/runs/5/lists/x", 404, "unknown list \"x\""},
      {"/api/v1/admin/analytics/runs/5/lists/error", 404, "unknown list \"error without class\""},
      {"/api/v1/admin/analytics/runs/6/lists/verdict_pass", 409,
       "run is still open: analytics are available for finished runs"},
      {"/api/v1/admin/analytics/compare", 400, "invalid or missing base run id"},
      {"/api/v1/admin/analytics/compare?base=3&target=0", 400, "invalid or missing target run id"},
      {"/api/v1/admin/analytics/compare?base=999&target=999", 400, "base and target must be different runs"},
      {"/api/v1/admin/analytics/compare?base=98&target=6", 404, "run 98: not found"},
      {"/api/v1/admin/analytics/compare?base=3&target=6", 409,
       "run is still open: analytics are available for finished runs"},
      {"/api/v1/admin/analytics/compare/lists/changed?base=3&target=5&indicator=x", 404,
       "unknown list \"indicator x\""},
      {"/api/v1/admin/analytics/compare/lists/changed?base=5&target=5", 400, "base and target must be different runs"},
  };
  for (const auto& c : cases) {
    auto w = Admin("GET", c.target);
    EXPECT_EQ(w.Status(), c.status) << c.target << " " << w.Body();
    if (!c.error.empty()) {
      // Comparing the whole object also shows that an error body carries no field besides error.
      EXPECT_EQ(body(w), (json{{"error", c.error}})) << c.target;
    }
  }
}

TEST_F(AnalyticsRoutesTest, RunsList) {
  auto w = Admin("GET", "/api/v1/admin/analytics/runs");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  json runs = body(w);
  ASSERT_EQ(runs.size(), 3u);
  // Run 6 leads the list, ahead of run 5, and being open it shows no finalization time.
  EXPECT_EQ(runs[0]["id"], 6);
  EXPECT_EQ(runs[0]["finalized_at"], nullptr);
  // The whole object is compared, so an added or missing field fails here too.
  EXPECT_EQ(runs[1], json::parse(R"({"id": 5, "kind": "manual", "state": "finalized",
      "started_at": "2024-05-01T10:00:00Z", "finalized_at": "2024-05-01T10:10:00Z", "addresses": 2, "pass": 1,
      "partial": 1, "fail": 0, "cancelled": 0, "total": 0, "pending": 0})"));
  // Field order is checked in the raw text, because nlohmann::json sorts object keys and parsing
  // loses the written order.
  const std::string text = w.Body();
  EXPECT_LT(text.find("\"cancelled\""), text.find("\"total\""));
  EXPECT_LT(text.find("\"total\""), text.find("\"pending\""));
}

TEST_F(AnalyticsRoutesTest, ReportScopeAndChanges) {
  // The subnet is given with host bits set, and the route masks it, so the scope names the /24
  // network. One of the run's two addresses lies in it, hence 1 in the summary against 2 in
  // run_addresses.
  auto w = Admin("GET", "/api/v1/admin/analytics/runs/5?subnet=10.1.2.3/24");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  json r = body(w);
  EXPECT_EQ(r["scope"], json::parse(R"({"subnet": "10.1.2.0/24", "run_addresses": 2})"));
  EXPECT_EQ(r["summary"]["addresses"], 1);
  EXPECT_EQ(r["sites"]["rows"][0]["site"], "north");

  // A site renamed, a subnet label changed and a pruned check each show at once.
  ASSERT_TRUE(db_->UpsertSite(ctx_, 1, "south").has_value());
  r = body(Admin("GET", "/api/v1/admin/analytics/runs/5"));
  EXPECT_EQ(r["sites"]["rows"][0]["site"], "south");
  EXPECT_FALSE(r.contains("scope"));
  ASSERT_TRUE(db_->ReplaceSubnets(ctx_, {{"10.1.2.0/24", "lab"}}).has_value());
  r = body(Admin("GET", "/api/v1/admin/analytics/runs/5"));
  ASSERT_TRUE(r["subnets"].is_array());
  bool labelled = false;
  for (const auto& row : r["subnets"]) labelled = labelled || (row.value("label", "") == "lab");
  EXPECT_TRUE(labelled) << r["subnets"].dump();
  // A second label for the same CIDR shows that the label text counts, not only the set of
  // subnets.
  ASSERT_TRUE(db_->ReplaceSubnets(ctx_, {{"10.1.2.0/24", "lab2"}}).has_value());
  r = body(Admin("GET", "/api/v1/admin/analytics/runs/5"));
  EXPECT_NE(r["subnets"].dump().find("lab2"), std::string::npos);
  EXPECT_EQ(r["quality"]["ingress_failed_checks"], 1);
  // This leaves the run's row and both tables alone, so only the store's data version of the run
  // can reveal it.
  Exec("DELETE FROM checks WHERE run_id = 5 AND source LIKE 'inbound-site-%'");
  r = body(Admin("GET", "/api/v1/admin/analytics/runs/5"));
  EXPECT_EQ(r["quality"]["ingress_failed_checks"], 0);
}

// A change committed by another connection to the file (an operator at the
// sqlite3 shell) shows in the next report, though this process never saw
// the write: the cached analysis is computed again.
TEST_F(AnalyticsRoutesTest, AChangeMadeByAnotherConnectionShowsInTheNextReport) {
  const std::string target = "/api/v1/admin/analytics/runs/5";
  auto first = Admin("GET", target);
  ASSERT_EQ(first.Status(), 200) << first.Body();
  // The report has to be stable between requests; without that, the difference looked for below
  // would prove nothing.
  EXPECT_EQ(Admin("GET", target).Body(), first.Body());

  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open_v2(dir_.File("tolvane.db").c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  // Waits up to five seconds for a lock held by another connection instead of failing at once as
  // busy.
  sqlite3_busy_timeout(other, 5000);
  char* err = nullptr;
  // The check is not fatal, so that after an error the message is still freed and the connection
  // closed below.
  EXPECT_EQ(sqlite3_exec(other, "UPDATE checks SET detail = 'connection refused' WHERE run_id = 5 AND success = 0",
                         nullptr, nullptr, &err),
            SQLITE_OK)
      << (err ? err : "");
  // sqlite3_free accepts null, which err still is when the statement succeeded.
  sqlite3_free(err);
  sqlite3_close(other);

  auto after = Admin("GET", target);
  ASSERT_EQ(after.Status(), 200) << after.Body();
  EXPECT_NE(after.Body(), first.Body()) << "the cached report outlived the change";
  // As a process that never cached anything computes it.
  auto fresh = Server::New(db_, o_, logs_.Logger());
  fresh->WithAuth(testing::kAdminToken, testing::kAgentToken);
  EXPECT_EQ(testing::serve(fresh->Handler(), {"GET", target, {testing::bearer(testing::kAdminToken)}}).Body(),
            after.Body());
}

TEST_F(AnalyticsRoutesTest, ListsAndDownloads) {
  auto w = Admin("GET", "/api/v1/admin/analytics/runs/5/lists/verdict_pass?class=x");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  // The class is echoed in the reply but does not narrow a verdict list: the one passing address
  // of run 5 is still there.
  EXPECT_EQ(body(w)["class"], "x");
  EXPECT_EQ(body(w)["rows"].size(), 1u);

  // A run list keeps the id as typed in the path, so 005 gives run005, while a comparison prints
  // the parsed numbers, so base=03 gives run3. An error class is reduced to a slug, of which only
  // tcp-443 remains in the first case; a class that leaves nothing falls back to the word class.
  const struct {
    std::string target;
    // Empty when the request is expected to end in 404.
    std::string filename;
  } downloads[] = {
      {"/api/v1/admin/analytics/runs/005/lists/error?class=TCP-443%3A%20%D1%82%D0%B0%D0%B9%D0%BC%D0%B0%D1%83%D1%82&format=csv",
       "error-tcp-443_run005.csv"},
      {"/api/v1/admin/analytics/runs/5/lists/error?class=%D1%82%D0%B0%D0%B9&format=csv", "error-class_run5.csv"},
      {"/api/v1/admin/analytics/runs/007/lists/verdict_pass?format=csv", ""},  // run 7 does not exist
      {"/api/v1/admin/analytics/compare/lists/changed?base=3&target=5&indicator=egress_https_any&from=pass&to=partial&format=csv",
       "compare_changed_egress_https_any_pass-partial_run3-5.csv"},
      {"/api/v1/admin/analytics/compare/lists/new?base=03&target=5&format=csv", "compare_new_run3-5.csv"},
  };
  for (const auto& d : downloads) {
    auto r = Admin("GET", d.target);
    if (d.filename.empty()) {
      EXPECT_EQ(r.Status(), 404) << d.target;
      continue;
    }
    ASSERT_EQ(r.Status(), 200) << d.target << " " << r.Body();
    EXPECT_EQ(r.Header().Get("Content-Type"), "text/csv; charset=utf-8");
    EXPECT_EQ(r.Header().Get("Content-Disposition"), "attachment; filename=\"" + d.filename + "\"") << d.target;
    // The file opens with the UTF-8 byte order mark, by which spreadsheet programs recognise the
    // encoding.
    EXPECT_EQ(r.Body().substr(0, 3), "\xEF\xBB\xBF");
  }
  auto csv = Admin("GET", "/api/v1/admin/analytics/runs/005/lists/error?class=TCP-443%3A%20%D1%82%D0%B0%D0%B9%D0%BC%D0%B0%D1%83%D1%82&format=csv");
  // The full text fixes the column order, the CRLF line ends, the empty cell of a subnet without a
  // label and the quotes around a cell that holds a comma.
  EXPECT_EQ(csv.Body(),
            "\xEF\xBB\xBF\xD0\x90\xD0\xB4\xD1\x80\xD0\xB5\xD1\x81,\xD0\x9F\xD0\xBE\xD0\xB4\xD1\x81\xD0\xB5\xD1\x82\xD1\x8C,"
            "\xD0\x9C\xD0\xB5\xD1\x82\xD0\xBA\xD0\xB0 \xD0\xBF\xD0\xBE\xD0\xB4\xD1\x81\xD0\xB5\xD1\x82\xD0\xB8,"
            "\xD0\x9F\xD0\xBB\xD0\xBE\xD1\x89\xD0\xB0\xD0\xB4\xD0\xBA\xD0\xB0,\xD0\x92\xD0\xB0\xD0\xBB\xD0\xB8\xD0\xB4"
            "\xD0\xB0\xD1\x82\xD0\xBE\xD1\x80,\xD0\x92\xD0\xB5\xD1\x80\xD0\xB4\xD0\xB8\xD0\xBA\xD1\x82 \xD0\xB0\xD0\xB4"
            "\xD1\x80\xD0\xB5\xD1\x81\xD0\xB0,\xD0\xA1\xD1\x82\xD0\xB0\xD1\x82\xD1\x83\xD1\x81 \xD0\xBF\xD1\x80\xD0\xBE"
            "\xD0\xB2\xD0\xB5\xD1\x80\xD0\xBA\xD0\xB8\r\n"
            "10.1.2.7,10.1.2.0/24,,north,v1,partial,\"\xD0\xBF\xD1\x80\xD0\xBE\xD0\xB2\xD0\xB0\xD0\xBB, \xD0\xB2 "
            "\xD0\xB2\xD0\xB5\xD1\x80\xD0\xB4\xD0\xB8\xD0\xBA\xD1\x82\xD0\xB5\"\r\n");
  // The format word is matched by case: in capitals it is not taken as csv, and the list comes
  // back as JSON.
  auto lower = Admin("GET", "/api/v1/admin/analytics/runs/5/lists/verdict_pass?format=CSV");
  EXPECT_EQ(lower.Header().Get("Content-Type"), "application/json");
}

TEST_F(AnalyticsRoutesTest, Comparison) {
  auto w = Admin("GET", "/api/v1/admin/analytics/compare?base=3&target=5");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  json c = body(w);
  EXPECT_EQ(c["runs"]["base"]["id"], 3);
  EXPECT_EQ(c["runs"]["target"]["addresses"], 2);
  // Both addresses are in both runs. One went from pass to partial and the other passed twice, so
  // the two common ones split into one changed and one same.
  EXPECT_EQ(c["groups"], json::parse(R"({"new": 0, "left": 0, "common": 2, "changed": 1, "same": 1})"));
  auto l = Admin("GET", "/api/v1/admin/analytics/compare/lists/changed?base=3&target=5");
  ASSERT_EQ(l.Status(), 200) << l.Body();
  json list = body(l);
  EXPECT_FALSE(list.contains("indicator"));
  ASSERT_EQ(list["rows"].size(), 1u);
  // The address has a single https check, so its failure means both that some failed and that all
  // failed. The cell therefore names two entered indicators, besides the changed verdict and the
  // failing target.
  EXPECT_EQ(list["rows"][0][6],
            "вердикт pass → partial; вошёл в: Egress https: есть провалы, Egress https: все провалены; "
            "https: провалены цели +a.example");
}

// ---- The routes against a plain computation ----

// Two finalized runs of generated data, read through the routes (the cache,
// the store's ranged walk, the quick time reader) and, in the test, through
// the plainest way there is: one statement joining every check to its
// address's result, times read by the tolerant reader, the rechecked count
// by grouping. Every body must be the same, byte for byte, at first and after
// each change of what the runs show.
class AnalyticsReferenceTest : public testing::RouteTest {
 protected:
  // These must match the SQL in Generate and in the changes, where the run ids are also written
  // out as 3 and 5.
  static constexpr int64_t kBase = 3, kTarget = 5;

  void SetUp() override {
    RouteTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(db_->UpsertSite(ctx_, 1, "north").has_value());
    ASSERT_TRUE(db_->UpsertSite(ctx_, 2, "east").has_value());
    // The IPv4 subnets nest from /8 down to a single host, so one address can fall into several
    // rows, while other generated addresses fall into none.
    ASSERT_TRUE(db_->ReplaceSubnets(ctx_, {{"10.0.0.0/8", "all"},
                                           {"10.1.0.0/16", "B"},
                                           {"10.1.2.0/24", "C"},
                                           {"10.1.2.9/32", "host"},
                                           {"2001:db8::/32", "v6"}})
                    .has_value());
    Generate();
  }

  // Addresses of both runs: enough for two walk ranges of the larger run,
  // registry ids with gaps, some addresses in one run only.
  void Generate() {
    // A fixed seed gives the same data every time, which the changes that pick addresses by
    // position depend on.
    std::mt19937 rng(20240501);
    // Returns 0 to n - 1, so n must be above zero. It takes a plain remainder because the standard
    // fixes the output of mt19937 but not that of its distributions. Adding or moving a call
    // shifts all later draws.
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    auto exec = [&](db::Tx& tx, std::string_view sql, const db::Args& args) -> platform::Status {
      PLATFORM_RETURN_IF_ERROR(tx.Exec(ctx_, sql, args));
      return platform::OK();
    };
    // The surplus is needed: repeated addresses are dropped and about one index in nine is left
    // out of run 5, which must still end up with more than one chunk of results.
    const int n = int(analytics::kWalkChunk) * 2 + 100;
    // Some forms repeat: indexes 0 and 1750 give the same text, as 1750 is divisible by both 7 and
    // 250. Index 6 alone gives a text that is no address.
    auto address = [&](int i) -> std::string {
      switch (i % 7) {
        case 0: return fmt::format("10.1.2.{}", i % 250);
        case 1: return fmt::format("10.1.{}.{}", i / 250 % 250, i % 250);
        case 2: return fmt::format("10.2.{}.{}", i / 250 % 250, i % 250);
        case 3: return fmt::format("192.0.2.{}", i % 250);
        case 4: return fmt::format("2001:db8::{:x}", i);
        case 5: return fmt::format("2001:db9:{:x}::1", i);
        default: return i == 6 ? "not-an-address" : fmt::format("203.0.{}.{}", i / 250 % 250, i % 250);
      }
    };
    const std::vector<std::string> targets = {"https://a.example/", "https://b.example:8443/x",
                                              "https://[2001:db8::1]:443/", "http://c.example", "d.example/", ""};
    const std::vector<std::string> details = {"dial: i/o timeout", "connection refused", "ssh: handshake failed",
                                              "tls: bad certificate", "no route to host", "ok"};
    // Errors leave the transaction as a Status, because gtest's ASSERT macros work only in
    // functions that return void.
    auto s = db_->InTx(ctx_, [&](db::Tx& tx) -> platform::Status {
      PLATFORM_RETURN_IF_ERROR(exec(tx,
                                    "INSERT INTO check_runs (id, kind, state, started_at, finalized_at) VALUES "
                                    "(3, 'manual', 'finalized', '2024-05-01T08:00:00Z', '2024-05-01T09:00:00Z'), "
                                    "(5, 'auto', 'finalized', '2024-05-01T10:00:00Z', '2024-05-01T11:00:07.5Z')",
                                    {}));
      std::set<std::string> seen;  // ip_address is unique
      for (int i = 0; i < n; i++) {
        const std::string ip = address(i);
        if (!seen.insert(ip).second) continue;
        // Ids step by three from 10, so index 1 gets 13 and index 2 gets 16; a dropped duplicate
        // widens the gap.
        const int64_t reg = 10 + int64_t(i) * 3;
        regs_.push_back(reg);
        PLATFORM_RETURN_IF_ERROR(exec(tx,
                                      "INSERT INTO ip_registry (id, ip_address, first_seen_at, last_seen_at) "
                                      "VALUES (?, ?, '2024-05-01T08:00:00Z', '2024-05-01T08:00:00Z')",
                                      {reg, ip}));
        // Cycle numbers run on across both runs of an address: if run 3 used 1 and 2, run 5 starts
        // at 3.
        int64_t cycle = 1;
        for (int64_t run : {kBase, kTarget}) {
          // Index 1 is only in run 5, 4 only in run 3, 2 in both, and 13 in neither, which leaves
          // a registry row without a run.
          const bool in_run = run == kTarget ? i % 9 != 4 : i % 2 == 0;
          const bool deleted = pick(40) == 0;  // checks left behind, no result
          if (!in_run) continue;
          // Three draws in four give a single cycle, the others two or three.
          const int cycles = pick(4) == 0 ? 2 + pick(2) : 1;
          const platform::WallTime agg = *platform::ParseTimeText(run == kBase ? "2024-05-01T08:30:00Z"
                                                                               : "2024-05-01T10:30:00Z") +
                                         std::chrono::seconds(i);
          // Counts the inserted checks of the run's last cycle only.
          int64_t stored = 0;
          for (int c = 0; c < cycles; c++, cycle++) {
            // Within a cycle a source, type and target occur once. A repeated draw is skipped, so
            // a cycle may hold fewer checks than planned, but the first one always goes in.
            std::set<std::tuple<std::string, std::string, std::string>> keys;
            const int checks = 2 + pick(7);
            for (int k = 0; k < checks; k++) {
              std::string source = "egress", type, target;
              if (pick(3) == 0) {
                // Index 3 can be drawn although the sites table has no row for it, so checks from
                // an unnamed site occur as well.
                source = fmt::format("inbound-site-{}", 1 + pick(3));
                type = std::vector<std::string>{"tcp-443", "ssh-22", "icmp", "tls-443"}[size_t(pick(4))];
                target = ip;
              } else {
                type = std::vector<std::string>{"https", "https", "icmp", "dns-udp", "https-alt"}[size_t(pick(5))];
                target = targets[size_t(pick(int(targets.size())))];
              }
              if (!keys.emplace(source, type, target).second) continue;
              const bool ok = pick(10) < 7;
              const std::string detail = ok ? "ok" : details[size_t(pick(int(details.size())))];
              const std::string validator = pick(8) == 0 ? "" : fmt::format("val-{}", 1 + pick(3));
              // The offset runs from 15 seconds before the aggregation to just under 5 seconds
              // after it, so about a quarter of the draws fall after the result was made.
              const auto at = agg + std::chrono::milliseconds(pick(20000) - 15000);
              // Mostly the written form; some in SQLite's or with an offset;
              // some with no recorded_at, so that created_at stands in.
              std::optional<std::string> recorded = platform::FormatTimeText(at);
              std::string created = platform::FormatTimeText(at - std::chrono::seconds(1));
              switch (pick(12)) {
                case 0: recorded.reset(); created = "2024-05-01 10:30:05"; break;
                // Joins the date and the time down to seconds with a space, which drops the T, any
                // fraction and the zone letter.
                case 1: recorded = recorded->substr(0, 10) + " " + recorded->substr(11, 8); break;
                // 12:30 at +02:00 is 10:30 in UTC, the time from which the results of run 5 are
                // counted.
                case 2: recorded = "2024-05-01T12:30:00+02:00"; break;
                default: break;
              }
              PLATFORM_RETURN_IF_ERROR(exec(
                  tx,
                  "INSERT INTO checks (registry_id, cycle_id, ip_address, attempt_number, validator_id, source, "
                  "check_type, target, success, detail, checked_at, created_at, recorded_at, after_verdict, run_id) "
                  "VALUES (?, ?, ?, 1, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                  {reg, cycle, ip, validator, source, type, target, ok, detail, created, created, recorded,
                   pick(10) == 0, run}));
              if (c == cycles - 1) stored++;
            }
          }
          if (deleted) continue;
          // Of the 20 values, 10 give pass, 5 partial, 3 fail and 2 cancelled.
          const int v = pick(20);
          const std::string verdict = v < 10 ? "pass" : v < 15 ? "partial" : v < 18 ? "fail" : "cancelled";
          std::optional<int64_t> expected;
          // Half the results have no expected count; the others get one below, equal to or one
          // above the stored count.
          if (pick(2) == 0) expected = stored + pick(3) - 1;
          // Now and then the result names an earlier cycle than the newest.
          const int64_t result_cycle = cycles > 1 && pick(5) == 0 ? cycle - 2 : cycle - 1;
          // By now cycle has moved past the last one used, so cycle - 1 is the newest and cycle -
          // 2 the one before it. The older one is taken only when the run has several cycles, so
          // it cannot point into the other run.
          PLATFORM_RETURN_IF_ERROR(exec(tx,
                                        "INSERT INTO run_results (run_id, registry_id, ip_address, cycle_id, verdict, "
                                        "aggregated_at, expected_checks, recorded_checks) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                                        {run, reg, ip, result_cycle, verdict, platform::FormatTimeText(agg), expected,
                                         stored}));
        }
      }
      return platform::OK();
    });
    ASSERT_TRUE(s.has_value()) << s.error().text();
  }

  // The plain computation of one run's analysis.
  std::shared_ptr<const analytics::Analysis> Reference(int64_t run, const std::optional<platform::IPPrefix>& prefix) {
    analytics::Input in;
    auto r = db_->GetRun(ctx_, run);
    EXPECT_TRUE(r.has_value());
    in.Run = *r;
    in.Results = db_->ListRunResults(ctx_, run).value();
    in.Subnets = db_->ListSubnets(ctx_).value();
    auto sites = db_->ListSites(ctx_);
    EXPECT_TRUE(sites.has_value());
    for (const auto& site : sites.value_or(std::vector<db::Site>{})) in.SiteNames[site.Index] = site.SiteID;
    // Counts over the whole run even when a prefix is given, and includes addresses that have
    // checks but no result.
    in.Rechecked = **db_->QueryInt(ctx_,
                                   "SELECT COUNT(*) FROM (SELECT registry_id FROM checks WHERE run_id = ? "
                                   "GROUP BY registry_id HAVING COUNT(DISTINCT cycle_id) > 1)",
                                   {run});
    in.Subnet = prefix;
    // Holds the registry ids whose checks count. Without a prefix these are the ids of all
    // results; with one, a result whose address text does not parse is left out.
    std::set<int64_t> scope;
    for (const auto& res : in.Results) {
      auto ip = platform::IPAddr::Parse(res.IPAddress);
      if (!prefix || (ip && prefix->Contains(*ip))) scope.insert(res.RegistryID);
    }
    // The function refers to scope and the fixture, so the input must not be used after Reference
    // returns. Its join on the cycle drops checks of cycles the result does not name, and checks
    // with no result at all.
    in.Each = [&, run](const analytics::CheckStep& step) {
      return db_->Query(
          ctx_,
          "SELECT c.registry_id, c.cycle_id, c.source, c.check_type, c.target, c.success, c.validator_id, c.detail, "
          "COALESCE(c.recorded_at, c.created_at), c.after_verdict FROM checks c JOIN run_results rr "
          "ON rr.run_id = c.run_id AND rr.registry_id = c.registry_id AND rr.cycle_id = c.cycle_id "
          "WHERE c.run_id = ? ORDER BY c.registry_id, c.cycle_id, c.id",
          {run}, [&](const db::Row& row) -> platform::Status {
            db::RunCheck c;
            c.RegistryID = row.Int(0);
            if (!scope.count(c.RegistryID)) return platform::OK();
            c.CycleID = row.Int(1);
            c.Source = row.Text(2);
            c.CheckType = row.Text(3);
            c.Target = row.Text(4);
            c.Success = row.Bool(5);
            c.ValidatorID = row.Text(6);
            c.Detail = row.Text(7);
            // A time that cannot be read makes the callback return an error, so the check is not
            // silently skipped.
            PLATFORM_ASSIGN_OR_RETURN(c.RecordedAt, platform::ParseTimeText(row.Text(8)));
            c.AfterVerdict = row.Bool(9);
            step(c);
            return platform::OK();
          });
    };
    auto an = analytics::Compute(in);
    EXPECT_TRUE(an.has_value()) << an.error().text();
    return std::make_shared<const analytics::Analysis>(std::move(*an));
  }

  // A JSON body as the routes write it, a newline at its end.
  template <typename T>
  static std::string bytes(const T& value) {
    // ordered_json keeps the fields as they were written, which a comparison of bytes needs; plain
    // json would sort them.
    return platform::DumpJSON(nlohmann::ordered_json(value)) + "\n";
  }

  std::string Get(const std::string& target) {
    auto w = Admin("GET", target);
    EXPECT_EQ(w.Status(), 200) << target << " " << w.Body();
    return w.Body();
  }

  // Every report, run list, comparison and comparison list, through the
  // routes twice (the second from the cache) and by the plain computation.
  void ExpectSameAsReference(const std::string& when) {
    SCOPED_TRACE(when);
    const std::vector<std::string> scopes = {"", "10.1.0.0/16"};
    for (int64_t run : {kBase, kTarget}) {
      for (const auto& scope : scopes) {
        std::optional<platform::IPPrefix> prefix;
        // Masked in the same way as the route masks its query, so both sides work on the same
        // prefix.
        if (!scope.empty()) prefix = platform::IPPrefix::Parse(scope)->Masked();
        const auto ref = Reference(run, prefix);
        const std::string base = fmt::format("/api/v1/admin/analytics/runs/{}", run);
        const std::string query = scope.empty() ? "" : "subnet=" + platform::QueryEscape(scope);
        for (int round = 0; round < 2; round++) {
          EXPECT_EQ(Get(base + (query.empty() ? "" : "?" + query)), bytes(ref->report()))
              << "report of run " << run << " " << scope << " round " << round;
        }
        std::vector<std::pair<std::string, std::string>> lists = {
            {"verdict_pass", ""},     {"verdict_fail", ""},     {"verdict_partial", ""}, {"egress_https_any", ""},
            {"egress_https_all", ""}, {"ingress_ssh_any", ""}, {"ingress_ssh_all", ""}};
        // Takes the classes from the reference's own report, so each error class it shows gets its
        // list checked. Their text is free, hence the escaping in the query.
        for (const auto& e : ref->report().Errors) lists.emplace_back("error", e.Name);
        for (const auto& [kind, cls] : lists) {
          // The reference builds the list as a whole while the route writes it row by row, so
          // equal bytes cover both ways.
          auto want = ref->List(kind, cls);
          ASSERT_TRUE(want.has_value()) << kind;
          std::string q = query;
          if (!cls.empty()) q += (q.empty() ? "" : "&") + std::string("class=") + platform::QueryEscape(cls);
          EXPECT_EQ(Get(base + "/lists/" + kind + (q.empty() ? "" : "?" + q)), bytes(*want))
              << "list " << kind << " " << cls << " of run " << run << " " << scope;
        }
      }
    }
    // The comparison routes take no subnet, so both references are of whole runs.
    const analytics::Comparison cmp = analytics::Compare(Reference(kBase, std::nullopt), Reference(kTarget, std::nullopt));
    const std::string q = fmt::format("base={}&target={}", kBase, kTarget);
    EXPECT_EQ(Get("/api/v1/admin/analytics/compare?" + q), bytes(cmp));
    std::vector<std::pair<std::string, analytics::CompareFilter>> lists;
    for (const char* group : {"new", "left", "common", "changed", "same"}) lists.push_back({group, {}});
    // The indicator filter is tried with these three groups for each indicator, while the five
    // plain groups above go without a filter.
    for (const auto& ind : analytics::indicators) {
      for (const char* group : {"entered", "exited", "changed"}) lists.push_back({group, {std::string(ind.key), "", ""}});
    }
    // The two verdicts belong together: the target below sends both as soon as From is set.
    lists.push_back({"common", {"", "pass", "partial"}});
    for (const auto& [group, f] : lists) {
      auto want = cmp.List(group, f);
      ASSERT_TRUE(want.has_value()) << group;
      std::string target = "/api/v1/admin/analytics/compare/lists/" + group + "?" + q;
      if (!f.Indicator.empty()) target += "&indicator=" + f.Indicator;
      if (!f.From.empty()) target += "&from=" + f.From + "&to=" + f.To;
      EXPECT_EQ(Get(target), bytes(*want)) << target;
    }
  }

  // Registry ids in ascending order, as inserted. A position equals the generator's index only up
  // to the first dropped duplicate.
  std::vector<int64_t> regs_;
};

TEST_F(AnalyticsReferenceTest, RoutesMatchThePlainComputationThroughEveryChange) {
  // The generated data has what the walk must get right.
  ASSERT_GT(**db_->QueryInt(ctx_, "SELECT COUNT(*) FROM run_results WHERE run_id = 5"),
            int64_t(analytics::kWalkChunk));
  // Each statement must find at least one row, or the later matches would prove nothing about that
  // case. julianday turns the different time forms into instants, so the last statement compares
  // times and not texts.
  for (const char* sql : {
           "SELECT COUNT(*) FROM run_results WHERE verdict = 'cancelled'",
           "SELECT COUNT(*) FROM checks c WHERE NOT EXISTS (SELECT 1 FROM run_results r "
           "WHERE r.run_id = c.run_id AND r.registry_id = c.registry_id)",
           "SELECT COUNT(*) FROM run_results r WHERE cycle_id < (SELECT MAX(cycle_id) FROM checks c "
           "WHERE c.run_id = r.run_id AND c.registry_id = r.registry_id)",
           "SELECT COUNT(*) FROM checks WHERE recorded_at IS NULL",
           "SELECT COUNT(*) FROM checks WHERE after_verdict = 1",
           "SELECT COUNT(*) FROM checks c JOIN run_results r ON r.run_id = c.run_id AND r.registry_id = c.registry_id "
           "WHERE julianday(c.recorded_at) > julianday(r.aggregated_at)",
       }) {
    EXPECT_GT(**db_->QueryInt(ctx_, sql), 0) << sql;
  }
  ExpectSameAsReference("as generated");
  // The whole runs' reports kept the digests they made from the checks.
  EXPECT_EQ(**db_->QueryInt(ctx_, "SELECT COUNT(*) FROM run_digest_stale"), 0);
  EXPECT_GT(**db_->QueryInt(ctx_, "SELECT COUNT(*) FROM run_digests WHERE run_id = 5"), int64_t(analytics::kWalkChunk));

  // Position 1 belongs to run 5 but not to run 3. The changes pick positions 1, 2, 3 and 5; the
  // address at position 4 is not in run 5, so a change there would touch nothing.
  const int64_t reg = regs_[1];
  struct Change {
    std::string name;
    std::function<void()> apply;
  };
  // Nothing is reset between the entries, so each one meets the state the earlier ones left: the
  // changed verdict, for example, is that of the address which already has the late check.
  const std::vector<Change> changes = {
      {"a subnet label changed",
       [&] {
         ASSERT_TRUE(db_->ReplaceSubnets(ctx_, {{"10.0.0.0/8", "all"}, {"10.1.0.0/16", "B2"}, {"10.1.2.0/24", "C"},
                                                {"10.1.2.9/32", "host"}, {"2001:db8::/32", "v6"}})
                         .has_value());
       }},
      {"a subnet removed", [&] { ASSERT_TRUE(db_->ReplaceSubnets(ctx_, {{"10.0.0.0/8", "all"}}).has_value()); }},
      {"a site renamed", [&] { ASSERT_TRUE(db_->UpsertSite(ctx_, 1, "south").has_value()); }},
      {"a site removed", [&] { ASSERT_TRUE(db_->DeleteSite(ctx_, 2).has_value()); }},
      {"a late check", [&] {
         // Run, cycle and address are copied from the result row, so the new check belongs to the
         // cycle that counts.
         Exec("INSERT INTO checks (registry_id, cycle_id, ip_address, attempt_number, source, check_type, target, "
              "success, detail, checked_at, created_at, recorded_at, after_verdict, run_id) "
              "SELECT registry_id, cycle_id, ip_address, 1, 'egress', 'https', 'https://late.example/', 0, "
              "'timeout', '2024-05-01T12:00:00Z', '2024-05-01T12:00:00Z', '2024-05-01T12:00:00Z', 1, run_id "
              "FROM run_results WHERE run_id = 5 AND registry_id = ?",
              {reg});
       }},
      {"a check's result changed", [&] {
         // Picks the newest check among those of the counted cycles, since the analysis leaves out
         // the success of any other.
         Exec("UPDATE checks SET success = 1 - success WHERE id = (SELECT MAX(c.id) FROM checks c JOIN run_results r "
              "ON r.run_id = c.run_id AND r.registry_id = c.registry_id AND r.cycle_id = c.cycle_id WHERE c.run_id = 5)");
       }},
      {"a verdict changed", [&] {
         // No verdict stays as it was: pass becomes partial, and each other one becomes pass.
         Exec("UPDATE run_results SET verdict = CASE verdict WHEN 'pass' THEN 'partial' ELSE 'pass' END "
              "WHERE run_id = 5 AND registry_id = ?", {reg});
       }},
      {"an address cancelled", [&] {
         Exec("UPDATE run_results SET verdict = 'cancelled' WHERE run_id = 5 AND registry_id = ?", {regs_[2]});
       }},
      {"an address's result deleted", [&] {
         Exec("DELETE FROM run_results WHERE run_id = 5 AND registry_id = ?", {regs_[3]});
       }},
      {"older cycles pruned", [&] {
         for (int64_t r : regs_) {
           // Only ids divisible by four, such as 16 and 28, are pruned, so pruned and untouched
           // addresses stand side by side.
           if (r % 4 != 0) continue;
           auto s = db_->PruneRegistryHistory(ctx_, r, 1);
           ASSERT_TRUE(s.has_value()) << s.error().text();
         }
       }},
      {"the run finalized later", [&] {
         // Touches the run's own row and no check or result, so here the finalization time in the
         // version text has changed.
         Exec("UPDATE check_runs SET finalized_at = '2024-05-01T12:00:00Z' WHERE id = 5");
       }},
      {"the checks of a run deleted", [&] { Exec("DELETE FROM checks WHERE run_id = 3"); }},
      // As while a file's digests are first built: run 5 is not covered yet
      // and is read from its checks.
      {"the digests' first build partway, then a late check", [&] {
         // Sets the stored position to the middle registry id at run 5. The late check then goes
         // to position 5, an id below that mark.
         Exec("UPDATE run_digest_progress SET run_at = 5, reg_upto = ?", {regs_[regs_.size() / 2]});
         Exec("INSERT INTO checks (registry_id, cycle_id, ip_address, attempt_number, source, check_type, target, "
              "success, detail, checked_at, created_at, recorded_at, after_verdict, run_id) "
              "SELECT registry_id, cycle_id, ip_address, 1, 'egress', 'icmp', '192.0.2.1', 0, 'timeout', "
              "'2024-05-01T12:00:00Z', '2024-05-01T12:00:00Z', '2024-05-01T12:00:00Z', 1, run_id "
              "FROM run_results WHERE run_id = 5 AND registry_id = ?",
              {regs_[5]});
       }},
  };
  for (const auto& c : changes) {
    c.apply();
    // A fatal check inside apply leaves only that function, so the loop has to stop by itself.
    if (HasFatalFailure()) return;
    ExpectSameAsReference(c.name);
  }
}

}  // namespace
}  // namespace httpapi
