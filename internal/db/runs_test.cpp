// Tests of check runs: opening and joining, finalization, run results, and the
// reads of runs, results and run checks.
#include "internal/db/runs.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "internal/db/db.h"
#include "internal/db/internal.h"
#include "internal/db/testutil.h"

namespace db {
namespace {

using namespace std::chrono_literals;
using testing::T;
using Strings = std::vector<std::string>;

// Helpers for the suites below, each of which is an alias of this class, so every test starts from
// the same kind of store. Reads and setup go through plain SQL where a test needs a state that the
// store's own methods would not produce, such as two open runs at once.
class RunsFixture : public testing::StoreTest {
 protected:
  // The store clock's time in the form the database holds. Tests compare it with stored times, so
  // it must be taken with no Advance between the write and the read.
  std::string Now() { return timeToDB(db_->Now()); }

  // Queues the addresses by the store's own path, which also puts them into a run; RunOf then
  // tells which one. A failed assertion here ends the helper but not the calling test.
  void Submit(const Strings& addrs, std::string_view kind = kRunManual) {
    auto r = db_->SubmitIPsAs(ctx_, addrs, kind);
    ASSERT_TRUE(r.has_value()) << r.error().text();
  }

  // The queue row's id, which Upsert takes. It is a different number space from the registry id
  // that checks and run results are keyed by.
  int64_t IPID(std::string_view addr) { return Int("SELECT id FROM ip_queue WHERE ip_address = ?", {addr}); }
  int64_t Reg(std::string_view addr) { return Int("SELECT id FROM ip_registry WHERE ip_address = ?", {addr}); }
  // The run the queue row belongs to now. Queueing the address again can move it to another run,
  // so tests save this value before they resubmit.
  int64_t RunOf(std::string_view addr) { return Int("SELECT run_id FROM ip_queue WHERE ip_address = ?", {addr}); }

  // Calls the internal opening step in a transaction of its own and hands back the id of the run
  // that was opened or joined.
  Result<int64_t> OpenRun(std::string_view kind) {
    const std::string now = Now();
    return db_->InTx(ctx_, [&](Tx& tx) { return openRunTx(ctx_, tx, kind, now); });
  }

  // Finalizes at a time passed in from outside. The tests of the public FinalizeRuns call it
  // directly instead, since there the store takes the time from its own clock.
  Status Finalize() {
    const std::string now = Now();
    return db_->InTx(ctx_, [&](Tx& tx) { return finalizeRunsTx(ctx_, tx, now); });
  }

  // Records a verdict for a queue row id. An expected count below zero means unknown. A queue row
  // that is missing or has no run still counts as success here, which RowWithoutARunGetsNoResult
  // relies on.
  void Upsert(int64_t ip_id, std::string_view verdict, int64_t expected) {
    const std::string now = Now();
    auto s = db_->InTx(ctx_, [&](Tx& tx) { return upsertRunResultTx(ctx_, tx, ip_id, verdict, expected, now); });
    ASSERT_TRUE(s.has_value()) << s.error().text();
  }

  // Marks the address finished with a verdict and records its run result.
  void Finish(std::string_view addr, std::string_view state, std::string_view verdict) {
    // The queue row and the run result get the same time, because the clock does not move between
    // this update and the Upsert below it.
    Exec("UPDATE ip_queue SET state = ?, overall_result = ?, aggregated_at = ? WHERE ip_address = ?",
         {state, verdict, Now(), addr});
    Upsert(IPID(addr), verdict, -1);
  }

  // Stores one check; recorded_at NULL leaves the check with created_at only.
  void AddCheck(int64_t reg, int64_t cycle, std::string_view target, std::optional<int64_t> run,
                std::optional<std::string> recorded_at = std::nullopt, bool success = true) {
    // Without recorded_at, this fixed time still fills checked_at and created_at, while
    // recorded_at itself is bound as NULL. Source and check type are constant in the insert, and
    // the table's unique key is registry id, cycle, source, type and target, so two checks of one
    // address in one cycle need different targets, even when their runs differ.
    const std::string at = recorded_at.value_or("2024-05-01 09:00:00");
    Exec(
        "INSERT INTO checks (registry_id, cycle_id, ip_id, ip_address, attempt_number, source, check_type, target, "
        "success, checked_at, recorded_at, run_id, created_at) "
        "VALUES (?, ?, NULL, (SELECT ip_address FROM ip_registry WHERE id = ?), 1, 'egress', 'icmp', ?, ?, ?, ?, ?, ?)",
        {reg, cycle, reg, target, success, at, recorded_at, run, at});
  }

  // Writes the result row directly. The table has no foreign keys, so neither the run nor the
  // registry id has to exist; the address is made from the id, as in addr-2 for registry id 2. One
  // run can hold one result per registry id.
  void AddResult(int64_t run, int64_t reg, int64_t cycle, std::string_view verdict, std::string_view at) {
    Exec(
        "INSERT INTO run_results (run_id, registry_id, ip_address, cycle_id, verdict, aggregated_at, "
        "recorded_checks) VALUES (?, ?, 'addr-' || ?, ?, ?, ?, 0)",
        {run, reg, reg, cycle, verdict, at});
  }

  // Inserts a run past the opening logic, so several open runs can exist side by side. Returns -1
  // after marking the test failed if the insert does not succeed.
  int64_t AddRun(std::string_view state, std::string_view kind = kRunManual,
                 std::optional<std::string> finalized_at = std::nullopt) {
    auto r = db_->Exec(ctx_, "INSERT INTO check_runs (kind, state, started_at, finalized_at) VALUES (?, ?, ?, ?)",
                       {kind, state, Now(), finalized_at});
    EXPECT_TRUE(r.has_value()) << r.error().text();
    return r ? r->last_insert_id : -1;
  }
};

// ---- Opening ---------------------------------------------------------------------

using OpenRunTest = RunsFixture;

// Each kind is opened on an empty table, then a second opening with another kind must join the run
// that is there.
TEST_F(OpenRunTest, OpensARunOfTheKindOnlyWhenNoneIsOpen) {
  struct Case {
    std::string_view kind;
    std::string_view stored;
  };
  // An empty kind is stored as manual; the two named kinds are stored as given.
  const Case cases[] = {{"", "manual"}, {"manual", "manual"}, {"auto", "auto"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    Exec("DELETE FROM check_runs");
    // Moves the time on so that started_at of this case differs from that of the case before.
    clock_.Advance(1min);
    auto id = OpenRun(c.kind);
    ASSERT_TRUE(id.has_value()) << id.error().text();
    EXPECT_EQ(Text("SELECT kind || '/' || state || '/' || started_at FROM check_runs WHERE id = ?", {*id}),
              fmt::format("{}/open/{}", c.stored, Now()));
    EXPECT_EQ(Text("SELECT finalized_at FROM check_runs WHERE id = ?", {*id}), "<null>");

    // Asks for a kind other than the stored one: auto after an empty or manual kind, manual after
    // auto. The same id and a count of 1 show that the kind plays no part in joining.
    auto again = OpenRun(c.kind == "auto" ? "manual" : "auto");
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *id);
    EXPECT_EQ(Int("SELECT COUNT(*) FROM check_runs"), 1);
  }
}

// The three runs rule out the near misses: picking by kind would give the first, picking the
// highest id would give the third, which is finalized. The answer must be the second.
TEST_F(OpenRunTest, ReusesTheNewestOpenRunWhateverItsKind) {
  AddRun("open", kRunManual);
  const int64_t newest_open = AddRun("open", kRunAuto);
  AddRun("finalized", kRunManual, "2024-05-01T10:00:00Z");
  auto id = OpenRun(kRunManual);
  ASSERT_TRUE(id.has_value()) << id.error().text();
  EXPECT_EQ(*id, newest_open);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM check_runs"), 3);
}

// ---- Finalization ----------------------------------------------------------------

using FinalizeRunsTest = RunsFixture;

TEST_F(FinalizeRunsTest, RunStaysOpenWhileAnyRowIsUnfinished) {
  Submit({"10.0.0.1", "10.0.0.2"});
  const int64_t run = RunOf("10.0.0.1");
  // This result keeps the run from being dropped as empty when it is finalized, so its state can
  // still be read below.
  Finish("10.0.0.1", "done", "pass");
  for (const auto& state : IPStates()) {
    SCOPED_TRACE(state);
    // An earlier state in the loop may have finalized the run, so it is opened again before the
    // next one is tried.
    Exec("UPDATE check_runs SET state = 'open', finalized_at = NULL");
    Exec("UPDATE ip_queue SET state = ? WHERE ip_address = '10.0.0.2'", {state});
    ASSERT_TRUE(Finalize().has_value());
    // Only these three states count as finished. Any other word that IPStates lists, including one
    // added later, is expected to hold the run open.
    const bool terminal = state == "done" || state == "failed" || state == "occupied";
    EXPECT_EQ(Text("SELECT state FROM check_runs WHERE id = ?", {run}), terminal ? "finalized" : "open");
  }
}

// finalized_at is the latest result's time compared as an instant; the stored
// text is copied as it is.
TEST_F(FinalizeRunsTest, FinalizedAtIsTheLatestResultAsAnInstant) {
  struct Case {
    std::string first, second, want;
  };
  // Each pair would come out wrong in at least one order if compared as text. 'Z' sorts after '.',
  // so 10:00:00Z would beat 10:00:00.5Z; a blank sorts before 'T', so the later 10:00:01 would
  // lose; and 12:00:00+02:00 is 10:00:00 UTC, earlier than 11:00:00Z although its text is greater.
  // The first two cases swap the insertion order, so taking the last row would fail too.
  const Case cases[] = {
      {"2024-05-01T10:00:00Z", "2024-05-01T10:00:00.5Z", "2024-05-01T10:00:00.5Z"},
      {"2024-05-01T10:00:00.5Z", "2024-05-01T10:00:00Z", "2024-05-01T10:00:00.5Z"},
      {"2024-05-01 10:00:01", "2024-05-01T10:00:00.5Z", "2024-05-01 10:00:01"},
      {"2024-05-01T12:00:00+02:00", "2024-05-01T11:00:00Z", "2024-05-01T11:00:00Z"},
  };
  clock_.Advance(5h);  // now is later than every result
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // A new run per case. The runs of earlier cases are finalized and have results, so the next
    // Finalize leaves them alone.
    const int64_t run = AddRun("open");
    AddResult(run, 1, 1, "pass", c.first);
    AddResult(run, 2, 1, "fail", c.second);
    ASSERT_TRUE(Finalize().has_value());
    EXPECT_EQ(Text("SELECT state || '/' || finalized_at FROM check_runs WHERE id = ?", {run}), "finalized/" + c.want);
    auto got = db_->GetRun(ctx_, run);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    // The stored text is checked as it stands above; here the read must turn every one of these
    // forms into the right instant.
    EXPECT_EQ(got->FinalizedAt, std::optional(T(c.want)));
  }
}

// A run left without results is finalized at now by the store's clock and
// then dropped in the same call.
TEST_F(FinalizeRunsTest, RunWithoutVerdictIsFinalizedAtNowAndDropped) {
  // The run is gone when the call returns, so a trigger copies what the update wrote before the
  // drop removes it. Both the table and the trigger are temporary and belong to this connection.
  ASSERT_TRUE(db_->ExecScript(ctx_,
                              "CREATE TEMP TABLE seen_final (id INTEGER, state TEXT, finalized_at TEXT);"
                              "CREATE TEMP TRIGGER capture_final AFTER UPDATE ON check_runs BEGIN "
                              "INSERT INTO seen_final VALUES (NEW.id, NEW.state, NEW.finalized_at); END;")
                  .has_value());
  Submit({"10.0.0.1", "10.0.0.2"});
  const int64_t run = RunOf("10.0.0.1");
  Exec("DELETE FROM ip_queue");  // deleted before any verdict
  clock_.Advance(30min);
  // The public call, not the Finalize helper: the expected time is the clock's after the half hour
  // above, not that of the submission.
  ASSERT_TRUE(db_->FinalizeRuns(ctx_).has_value());
  EXPECT_EQ(Text("SELECT id || '/' || state || '/' || finalized_at FROM seen_final"),
            fmt::format("{}/finalized/{}", run, Now()));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM check_runs"), 0);
}

TEST_F(FinalizeRunsTest, RunWhoseOnlyRowIsOccupiedDisappears) {
  Submit({"10.0.0.1"});
  // Occupied is a finished state but no run result is recorded for it, so the run closes with
  // nothing in it and is dropped.
  Exec("UPDATE ip_queue SET state = 'occupied', aggregated_at = ?", {Now()});
  ASSERT_TRUE(Finalize().has_value());
  EXPECT_EQ(Int("SELECT COUNT(*) FROM check_runs"), 0);

  // The address requeued later opens a fresh run rather than reviving the old.
  Submit({"10.0.0.1"});
  EXPECT_EQ(Int("SELECT COUNT(*) FROM check_runs WHERE state = 'open'"), 1);
  // The first run of a new store has id 1. The id column is AUTOINCREMENT, so the number is not
  // given out again after the row is deleted.
  EXPECT_GT(RunOf("10.0.0.1"), 1);
}

TEST_F(FinalizeRunsTest, DropsEveryFinalizedRunWithoutResults) {
  // Finalized before this call, yet it has to go as well: the drop looks at every finalized run
  // without results, not just those closed in the same call.
  const int64_t empty_old = AddRun("finalized", kRunManual, "2024-05-01T08:00:00Z");
  const int64_t kept = AddRun("finalized", kRunAuto, "2024-05-01T09:00:00Z");
  // If runs already finalized were worked out again, finalized_at would move from 09:00 to 09:30.
  // The check below expects it to stay.
  AddResult(kept, 1, 1, "pass", "2024-05-01T09:30:00Z");  // newer than its finalized_at
  Submit({"10.0.0.1"});
  // This run has no results either, but its row is unfinished, so it stays open and the drop must
  // pass it by.
  const int64_t open = RunOf("10.0.0.1");
  Exec("UPDATE ip_queue SET state = 'checking'");

  ASSERT_TRUE(Finalize().has_value());
  EXPECT_EQ(Int("SELECT COUNT(*) FROM check_runs WHERE id = ?", {empty_old}), 0);
  EXPECT_EQ(Text("SELECT state || '/' || finalized_at FROM check_runs WHERE id = ?", {kept}),
            "finalized/2024-05-01T09:00:00Z");
  EXPECT_EQ(Text("SELECT state FROM check_runs WHERE id = ?", {open}), "open");
}

// FinalizeRuns is one transaction: a failure of the drop undoes the
// finalization before it.
TEST_F(FinalizeRunsTest, FailureRollsBackBothSteps) {
  // One open run with a result and one without: the first needs just the update, the second needs
  // the update and then the delete, so both steps have work to do.
  const int64_t with_result = AddRun("open");
  AddResult(with_result, 1, 1, "pass", "2024-05-01T09:00:00Z");
  const int64_t without = AddRun("open");

  struct Case {
    std::string trigger;
    std::string want;
  };
  // The first trigger lets the update through and stops the delete after it, so the update has to
  // be undone. The second stops the update itself. The prefix of the error text tells which step
  // failed.
  const Case cases[] = {
      {"CREATE TEMP TRIGGER no_change BEFORE DELETE ON check_runs BEGIN SELECT RAISE(ABORT, 'no delete'); END",
       "drop empty runs: no delete"},
      {"CREATE TEMP TRIGGER no_change BEFORE UPDATE ON check_runs BEGIN SELECT RAISE(ABORT, 'no update'); END",
       "finalize runs: no update"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Exec(c.trigger);
    auto s = db_->FinalizeRuns(ctx_);
    // Dropped before the checks, as the next case creates a trigger of the same name.
    Exec("DROP TRIGGER temp.no_change");
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().text(), c.want);
    // Both runs are open again, which shows in the first case that the finished update was rolled
    // back.
    EXPECT_EQ(Int("SELECT COUNT(*) FROM check_runs WHERE state = 'open'"), 2);
  }

  // With no trigger in the way the same data goes through: one run is closed at its result's time,
  // the other removed.
  ASSERT_TRUE(db_->FinalizeRuns(ctx_).has_value());
  EXPECT_EQ(Text("SELECT state || '/' || finalized_at FROM check_runs WHERE id = ?", {with_result}),
            "finalized/2024-05-01T09:00:00Z");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM check_runs WHERE id = ?", {without}), 0);
}

// ---- Run results -----------------------------------------------------------------

using RunResultTest = RunsFixture;

TEST_F(RunResultTest, ExpectedCountBelowZeroIsStoredAsUnknown) {
  struct Case {
    int64_t expected;
    std::string stored;
    int64_t read;
  };
  // Any negative count is stored as NULL and read back as -1, so -7 does not come back as -7. Zero
  // is a real count and is kept apart from unknown.
  const Case cases[] = {{-1, "<null>", -1}, {-7, "<null>", -1}, {0, "0", 0}, {12, "12", 12}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    const std::string addr = "10.0.0." + std::to_string(++n);
    Submit({addr});
    const int64_t run = RunOf(addr);
    // The result must carry the time of the verdict, not that of the submission one second
    // earlier.
    clock_.Advance(1s);
    Upsert(IPID(addr), "partial", c.expected);
    // Read by itself because NULL joined with || would turn the whole text below into NULL.
    EXPECT_EQ(Text("SELECT expected_checks FROM run_results WHERE registry_id = ?", {Reg(addr)}), c.stored);
    EXPECT_EQ(Text("SELECT run_id || '/' || ip_address || '/' || cycle_id || '/' || verdict || '/' || "
                   "verdict_derived || '/' || aggregated_at || '/' || recorded_checks FROM run_results "
                   "WHERE registry_id = ?",
                   {Reg(addr)}),
              fmt::format("{}/{}/1/partial/0/{}/0", run, addr, Now()));

    auto list = db_->ListRunResults(ctx_, run);
    ASSERT_TRUE(list.has_value()) << list.error().text();
    // The list may hold results of earlier cases too, so the address picks out this one.
    auto it = std::find_if(list->begin(), list->end(), [&](const RunResult& r) { return r.IPAddress == addr; });
    ASSERT_NE(it, list->end());
    EXPECT_EQ(it->ExpectedChecks, c.read);
  }
}

// Four of the six checks count: t1 and t2 of the run, t3 of no run and t4 of run 77. What matters
// is the address and the queue row's cycle, here 2, so the check of cycle 1 and the one of the
// other address are left out.
TEST_F(RunResultTest, RecordedChecksCountTheRowsCurrentCycleWhateverTheRun) {
  Submit({"10.0.0.1", "10.0.0.2"});
  const int64_t run = RunOf("10.0.0.1");
  const int64_t a = Reg("10.0.0.1"), b = Reg("10.0.0.2");
  Exec("UPDATE ip_queue SET cycle_id = 2 WHERE ip_address = '10.0.0.1'");
  AddCheck(a, 2, "t1", run);
  AddCheck(a, 2, "t2", run);
  AddCheck(a, 2, "t3", std::nullopt);
  // Run 77 has no row; checks.run_id is not a foreign key, so the insert is accepted.
  AddCheck(a, 2, "t4", 77);
  AddCheck(a, 1, "old", run);  // an earlier cycle
  AddCheck(b, 2, "other", run);  // another address
  Upsert(IPID("10.0.0.1"), "pass", 4);
  EXPECT_EQ(Text("SELECT cycle_id || '/' || recorded_checks FROM run_results WHERE registry_id = ?", {a}), "2/4");
}

TEST_F(RunResultTest, SecondVerdictInTheRunReplacesTheFirst) {
  Submit({"10.0.0.1"});
  const int64_t run = RunOf("10.0.0.1"), reg = Reg("10.0.0.1");
  Upsert(IPID("10.0.0.1"), "pass", 3);
  // Set by hand to show that a later verdict puts the flag back to 0 instead of keeping it.
  Exec("UPDATE run_results SET verdict_derived = 1");

  clock_.Advance(10min);
  Exec("UPDATE ip_queue SET cycle_id = 2");
  AddCheck(reg, 2, "t1", run);
  // The count is now unknown, and the 3 from the first verdict must not survive. The one check
  // added in cycle 2 gives a recorded count of 1.
  Upsert(IPID("10.0.0.1"), "fail", -1);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM run_results"), 1);
  // IFNULL keeps the joined text readable, since a NULL part would make all of it NULL.
  EXPECT_EQ(Text("SELECT cycle_id || '/' || verdict || '/' || verdict_derived || '/' || aggregated_at || '/' || "
                 "IFNULL(expected_checks, 'null') || '/' || recorded_checks FROM run_results"),
            fmt::format("2/fail/0/{}/null/1", Now()));
}

TEST_F(RunResultTest, RowWithoutARunGetsNoResult) {
  Submit({"10.0.0.1"});
  // A queue row may exist without a run. There is no run to file the verdict under, so nothing is
  // written and the call still succeeds.
  Exec("UPDATE ip_queue SET run_id = NULL");
  Upsert(IPID("10.0.0.1"), "cancelled", -1);
  Upsert(12345, "pass", -1);  // no such row
  EXPECT_EQ(Int("SELECT COUNT(*) FROM run_results"), 0);
}

// ---- Reads -----------------------------------------------------------------------

using RunReadTest = RunsFixture;

// The counts come from two places: Counts from the recorded results, Pending and Total from the
// queue rows that belong to the run now. The requeued address makes them differ.
TEST_F(RunReadTest, ListRunsNewestFirstWithCountsOfPresentRows) {
  Submit({"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"});
  const int64_t old_run = RunOf("10.0.0.1");
  Finish("10.0.0.1", "done", "pass");
  clock_.Advance(1s);
  Finish("10.0.0.2", "done", "partial");
  Finish("10.0.0.3", "failed", "fail");
  clock_.Advance(1s);
  // Taken after the last clock step, as the run's finalized_at must equal the newest of the three
  // verdict times.
  const std::string last_verdict = Now();
  Finish("10.0.0.4", "failed", "cancelled");
  ASSERT_TRUE(Finalize().has_value());
  // A time in SQLite's own form, without T and Z, must be read as UTC.
  Exec("UPDATE check_runs SET started_at = '2024-05-01 09:00:00' WHERE id = ?", {old_run});

  clock_.Advance(1h);
  Submit({"10.0.0.1", "10.0.0.5"});  // 10.0.0.1 leaves the old run for the new one
  const int64_t new_run = RunOf("10.0.0.5");
  ASSERT_NE(new_run, old_run);
  EXPECT_EQ(RunOf("10.0.0.1"), new_run);
  // Puts one of the two rows in another unfinished state, so Pending has to cover more than one of
  // them.
  Exec("UPDATE ip_queue SET state = 'checking' WHERE ip_address = '10.0.0.5'");

  auto runs = db_->ListRuns(ctx_);
  ASSERT_TRUE(runs.has_value()) << runs.error().text();
  ASSERT_EQ(runs->size(), 2u);
  const auto& n = (*runs)[0];
  EXPECT_EQ(n.Run.ID, new_run);
  EXPECT_EQ(n.Run.Kind, "manual");
  EXPECT_EQ(n.Run.State, "open");
  EXPECT_EQ(n.Run.StartedAt, db_->Now());
  EXPECT_FALSE(n.Run.FinalizedAt.has_value());
  // No verdict has been recorded in the new run yet, so its counts are zero although it has two
  // queue rows.
  EXPECT_EQ(n.Counts.Addresses, 0);
  EXPECT_EQ(n.Pending, 2);
  EXPECT_EQ(n.Total, 2);

  const auto& o = (*runs)[1];
  EXPECT_EQ(o.Run.ID, old_run);
  EXPECT_EQ(o.Run.State, "finalized");
  EXPECT_EQ(o.Run.StartedAt, T("2024-05-01T09:00:00Z"));
  EXPECT_EQ(o.Run.FinalizedAt, std::optional(T(last_verdict)));
  EXPECT_EQ(o.Counts.Addresses, 4);
  EXPECT_EQ(o.Counts.Pass, 1);
  EXPECT_EQ(o.Counts.Partial, 1);
  EXPECT_EQ(o.Counts.Fail, 1);
  EXPECT_EQ(o.Counts.Cancelled, 1);
  EXPECT_EQ(o.Pending, 0);
  // Four rows were queued and one has left, so three are still linked to this run.
  EXPECT_EQ(o.Total, 3);
}

TEST_F(RunReadTest, GetRun) {
  auto missing = db_->GetRun(ctx_, 99);
  ASSERT_FALSE(missing.has_value());
  // The not-found error can be tested for by kind and also names the run id in its text.
  EXPECT_TRUE(platform::Is(missing.error(), ErrNotFound));
  EXPECT_EQ(missing.error().text(), "run 99: not found");

  const int64_t id = AddRun("finalized", kRunAuto, "2024-05-01 11:00:00.5");
  auto got = db_->GetRun(ctx_, id);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->ID, id);
  EXPECT_EQ(got->Kind, "auto");
  EXPECT_EQ(got->State, "finalized");
  // The clock has not been moved in this test, so the start is the fixture's first instant.
  EXPECT_EQ(got->StartedAt, testing::TestEpoch());
  EXPECT_EQ(got->FinalizedAt, std::optional(T("2024-05-01T11:00:00.5Z")));
}

TEST_F(RunReadTest, ListRunResultsByRegistryID) {
  const int64_t run = AddRun("open");
  // Inserted as 5, 2, 9 so that neither insertion order nor time order matches the expected order
  // by registry id. The fourth result has the next run's id and must stay out.
  AddResult(run, 5, 3, "pass", "2024-05-01T10:00:00Z");
  AddResult(run, 2, 1, "fail", "2024-05-01 09:00:00");
  AddResult(run, 9, 2, "partial", "2024-05-01T10:00:00.125Z");
  AddResult(run + 1, 1, 1, "pass", "2024-05-01T10:00:00Z");
  Exec("UPDATE run_results SET verdict_derived = 1, expected_checks = 6, recorded_checks = 4 WHERE registry_id = 2");

  auto list = db_->ListRunResults(ctx_, run);
  ASSERT_TRUE(list.has_value()) << list.error().text();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].RegistryID, 2);
  EXPECT_EQ((*list)[1].RegistryID, 5);
  EXPECT_EQ((*list)[2].RegistryID, 9);
  const auto& r = (*list)[0];
  EXPECT_EQ(r.IPAddress, "addr-2");
  EXPECT_EQ(r.CycleID, 1);
  EXPECT_EQ(r.Verdict, "fail");
  EXPECT_TRUE(r.Derived);
  EXPECT_EQ(r.AggregatedAt, T("2024-05-01T09:00:00Z"));
  EXPECT_EQ(r.ExpectedChecks, 6);
  EXPECT_EQ(r.RecordedChecks, 4);
  EXPECT_FALSE((*list)[1].Derived);
  // This result has no expected count stored, and NULL is read as -1.
  EXPECT_EQ((*list)[1].ExpectedChecks, -1);
  EXPECT_EQ((*list)[2].AggregatedAt, T("2024-05-01T10:00:00.125Z"));

  // A run id that does not exist gives an empty list, unlike GetRun, which reports an error for
  // it.
  auto unknown = db_->ListRunResults(ctx_, 999);
  ASSERT_TRUE(unknown.has_value());
  EXPECT_TRUE(unknown->empty());
}

// Read a page at a time: every result once, in order, whatever the count
// against the page size.
TEST_F(RunReadTest, ListRunResultsAcrossPages) {
  // The counts include values next to each other around 5000 and a multiple of it, so a page
  // boundary that skips or repeats a row, or a last page that is full or empty, would show.
  for (int64_t n : {1, 4999, 5000, 5001, 10000, 12345}) {
    SCOPED_TRACE(n);
    // The inserts below use the same run ids and registry ids for each count and would break the
    // key if the rows of the previous count were still there.
    Exec("DELETE FROM run_results");
    // Registry ids with gaps, and a result of another run between them.
    Exec("WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < ?) "
         "INSERT INTO run_results (run_id, registry_id, ip_address, cycle_id, verdict, aggregated_at) "
         "SELECT 7, i * 3, 'a' || i, 1, 'pass', '2024-05-01T10:00:00Z' FROM k "
         "UNION ALL SELECT 8, i * 3 + 1, 'b' || i, 1, 'pass', '2024-05-01T10:00:00Z' FROM k",
         {n});
    auto list = db_->ListRunResults(ctx_, 7);
    ASSERT_TRUE(list.has_value()) << list.error().text();
    ASSERT_EQ(static_cast<int64_t>(list->size()), n);
    for (int64_t i = 0; i < n; i++) {
      // Ids are 3, 6, 9 and so on, so one comparison per position finds a gap, a repeat and a
      // wrong order alike. ASSERT stops at the first one instead of printing thousands.
      ASSERT_EQ((*list)[size_t(i)].RegistryID, (i + 1) * 3) << i;
    }
  }
}

// One data set for all walks: an address with checks in several cycles, one with a single check,
// and one with a check but no result. The tests use a_, b_ and c_ as range ends and need them to
// rise in the order submitted.
class EachRunCheckTest : public RunsFixture {
 protected:
  void SetUp() override {
    RunsFixture::SetUp();
    Submit({"10.0.0.1", "10.0.0.2", "10.0.0.3"});
    run_ = RunOf("10.0.0.1");
    a_ = Reg("10.0.0.1");
    b_ = Reg("10.0.0.2");
    c_ = Reg("10.0.0.3");
    // The result of the first address is for cycle 2, while it also has a check of cycle 1 in the
    // run. The walk must give both.
    AddResult(run_, a_, 2, "pass", "2024-05-01T10:00:00Z");
    AddResult(run_, b_, 1, "fail", "2024-05-01T10:00:00Z");
    AddCheck(a_, 1, "a1-earlier-cycle", run_);
    AddCheck(a_, 2, "a2-x", run_, "2024-05-01T10:00:00.5Z");
    AddCheck(a_, 2, "a2-y", run_);  // no recorded_at: its created_at stands in
    // Same address, but filed under the next run id, so no walk of run_ may return it.
    AddCheck(a_, 3, "a3-other-run", run_ + 1);
    AddCheck(b_, 1, "b1", run_, "2024-05-01T10:00:01Z", false);
    AddCheck(c_, 1, "c1-no-result", run_);
  }

  // The checks of the run in [lo, hi] as "target@cycle", in the order handed over.
  Strings Walk(int64_t lo, int64_t hi) {
    Strings out;
    // The callback builds its own string, since the record passed in is filled anew for the next
    // check.
    auto s = db_->EachRunCheck(ctx_, run_, lo, hi, [&](const RunCheck& c) {
      out.push_back(fmt::format("{}@{}", c.Target, c.CycleID));
    });
    EXPECT_TRUE(s.has_value()) << s.error().text();
    return out;
  }

  int64_t run_ = 0, a_ = 0, b_ = 0, c_ = 0;
};

TEST_F(EachRunCheckTest, EveryCycleOfTheRunInRegistryAndCycleOrder) {
  constexpr int64_t kAll = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* name;
    int64_t lo, hi;
    Strings want;
  };
  // The two checks of one cycle come in no fixed order between them.
  const auto sortedCycle = [](Strings v) {
    // Positions 1 and 2 are the two checks of cycle 2; only they are put in order, so a wrong
    // place for any other check is still seen.
    std::sort(v.begin() + 1, v.begin() + 3);
    return v;
  };
  // The first range runs from one above the smallest 64-bit number to the largest. A range with no
  // addresses and one whose ends are swapped both give no calls and no error.
  const std::vector<Case> cases = {
      {"every address", -kAll, kAll, {"a1-earlier-cycle@1", "a2-x@2", "a2-y@2", "b1@1", "c1-no-result@1"}},
      {"one address", b_, b_, {"b1@1"}},
      {"both ends included", a_, b_, {"a1-earlier-cycle@1", "a2-x@2", "a2-y@2", "b1@1"}},
      {"an address without result", c_, c_ + 1000, {"c1-no-result@1"}},
      {"an empty range", c_ + 1, c_ + 1000, {}},
      {"lo above hi", b_, a_, {}},
  };
  for (const auto& c : cases) {
    Strings got = Walk(c.lo, c.hi);
    // The lists that start with this check are the ones that hold the unordered pair. The size
    // test keeps the sort within the list.
    if (got.size() >= 3 && got[0] == "a1-earlier-cycle@1") got = sortedCycle(got);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST_F(EachRunCheckTest, HandsOverEveryField) {
  // Only b1 gets these values. The checks on its neighbours then show whether they leak from one
  // record into the next.
  Exec("UPDATE checks SET validator_id = 'val-1', detail = 'timeout', after_verdict = 1 WHERE target = 'b1'");
  std::vector<RunCheck> got;
  // Copies: the record handed over is reused.
  auto s = db_->EachRunCheck(ctx_, run_, a_, c_, [&](const RunCheck& c) { got.push_back(c); });
  ASSERT_TRUE(s.has_value()) << s.error().text();
  // By target the order is fixed: the cycle 1 check, a2-x, a2-y, b1, then the check of the address
  // without result.
  std::sort(got.begin(), got.end(), [](const RunCheck& x, const RunCheck& y) { return x.Target < y.Target; });
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].Target, "a1-earlier-cycle");
  EXPECT_EQ(got[0].CycleID, 1);
  EXPECT_EQ(got[1].RecordedAt, T("2024-05-01T10:00:00.5Z"));
  EXPECT_EQ(got[1].CycleID, 2);
  EXPECT_EQ(got[2].RecordedAt, T("2024-05-01T09:00:00Z"));  // created_at, SQLite form
  const auto& b = got[3];
  EXPECT_EQ(b.RegistryID, b_);
  EXPECT_EQ(b.CycleID, 1);
  EXPECT_EQ(b.Source, "egress");
  EXPECT_EQ(b.CheckType, "icmp");
  EXPECT_FALSE(b.Success);
  EXPECT_EQ(b.ValidatorID, "val-1");
  EXPECT_EQ(b.Detail, "timeout");
  EXPECT_EQ(b.RecordedAt, T("2024-05-01T10:00:01Z"));
  EXPECT_TRUE(b.AfterVerdict);
  EXPECT_TRUE(got[1].Success);
  EXPECT_FALSE(got[1].AfterVerdict);
  // The check after b1 keeps nothing of it in the reused record.
  const auto& c = got[4];
  EXPECT_EQ(c.Target, "c1-no-result");
  EXPECT_EQ(c.RegistryID, c_);
  EXPECT_TRUE(c.Success);
  EXPECT_EQ(c.ValidatorID, "");
  EXPECT_EQ(c.Detail, "");
  EXPECT_FALSE(c.AfterVerdict);
}

TEST_F(EachRunCheckTest, CallbackCallingTheStoreFails) {
  int calls = 0;
  Status nested = platform::OK();
  auto s = db_->EachRunCheck(ctx_, run_, a_, b_, [&](const RunCheck&) {
    calls++;
    auto r = db_->GetRun(ctx_, run_);
    // The nested error is kept for later instead of stopping the walk, which should go on to the
    // end.
    if (!r) nested = platform::Fail(r.error());
  });
  ASSERT_TRUE(s.has_value()) << s.error().text();
  // Three checks of the first address and one of the second; a refused nested call does not cut
  // the walk short.
  EXPECT_EQ(calls, 4);
  ASSERT_FALSE(nested.has_value());
  EXPECT_TRUE(platform::Is(nested.error(), ErrReentrant)) << nested.error().text();
  EXPECT_TRUE(db_->GetRun(ctx_, run_).has_value());  // the connection was let go
}

// Every write that can change what a run's analysis reads changes the
// run's data version, whichever path makes it; the version is read without
// reading the checks.
TEST_F(RunReadTest, RunDataVersionChangesWithEveryWriteOfChecksAndResults) {
  Submit({"10.0.0.1", "10.0.0.2"});
  const int64_t run = RunOf("10.0.0.1"), reg = Reg("10.0.0.1");
  // No run row has this id. Versions are kept by the run id found in checks and results, so that
  // is enough to see whether a write touches the wrong run.
  const int64_t other = run + 1;
  auto version = [&](int64_t id) {
    auto v = db_->RunDataVersion(ctx_, id);
    EXPECT_TRUE(v.has_value()) << v.error().text();
    return v.value_or("<error>");
  };
  // Submitting adds no checks or results, so the run still reads the same version as an id that
  // was never used.
  EXPECT_EQ(version(run), version(999));
  AddCheck(reg, 1, "t1", run, "2024-05-01T10:00:00.5Z");
  AddCheck(reg, 1, "t2", run, "2024-05-01T10:00:00Z");
  AddCheck(reg, 2, "o1", other, "2024-05-01T10:00:00Z");
  AddResult(other, reg, 2, "pass", "2024-05-01T10:00:00Z");

  struct Case {
    const char* name;
    std::function<void()> write;
    bool run_changes;    // of `run`
    bool other_changes;  // of `other`
  };
  // The cases run in this order and build on each other. t2 is renamed t5, t5 then moves from the
  // first run to the other, which changes both, and then leaves it, which changes only the other.
  // A check of no run changes neither.
  const std::vector<Case> cases = {
      {"a check of the run added", [&] { AddCheck(reg, 1, "t3", run); }, true, false},
      {"a check of no run added", [&] { AddCheck(reg, 1, "t4", std::nullopt); }, false, false},
      {"success changed", [&] { Exec("UPDATE checks SET success = 0 WHERE target = 't1'"); }, true, false},
      {"detail changed", [&] { Exec("UPDATE checks SET detail = 'x' WHERE target = 't1'"); }, true, false},
      {"recorded_at changed", [&] { Exec("UPDATE checks SET recorded_at = '2024-05-01T11:00:00Z' WHERE target = 't2'"); },
       true, false},
      {"created_at changed", [&] { Exec("UPDATE checks SET created_at = '2024-05-01T08:00:00Z' WHERE target = 't2'"); },
       true, false},
      {"after_verdict changed", [&] { Exec("UPDATE checks SET after_verdict = 1 WHERE target = 't2'"); }, true, false},
      {"validator changed", [&] { Exec("UPDATE checks SET validator_id = 'v9' WHERE target = 't2'"); }, true, false},
      {"source, type and target changed",
       [&] { Exec("UPDATE checks SET source = 'inbound-site-1', check_type = 'tcp-22', target = 't5' WHERE target = 't2'"); },
       true, false},
      {"cycle changed", [&] { Exec("UPDATE checks SET cycle_id = 3 WHERE target = 't5'"); }, true, false},
      {"a check moved to another run", [&] { Exec("UPDATE checks SET run_id = ? WHERE target = 't5'", {other}); },
       true, true},
      {"a check left its run", [&] { Exec("UPDATE checks SET run_id = NULL WHERE target = 't5'"); }, false, true},
      {"a check deleted", [&] { Exec("DELETE FROM checks WHERE target = 't1'"); }, true, false},
      {"history pruned", [&] {
         // One check is added to each run before the prune, so both versions move within this
         // case.
         AddCheck(reg, 1, "p1", run);
         AddCheck(reg, 2, "p2", other);
         auto s = db_->PruneRegistryHistory(ctx_, reg, 1);
         ASSERT_TRUE(s.has_value()) << s.error().text();
       }, true, true},
      {"a result recorded", [&] { Upsert(IPID("10.0.0.1"), "pass", -1); }, true, false},
      {"the result recorded again", [&] {
         // Gives the second verdict a later time than the first, besides its different word.
         clock_.Advance(1ms);
         Upsert(IPID("10.0.0.1"), "fail", -1);
       }, true, false},
      {"a result changed", [&] { Exec("UPDATE run_results SET verdict = 'partial' WHERE run_id = ?", {other}); },
       false, true},
      {"a result deleted", [&] { Exec("DELETE FROM run_results WHERE run_id = ?", {other}); }, false, true},
      {"checks detached from a deleted queue row", [&] { Exec("UPDATE checks SET ip_id = NULL"); }, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Read again before each write, so a change caused by an earlier case cannot pass for one of
    // this case.
    const std::string before = version(run), before_other = version(other);
    c.write();
    EXPECT_EQ(version(run) != before, c.run_changes);
    EXPECT_EQ(version(other) != before_other, c.other_changes);
  }

  // A write that is rolled back leaves no trace.
  const std::string before = version(run);
  auto s = db_->InTx(ctx_, [&](Tx& tx) -> Status {
    // The delete has already run when the transaction fails, so a count raised along with it has
    // to be taken back too.
    PLATFORM_RETURN_IF_ERROR(tx.Exec(ctx_, "DELETE FROM checks WHERE run_id = ?", {run}));
    return platform::Fail(platform::Errorf("undo"));
  });
  EXPECT_FALSE(s.has_value());
  EXPECT_EQ(version(run), before);
}

// Each handle counts apart: a version read on one never matches one read on
// another, though both count from nothing.
TEST_F(RunReadTest, RunDataVersionsOfTwoHandlesDiffer) {
  // A second handle on the same file, so both see the same data and have done no writes of their
  // own.
  auto second = DB::Open(ctx_, path(), clock_);
  ASSERT_TRUE(second.has_value()) << second.error().text();
  auto a = db_->RunDataVersion(ctx_, 1);
  auto b = (*second)->RunDataVersion(ctx_, 1);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(*a, *b);
  ASSERT_TRUE((*second)->Close().has_value());
}

// A write by another connection (an operator's sqlite3 shell, another
// process) never passes through this handle's counting, yet changes the
// version: a cached analysis must not outlive it.
TEST_F(RunReadTest, RunDataVersionChangesWhenAnotherConnectionCommits) {
  Submit({"10.0.0.1"});
  const int64_t run = RunOf("10.0.0.1"), reg = Reg("10.0.0.1");
  AddCheck(reg, 1, "t1", run);
  auto version = [&] {
    auto v = db_->RunDataVersion(ctx_, run);
    EXPECT_TRUE(v.has_value()) << v.error().text();
    return v.value_or("<error>");
  };
  const std::string before = version();
  // Two reads with nothing in between must agree, or the difference expected after the outside
  // write would prove nothing.
  EXPECT_EQ(version(), before) << "the version moves without a write";

  sqlite3* other = nullptr;
  // Opened straight through SQLite, past the store. Without the create flag a wrong path is an
  // error rather than a new empty file.
  ASSERT_EQ(sqlite3_open_v2(path().c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  // Waits up to five seconds for a lock instead of failing at once if the store's connection holds
  // it.
  sqlite3_busy_timeout(other, 5000);
  auto exec = [&](const char* sql) {
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(other, sql, nullptr, nullptr, &err), SQLITE_OK) << sql << ": " << (err ? err : "");
    // SQLite allocates the message and the caller frees it; on success it is still null, which
    // sqlite3_free accepts.
    sqlite3_free(err);
  };
  exec("UPDATE checks SET detail = 'fixed by hand'");
  const std::string after = version();
  EXPECT_NE(after, before) << "a commit of another connection left the version as it was";
  // The outside commit moves the version once; reading it again must not move it further.
  EXPECT_EQ(version(), after);
  // A rolled-back change of the other connection commits nothing.
  exec("BEGIN; UPDATE checks SET detail = 'undone'; ROLLBACK;");
  EXPECT_EQ(version(), after);
  sqlite3_close(other);
}

// An address counts when it has checks in more than one cycle of the same run.
TEST_F(RunReadTest, CountRecheckedInRunCountsEachAddressOnce) {
  Submit({"10.0.0.1", "10.0.0.2", "10.0.0.3"});
  const int64_t run = RunOf("10.0.0.1");
  const int64_t a = Reg("10.0.0.1"), b = Reg("10.0.0.2"), c = Reg("10.0.0.3");
  auto count = [&](int64_t id) {
    auto n = db_->CountRecheckedInRun(ctx_, id);
    EXPECT_TRUE(n.has_value()) << n.error().text();
    return n.value_or(-1);
  };
  EXPECT_EQ(count(run), 0);
  AddCheck(a, 1, "t1", run);
  AddCheck(a, 2, "t1", run);
  AddCheck(a, 2, "t2", run);
  AddCheck(a, 3, "t1", run);
  AddCheck(b, 1, "t1", run);
  AddCheck(b, 1, "t2", run);
  AddCheck(c, 1, "t1", run);
  AddCheck(c, 2, "t1", run + 1);
  // The first address has cycles 1, 2 and 3 and counts once. The second has two targets in one
  // cycle, and the third has its second cycle under another run, so neither counts.
  EXPECT_EQ(count(run), 1);
  EXPECT_EQ(count(run + 1), 0);
}

}  // namespace
}  // namespace db
