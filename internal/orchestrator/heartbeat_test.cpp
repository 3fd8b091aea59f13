/*
 * Drives heartbeats, sweeps and overlays through the engine on a clock the tests move by hand,
 * then checks the stored rows and events. A heartbeat time can live in two places, the engine's
 * memory and the database, and many cases set the two apart on purpose to see which one wins. The
 * tests count with a 30 s timeout, which is also the length of the start-up grace, and a 60 s
 * write interval. A sweep does nothing until the grace has passed, so tests that expect marking
 * advance the clock first.
 */
#include <gtest/gtest.h>

#include <thread>

#include "internal/orchestrator/testutil.h"
#include "internal/platform/wait_testutil.h"

namespace orchestrator {
namespace {

using namespace std::chrono_literals;
using testing::EngineTest;
using testing::Ev;

// The helpers read and write the database directly, past the engine's memory. That is how a test
// tells a heartbeat that was written from one that was only noted.
class HeartbeatTest : public EngineTest {
 protected:
  // Index 1 must stay with site-a: a later test rewrites that slot by number and takes the first
  // listed site to be site-a.
  void Configure(config::Tolvane& c) override {
    c.Sites = {{"site-a", 1}, {"site-b", 2}};
  }
  std::optional<platform::WallTime> Stored(const std::string& v) { return Validator(v).LastHeartbeatAt; }
  std::optional<platform::WallTime> StoredSite(const std::string& site) {
    auto sites = db_->ListSites(ctx_);
    EXPECT_TRUE(sites.has_value());
    for (const auto& s : *sites) {
      if (s.SiteID == site) return s.LastHeartbeatAt;
    }
    // Without this failure a mistyped site name would look the same as a site that was never heard
    // from.
    ADD_FAILURE() << "no site " << site;
    return std::nullopt;
  }
  std::string SiteState(const std::string& site) {
    return Text("SELECT state FROM sites WHERE site_id = ?", {site});
  }
  // Changes the row only. A newer time in the engine's memory still wins in sweeps and overlays.
  void SetStored(const std::string& v, platform::WallTime t) {
    Exec("UPDATE validators SET last_heartbeat_at = ? WHERE validator_id = ?", {db::timeToDB(t), v});
  }
  void Beat(const std::string& v) {
    auto s = o_->ValidatorHeartbeat(ctx_, v);
    ASSERT_TRUE(s.has_value()) << s.error().text();
  }
  // The grace check is a strict less-than, so advancing by exactly the timeout ends it. Heartbeats
  // already noted age by the same amount: one sent just before this call sits exactly on the
  // cutoff and is not yet stale.
  void PastGrace() { clock_.Advance(std::chrono::seconds(cfg_.Orchestrator.HeartbeatTimeoutSeconds)); }
  void Sweep() {
    auto s = o_->SweepStaleHeartbeats(ctx_);
    ASSERT_TRUE(s.has_value()) << s.error().text();
  }
  void SweepSites() {
    auto s = o_->SweepStaleSiteHeartbeats(ctx_);
    ASSERT_TRUE(s.has_value()) << s.error().text();
  }
};

TEST_F(HeartbeatTest, StoreIsWrittenOnTheFirstHeartbeatAndThenOncePerMinute) {
  const auto t0 = db_->Now();
  Beat("v1");
  EXPECT_EQ(Stored("v1"), t0);

  clock_.Advance(10s);
  Beat("v1");
  EXPECT_EQ(Stored("v1"), t0) << "a heartbeat 10 s later is noted in memory only";

  // The interval counts from the last write, not the last heartbeat, so the one at 10 s did not
  // restart it: 10 s + 49.999 s is still under 60 s. One millisecond more reaches 60 s, which is
  // no longer less than the interval.
  clock_.Advance(49999ms);
  Beat("v1");
  EXPECT_EQ(Stored("v1"), t0) << "59.999 s after the write";

  clock_.Advance(1ms);
  const auto t60 = db_->Now();
  Beat("v1");
  EXPECT_EQ(Stored("v1"), t60) << "60 s after the last write";

  // Keys are per validator: v2's first heartbeat is written at once.
  Beat("v2");
  EXPECT_EQ(Stored("v2"), t60);
}

TEST_F(HeartbeatTest, UnreachableValidatorIsWrittenAtOnceAndRevived) {
  struct Case {
    std::string name;
    bool holds_row;
    std::string state_after;
  };
  const std::vector<Case> cases = {{"free", false, "idle"}, {"holding a row", true, "assigned"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string v = c.holds_row ? "v2" : "v1";
    if (c.holds_row) {
      Exec("UPDATE validators SET state = 'unreachable' WHERE validator_id = 'v1'");
      int64_t id = Submit("203.0.113.20");
      Tick();  // v2 claims: v1 is unreachable
      ASSERT_EQ(Row(id).OwnerValidatorID, "v2");
    }
    // Starts the write interval for this validator. The heartbeat 5 s later would then stay in
    // memory, were it not forced by the unreachable state read from the row.
    Beat(v);
    clock_.Advance(5s);
    Exec("UPDATE validators SET state = 'unreachable' WHERE validator_id = ?", {v});
    const auto t5 = db_->Now();
    Beat(v);
    EXPECT_EQ(Stored(v), t5);
    EXPECT_EQ(Validator(v).State, c.state_after);
  }
}

TEST_F(HeartbeatTest, NothingIsMarkedDuringTheStartupGrace) {
  // Five hours of silence is stale by a wide margin, so the grace alone can hold the sweeps back.
  SetStored("v1", db_->Now() - 5h);
  Exec("UPDATE sites SET last_heartbeat_at = ? WHERE site_id = 'site-a'", {db::timeToDB(db_->Now() - 5h)});
  clock_.Advance(29999ms);
  Sweep();
  SweepSites();
  EXPECT_EQ(Validator("v1").State, "idle");
  EXPECT_EQ(SiteState("site-a"), "unregistered");
  EXPECT_TRUE(AllEvents().empty());

  clock_.Advance(1ms);
  Sweep();
  SweepSites();
  EXPECT_EQ(Validator("v1").State, "unreachable");
  EXPECT_EQ(SiteState("site-a"), "unreachable");
}

TEST_F(HeartbeatTest, GraceRunsOnTheMonotonicClock) {
  // Moving the wall clock far ahead does not end the grace.
  SetStored("v1", db_->Now() - 5h);
  // With the wall clock moved, v1 looks silent for 29 h. The monotonic clock does not follow, so
  // the sweep still returns before it lists anything.
  clock_.SetWall(db_->Now() + 24h);
  Sweep();
  EXPECT_EQ(Validator("v1").State, "idle");
}

TEST_F(HeartbeatTest, SweepMarksOnlyValidatorsSilentPastTheTimeout) {
  PastGrace();
  const auto now = db_->Now();
  const auto cutoff = now - std::chrono::seconds(cfg_.Orchestrator.HeartbeatTimeoutSeconds);
  struct Case {
    std::string id;
    std::string state;
    std::optional<platform::WallTime> stored;
    bool marked;
  };
  // A time equal to the cutoff is kept and one a millisecond older is marked. A row with no time
  // at all is skipped, not treated as infinitely old, and diagnostic or already unreachable rows
  // are passed over however old they are.
  const std::vector<Case> cases = {
      {"never-heard", "idle", std::nullopt, false},
      {"old-idle", "idle", now - 1h, true},
      {"old-assigned", "assigned", now - 1h, true},
      {"old-unregistered", "unregistered", now - 1h, true},
      {"old-diagnostic", "diagnostic", now - 1h, false},
      {"old-unreachable", "unreachable", now - 1h, false},
      {"at-cutoff", "idle", cutoff, false},
      {"just-before-cutoff", "idle", cutoff - 1ms, true},
  };
  for (const auto& c : cases) {
    // Inserted straight into the table, so the engine has no memory of these ids and the sweep
    // judges them by the stored time.
    Exec("INSERT INTO validators (validator_id, os_port_id, state, last_heartbeat_at) VALUES (?, ?, ?, ?)",
         {c.id, "port-" + c.id, c.state, c.stored ? std::optional<std::string>(db::timeToDB(*c.stored)) : std::nullopt});
  }
  Sweep();
  std::vector<Ev> want;
  for (const auto& c : cases) {
    EXPECT_EQ(Validator(c.id).State, c.marked ? "unreachable" : c.state) << c.id;
    if (c.marked) want.push_back({"validator_unreachable", R"({"validator_id":")" + c.id + R"("})"});
  }
  // v1 and v2 were seeded without a heartbeat: never heard of.
  EXPECT_EQ(Validator("v1").State, "idle");
  auto got = AllEvents();
  // Both lists are sorted by payload, which differs per validator, so the comparison does not
  // depend on the order of marking.
  std::sort(want.begin(), want.end(), [](const Ev& a, const Ev& b) { return a.Payload < b.Payload; });
  std::sort(got.begin(), got.end(), [](const Ev& a, const Ev& b) { return a.Payload < b.Payload; });
  EXPECT_EQ(got, want);
  // Equal to the full event count, so no event from the sweep carries an address row or another
  // source.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM events WHERE ip_id IS NULL AND source_type = 'tolvane' AND source_id = ''"),
            static_cast<int64_t>(want.size()));
}

// Counted from the first heartbeat, writes fall at 0 s and 70 s and a memory-only one at 90 s. The
// sweep at 115 s has its cutoff at 85 s: the stored 70 s alone would be marked, but 90 s is kept.
// The sweep at 121 s has its cutoff at 91 s, and 90 s falls behind it.
TEST_F(HeartbeatTest, FreshMemoryTimeProtectsAnOldStoredTime) {
  Beat("v1");  // written at start
  PastGrace();
  clock_.Advance(40s);
  Beat("v1");  // 70 s after the write: written again
  clock_.Advance(20s);
  Beat("v1");  // 20 s after the write: memory only
  clock_.Advance(25s);
  // Stored is 45 s old, memory 25 s: not stale.
  Sweep();
  EXPECT_EQ(Validator("v1").State, "idle");
  clock_.Advance(6s);
  Sweep();
  EXPECT_EQ(Validator("v1").State, "unreachable");
}

TEST_F(HeartbeatTest, MarkingDoesNotReleaseTheHeldRow) {
  int64_t id = Associated("203.0.113.21");
  ASSERT_EQ(Row(id).OwnerValidatorID, "v1");
  SetStored("v1", db_->Now() - 1h);
  PastGrace();
  Sweep();
  // Marking changes the validator's state and nothing else here: it still points at the row, and
  // the row keeps its own state.
  EXPECT_EQ(Holder("v1"), fmt::format("unreachable/{}", id));
  EXPECT_EQ(State(id), "awaiting_self_check");
}

TEST_F(HeartbeatTest, FailedWriteIsNotRetriedWithinTheIntervalButCountsForTheSweep) {
  Exec("CREATE TRIGGER no_beat BEFORE UPDATE OF last_heartbeat_at ON validators "
       "BEGIN SELECT RAISE(FAIL, 'disk full'); END");
  // The engine notes both the heartbeat and the write attempt before calling the store, so the
  // error returned here undoes neither.
  auto s = o_->ValidatorHeartbeat(ctx_, "v1");
  ASSERT_FALSE(s.has_value());
  EXPECT_NE(s.error().text().find("disk full"), std::string::npos) << s.error().text();
  // Must go before the next statement, which updates the very column the trigger blocks.
  Exec("DROP TRIGGER no_beat");
  SetStored("v1", db_->Now() - 1h);

  clock_.Advance(10s);
  Beat("v1");  // within the interval of the failed write: memory only
  // The stored time was set an hour back before the clock moved 10 s, hence the extra 10 s.
  // Equality shows that the second heartbeat wrote nothing.
  EXPECT_EQ(Stored("v1"), db_->Now() - 1h - 10s);

  clock_.Advance(20s);  // grace over; memory time is 20 s old
  Sweep();
  EXPECT_EQ(Validator("v1").State, "idle");
}

// The id is looked up before anything is noted, so an unknown one returns the error and leaves no
// key behind. The overlays below prove it, since they would fill in a time found in memory.
TEST_F(HeartbeatTest, UnknownIdsNoteNothing) {
  auto v = o_->ValidatorHeartbeat(ctx_, "ghost");
  ASSERT_FALSE(v.has_value());
  EXPECT_TRUE(platform::Is(v.error(), db::ErrNotFound));
  EXPECT_EQ(v.error().text(), "not found");
  auto s = o_->SiteHeartbeat(ctx_, "ghost-site");
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(platform::Is(s.error(), db::ErrNotFound));

  db::Validator ghost;
  ghost.ValidatorID = "ghost";
  o_->OverlayValidatorHeartbeat(ghost);
  EXPECT_FALSE(ghost.LastHeartbeatAt.has_value());
  db::Site site;
  site.SiteID = "ghost-site";
  o_->OverlaySiteHeartbeat(site);
  EXPECT_FALSE(site.LastHeartbeatAt.has_value());
}

TEST_F(HeartbeatTest, SitesAreWrittenSweptAndRevivedTheSameWay) {
  const auto t0 = db_->Now();
  ASSERT_TRUE(o_->SiteHeartbeat(ctx_, "site-a").has_value());
  EXPECT_EQ(StoredSite("site-a"), t0);
  clock_.Advance(10s);
  ASSERT_TRUE(o_->SiteHeartbeat(ctx_, "site-a").has_value());
  EXPECT_EQ(StoredSite("site-a"), t0);

  // 41 s after its last heartbeat site-a is stale; site-b was never heard from.
  clock_.Advance(41s);
  SweepSites();
  EXPECT_EQ(SiteState("site-a"), "unreachable");
  EXPECT_EQ(SiteState("site-b"), "unregistered");
  EXPECT_EQ(AllEvents(), (std::vector<Ev>{{"site_unreachable", R"({"site_id":"site-a"})"}}));

  // An unreachable site is skipped, and its next heartbeat is written at once.
  SweepSites();
  EXPECT_EQ(AllEvents().size(), 1u);
  // Only 51 s have passed since the write at t0, so the interval alone would hold this heartbeat
  // back. The unreachable state forces it through.
  const auto t1 = db_->Now();
  ASSERT_TRUE(o_->SiteHeartbeat(ctx_, "site-a").has_value());
  EXPECT_EQ(StoredSite("site-a"), t1);
  EXPECT_EQ(SiteState("site-a"), "idle");
}

// For sites the sweep exempts only the unreachable state, so one that is still unregistered is
// marked once it has a stale time.
TEST_F(HeartbeatTest, UnregisteredSiteWithAnOldStoredTimeIsMarked) {
  Exec("UPDATE sites SET last_heartbeat_at = ? WHERE site_id = 'site-b'", {db::timeToDB(db_->Now() - 1h)});
  PastGrace();
  SweepSites();
  EXPECT_EQ(SiteState("site-b"), "unreachable");
}

TEST_F(HeartbeatTest, MemoryTimeOfASiteSurvivesTheSlotBeingRewritten) {
  ASSERT_TRUE(o_->SiteHeartbeat(ctx_, "site-a").has_value());
  PastGrace();
  clock_.Advance(40s);
  ASSERT_TRUE(o_->SiteHeartbeat(ctx_, "site-a").has_value());  // written
  clock_.Advance(10s);
  ASSERT_TRUE(o_->SiteHeartbeat(ctx_, "site-a").has_value());  // memory only
  const auto mem = db_->Now();
  // From here the engine's memory holds the only time for site-a. It is 20 s old at the sweep,
  // within the timeout, and the overlay must still return it.
  ASSERT_TRUE(db_->UpsertSite(ctx_, 1, "site-a").has_value());  // resets the stored time
  EXPECT_FALSE(StoredSite("site-a").has_value());
  clock_.Advance(20s);
  SweepSites();
  EXPECT_EQ(SiteState("site-a"), "unregistered");

  auto sites = db_->ListSites(ctx_);
  ASSERT_TRUE(sites.has_value());
  db::Site a = (*sites)[0];
  o_->OverlaySiteHeartbeat(a);
  EXPECT_EQ(a.LastHeartbeatAt, mem);
}

TEST_F(HeartbeatTest, OverlayShowsTheNewerTimeCutToMilliseconds) {
  // Floored to milliseconds, 1.5007 ms becomes 1 ms. Without the cut, memory would be 0.5007 ms
  // ahead of the same instant as stored, and the overlay would show digits the store does not
  // hold.
  clock_.Advance(std::chrono::nanoseconds(1'500'700));  // 1.5007 ms past the second
  Beat("v1");
  const auto beat_ms = std::chrono::floor<std::chrono::milliseconds>(clock_.Now());
  struct Case {
    std::string name;
    std::optional<platform::WallTime> stored;
    std::optional<platform::WallTime> shown;
  };
  const std::vector<Case> cases = {
      {"nothing stored", std::nullopt, beat_ms},
      {"older stored", beat_ms - 1s, beat_ms},
      {"same instant stored", beat_ms, beat_ms},
      {"newer stored", beat_ms + 1s, beat_ms + 1s},
  };
  for (const auto& c : cases) {
    // A record built by hand is enough, because the overlay reads just the id and the time from
    // it.
    db::Validator v;
    v.ValidatorID = "v1";
    v.LastHeartbeatAt = c.stored;
    o_->OverlayValidatorHeartbeat(v);
    EXPECT_EQ(v.LastHeartbeatAt, c.shown) << c.name;
  }
  db::Validator other;
  other.ValidatorID = "v2";
  other.LastHeartbeatAt = beat_ms - 1h;
  o_->OverlayValidatorHeartbeat(other);
  EXPECT_EQ(other.LastHeartbeatAt, beat_ms - 1h) << "no memory time for v2";
}

TEST_F(HeartbeatTest, ConcurrentHeartbeatsAndSweeps) {
  for (int i = 0; i < 50; i++) {
    Exec("INSERT INTO validators (validator_id, os_port_id, state) VALUES (?, ?, 'idle')",
         {fmt::format("c{}", i), fmt::format("port-c{}", i)});
  }
  // During the grace both sweeps would return at once and never compete with the heartbeats.
  PastGrace();
  std::vector<platform::TestThread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 50; i++) {
    // The index is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, i] {
      const std::string id = fmt::format("c{}", i);
      for (int k = 0; k < 20; k++) {
        if (!o_->ValidatorHeartbeat(ctx_, id)) failures++;
        // Fifty threads share two site keys here, while each validator key belongs to one thread.
        if (!o_->SiteHeartbeat(ctx_, k % 2 ? "site-a" : "site-b")) failures++;
        db::Validator v;
        v.ValidatorID = id;
        // This thread has already noted its own heartbeat, so an empty time would mean that the
        // note was lost.
        o_->OverlayValidatorHeartbeat(v);
        if (!v.LastHeartbeatAt) failures++;
      }
    });
  }
  threads.emplace_back([&] {
    for (int k = 0; k < 20; k++) {
      if (!o_->SweepStaleHeartbeats(ctx_)) failures++;
      if (!o_->SweepStaleSiteHeartbeats(ctx_)) failures++;
    }
  });
  for (auto& t : threads) t.join("a thread of heartbeats and sweeps");
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM validators WHERE validator_id LIKE 'c%' AND last_heartbeat_at IS NOT NULL"), 50);
  // Holds for any interleaving: the clock stands still while the threads run, so a noted heartbeat
  // cannot age, and a validator not yet heard from is skipped.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM validators WHERE state = 'unreachable'"), 0);
}

}  // namespace
}  // namespace orchestrator
