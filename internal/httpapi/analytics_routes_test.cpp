#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "internal/analytics/analytics_testutil.h"
#include "internal/analytics/compare.h"
#include "internal/httpapi/analytics_cache.h"
#include "internal/httpapi/testutil.h"
#include "internal/platform/json.h"

namespace httpapi {
namespace {

using analytics::testing::RunFixture;
using json = nlohmann::json;

json body(const platform::ResponseWriter& w) {
  auto j = platform::ParseJSON(w.Body());
  EXPECT_TRUE(j.has_value()) << w.Body();
  return j.value_or(json());
}

// ---- The cache alone ----

// A loader that counts its calls and computes a small analysis of `run`.
struct CountingLoader {
  std::atomic<int> calls{0};
  analyticsCache::Loader of(int64_t run) {
    return [this, run]() -> platform::Result<analytics::Analysis> {
      calls++;
      RunFixture f;
      f.run.ID = run;
      auto a = f.addr("10.0.0.1", "pass");
      f.egress(a, "https", "https://a.example/", run % 2 == 0);
      return analytics::Compute(f.input());
    };
  }
};

TEST(AnalyticsCacheTest, HitsMissesAndLeastRecentlyUsed) {
  analyticsCache cache;
  CountingLoader load;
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

  for (int64_t run = 2; run <= 15; run++) get(run);
  EXPECT_EQ(cache.size(), 16u);
  get(1);  // used again just before the 17th key
  EXPECT_EQ(load.calls, 16);
  get(17);
  EXPECT_EQ(cache.size(), 16u);
  EXPECT_EQ(load.calls, 17);
  get(1);
  EXPECT_EQ(load.calls, 17);  // key 1 survived
  cache.get({1, "10.0.0.0/24"}, "v1", load.of(1));
  EXPECT_EQ(load.calls, 18);  // the subnet entry was the one used longest ago

  // A new version of one key replaces it in place: nothing else is evicted.
  auto fresh = get(5, "v2");
  EXPECT_EQ(load.calls, 19);
  EXPECT_EQ(cache.size(), 16u);
  for (int64_t run : {1, 3, 4, 5, 6, 17}) get(run, run == 5 ? "v2" : "v1");
  EXPECT_EQ(load.calls, 19);
  EXPECT_EQ(get(5, "v2"), fresh);
}

TEST(AnalyticsCacheTest, FailedLoadLeavesTheCache) {
  analyticsCache cache;
  CountingLoader load;
  ASSERT_TRUE(cache.get({1, ""}, "v1", load.of(1)).has_value());
  auto failed = cache.get({1, ""}, "v2", [] { return platform::Result<analytics::Analysis>(platform::Fail(platform::Error("disk I/O error"))); });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "disk I/O error");
  EXPECT_EQ(cache.size(), 1u);
  ASSERT_TRUE(cache.get({1, ""}, "v1", load.of(1)).has_value());
  EXPECT_EQ(load.calls, 1);
}

// A comparison keeps working on its analyses while other threads fill the
// cache and evict them.
TEST(AnalyticsCacheTest, AnalysesOutliveEviction) {
  analyticsCache cache;
  CountingLoader load;
  auto a = cache.get({1, ""}, "v1", load.of(1)).value();
  auto b = cache.get({2, ""}, "v1", load.of(2)).value();
  std::vector<std::thread> fillers;
  for (int t = 0; t < 4; t++) {
    fillers.emplace_back([&, t] {
      for (int64_t run = 100 + t * 20; run < 120 + t * 20; run++) (void)cache.get({run, ""}, "v1", load.of(run));
    });
  }
  for (int i = 0; i < 20; i++) {
    auto c = analytics::Compare(a, b);
    EXPECT_EQ(c.Groups.Common, 1);
    EXPECT_EQ(c.Groups.Changed, 1);
  }
  for (auto& t : fillers) t.join();
  EXPECT_EQ(cache.size(), 16u);
  EXPECT_EQ(a->report().Run.ID, 1);
}

TEST(AnalyticsCacheTest, VersionTextTellsTablesApart) {
  const std::vector<db::Subnet> s1 = {{"10.0.0.0/8", "a|b;"}, {"10.1.0.0/16", ""}};
  const std::vector<db::Subnet> s2 = {{"10.0.0.0/8", "a"}, {"b;10.1.0.0/16", ""}};
  std::vector<db::Site> sites(1);
  sites[0].Index = 1;
  sites[0].SiteID = "north";
  EXPECT_NE(analyticsVersion("1/2/x/y", s1, sites), analyticsVersion("1/2/x/y", s2, sites));
  auto renamed = sites;
  renamed[0].SiteID = "south";
  EXPECT_NE(analyticsVersion("1/2/x/y", s1, sites), analyticsVersion("1/2/x/y", s1, renamed));
  EXPECT_EQ(analyticsVersion("1/2/x/y", s1, sites), analyticsVersion("1/2/x/y", s1, sites));
}

// ---- The routes ----

class AnalyticsRoutesTest : public testing::RouteTest {
 protected:
  // Finalized runs 3 and 5 and open run 6: in run 5 the address 10.1.2.7
  // failed every https check and one ingress check at slot 1.
  void SetUp() override {
    RouteTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(db_->UpsertSite(ctx_, 1, "north").has_value());
    RunFixture a, b, open;
    a.run.ID = 3;
    b.run.ID = 5;
    open.run.ID = 6;
    open.run.State = "open";
    open.run.FinalizedAt.reset();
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

TEST_F(AnalyticsRoutesTest, Statuses) {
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
      EXPECT_EQ(body(w), (json{{"error", c.error}})) << c.target;
    }
  }
}

TEST_F(AnalyticsRoutesTest, RunsList) {
  auto w = Admin("GET", "/api/v1/admin/analytics/runs");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  json runs = body(w);
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0]["id"], 6);
  EXPECT_EQ(runs[0]["finalized_at"], nullptr);
  EXPECT_EQ(runs[1], json::parse(R"({"id": 5, "kind": "manual", "state": "finalized",
      "started_at": "2024-05-01T10:00:00Z", "finalized_at": "2024-05-01T10:10:00Z", "addresses": 2, "pass": 1,
      "partial": 1, "fail": 0, "cancelled": 0, "total": 0, "pending": 0})"));
  const std::string text = w.Body();
  EXPECT_LT(text.find("\"cancelled\""), text.find("\"total\""));
  EXPECT_LT(text.find("\"total\""), text.find("\"pending\""));
}

TEST_F(AnalyticsRoutesTest, ReportScopeAndChanges) {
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
  ASSERT_TRUE(db_->ReplaceSubnets(ctx_, {{"10.1.2.0/24", "lab2"}}).has_value());
  r = body(Admin("GET", "/api/v1/admin/analytics/runs/5"));
  EXPECT_NE(r["subnets"].dump().find("lab2"), std::string::npos);
  EXPECT_EQ(r["quality"]["ingress_failed_checks"], 1);
  Exec("DELETE FROM checks WHERE run_id = 5 AND source LIKE 'inbound-site-%'");
  r = body(Admin("GET", "/api/v1/admin/analytics/runs/5"));
  EXPECT_EQ(r["quality"]["ingress_failed_checks"], 0);
}

TEST_F(AnalyticsRoutesTest, ListsAndDownloads) {
  auto w = Admin("GET", "/api/v1/admin/analytics/runs/5/lists/verdict_pass?class=x");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  EXPECT_EQ(body(w)["class"], "x");
  EXPECT_EQ(body(w)["rows"].size(), 1u);

  const struct {
    std::string target;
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
    EXPECT_EQ(r.Body().substr(0, 3), "\xEF\xBB\xBF");
  }
  auto csv = Admin("GET", "/api/v1/admin/analytics/runs/005/lists/error?class=TCP-443%3A%20%D1%82%D0%B0%D0%B9%D0%BC%D0%B0%D1%83%D1%82&format=csv");
  EXPECT_EQ(csv.Body(),
            "\xEF\xBB\xBF\xD0\x90\xD0\xB4\xD1\x80\xD0\xB5\xD1\x81,\xD0\x9F\xD0\xBE\xD0\xB4\xD1\x81\xD0\xB5\xD1\x82\xD1\x8C,"
            "\xD0\x9C\xD0\xB5\xD1\x82\xD0\xBA\xD0\xB0 \xD0\xBF\xD0\xBE\xD0\xB4\xD1\x81\xD0\xB5\xD1\x82\xD0\xB8,"
            "\xD0\x9F\xD0\xBB\xD0\xBE\xD1\x89\xD0\xB0\xD0\xB4\xD0\xBA\xD0\xB0,\xD0\x92\xD0\xB0\xD0\xBB\xD0\xB8\xD0\xB4"
            "\xD0\xB0\xD1\x82\xD0\xBE\xD1\x80,\xD0\x92\xD0\xB5\xD1\x80\xD0\xB4\xD0\xB8\xD0\xBA\xD1\x82 \xD0\xB0\xD0\xB4"
            "\xD1\x80\xD0\xB5\xD1\x81\xD0\xB0,\xD0\xA1\xD1\x82\xD0\xB0\xD1\x82\xD1\x83\xD1\x81 \xD0\xBF\xD1\x80\xD0\xBE"
            "\xD0\xB2\xD0\xB5\xD1\x80\xD0\xBA\xD0\xB8\r\n"
            "10.1.2.7,10.1.2.0/24,,north,v1,partial,\"\xD0\xBF\xD1\x80\xD0\xBE\xD0\xB2\xD0\xB0\xD0\xBB, \xD0\xB2 "
            "\xD0\xB2\xD0\xB5\xD1\x80\xD0\xB4\xD0\xB8\xD0\xBA\xD1\x82\xD0\xB5\"\r\n");
  auto lower = Admin("GET", "/api/v1/admin/analytics/runs/5/lists/verdict_pass?format=CSV");
  EXPECT_EQ(lower.Header().Get("Content-Type"), "application/json");
}

TEST_F(AnalyticsRoutesTest, Comparison) {
  auto w = Admin("GET", "/api/v1/admin/analytics/compare?base=3&target=5");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  json c = body(w);
  EXPECT_EQ(c["runs"]["base"]["id"], 3);
  EXPECT_EQ(c["runs"]["target"]["addresses"], 2);
  EXPECT_EQ(c["groups"], json::parse(R"({"new": 0, "left": 0, "common": 2, "changed": 1, "same": 1})"));
  auto l = Admin("GET", "/api/v1/admin/analytics/compare/lists/changed?base=3&target=5");
  ASSERT_EQ(l.Status(), 200) << l.Body();
  json list = body(l);
  EXPECT_FALSE(list.contains("indicator"));
  ASSERT_EQ(list["rows"].size(), 1u);
  EXPECT_EQ(list["rows"][0][6],
            "вердикт pass → partial; вошёл в: Egress https: есть провалы, Egress https: все провалены; "
            "https: провалены цели +a.example");
}

}  // namespace
}  // namespace httpapi
