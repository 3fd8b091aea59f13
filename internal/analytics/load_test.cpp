#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "internal/analytics/analysis.h"
#include "internal/analytics/analytics_testutil.h"
#include "internal/db/testutil.h"

namespace analytics {
namespace {

class LoadTest : public db::testing::StoreTest {
 protected:
  // A finalized run 4 of `n` addresses 10.0.<i/250>.<i%250>, each with one
  // egress and one ingress check in its result cycle 2 and one stale check
  // in cycle 1; every tenth address failed its ingress check.
  void MakeRun(int n) {
    Exec("INSERT INTO sites (idx, site_id, created_at, updated_at) VALUES "
         "(1, 'north', '2024-05-01T10:00:00Z', '2024-05-01T10:00:00Z')");
    testing::RunFixture f, stale;
    f.run = db::CheckRun{4, "auto", "finalized", testing::T0(), testing::T0() + std::chrono::minutes(10)};
    for (int i = 1; i <= n; i++) {
      const std::string ip = fmt::format("10.0.{}.{}", i / 250, i % 250);
      auto id = f.addr(ip, i % 10 == 0 ? "partial" : "pass", 2);
      f.egress(id, "https", "https://a.example/", true, "val-3");
      f.ingress(id, 1, "tcp-443", i % 10 != 0);
      stale.addr(ip, "fail");
      stale.egress(id, "https", "https://stale.example/", false);
    }
    testing::StoreRun(*db_, ctx_, f, 2);
    // The older cycle's checks of the same run, without a run row of their own.
    stale.run = f.run;
    for (const auto& c : stale.checks) {
      Exec("INSERT INTO checks (registry_id, cycle_id, ip_address, attempt_number, source, check_type, target, "
           "success, checked_at, created_at, recorded_at, run_id) VALUES (?, 1, ?, 1, ?, ?, ?, 0, ?, ?, ?, 4)",
           {c.RegistryID, stale.results[size_t(c.RegistryID - 1)].IPAddress, c.Source, c.CheckType, c.Target,
            "2024-05-01T10:01:00Z", "2024-05-01T10:01:00Z", "2024-05-01T10:01:00Z"});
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
