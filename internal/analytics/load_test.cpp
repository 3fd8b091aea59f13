#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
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

// A write that lands while a cold report reads the run (at any point between
// two of its store calls) never leaves a digest kept under a data version
// that already counted it: here the write moves an address's result to
// another cycle, and no digest kept afterwards may stand for the old one.
// The run has three stretches of the walk, each kept on its own, and the
// write moves an address of the first stretch or of the last.
TEST_F(LoadTest, AWriteDuringAColdReportNeverLeavesAStaleDigestKept) {
  // Only this test's reads and writes move the digests.
  (void)db_->Close();
  options_.keep_digests = false;
  Reopen();
  MakeRun(static_cast<int>(2 * kWalkChunk + 100));
  int64_t moved = 0;
  // Every address stale, its result in cycle 2, as generated.
  auto allStale = [&] {
    Exec("UPDATE run_results SET cycle_id = 2 WHERE run_id = 4");
    Exec("DELETE FROM run_digests WHERE run_id = 4");
    Exec("INSERT OR IGNORE INTO run_digest_stale (run_id, registry_id) SELECT 4, registry_id FROM run_results "
         "WHERE run_id = 4");
  };
  // Digests kept that do not stand for their address's result cycle.
  auto misfits = [&] {
    auto n = db_->QueryInt(ctx_,
                           "SELECT COUNT(*) FROM run_digests d JOIN run_results rr ON rr.run_id = d.run_id AND "
                           "rr.registry_id = d.registry_id WHERE d.run_id = 4 AND d.cycle_id IS NOT rr.cycle_id AND "
                           "NOT EXISTS (SELECT 1 FROM run_digest_stale s WHERE s.run_id = 4 AND s.registry_id = "
                           "d.registry_id)");
    EXPECT_TRUE(n.has_value()) << n.error().text();
    return n ? n->value_or(0) : -1;
  };
  // The report runs on this thread; the hook counts the store calls it
  // makes and, before the call numbered `writeBefore`, makes the write.
  const auto self = std::this_thread::get_id();
  int calls = 0;
  int writeBefore = -1;
  bool writing = false;
  bool wrote = false;
  db_->SetAcquireHookForTesting([&] {
    if (std::this_thread::get_id() != self || writing) return;
    if (calls++ != writeBefore) return;
    writing = true;
    auto w = db_->Exec(ctx_, "UPDATE run_results SET cycle_id = 1 WHERE run_id = 4 AND registry_id = ?", {moved});
    EXPECT_TRUE(w.has_value()) << w.error().text();
    writing = false;
    wrote = true;
  });
  auto report = [&](int before) {
    allStale();
    calls = 0;
    writeBefore = before;
    wrote = false;
    auto an = Load(ctx_, *db_, 4, std::nullopt);
    writeBefore = -1;
    EXPECT_TRUE(an.has_value()) << an.error().text();
    return calls;
  };
  const int total = report(-1);
  ASSERT_GT(total, 1) << "the report made no store calls";
  EXPECT_EQ(misfits(), 0);
  for (const char* which : {"MIN", "MAX"}) {
    moved = **db_->QueryInt(ctx_, fmt::format("SELECT {}(registry_id) FROM run_results WHERE run_id = 4", which));
    for (int gap = 0; gap < total; gap++) {
      SCOPED_TRACE(fmt::format("address {}: the write before store call {} of {} of the report", moved, gap + 1,
                               total));
      report(gap);
      EXPECT_TRUE(wrote);
      EXPECT_EQ(misfits(), 0) << "a digest of the old cycle was kept";
    }
  }
  db_->SetAcquireHookForTesting(nullptr);
}

}  // namespace
}  // namespace analytics
