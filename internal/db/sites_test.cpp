// Tests of the sites table: slot assignment, prober registration and
// heartbeats, the unreachable mark, lookups, listing and deletion.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "internal/db/db.h"
#include "internal/db/testutil.h"
#include "internal/db/validators.h"

namespace db {
namespace {

using namespace std::chrono_literals;

// Shared by the three groups below through aliases. Rows are made through UpsertSite, and states
// that would take several calls to reach are then set with plain SQL.
class SiteFixture : public testing::StoreTest {
 protected:
  // A failed ASSERT in a helper returns from the helper only, so the calling test goes on and may
  // report further failures.
  void Upsert(int64_t idx, std::string_view id) {
    auto s = db_->UpsertSite(ctx_, idx, id);
    ASSERT_TRUE(s.has_value()) << s.error().text();
  }

  // Sets the prober data of a slot directly.
  void SetProber(int64_t idx, std::string_view state, std::string_view host, std::optional<std::string> beat) {
    // updated_at is not touched, so a later change of it must come from the method under test.
    Exec("UPDATE sites SET state = ?, hostname = ?, last_heartbeat_at = ? WHERE idx = ?", {state, host, beat, idx});
  }

  // Reads through ListSites, so each row in the table must be readable, not just the one asked
  // for. A missing slot is reported as a failure, and an empty Site is returned so that the test
  // can run on.
  Site Get(int64_t idx) {
    auto list = db_->ListSites(ctx_);
    EXPECT_TRUE(list.has_value()) << list.error().text();
    for (const Site& s : list.value_or(std::vector<Site>{})) {
      if (s.Index == idx) return s;
    }
    ADD_FAILURE() << "no site at slot " << idx;
    return {};
  }

  platform::WallTime Now() { return db_->Now(); }
  // Moves the clock so that a time stamped afterwards differs from the one given at creation.
  void Later() { clock_.Advance(45s); }
};

// ---- UpsertSite --------------------------------------------------------------

using UpsertSiteTest = SiteFixture;

// Compares the whole message as well as the kind, then checks that no refused call left a row.
TEST_F(UpsertSiteTest, RefusesBadInputBeforeWriting) {
  struct Case {
    int64_t idx;
    std::string id;
    std::string want;
  };
  const std::vector<Case> cases = {
      {0, "s", "site index must be >= 1, got 0: validation failed"},
      {-3, "s", "site index must be >= 1, got -3: validation failed"},
      {0, "", "site index must be >= 1, got 0: validation failed"},  // the slot is tested first
      {1, "", "site_id must not be empty: validation failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto s = db_->UpsertSite(ctx_, c.idx, c.id);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().text(), c.want);
    EXPECT_TRUE(platform::Is(s.error(), ErrValidation));
  }
  EXPECT_EQ(Int("SELECT COUNT(*) FROM sites"), 0);
}

// Slot 7 goes into an empty table; slots 1 to 6 need not exist. The clock has not moved, so both
// times equal the test's starting time.
TEST_F(UpsertSiteTest, NewSlotNeedNotBeContiguous) {
  Upsert(7, "far");
  Site s = Get(7);
  EXPECT_EQ(s.SiteID, "far");
  EXPECT_EQ(s.Hostname, "");
  EXPECT_EQ(s.State, "unregistered");
  EXPECT_EQ(s.LastHeartbeatAt, std::nullopt);
  EXPECT_EQ(s.CreatedAt, testing::TestEpoch());
  EXPECT_EQ(s.UpdatedAt, testing::TestEpoch());
}

TEST_F(UpsertSiteTest, IDHeldByAnotherSlotIsAConflict) {
  // The quote inside the id shows that the message escapes it instead of ending the quoted text
  // early.
  Upsert(2, "b\"x");
  auto s = db_->UpsertSite(ctx_, 3, "b\"x");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().text(), "site_id \"b\\\"x\" already assigned to slot 2: conflict");
  EXPECT_TRUE(platform::Is(s.error(), ErrConflict));
  // The conflict is found before the insert, so slot 3 must not exist.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM sites"), 1);
}

// Writing a slot again, with its own id or another, forgets its prober.
TEST_F(UpsertSiteTest, RewritingASlotResetsTheProber) {
  // The first pass writes the id the slot already has, the second a different one; the outcome
  // must be the same.
  for (std::string_view id : {"b", "c"}) {
    SCOPED_TRACE(id);
    // Each pass needs a newly created slot. The clock is not set back between passes, so the
    // checks compare with Now() and not with a fixed time.
    Exec("DELETE FROM sites");
    Upsert(2, "b");
    SetProber(2, "idle", "probe-host", "2024-05-01T09:59:00Z");
    Later();
    Upsert(2, id);
    Site s = Get(2);
    EXPECT_EQ(s.SiteID, id);
    EXPECT_EQ(s.Hostname, "");
    EXPECT_EQ(s.State, "unregistered");
    EXPECT_EQ(s.LastHeartbeatAt, std::nullopt);
    // The parsed field cannot tell NULL from empty text, as both read as no heartbeat, so the
    // stored value is checked directly.
    EXPECT_EQ(Text("SELECT last_heartbeat_at FROM sites WHERE idx = 2"), "<null>");
    EXPECT_LT(s.CreatedAt, s.UpdatedAt);  // created_at stays
    EXPECT_EQ(s.UpdatedAt, Now());
  }
}

// ---- Prober registration and heartbeats -------------------------------------------

using SiteProberTest = SiteFixture;

// Slot 1 is there to be left alone: an update that did not filter by site id would change it and
// report success.
TEST_F(SiteProberTest, UnknownSiteIsNoRow) {
  Upsert(1, "a");
  auto reg = db_->RegisterSiteProber(ctx_, "ghost", "h");
  auto beat = db_->SiteHeartbeat(ctx_, "ghost");
  for (const auto& s : {reg, beat}) {
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(platform::Is(s.error(), ErrNotFound));
  }
  Site a = Get(1);
  EXPECT_EQ(a.Hostname, "");
  EXPECT_EQ(a.LastHeartbeatAt, std::nullopt);
}

// Registration counts as a heartbeat and always ends idle.
TEST_F(SiteProberTest, RegistrationMakesIdleAndStampsTheHeartbeat) {
  for (std::string_view state : {"unregistered", "unreachable", "idle"}) {
    SCOPED_TRACE(state);
    Exec("DELETE FROM sites");
    Upsert(1, "a");
    // The old hostname and the absent heartbeat both differ from what registration writes, so
    // neither check can pass by chance.
    SetProber(1, state, "old", std::nullopt);
    Later();
    auto s = db_->RegisterSiteProber(ctx_, "a", "probe-a");
    ASSERT_TRUE(s.has_value()) << s.error().text();
    Site got = Get(1);
    EXPECT_EQ(got.State, "idle");
    EXPECT_EQ(got.Hostname, "probe-a");
    EXPECT_EQ(got.LastHeartbeatAt, std::optional(Now()));
    EXPECT_EQ(got.UpdatedAt, Now());
  }
}

// The state is the only thing that depends on the starting state. The heartbeat time moves even
// for an unregistered site, and the hostname is kept.
TEST_F(SiteProberTest, HeartbeatRevivesOnlyUnreachable) {
  struct Case {
    std::string state;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{{"unregistered", "unregistered"}, {"unreachable", "idle"}, {"idle", "idle"}}) {
    SCOPED_TRACE(c.state);
    Exec("DELETE FROM sites");
    Upsert(1, "a");
    SetProber(1, c.state, "probe-a", "2024-05-01T09:00:00Z");
    Later();
    auto s = db_->SiteHeartbeat(ctx_, "a");
    ASSERT_TRUE(s.has_value()) << s.error().text();
    Site got = Get(1);
    EXPECT_EQ(got.State, c.want);
    EXPECT_EQ(got.Hostname, "probe-a");
    EXPECT_EQ(got.LastHeartbeatAt, std::optional(Now()));
    EXPECT_EQ(got.UpdatedAt, Now());
  }
}

TEST_F(SiteProberTest, MarkUnreachableFromAnyStateAndUnknownIsNoError) {
  for (std::string_view state : {"unregistered", "idle", "unreachable"}) {
    SCOPED_TRACE(state);
    Exec("DELETE FROM sites");
    Upsert(1, "a");
    SetProber(1, state, "probe-a", "2024-05-01T09:00:00Z");
    Later();
    auto s = db_->MarkSiteUnreachable(ctx_, "a");
    ASSERT_TRUE(s.has_value()) << s.error().text();
    Site got = Get(1);
    EXPECT_EQ(got.State, "unreachable");
    // The old heartbeat must survive the mark, although updated_at moves.
    EXPECT_EQ(got.LastHeartbeatAt, std::optional(testing::T("2024-05-01T09:00:00Z")));
    EXPECT_EQ(got.UpdatedAt, Now());
  }
  auto s = db_->MarkSiteUnreachable(ctx_, "ghost");
  EXPECT_TRUE(s.has_value()) << s.error().text();
  // Marking an unknown site must not insert it: the one row is the "a" of the last pass.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM sites"), 1);
}

// ---- Lookup, listing and deletion ------------------------------------------------

using SiteTableTest = SiteFixture;

TEST_F(SiteTableTest, GetSiteIndex) {
  Upsert(3, "c");
  auto idx = db_->GetSiteIndex(ctx_, "c");
  ASSERT_TRUE(idx.has_value()) << idx.error().text();
  EXPECT_EQ(*idx, 3);
  // Not found is a successful answer of 0, so a caller has to test the value and not just the
  // status.
  idx = db_->GetSiteIndex(ctx_, "ghost");
  ASSERT_TRUE(idx.has_value()) << idx.error().text();
  EXPECT_EQ(*idx, 0);
}

TEST_F(SiteTableTest, ListSortsSlotsAsNumbersAndReadsEveryForm) {
  // Inserted as 10, 2, 1 and expected as 1, 2, 10: neither insertion order nor text order, which
  // would give 1, 10, 2, can pass.
  for (int64_t idx : {10, 2, 1}) Upsert(idx, "s" + std::to_string(idx));
  // The quarter second checks that fractions survive parsing.
  SetProber(1, "idle", "h1", "2024-05-01T09:00:00.25Z");
  SetProber(2, "unreachable", "h2", "");  // empty reads as no heartbeat
  // A time in SQLite's own form reads as the same instant.
  Exec("UPDATE sites SET created_at = '2024-04-01 12:00:00' WHERE idx = 10");

  auto list = db_->ListSites(ctx_);
  ASSERT_TRUE(list.has_value()) << list.error().text();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].Index, 1);
  EXPECT_EQ((*list)[1].Index, 2);
  EXPECT_EQ((*list)[2].Index, 10);
  EXPECT_EQ((*list)[0].SiteID, "s1");
  EXPECT_EQ((*list)[0].Hostname, "h1");
  EXPECT_EQ((*list)[0].State, "idle");
  EXPECT_EQ((*list)[0].LastHeartbeatAt, std::optional(testing::T("2024-05-01T09:00:00.25Z")));
  EXPECT_EQ((*list)[1].LastHeartbeatAt, std::nullopt);
  EXPECT_EQ((*list)[2].CreatedAt, testing::T("2024-04-01T12:00:00Z"));

  // One unreadable heartbeat, in the middle row, must fail the whole listing instead of being
  // skipped or read as none.
  Exec("UPDATE sites SET last_heartbeat_at = 'soon' WHERE idx = 2");
  EXPECT_FALSE(db_->ListSites(ctx_).has_value());
}

// Starts with a slot that does not exist, then deletes one of two to show that the other stays.
TEST_F(SiteTableTest, DeleteSite) {
  auto s = db_->DeleteSite(ctx_, 4);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().text(), "site slot 4: not found");
  EXPECT_TRUE(platform::Is(s.error(), ErrNotFound));

  Upsert(4, "d");
  Upsert(5, "e");
  s = db_->DeleteSite(ctx_, 4);
  ASSERT_TRUE(s.has_value()) << s.error().text();
  EXPECT_EQ(Int("SELECT COUNT(*) FROM sites WHERE idx = 4"), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM sites"), 1);
  // Its id is free for another slot now.
  Upsert(6, "d");
}

}  // namespace
}  // namespace db
