// Tests of queue submission and seeding, the queue row reader and the state
// list.
#include "internal/db/queue.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "internal/db/db.h"
#include "internal/db/internal.h"
#include "internal/db/testutil.h"

namespace db {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// The queue fixture: submissions that must succeed and whole-row snapshots.
class QueueFixture : public testing::StoreTest {
 protected:
  // A failed submission is recorded and the test goes on with empty lists, so a following
  // ExpectLists that names an address fails as well. The streamed error text is evaluated only
  // when the check fails, so calling error() there is no problem on success.
  SubmitIPsResult Submit(const Strings& addrs, std::string_view kind = kRunManual) {
    auto r = db_->SubmitIPsAs(ctx_, addrs, kind);
    EXPECT_TRUE(r.has_value()) << r.error().text();
    return r.value_or(SubmitIPsResult{});
  }

  // ASSERT leaves just this helper, not the calling test, so the checks after a failed Seed still
  // run.
  void Seed(const Strings& addrs) {
    auto s = db_->SeedQueue(ctx_, addrs);
    ASSERT_TRUE(s.has_value()) << s.error().text();
  }

  int64_t Seq(std::string_view addr) { return Int("SELECT sequence FROM ip_queue WHERE ip_address = ?", {addr}); }

  // Every column of the address's queue row as text ("<null>" for NULL).
  std::map<std::string, std::string> Snapshot(std::string_view addr) {
    // SELECT * returns columns in the order of cid, so names[i] belongs to value i of the row read
    // below. Taking the names from the schema means a column added later enters every snapshot
    // comparison without a change here.
    Strings names;
    auto n = db_->Query(ctx_, "SELECT name FROM pragma_table_info('ip_queue') ORDER BY cid", {}, [&](const Row& r) {
      names.push_back(r.Text(0));
      return platform::OK();
    });
    EXPECT_TRUE(n.has_value());
    std::map<std::string, std::string> out;
    auto r = db_->QueryRow(ctx_, "SELECT * FROM ip_queue WHERE ip_address = ?", {addr}, [&](const Row& row) {
      for (int i = 0; i < row.Columns(); i++) out[names.at(i)] = row.IsNull(i) ? "<null>" : row.Text(i);
      return platform::OK();
    });
    // The first half is the success of the query, the second whether it found a row. Without a row
    // the map stays empty, and row["..."] in a test then yields empty text.
    EXPECT_TRUE(r.has_value() && *r) << "no queue row for " << addr;
    return out;
  }

  // The store's current time in the text form the columns hold. It equals a stored timestamp
  // exactly as long as clock_ has not been advanced since the write.
  std::string Now() { return timeToDB(db_->Now()); }
};

// The vectors are compared in order, so addresses must appear in each list as they stood in the
// input.
void ExpectLists(const SubmitIPsResult& got, const Strings& added, const Strings& requeued, const Strings& reordered,
                 const Strings& skipped) {
  EXPECT_EQ(got.Added, added);
  EXPECT_EQ(got.Requeued, requeued);
  EXPECT_EQ(got.Reordered, reordered);
  EXPECT_EQ(got.SkippedInProgress, skipped);
}

// ---- SubmitIPsAs ---------------------------------------------------------------

using SubmitIPsTest = QueueFixture;

TEST_F(SubmitIPsTest, EmptyListIsAValidationErrorAndOpensNoRun) {
  for (std::string_view kind : {kRunManual, kRunAuto}) {
    SCOPED_TRACE(kind);
    auto r = db_->SubmitIPsAs(ctx_, {}, kind);
    ASSERT_FALSE(r.has_value());
    // Just the start of the message is fixed here; callers should recognize the error by
    // ErrValidation.
    EXPECT_TRUE(r.error().text().starts_with("addresses must not be empty")) << r.error().text();
    EXPECT_TRUE(platform::Is(r.error(), ErrValidation));
  }
  auto r = db_->SubmitIPs(ctx_, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(platform::Is(r.error(), ErrValidation));
  // The check comes before any write: neither a run nor a registry identity is left behind by the
  // three refused calls.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM check_runs"), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM ip_registry"), 0);
}

TEST_F(SubmitIPsTest, NewAddressesGoToTheBackOfTheQueueInOneRun) {
  const std::string t0 = Now();
  ExpectLists(Submit({"10.0.0.1", "10.0.0.2", "10.0.0.3"}), {"10.0.0.1", "10.0.0.2", "10.0.0.3"}, {}, {}, {});

  ASSERT_EQ(Int("SELECT COUNT(*) FROM check_runs"), 1);
  const int64_t run = Int("SELECT id FROM check_runs");
  // One string covers three columns. In SQL, joining with NULL gives NULL, so a missing value in
  // any of them would fail the comparison; that is also why finalized_at, which is expected to be
  // NULL, is read separately.
  EXPECT_EQ(Text("SELECT kind || '/' || state || '/' || started_at FROM check_runs"), "manual/open/" + t0);
  EXPECT_EQ(Text("SELECT finalized_at FROM check_runs"), "<null>");

  const Strings addrs = {"10.0.0.1", "10.0.0.2", "10.0.0.3"};
  for (size_t i = 0; i < addrs.size(); i++) {
    SCOPED_TRACE(addrs[i]);
    auto row = Snapshot(addrs[i]);
    const std::string reg = Text("SELECT id FROM ip_registry WHERE ip_address = ?", {addrs[i]});
    // The first position in an empty queue is 0, so the sequence equals the index in the list.
    EXPECT_EQ(row["sequence"], std::to_string(i));
    EXPECT_EQ(row["state"], "queued");
    EXPECT_EQ(row["registry_id"], reg);
    // A new registry identity starts with next_cycle 1. The submission takes that number for the
    // row and advances the counter, which is why it reads 2 below.
    EXPECT_EQ(row["cycle_id"], "1");
    EXPECT_EQ(row["sc_round_start_cycle"], "1");
    EXPECT_EQ(row["run_id"], std::to_string(run));
    EXPECT_EQ(row["attempt_number"], "1");
    EXPECT_EQ(row["retry_count"], "0");
    EXPECT_EQ(row["sc_failures"], "0");
    EXPECT_EQ(row["owner_validator_id"], "<null>");
    EXPECT_EQ(row["fip_id"], "");
    EXPECT_EQ(row["overall_result"], "");
    EXPECT_EQ(row["created_at"], t0);
    EXPECT_EQ(row["updated_at"], t0);
    EXPECT_EQ(Text("SELECT next_cycle || '/' || first_seen_at FROM ip_registry WHERE ip_address = ?", {addrs[i]}),
              "2/" + t0);
  }

  clock_.Advance(1min);
  ExpectLists(Submit({"10.0.0.4"}), {"10.0.0.4"}, {}, {}, {});
  // The highest sequence was 2, so the next address gets 3. The run opened by the first call is
  // still open and takes this row too.
  EXPECT_EQ(Seq("10.0.0.4"), 3);
  EXPECT_EQ(Int("SELECT run_id FROM ip_queue WHERE ip_address = '10.0.0.4'"), run);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM check_runs"), 1);
}

// Every state lands in its list; positions count over the whole input, so
// skipped rows leave gaps.
TEST_F(SubmitIPsTest, EachStateLandsInItsList) {
  Strings addrs;
  for (const auto& s : IPStates()) addrs.push_back("ip-" + s);
  // All eight rows start as queued with sequences 0 to 7. Their states can be set only afterwards,
  // because submission itself stores "queued".
  Submit(addrs);
  const int64_t run = Int("SELECT id FROM check_runs");
  for (const auto& s : IPStates()) Exec("UPDATE ip_queue SET state = ? WHERE ip_address = ?", {s, "ip-" + s});

  auto got = Submit(addrs);
  ExpectLists(got, {}, {"ip-done", "ip-failed", "ip-occupied"}, {"ip-queued"},
              {"ip-assigning_fip", "ip-awaiting_self_check", "ip-checking", "ip-aggregating"});

  // The second call numbers from the highest sequence plus one, here 8, and adds the position in
  // the input. So ip-queued moves to 8 and ip-done, at index 5, to 13. The skipped rows keep 1 to
  // 4, and 9 to 12 stay unused.
  const int64_t base = static_cast<int64_t>(addrs.size());  // highest was 7
  for (size_t i = 0; i < addrs.size(); i++) {
    SCOPED_TRACE(addrs[i]);
    // Relies on the order of IPStates(): indexes 1 to 4 are the states in progress, 0 is queued
    // and 5 to 7 are finished. IPStatesTest pins that order.
    const bool active = i >= 1 && i <= 4;
    EXPECT_EQ(Seq(addrs[i]), active ? static_cast<int64_t>(i) : base + static_cast<int64_t>(i));
    EXPECT_EQ(Text("SELECT state FROM ip_queue WHERE ip_address = ?", {addrs[i]}),
              active ? IPStates()[i] : "queued");
  }
  // The requeued rows joined the run that is still open.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM ip_queue WHERE run_id = ?", {run}), 8);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM check_runs"), 1);
}

TEST_F(SubmitIPsTest, ActiveRowIsSkippedUnchangedAndKeepsItsGap) {
  Submit({"10.0.0.2"});
  Exec("UPDATE ip_queue SET state = 'checking', sequence = 7 WHERE ip_address = '10.0.0.2'");
  const auto before = Snapshot("10.0.0.2");
  clock_.Advance(1min);

  ExpectLists(Submit({"10.0.0.1", "10.0.0.2"}), {"10.0.0.1"}, {}, {}, {"10.0.0.2"});
  // The row in progress counts towards the highest sequence, so numbering starts at 8. The skipped
  // address would have had 9, which is checked to be unused below.
  EXPECT_EQ(Seq("10.0.0.1"), 8);
  // The clock has moved on by a minute, so even a write that touched nothing but updated_at would
  // show here.
  EXPECT_EQ(Snapshot("10.0.0.2"), before);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM ip_queue WHERE sequence = 9"), 0);
  // A skipped address uses up no cycle number.
  EXPECT_EQ(Int("SELECT next_cycle FROM ip_registry WHERE ip_address = '10.0.0.2'"), 2);
}

TEST_F(SubmitIPsTest, FinishedRowIsRequeuedWithEveryColumnReset) {
  Submit({"10.0.0.1"});
  Exec("INSERT INTO validators (validator_id) VALUES ('val-1')");
  // Each column that a requeue resets gets a value different from the one it must end with; a
  // column the reset forgot would otherwise go unnoticed.
  Exec(
      "UPDATE ip_queue SET state = 'done', sequence = 4, owner_validator_id = 'val-1', fip_id = 'fip-1', "
      "attempt_number = 2, retry_count = 3, sc_failures = 2, sc_round_start_cycle = 1, "
      "lease_expires_at = '2024-05-01T10:05:00Z', assigned_at = '2024-05-01T10:01:00Z', "
      "fip_associated_at = '2024-05-01T10:02:00Z', checking_started_at = '2024-05-01T10:03:00Z', "
      "aggregated_at = '2024-05-01T10:04:00Z', fip_released_at = '2024-05-01T10:04:30Z', egress_complete = 1, "
      "overall_result = 'pass', updated_at = '2024-05-01T10:04:30Z' WHERE ip_address = '10.0.0.1'");
  // The run the row finished in is over; the registry has handed out cycles
  // the queue row does not know of.
  Exec("UPDATE check_runs SET state = 'finalized', finalized_at = '2024-05-01T10:04:00Z'");
  // The new cycle has to come from the registry: adding one to the row's own cycle_id would give 2
  // instead of 7.
  Exec("UPDATE ip_registry SET next_cycle = 7 WHERE ip_address = '10.0.0.1'");
  // Taken after all the setup, so the expected row below differs from it just by what the requeue
  // changes.
  auto want = Snapshot("10.0.0.1");

  clock_.Advance(10min);
  const std::string now = Now();
  ExpectLists(Submit({"10.0.0.1"}), {}, {"10.0.0.1"}, {}, {});

  // The old run is finalized and cannot take the row, so the requeue opens a second one, started
  // at the current time.
  ASSERT_EQ(Int("SELECT COUNT(*) FROM check_runs"), 2);
  const int64_t run = Int("SELECT id FROM check_runs WHERE state = 'open'");
  EXPECT_EQ(Text("SELECT kind || '/' || started_at FROM check_runs WHERE id = ?", {run}), "manual/" + now);

  // Two values continue from the old row: sequence 4 becomes 5 and attempt_number 2 becomes 3.
  // Both cycle columns take 7, the number the registry was about to hand out. The rest go back to
  // their starting values or to the new run and time.
  const std::map<std::string, std::string> changes = {
      {"state", "queued"},
      {"sequence", "5"},
      {"owner_validator_id", "<null>"},
      {"fip_id", ""},
      {"attempt_number", "3"},
      {"retry_count", "0"},
      {"sc_failures", "0"},
      {"cycle_id", "7"},
      {"sc_round_start_cycle", "7"},
      {"lease_expires_at", "<null>"},
      {"assigned_at", "<null>"},
      {"fip_associated_at", "<null>"},
      {"checking_started_at", "<null>"},
      {"aggregated_at", "<null>"},
      {"fip_released_at", "<null>"},
      {"egress_complete", "0"},
      {"overall_result", ""},
      {"run_id", std::to_string(run)},
      {"updated_at", now},
  };
  for (const auto& [col, v] : changes) {
    // Stops at a column name the table does not have; operator[] would add it to the map and the
    // comparison would fail with a less direct message.
    ASSERT_TRUE(want.contains(col)) << col;
    want[col] = v;
  }
  EXPECT_EQ(Snapshot("10.0.0.1"), want);  // created_at, id, registry_id kept
  // Handing out 7 leaves 8 for the next round.
  EXPECT_EQ(Int("SELECT next_cycle FROM ip_registry WHERE ip_address = '10.0.0.1'"), 8);
}

TEST_F(SubmitIPsTest, QueuedAndActiveRowsOnlyReorderAndOpenNoRun) {
  Submit({"10.0.0.1", "10.0.0.2", "10.0.0.3"});
  Exec("UPDATE ip_queue SET state = 'awaiting_self_check' WHERE ip_address = '10.0.0.3'");
  // With no run open, a call that wrongly needed one would show up as a second row in check_runs.
  Exec("UPDATE check_runs SET state = 'finalized', finalized_at = '2024-05-01T10:00:00Z'");
  auto want = Snapshot("10.0.0.1");
  clock_.Advance(1min);

  ExpectLists(Submit({"10.0.0.3", "10.0.0.1"}), {}, {}, {"10.0.0.1"}, {"10.0.0.3"});
  want["sequence"] = "4";
  want["updated_at"] = Now();
  // The row keeps its old run_id, although that run is finalized, and its cycle_id: reordering
  // does not begin a new round.
  EXPECT_EQ(Snapshot("10.0.0.1"), want);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM check_runs"), 1);
  // Three identities, each still at next_cycle 2, give 6; a cycle taken by either row would raise
  // the sum.
  EXPECT_EQ(Int("SELECT SUM(next_cycle) FROM ip_registry"), 6);
}

TEST_F(SubmitIPsTest, AddressTwiceInOneListIsAddedThenReordered) {
  ExpectLists(Submit({"10.0.0.1", "10.0.0.1"}), {"10.0.0.1"}, {}, {"10.0.0.1"}, {});
  EXPECT_EQ(Int("SELECT COUNT(*) FROM ip_queue"), 1);
  // The first mention inserts the row at position 0, and the second finds it queued and moves it
  // to position 1. The second mention takes no further cycle, so next_cycle stays at 2.
  EXPECT_EQ(Seq("10.0.0.1"), 1);
  EXPECT_EQ(Int("SELECT next_cycle FROM ip_registry"), 2);
}

TEST_F(SubmitIPsTest, RunKindIsThatOfTheCallThatOpenedIt) {
  Submit({"10.0.0.1"}, kRunAuto);
  Submit({"10.0.0.2"}, kRunManual);
  auto r = db_->SubmitIPs(ctx_, {"10.0.0.3"});
  ASSERT_TRUE(r.has_value()) << r.error().text();
  ASSERT_EQ(Int("SELECT COUNT(*) FROM check_runs"), 1);
  // The first call opened the run as auto; the two later calls join it and do not change its kind.
  EXPECT_EQ(Text("SELECT kind FROM check_runs"), "auto");
  EXPECT_EQ(Int("SELECT COUNT(DISTINCT run_id) FROM ip_queue"), 1);
  // COUNT(DISTINCT) ignores NULL, so the check above would also hold if a row had no run at all.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM ip_queue WHERE run_id IS NULL"), 0);
}

// A failing write rolls back the whole call: no row, no registry identity, no
// cycle number used up, no run.
TEST_F(SubmitIPsTest, FailureStoresNothing) {
  // Sets up one finished row and no open run. The submit case then has a row to requeue, a cycle
  // to take and a run to open before it reaches the failing address, so a partial rollback has
  // something to leave behind.
  Submit({"10.0.0.9"});
  Exec("UPDATE ip_queue SET state = 'done'");
  Exec("UPDATE check_runs SET state = 'finalized', finalized_at = '2024-05-01T10:00:00Z'");
  // Fails the insert of "x" alone. Both cases list it last, so the addresses before it have been
  // processed by the time the error is raised.
  Exec(
      "CREATE TEMP TRIGGER fail_insert BEFORE INSERT ON ip_queue WHEN NEW.ip_address = 'x' "
      "BEGIN SELECT RAISE(ABORT, 'boom'); END");
  const auto before = Snapshot("10.0.0.9");

  struct Case {
    const char* name;
    std::function<Status()> call;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"submit",
       [&]() -> Status {
         auto r = db_->SubmitIPs(ctx_, {"10.0.0.9", "10.0.0.1", "x"});
         // Drops the lists and passes on the error, so that both calls fit the one signature of
         // `call`.
         if (!r) return platform::Fail(r.error());
         return platform::OK();
       },
       "insert x: boom"},
      {"seed", [&] { return db_->SeedQueue(ctx_, {"10.0.0.1", "10.0.0.2", "x"}); }, "seed x: boom"},
  };
  // The cases share one database and expect the same counts, so whatever the first leaves behind
  // also fails the second.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = c.call();
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().text(), c.want);
    EXPECT_EQ(Int("SELECT COUNT(*) FROM ip_queue"), 1);
    EXPECT_EQ(Snapshot("10.0.0.9"), before);
    EXPECT_EQ(Int("SELECT COUNT(*) FROM ip_registry"), 1);
    // A cycle number taken before the failure is returned with the rollback.
    EXPECT_EQ(Int("SELECT next_cycle FROM ip_registry"), 2);
    EXPECT_EQ(Int("SELECT COUNT(*) FROM check_runs"), 1);
    EXPECT_EQ(Int("SELECT COUNT(*) FROM check_runs WHERE state = 'open'"), 0);
  }
}

TEST_F(SubmitIPsTest, DeletedAddressKeepsItsRegistryIdentity) {
  const std::string t0 = Now();
  Submit({"10.0.0.8", "10.0.0.1"});
  const int64_t reg = Int("SELECT id FROM ip_registry WHERE ip_address = '10.0.0.1'");
  const int64_t old_id = Int("SELECT id FROM ip_queue WHERE ip_address = '10.0.0.1'");
  Exec("UPDATE ip_queue SET state = 'done' WHERE ip_address = '10.0.0.1'");
  Exec("DELETE FROM ip_queue WHERE ip_address = '10.0.0.1'");

  clock_.Advance(1h);
  // With its queue row gone the address counts as added, not as requeued.
  ExpectLists(Submit({"10.0.0.1"}), {"10.0.0.1"}, {}, {}, {});
  auto row = Snapshot("10.0.0.1");
  EXPECT_EQ(row["registry_id"], std::to_string(reg));
  // The cycle goes on from the registry counter, while attempt_number starts again at 1: the first
  // lives with the identity, the second with the queue row.
  EXPECT_EQ(row["cycle_id"], "2");
  EXPECT_EQ(row["sc_round_start_cycle"], "2");
  EXPECT_EQ(row["attempt_number"], "1");
  EXPECT_NE(row["id"], std::to_string(old_id));
  // first_seen_at keeps the time of the first submission, last_seen_at moves an hour on, and the
  // two cycles taken leave next_cycle at 3.
  EXPECT_EQ(Text("SELECT first_seen_at || '/' || last_seen_at || '/' || next_cycle FROM ip_registry WHERE id = ?",
                 {reg}),
            t0 + "/" + Now() + "/3");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM ip_registry"), 2);
}

// ---- SeedQueue -----------------------------------------------------------------

using SeedQueueTest = QueueFixture;

TEST_F(SeedQueueTest, FreshDatabaseTakesListPositions) {
  Seed({"10.0.0.1", "10.0.0.2", "10.0.0.3"});
  EXPECT_EQ(Seq("10.0.0.1"), 0);
  EXPECT_EQ(Seq("10.0.0.2"), 1);
  EXPECT_EQ(Seq("10.0.0.3"), 2);
  ASSERT_EQ(Int("SELECT COUNT(*) FROM check_runs"), 1);
  // Seed passes no kind, and the run it opens is a manual one.
  EXPECT_EQ(Text("SELECT kind || '/' || state FROM check_runs"), "manual/open");
  // All conditions sit in one count, so a row that misses any of them lowers the result below 3.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM ip_queue WHERE state = 'queued' AND cycle_id = 1 AND "
                "sc_round_start_cycle = 1 AND run_id = (SELECT id FROM check_runs)"),
            3);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM ip_registry WHERE next_cycle = 2"), 3);
}

TEST_F(SeedQueueTest, ReseedAddsOnlyNewAddressesAndLeavesTheRestAlone) {
  Seed({"10.0.0.1", "10.0.0.2", "10.0.0.3"});
  Exec("UPDATE ip_queue SET state = 'done' WHERE ip_address = '10.0.0.1'");
  Exec("UPDATE ip_queue SET state = 'checking' WHERE ip_address = '10.0.0.2'");
  // The three rows are finished, in progress and queued. Seeding must leave all of them as they
  // are, whereas a submission would requeue the first and reorder the third.
  const auto a = Snapshot("10.0.0.1"), b = Snapshot("10.0.0.2"), c = Snapshot("10.0.0.3");
  clock_.Advance(1h);

  Seed({"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"});
  EXPECT_EQ(Snapshot("10.0.0.1"), a);
  EXPECT_EQ(Snapshot("10.0.0.2"), b);
  EXPECT_EQ(Snapshot("10.0.0.3"), c);
  // The sequence is the position in the seed list, counting the addresses that were already there.
  EXPECT_EQ(Seq("10.0.0.4"), 3);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM check_runs"), 1);
  EXPECT_EQ(Text("SELECT run_id FROM ip_queue WHERE ip_address = '10.0.0.4'"), a.at("run_id"));

  // Nothing new and no open run: no run is opened.
  Exec("UPDATE check_runs SET state = 'finalized', finalized_at = '2024-05-01T10:00:00Z'");
  Seed({"10.0.0.4", "10.0.0.3"});
  EXPECT_EQ(Int("SELECT COUNT(*) FROM check_runs"), 1);
  // Four identities at next_cycle 2 make 8, so neither reseeding took a cycle for a known address.
  EXPECT_EQ(Int("SELECT SUM(next_cycle) FROM ip_registry"), 8);
}

TEST_F(SeedQueueTest, NewAddressTakesItsListPositionEvenBelowExistingRows) {
  Submit({"10.0.0.1", "10.0.0.2"});
  Exec("UPDATE ip_queue SET sequence = sequence + 10");
  Seed({"10.0.0.5", "10.0.0.1"});
  EXPECT_EQ(Seq("10.0.0.5"), 0);
  EXPECT_EQ(Seq("10.0.0.1"), 10);
}

TEST_F(SeedQueueTest, EmptyListSucceedsAndOpensNoRun) {
  // Unlike SubmitIPs, which refuses an empty list with ErrValidation.
  Seed({});
  EXPECT_EQ(Int("SELECT COUNT(*) FROM check_runs"), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM ip_queue"), 0);
}

// ---- Row reader and states -----------------------------------------------------

using ScanIPQueueItemTest = QueueFixture;

TEST_F(ScanIPQueueItemTest, ReadsColumnsAndRejectsBadTimes) {
  using testing::T;
  Exec("INSERT INTO validators (validator_id) VALUES ('val-1')");
  struct Case {
    const char* name;
    std::string update;  // SET clause applied to the freshly submitted row
    bool ok;
    std::function<void(const IPQueueItem&)> check;
  };
  // Each update is applied to its own newly submitted row; "sequence = sequence" leaves the values
  // as they are. A NULL registry_id reads as 0. The last two cases differ in the kind of column,
  // one required time and one optional, and unreadable text in either must fail the row.
  const std::vector<Case> cases = {
      {"fresh row", "sequence = sequence", true,
       [](const IPQueueItem& it) {
         EXPECT_EQ(it.State, "queued");
         EXPECT_FALSE(it.OwnerValidatorID.has_value());
         EXPECT_FALSE(it.LeaseExpiresAt || it.AssignedAt || it.CheckingStartedAt || it.FIPAssociatedAt ||
                      it.AggregatedAt || it.FIPReleasedAt);
         EXPECT_GT(it.RegistryID, 0);
         EXPECT_EQ(it.CycleID, 1);
         EXPECT_EQ(it.AttemptNumber, 1);
         // The clock is not advanced in this test, so both times are still the epoch the fixture
         // starts from.
         EXPECT_EQ(it.CreatedAt, testing::TestEpoch());
         EXPECT_EQ(it.UpdatedAt, testing::TestEpoch());
       }},
      {"owner and flags",
       "owner_validator_id = 'val-1', fip_id = 'fip-9', egress_complete = 1, overall_result = 'partial', "
       "retry_count = 2, attempt_number = 3",
       true,
       [](const IPQueueItem& it) {
         EXPECT_EQ(it.OwnerValidatorID, std::optional<std::string>("val-1"));
         EXPECT_EQ(it.FIPID, "fip-9");
         EXPECT_TRUE(it.EgressComplete);
         EXPECT_EQ(it.OverallResult, "partial");
         EXPECT_EQ(it.RetryCount, 2);
         EXPECT_EQ(it.AttemptNumber, 3);
       }},
      {"null registry id", "registry_id = NULL", true, [](const IPQueueItem& it) { EXPECT_EQ(it.RegistryID, 0); }},
      {"sqlite time forms",
       "created_at = '2024-05-01 09:30:00', updated_at = '2024-05-01 10:00:01.250', "
       "lease_expires_at = '2024-05-01 10:05:00', aggregated_at = '2024-05-01T10:04:00.5Z', assigned_at = ''",
       true,
       [](const IPQueueItem& it) {
         EXPECT_EQ(it.CreatedAt, T("2024-05-01T09:30:00Z"));
         EXPECT_EQ(it.UpdatedAt, T("2024-05-01T10:00:01.25Z"));
         EXPECT_EQ(it.LeaseExpiresAt, std::optional(T("2024-05-01T10:05:00Z")));
         EXPECT_EQ(it.AggregatedAt, std::optional(T("2024-05-01T10:04:00.5Z")));
         // Empty text in an optional time column reads as no time, just like NULL, and is not an
         // error.
         EXPECT_FALSE(it.AssignedAt.has_value());
       }},
      {"garbage created_at", "created_at = 'garbage'", false, nullptr},
      {"garbage optional time", "fip_released_at = 'garbage'", false, nullptr},
  };
  const std::string select = fmt::format("SELECT {} FROM ip_queue WHERE ip_address = ?", kIPQueueColumns);
  for (size_t i = 0; i < cases.size(); i++) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    // A separate address per case keeps one case's update, garbage times included, out of the rows
    // the others read.
    const std::string addr = "10.0.1." + std::to_string(i);
    Submit({addr});
    // The SET clause is inserted as text because it differs in its columns; the address is still
    // bound as an argument.
    Exec(fmt::format("UPDATE ip_queue SET {} WHERE ip_address = ?", c.update), {addr});
    // The optional tells whether the callback ran, the Result inside it whether the row could be
    // read.
    std::optional<Result<IPQueueItem>> item;
    auto r = db_->QueryRow(ctx_, select, {addr}, [&](const Row& row) {
      item = scanIPQueueItem(row);
      // Returns success even if the reading failed, so that the error stays in `item` and is not
      // mistaken for a failure of the query.
      return platform::OK();
    });
    ASSERT_TRUE(r.has_value() && *r);
    ASSERT_TRUE(item.has_value());
    ASSERT_EQ(item->has_value(), c.ok) << (*item ? "" : item->error().text());
    // The rejected cases have no check function, and calling an empty std::function would throw.
    if (c.ok) {
      EXPECT_EQ((*item)->IPAddress, addr);
      c.check(**item);
    }
  }
}

TEST(IPStatesTest, OrderAndExactMatch) {
  // The order matters beyond this test: EachStateLandsInItsList picks the states in progress by
  // their index.
  EXPECT_EQ(IPStates(), (Strings{"queued", "assigning_fip", "awaiting_self_check", "checking", "aggregating", "done",
                                 "failed", "occupied"}));
  struct Case {
    std::string_view text;
    bool valid;
  };
  // The refused values cover case, surrounding blanks, a trailing newline and a mere prefix of a
  // state. "cancelled" is a verdict and not a state.
  const Case cases[] = {
      {"queued", true},   {"assigning_fip", true}, {"awaiting_self_check", true}, {"checking", true},
      {"aggregating", true}, {"done", true},       {"failed", true},              {"occupied", true},
      {"Queued", false},  {"DONE", false},         {" queued", false},            {"queued ", false},
      {"done\n", false},  {"", false},             {"cancelled", false},          {"assigning", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidIPState(c.text), c.valid) << '"' << c.text << '"';
}

}  // namespace
}  // namespace db
