#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "internal/analytics/analysis.h"
#include "internal/db/testutil.h"

namespace analytics {
namespace {

class LoadTest : public db::testing::StoreTest {
 protected:
  // A finalized run 4 of `n` addresses 10.0.<i/250>.<i%250>, each with one
  // egress and one ingress check in its result cycle 2 and one stale check
  // in cycle 1; every tenth address failed its ingress check.
  void MakeRun(int n) {
    Exec("INSERT INTO check_runs (id, kind, state, started_at, finalized_at) VALUES "
         "(4, 'auto', 'finalized', '2024-05-01T10:00:00Z', '2024-05-01T10:10:00Z')");
    Exec("INSERT INTO sites (idx, site_id, created_at, updated_at) VALUES (1, 'north', '2024-05-01T10:00:00Z', '2024-05-01T10:00:00Z')");
    for (int i = 1; i <= n; i++) {
      std::string ip = fmt::format("10.0.{}.{}", i / 250, i % 250);
      Exec("INSERT INTO ip_registry (id, ip_address, first_seen_at, last_seen_at) VALUES (?, ?, ?, ?)",
           {i, ip, "2024-05-01T10:00:00Z", "2024-05-01T10:00:00Z"});
      Exec("INSERT INTO run_results (run_id, registry_id, ip_address, cycle_id, verdict, aggregated_at, "
           "expected_checks) VALUES (4, ?, ?, 2, ?, '2024-05-01T10:05:00Z', 2)",
           {i, ip, i % 10 == 0 ? "partial" : "pass"});
      auto check = [&](int cycle, const char* source, const char* type, const std::string& target, bool ok) {
        Exec("INSERT INTO checks (registry_id, cycle_id, ip_address, attempt_number, validator_id, source, "
             "check_type, target, success, detail, checked_at, created_at, recorded_at, run_id) "
             "VALUES (?, ?, ?, 1, 'val-3', ?, ?, ?, ?, ?, '2024-05-01T10:01:00Z', '2024-05-01T10:01:00Z', "
             "'2024-05-01T10:01:00Z', 4)",
             {i, cycle, ip, source, type, target, ok, ok ? "ok" : "i/o timeout"});
      };
      check(2, "egress", "https", "https://a.example/", true);
      check(2, "inbound-site-1", "tcp-443", ip, i % 10 != 0);
      check(1, "egress", "https", "https://stale.example/", false);
    }
  }
};

TEST_F(LoadTest, WholeRunAcrossWalkChunks) {
  const int n = int(kWalkChunk) * 2 + 500;
  MakeRun(n);
  auto an = Load(ctx_, *db_, 4, std::nullopt);
  ASSERT_TRUE(an.has_value()) << an.error().text();
  const Report& r = an->report();
  EXPECT_EQ(r.Run.ID, 4);
  EXPECT_EQ(r.Run.Kind, "auto");
  EXPECT_EQ(r.Run.DurationSeconds, 600);
  EXPECT_EQ(r.Run.Rechecked, n);
  EXPECT_FALSE(r.Scope.has_value());
  EXPECT_EQ(r.Summary.Addresses, n);
  EXPECT_EQ(r.Summary.EgressOK, n);  // the stale cycle's failures are not read
  EXPECT_EQ(r.Summary.IngressOK, n - n / 10);
  EXPECT_EQ(r.Quality.IncompleteAddresses, 0);
  EXPECT_EQ(r.Targets.Targets, std::vector<std::string>{"a.example"});
  ASSERT_EQ(r.Errors.size(), 1u);
  EXPECT_EQ(r.Errors[0], (NameCount{"TCP-443: таймаут", n / 10}));
  ASSERT_EQ(r.Sites.Rows.size(), 1u);
  EXPECT_EQ(r.Sites.Rows[0].Site, "north");
}

TEST_F(LoadTest, SubnetScope) {
  MakeRun(600);
  auto an = Load(ctx_, *db_, 4, platform::IPPrefix::Parse("10.0.1.0/24")->Masked());
  ASSERT_TRUE(an.has_value()) << an.error().text();
  const Report& r = an->report();
  ASSERT_TRUE(r.Scope.has_value());
  EXPECT_EQ(r.Scope->Subnet, "10.0.1.0/24");
  EXPECT_EQ(r.Scope->RunAddresses, 600);
  EXPECT_EQ(r.Summary.Addresses, 250);
  EXPECT_EQ(r.Summary.EgressOK, 250);
  EXPECT_EQ(r.Quality.IngressFailedChecks, 25);

  auto none = Load(ctx_, *db_, 4, platform::IPPrefix::Parse("192.0.2.0/24")->Masked());
  ASSERT_TRUE(none.has_value()) << none.error().text();
  EXPECT_EQ(none->report().Summary.Addresses, 0);
  EXPECT_EQ(none->report().Scope->RunAddresses, 600);
}

TEST_F(LoadTest, StoreFailures) {
  auto missing = Load(ctx_, *db_, 99, std::nullopt);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(platform::Is(missing.error(), db::ErrNotFound));
  EXPECT_EQ(missing.error().text(), "run 99: not found");

  MakeRun(3);
  auto cancelled = platform::Context::WithCancel(ctx_);
  cancelled->Cancel();
  auto stopped = Load(cancelled, *db_, 4, std::nullopt);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().text(), "context canceled");
}

}  // namespace
}  // namespace analytics
