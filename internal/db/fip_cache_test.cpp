/*
 * Drives the floating IP id cache through the store handle: ids go in through ConfirmFloatingIPs
 * and come back through FloatingIPCandidate, while raw SQL plants legacy hints and reads stored
 * times. The tests fix the lookup order (scoped mapping, then hint, then empty), the rule that an
 * older observation does not replace a newer one, and that a list is applied whole or not at all.
 * Times are given explicitly, so each outcome follows from the order of the observations and not
 * from when the test runs.
 */
#include "internal/db/testutil.h"

namespace db {
namespace {

using testing::StoreTest;
using testing::T;

// kB differs from kA in the project alone and kA2 in the region alone, so a query that dropped
// either column from its key would return another scope's id.
const FloatingIPScope kA{"proj-a", "region-1"};
const FloatingIPScope kB{"proj-b", "region-1"};
const FloatingIPScope kA2{"proj-a", "region-2"};

class FIPCacheTest : public StoreTest {
 protected:
  void Confirm(const FloatingIPScope& scope, const std::vector<FloatingIPMapping>& list, WallTime at) {
    auto s = db_->ConfirmFloatingIPs(ctx_, scope, list, at);
    ASSERT_TRUE(s.has_value()) << s.error().text();
  }
  // A failed read gives "<error>", because "" is a valid answer here (nothing cached).
  std::string Candidate(const FloatingIPScope& scope, std::string_view address) {
    auto got = db_->FloatingIPCandidate(ctx_, scope, address);
    EXPECT_TRUE(got.has_value()) << got.error().text();
    return got.value_or("<error>");
  }
  // "fip_id@confirmed_at" of the scope's row for the address.
  std::string Stored(const FloatingIPScope& scope, std::string_view address) {
    // Joining id and time lets one comparison show that both columns moved, or stayed, together.
    return Text("SELECT fip_id || '@' || confirmed_at FROM floating_ip_mappings "
                "WHERE project_id = ? AND region = ? AND address = ?",
                {scope.ProjectID, scope.Region, address});
  }
};

TEST_F(FIPCacheTest, CandidatePrefersTheScopedMappingThenTheLegacyHint) {
  Exec("INSERT INTO floating_ip_legacy_candidates (address, fip_id) VALUES "
       "('10.0.0.1', 'legacy-1'), ('10.0.0.2', 'legacy-2')");
  Confirm(kA, {{"10.0.0.1", "a-1"}}, T("2024-05-01T09:00:00Z"));
  Confirm(kB, {{"10.0.0.2", "b-2"}, {"10.0.0.4", "b-4"}}, T("2024-05-01T09:00:00Z"));

  struct Case {
    const FloatingIPScope* scope;
    const char* address;
    const char* want;
  } cases[] = {
      {&kA, "10.0.0.1", "a-1"},        // mapping over hint
      {&kB, "10.0.0.1", "legacy-1"},   // another scope's mapping is not read
      {&kA2, "10.0.0.1", "legacy-1"},  // same project, other region
      {&kA, "10.0.0.2", "legacy-2"},   // a mapping of scope B does not hide the hint
      {&kB, "10.0.0.2", "b-2"},
      {&kB, "10.0.0.4", "b-4"},        // mapping without a hint
      {&kA, "10.0.0.4", ""},
      {&kA, "10.0.0.3", ""},           // nothing cached: empty, no error
      {&kA, "10.0.0.10", ""},          // exact address only
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Candidate(*c.scope, c.address), c.want) << c.scope->ProjectID << "/" << c.scope->Region << " "
                                                      << c.address;
  }
}

TEST_F(FIPCacheTest, NewerOrEqualObservationReplacesThePair) {
  const WallTime t0 = T("2024-05-01T09:00:00.123456789Z");
  const int64_t ns = t0.time_since_epoch().count();
  Confirm(kA, {{"10.0.0.1", "id-1"}}, t0);
  EXPECT_EQ(Stored(kA, "10.0.0.1"), fmt::format("id-1@{}", ns));
  // The upsert compares confirmed_at values, and SQLite sorts any integer below any text, so a
  // time stored as text would break the "at least as new" test.
  EXPECT_EQ(Text("SELECT typeof(confirmed_at) FROM floating_ip_mappings"), "integer");

  // The steps share one row and run in order, with offsets counted from t0, not from the step
  // before. "stale" at t0+500 ns is newer than the first observation but older than the stored
  // t0+1 s, so "newer" stays.
  struct Step {
    const char* fip;
    int64_t offset_ns;
    const char* want;  // stored id afterwards
    int64_t want_ns;
  } steps[] = {
      {"older", -1, "id-1", 0},  // one nanosecond older: kept
      {"same", 0, "same", 0},    // same instant: replaced
      {"newer", 1'000'000'000, "newer", 1'000'000'000},
      {"stale", 500, "newer", 1'000'000'000},
  };
  for (const auto& s : steps) {
    Confirm(kA, {{"10.0.0.1", s.fip}}, t0 + std::chrono::nanoseconds(s.offset_ns));
    EXPECT_EQ(Stored(kA, "10.0.0.1"), fmt::format("{}@{}", s.want, ns + s.want_ns)) << s.fip;
  }
  // The same address in another scope is a row of its own.
  Confirm(kB, {{"10.0.0.1", "b"}}, t0 - std::chrono::hours(1));
  // The kB observation is an hour older than t0 and still lands, since times are compared only
  // within one (project, region, address) row.
  EXPECT_EQ(Candidate(kA, "10.0.0.1"), "newer");
  EXPECT_EQ(Candidate(kB, "10.0.0.1"), "b");
}

TEST_F(FIPCacheTest, AnAddressTwiceInOneListKeepsTheLaterUnlessStoredIsNewer) {
  const WallTime t = T("2024-05-01T09:00:00Z");
  // The pairs are upserted one by one with the same time, so "second" meets the row "first" just
  // wrote, and >= lets the equal time replace it.
  Confirm(kA, {{"10.0.0.1", "first"}, {"10.0.0.2", "x"}, {"10.0.0.1", "second"}}, t);
  EXPECT_EQ(Candidate(kA, "10.0.0.1"), "second");

  Confirm(kA, {{"10.0.0.2", "newer"}}, t + std::chrono::seconds(1));
  // Both pairs carry t, one second behind the stored row, so neither wins.
  Confirm(kA, {{"10.0.0.2", "p"}, {"10.0.0.2", "q"}}, t);
  EXPECT_EQ(Candidate(kA, "10.0.0.2"), "newer");
}

TEST_F(FIPCacheTest, AFailingPairLeavesTheWholeListUnapplied) {
  const WallTime t = T("2024-05-01T09:00:00Z");
  Confirm(kA, {{"10.0.0.1", "old"}}, t);
  Exec("CREATE TRIGGER refuse_second BEFORE INSERT ON floating_ip_mappings WHEN NEW.address = '10.0.0.2' "
       "BEGIN SELECT RAISE(ABORT, 'refused by test'); END");

  // The time is a second later, so "new" does replace "old" inside the transaction before the
  // trigger aborts the second pair; finding "old" afterwards proves the rollback.
  auto s = db_->ConfirmFloatingIPs(ctx_, kA, {{"10.0.0.1", "new"}, {"10.0.0.2", "b"}, {"10.0.0.3", "c"}},
                                   t + std::chrono::seconds(1));
  ASSERT_FALSE(s.has_value());
  EXPECT_NE(s.error().text().find("refused by test"), std::string::npos) << s.error().text();
  EXPECT_EQ(Stored(kA, "10.0.0.1"), fmt::format("old@{}", t.time_since_epoch().count()));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM floating_ip_mappings"), 1);

  // The connection is usable afterwards, and an empty list changes nothing.
  Confirm(kA, {}, t + std::chrono::hours(1));
  EXPECT_EQ(Stored(kA, "10.0.0.1"), fmt::format("old@{}", t.time_since_epoch().count()));
  Confirm(kA, {{"10.0.0.3", "c"}}, t);
  EXPECT_EQ(Candidate(kA, "10.0.0.3"), "c");
}

}  // namespace
}  // namespace db
