// The first report of a run whose digests are stale keeps the digests it
// made as it walks, a stretch of addresses at a time.
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "internal/analytics/analysis.h"
#include "internal/analytics/analytics_testutil.h"
#include "internal/db/testutil.h"

namespace analytics {
namespace {

class StaleReportTest : public db::testing::StoreTest {
 protected:
  void SetUp() override {
    // Only the reports move the digests.
    options_.keep_digests = false;
    StoreTest::SetUp();
  }

  // A finalized run 4 of `n` addresses, one egress and one ingress check each
  // in the result cycle; every seventh address failed its egress check.
  void MakeRun(int n) {
    testing::RunFixture f;
    f.run = db::CheckRun{4, "auto", "finalized", testing::T0(), testing::T0() + std::chrono::minutes(10)};
    for (int i = 1; i <= n; i++) {
      auto id = f.addr(fmt::format("10.1.{}.{}", i / 250, i % 250), i % 7 == 0 ? "partial" : "pass", 2);
      f.egress(id, "https", "https://a.example/", i % 7 != 0);
      f.ingress(id, 1, "tcp-443", true);
    }
    testing::StoreRun(*db_, ctx_, f, 2);
  }

  int64_t StaleCount() { return Int("SELECT COUNT(*) FROM run_digest_stale WHERE run_id = 4"); }
  int64_t DigestCount() { return Int("SELECT COUNT(*) FROM run_digests WHERE run_id = 4"); }
};

// The walk spans several stretches; the addresses whose checks are gone lie
// at a stretch's edges and inside one. Afterwards nothing of the run is
// stale, every address with checks has its digest, those without have none,
// and the next report, read from the digests alone, is the same.
TEST_F(StaleReportTest, EveryStretchKeepsItsDigestsAndDropsThoseWithoutChecks) {
  const int n = int(kWalkChunk) * 2 + 300;
  MakeRun(n);
  // A first report makes every digest.
  ASSERT_TRUE(Load(ctx_, *db_, 4, std::nullopt).has_value());
  ASSERT_EQ(DigestCount(), n);
  ASSERT_EQ(StaleCount(), 0);
  // Registry ids of positions (from 0) in the run's results that lose their
  // checks: the last of the first stretch, the first of the second, one
  // inside the third and the very last.
  std::vector<int64_t> emptied;
  for (int pos : {int(kWalkChunk) - 1, int(kWalkChunk), int(kWalkChunk) * 2 + 10, n - 1}) {
    emptied.push_back(
        Int("SELECT registry_id FROM run_results WHERE run_id = 4 ORDER BY registry_id LIMIT 1 OFFSET ?", {pos}));
  }
  for (int64_t reg : emptied) Exec("DELETE FROM checks WHERE run_id = 4 AND registry_id = ?", {reg});
  // Every digest stale, those of the emptied addresses still there.
  Exec("INSERT OR IGNORE INTO run_digest_stale (run_id, registry_id) SELECT 4, registry_id FROM run_results "
       "WHERE run_id = 4");
  ASSERT_EQ(StaleCount(), n);

  auto first = Load(ctx_, *db_, 4, std::nullopt);
  ASSERT_TRUE(first.has_value()) << first.error().text();
  EXPECT_EQ(StaleCount(), 0);
  EXPECT_EQ(DigestCount(), n - int64_t(emptied.size()));
  for (int64_t reg : emptied) {
    EXPECT_EQ(Int("SELECT COUNT(*) FROM run_digests WHERE run_id = 4 AND registry_id = ?", {reg}), 0)
        << "registry id " << reg;
  }
  const Report& r = first->report();
  EXPECT_EQ(r.Summary.Addresses, n);
  EXPECT_EQ(r.Quality.IncompleteAddresses, int64_t(emptied.size()));

  auto second = Load(ctx_, *db_, 4, std::nullopt);
  ASSERT_TRUE(second.has_value()) << second.error().text();
  EXPECT_EQ(testing::reportJSON(*second), testing::reportJSON(*first));
}

}  // namespace
}  // namespace analytics
