// Tests of check records: which reports are accepted, the batch transaction,
// the replacement of a re-sent check, and the two listings.
#include "internal/db/checks.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "internal/db/db.h"
#include "internal/db/testutil.h"

namespace db {
namespace {

using namespace std::chrono_literals;

// Sends batches of checks through UpsertChecksIfOpen and reads the result back with raw SQL or the
// two listings. A test first makes a queue row with QueueRow, which forces the state and attempt
// by SQL, then builds checks for that row's id with Mk and hands them to Upsert. A check lands
// only if its id and attempt match a row in the checking state, so those two values link the
// helpers. The suites below are aliases of this fixture, and gtest builds a new one for each test.
class ChecksFixture : public testing::StoreTest {
 protected:
  // Submits the address and puts its queue row into `state` at `attempt`.
  int64_t QueueRow(const std::string& addr, std::string_view state = "checking", int64_t attempt = 1) {
    // The id is looked up by address at the end, so a test gives each of its rows an address of
    // its own.
    auto r = db_->SubmitIPs(ctx_, {addr});
    EXPECT_TRUE(r.has_value()) << r.error().text();
    // The cycle is left alone: a newly submitted row stays in cycle 1, which the expected keys
    // below count on.
    Exec("UPDATE ip_queue SET state = ?, attempt_number = ? WHERE ip_address = ?", {state, attempt, addr});
    return Int("SELECT id FROM ip_queue WHERE ip_address = ?", {addr});
  }

  // Moves the row on to a new cycle and attempt, still checking, as a
  // requeue and a new round to checking would.
  void NextCycle(int64_t ip_id) {
    // Both counters move together. The unique key of checks holds the cycle but not the attempt,
    // so without the new cycle a check of the new attempt would replace the old row instead of
    // standing beside it.
    Exec("UPDATE ip_queue SET cycle_id = cycle_id + 1, attempt_number = attempt_number + 1 WHERE id = ?", {ip_id});
  }

  // ID, RegistryID and CycleID stay 0 because the stored row takes them from the queue row. The
  // validator is set, so the fallback to the row's owner comes in only where a test clears it.
  Check Mk(int64_t ip_id, int64_t attempt, std::string source, std::string type, std::string target = "") {
    Check c;
    c.IPID = ip_id;
    c.IPAddress = Text("SELECT ip_address FROM ip_queue WHERE id = ?", {ip_id});
    c.AttemptNumber = attempt;
    c.ValidatorID = "val-x";
    c.Source = std::move(source);
    c.CheckType = std::move(type);
    c.Target = std::move(target);
    c.Success = true;
    c.LatencyMS = 12;
    c.Detail = "ok";
    // Just before 10:00:00, where the test clock starts, so checked_at can't be mistaken for
    // created_at; the nine decimals would show any rounding.
    c.CheckedAt = testing::T("2024-05-01T09:59:58.123456789Z");
    return c;
  }

  std::vector<bool> Upsert(const std::vector<Check>& batch) {
    auto r = db_->UpsertChecksIfOpen(ctx_, batch);
    EXPECT_TRUE(r.has_value()) << r.error().text();
    // EXPECT_TRUE doesn't stop the test, so a failed call gives an empty vector, which no
    // comparison with a non-empty list of flags can match.
    return r.value_or(std::vector<bool>{});
  }

  int64_t Count() { return Int("SELECT COUNT(*) FROM checks"); }

  // "source/check_type/target@cycle" of every check, in listing order.
  static std::vector<std::string> Keys(const std::vector<Check>& list) {
    // The cycle is part of the text because the same source, type and target may be stored once
    // per cycle.
    std::vector<std::string> out;
    for (const auto& c : list) out.push_back(c.Source + "/" + c.CheckType + "/" + c.Target + "@" + std::to_string(c.CycleID));
    return out;
  }
};

// ---- Acceptance ----------------------------------------------------------------

using UpsertChecksTest = ChecksFixture;

// The rows stand at attempt 2 so that an offset of -1 names attempt 1, a real earlier one. A
// refused check is alone in its batch here, so the call returns before the upsert statement runs;
// the mixed batch below covers the statement's own filter.
TEST_F(UpsertChecksTest, StoredOnlyWhileCheckingTheSameAttempt) {
  struct Case {
    std::string_view state;
    int64_t attempt_offset;  // of the record against the row's attempt 2
    bool written;
  };
  const Case cases[] = {
      {"checking", 0, true},
      {"checking", -1, false},  // a late report of the previous attempt
      {"checking", 1, false},
      {"queued", 0, false},
      {"assigning_fip", 0, false},
      {"awaiting_self_check", 0, false},
      {"aggregating", 0, false},
      {"done", 0, false},
      {"failed", 0, false},
      {"occupied", 0, false},
  };
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(fmt::format("{} {:+d}", tc.state, tc.attempt_offset));
    // Each case has its own address and so its own id, which keeps the count below free of the
    // checks of earlier cases.
    const int64_t id = QueueRow(fmt::format("10.0.1.{}", n++), tc.state, 2);
    EXPECT_EQ(Upsert({Mk(id, 2 + tc.attempt_offset, "egress", "https", "t1")}), std::vector<bool>{tc.written});
    EXPECT_EQ(Int("SELECT COUNT(*) FROM checks WHERE ip_id = ?", {id}), tc.written ? 1 : 0);
  }

  SCOPED_TRACE("unknown queue row");
  // An id with no queue row is an ordinary refusal, flagged false, and not an error.
  EXPECT_EQ(Upsert({Mk(999999, 1, "egress", "https")}), std::vector<bool>{false});
  // Of all the cases only the first, checking with offset 0, has stored a row.
  EXPECT_EQ(Count(), 1);
}

TEST_F(UpsertChecksTest, FlagsFollowInputOrderInAMixedBatch) {
  const int64_t open = QueueRow("10.0.0.1", "checking", 1);
  const int64_t closed = QueueRow("10.0.0.2", "aggregating", 1);
  // One open row is enough for the whole batch to be sent, as statements of 2 and 1 checks. The
  // join on id, attempt and state must then drop the first and third checks, while the flags keep
  // a place for each.
  EXPECT_EQ(Upsert({Mk(closed, 1, "egress", "tcp-443"), Mk(open, 1, "egress", "tcp-443"), Mk(open, 2, "egress", "icmp")}),
            (std::vector<bool>{false, true, false}));
  EXPECT_EQ(Count(), 1);
}

TEST_F(UpsertChecksTest, ALargeBatchLandsWholeAndInOrder) {
  // More checks than one statement carries, for two queue rows, with a key
  // repeated within a statement and again in a later one: the last wins.
  const int64_t a = QueueRow("10.0.0.1");
  // Even numbers go to a and odd ones to b, so t003 and both its copies belong to b.
  const int64_t b = QueueRow("10.0.0.2");
  std::vector<Check> batch;
  // Collected before the copies go in: the expected id order is that of each target's first
  // appearance.
  std::string targets;
  for (int i = 0; i < 150; i++) {
    batch.push_back(Mk(i % 2 == 0 ? a : b, 1, "egress", "https", fmt::format("t{:03d}", i)));
    targets += (i == 0 ? "" : ",") + batch.back().Target;
  }
  Check again = batch[3];
  again.Detail = "again";
  // The batch ends up with 152 checks, sent as statements of 64, 64, 16 and 8. This copy, at index
  // 20, shares the first statement with the original at index 3; the one appended below, at index
  // 151, is in the last.
  batch.insert(batch.begin() + 20, again);
  again.Detail = "last";
  again.Success = false;
  batch.push_back(again);
  // The overwritten copies are flagged true as well: a flag tells that the queue row was open, not
  // that this version of the check survived.
  EXPECT_EQ(Upsert(batch), std::vector<bool>(batch.size(), true));
  EXPECT_EQ(Count(), 150);
  // A conflict keeps the stored row's id, so t003 stays fourth although it was written three
  // times.
  EXPECT_EQ(Text("SELECT group_concat(target, ',') FROM (SELECT target FROM checks ORDER BY id)"), targets);
  EXPECT_EQ(Text("SELECT detail || '/' || success FROM checks WHERE target = 't003'"), "last/0");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM checks WHERE ip_id = ?", {b}), 75);
}

TEST_F(UpsertChecksTest, EmptyBatchDoesNotTouchTheStore) {
  // With the store closed, success can only come from the early return ahead of the transaction.
  ASSERT_TRUE(db_->Close().has_value());  // any store call now fails
  auto r = db_->UpsertChecksIfOpen(ctx_, {});
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_TRUE(r->empty());
}

TEST_F(UpsertChecksTest, StoredRowTakesItsIdentityFromTheQueueRow) {
  const int64_t id = QueueRow("10.0.0.1");
  // A cycle other than the starting 1 and the record's 9, so a stored 4 can only have come from
  // the queue row.
  Exec("UPDATE ip_queue SET cycle_id = 4 WHERE id = ?", {id});
  Check c = Mk(id, 1, "inbound-site-2", "tcp-443", "10.0.0.1:443");
  c.ID = 777;          // ignored
  c.RegistryID = 555;  // ignored
  c.CycleID = 9;       // ignored
  c.Success = false;
  c.LatencyMS = 3001;
  c.Detail = "i/o timeout";
  ASSERT_EQ(Upsert({c}), std::vector<bool>{true});

  EXPECT_EQ(Text("SELECT registry_id || '/' || cycle_id || '/' || ip_id || '/' || attempt_number || '/' || run_id "
                 "FROM checks"),
            Text("SELECT registry_id || '/' || 4 || '/' || id || '/' || 1 || '/' || run_id FROM ip_queue"));
  EXPECT_NE(Int("SELECT run_id FROM checks"), -1);
  // created_at and recorded_at are equal on a first insert, since both are bound to the one time
  // read for the batch; checked_at is the record's own.
  EXPECT_EQ(Text("SELECT success || '/' || latency_ms || '/' || detail || '/' || checked_at || '/' || created_at || '/' "
                 "|| recorded_at || '/' || after_verdict FROM checks"),
            "0/3001/i/o timeout/2024-05-01T09:59:58.123456789Z/2024-05-01T10:00:00Z/2024-05-01T10:00:00Z/0");
  EXPECT_NE(Int("SELECT id FROM checks"), 777);
}

TEST_F(UpsertChecksTest, ValidatorIsTheRecordsElseTheOwnerElseEmpty) {
  // Only the owner gets a row in validators. The last case stores val-b without one, so a check
  // may name a validator that table doesn't hold.
  Exec("INSERT INTO validators (validator_id) VALUES ('val-a')");
  struct Case {
    std::optional<std::string> owner;
    std::string record;
    std::string stored;
  };
  const Case cases[] = {
      {"val-a", "", "val-a"},
      {std::nullopt, "", ""},
      {"val-a", "val-b", "val-b"},
  };
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.stored);
    const int64_t id = QueueRow(fmt::format("10.0.2.{}", n++));
    Exec("UPDATE ip_queue SET owner_validator_id = ? WHERE id = ?", {tc.owner, id});
    Check c = Mk(id, 1, "egress", "https");
    c.ValidatorID = tc.record;
    ASSERT_EQ(Upsert({c}), std::vector<bool>{true});
    EXPECT_EQ(Text("SELECT validator_id FROM checks WHERE ip_id = ?", {id}), tc.stored);
  }
}

// ---- Re-sent checks and failing batches ---------------------------------------------

TEST_F(UpsertChecksTest, ResentBatchReplacesTheRowsInPlace) {
  const int64_t id = QueueRow("10.0.0.1");
  const std::vector<Check> first = {Mk(id, 1, "egress", "https", "a"), Mk(id, 1, "inbound-site-1", "tcp-22")};
  ASSERT_EQ(Upsert(first), (std::vector<bool>{true, true}));
  // Ids and creation times are kept as one text, so the comparison after the second batch shows
  // both rows were updated and not deleted and inserted anew.
  const std::string before = Text("SELECT group_concat(id || '@' || created_at, ',') FROM (SELECT * FROM checks ORDER BY id)");
  // Marked as a late arrival by a later migration; a replacement keeps it.
  Exec("UPDATE checks SET after_verdict = 1");
  Exec("INSERT INTO check_runs (kind, state, started_at) VALUES ('manual', 'open', '2024-05-01T10:00:00Z')");
  const int64_t new_run = Int("SELECT MAX(id) FROM check_runs");
  // The queue row still checks attempt 1, so the second batch is accepted; its rows must take the
  // run the queue row names now, not the one they were first stored with.
  Exec("UPDATE ip_queue SET run_id = ? WHERE id = ?", {new_run, id});

  // 10:00:00 plus 90 seconds is the 10:01:30 expected in recorded_at, while created_at must not
  // move.
  clock_.Advance(90s);
  std::vector<Check> again = first;
  for (auto& c : again) {
    c.IPAddress = "changed";  // the row keeps the address it was stored with
    c.ValidatorID = "val-y";
    c.Success = false;
    c.LatencyMS = 99;
    c.Detail = "connection refused";
    c.CheckedAt = testing::T("2024-05-01T10:01:29Z");
  }
  ASSERT_EQ(Upsert(again), (std::vector<bool>{true, true}));

  EXPECT_EQ(Count(), 2);
  EXPECT_EQ(Text("SELECT group_concat(id || '@' || created_at, ',') FROM (SELECT * FROM checks ORDER BY id)"), before);
  EXPECT_EQ(Text("SELECT group_concat(DISTINCT recorded_at) FROM checks"), "2024-05-01T10:01:30Z");
  // DISTINCT folds equal rows together, so a single value proves that both rows agree in every
  // column listed.
  EXPECT_EQ(Text("SELECT group_concat(DISTINCT ip_address || '/' || attempt_number || '/' || ip_id || '/' || "
                 "after_verdict || '/' || validator_id || '/' || success || '/' || latency_ms || '/' || detail || "
                 "'/' || checked_at || '/' || run_id) FROM checks"),
            fmt::format("10.0.0.1/1/{}/1/val-y/0/99/connection refused/2024-05-01T10:01:29Z/{}", id, new_run));
}

TEST_F(UpsertChecksTest, FailingRecordRollsBackTheWholeBatch) {
  const int64_t id = QueueRow("10.0.0.1");
  Check stored = Mk(id, 1, "egress", "https", "a");
  stored.Detail = "old";
  ASSERT_EQ(Upsert({stored}), std::vector<bool>{true});
  // A temporary trigger belongs to the connection that made it, and its condition lets every other
  // target through.
  Exec("CREATE TEMP TRIGGER boom BEFORE INSERT ON checks WHEN NEW.target = 'boom' "
       "BEGIN SELECT RAISE(ABORT, 'boom refused'); END");

  Check replaced = stored;
  replaced.Detail = "new";  // an update of a stored row, first in the batch
  // The three checks go out as statements of 2 and 1. The refusal comes in the first, after the
  // stored row's replacement, so that update has to be undone and the icmp check is never sent.
  auto r = db_->UpsertChecksIfOpen(ctx_, {replaced, Mk(id, 1, "egress", "https", "boom"), Mk(id, 1, "egress", "icmp")});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "boom refused");  // the database's error, unwrapped

  EXPECT_EQ(Count(), 1);
  EXPECT_EQ(Text("SELECT detail FROM checks"), "old");
  // The connection is usable again: nothing of the failed batch is left open.
  EXPECT_EQ(Upsert({Mk(id, 1, "egress", "icmp")}), std::vector<bool>{true});
}

// ---- Listings -------------------------------------------------------------------

using ListChecksTest = ChecksFixture;

TEST_F(ListChecksTest, ForAttemptReturnsThatAttemptInKeyOrder) {
  const int64_t id = QueueRow("10.0.0.1");
  // Sent out of key order, so a listing in insertion order would fail. The empty target appears as
  // nothing between the slash and the @.
  ASSERT_EQ(Upsert({Mk(id, 1, "inbound-site-1", "tcp-443"), Mk(id, 1, "egress", "tcp-443"),
                    Mk(id, 1, "egress", "https", "b"), Mk(id, 1, "egress", "https", "a")}),
            std::vector<bool>(4, true));
  NextCycle(id);
  ASSERT_EQ(Upsert({Mk(id, 2, "egress", "icmp")}), std::vector<bool>{true});

  auto first = db_->ListChecksForAttempt(ctx_, id, 1);
  ASSERT_TRUE(first.has_value()) << first.error().text();
  EXPECT_EQ(Keys(*first), (std::vector<std::string>{"egress/https/a@1", "egress/https/b@1", "egress/tcp-443/@1",
                                                     "inbound-site-1/tcp-443/@1"}));
  auto second = db_->ListChecksForAttempt(ctx_, id, 2);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(Keys(*second), (std::vector<std::string>{"egress/icmp/@2"}));
  // An attempt without checks gives an empty list, not an error.
  auto none = db_->ListChecksForAttempt(ctx_, id, 3);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST_F(ListChecksTest, ForRegistryIsNewestCycleFirstAndSurvivesTheQueueRow) {
  const int64_t id = QueueRow("10.0.0.1");
  // Starting at cycle 2 with attempt 1 keeps the two numbers apart, so the keys show the cycle and
  // not the attempt.
  Exec("UPDATE ip_queue SET cycle_id = 2 WHERE id = ?", {id});
  ASSERT_EQ(Upsert({Mk(id, 1, "inbound-site-1", "https"), Mk(id, 1, "egress", "https")}), std::vector<bool>(2, true));
  NextCycle(id);  // cycle 3, attempt 2
  ASSERT_EQ(Upsert({Mk(id, 2, "inbound-site-1", "icmp"), Mk(id, 2, "egress", "tcp-443")}), std::vector<bool>(2, true));
  const int64_t reg = Int("SELECT registry_id FROM ip_queue WHERE id = ?", {id});
  // The cycle sorts downwards and the source upwards within it, so egress leads each cycle
  // although it was sent second.
  const std::vector<std::string> want = {"egress/tcp-443/@3", "inbound-site-1/icmp/@3", "egress/https/@2",
                                         "inbound-site-1/https/@2"};

  auto all = db_->ListChecksForRegistry(ctx_, reg);
  ASSERT_TRUE(all.has_value()) << all.error().text();
  EXPECT_EQ(Keys(*all), want);
  // The limit applies after the sort, so two rows are exactly the checks of cycle 3.
  auto two = db_->ListChecksForRegistry(ctx_, reg, 2);
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(Keys(*two), (std::vector<std::string>{want[0], want[1]}));
  // A limit of 0 is still a limit: only an absent one lists everything.
  auto zero = db_->ListChecksForRegistry(ctx_, reg, 0);
  ASSERT_TRUE(zero.has_value());
  EXPECT_TRUE(zero->empty());

  // The checks outlive their queue row. Their ip_id becomes NULL, which scanCheck reads as 0, and
  // the registry id is what still finds them.
  ASSERT_TRUE(db_->DeleteIP(ctx_, id).has_value());
  auto after = db_->ListChecksForRegistry(ctx_, reg);
  ASSERT_TRUE(after.has_value()) << after.error().text();
  EXPECT_EQ(Keys(*after), want);
  for (const auto& c : *after) {
    EXPECT_EQ(c.IPID, 0);
    EXPECT_EQ(c.RegistryID, reg);
  }
}

TEST_F(ListChecksTest, RecordCarriesEveryColumn) {
  const int64_t id = QueueRow("10.0.0.1");
  Check c = Mk(id, 1, "egress", "https", "example.test");
  c.Success = false;
  c.LatencyMS = 250;
  c.Detail = "tls: handshake failure";
  ASSERT_EQ(Upsert({c}), std::vector<bool>{true});
  auto list = db_->ListChecksForAttempt(ctx_, id, 1);
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u);
  const Check& got = list->front();
  // The expected ids are read without a WHERE, which works because each table holds a single row
  // here.
  EXPECT_EQ(got.ID, Int("SELECT id FROM checks"));
  EXPECT_EQ(got.RegistryID, Int("SELECT registry_id FROM ip_queue"));
  EXPECT_EQ(got.CycleID, 1);
  EXPECT_EQ(got.IPID, id);
  EXPECT_EQ(got.IPAddress, "10.0.0.1");
  EXPECT_EQ(got.AttemptNumber, 1);
  EXPECT_EQ(got.ValidatorID, "val-x");
  EXPECT_EQ(got.Source, "egress");
  EXPECT_EQ(got.CheckType, "https");
  EXPECT_EQ(got.Target, "example.test");
  EXPECT_FALSE(got.Success);
  EXPECT_EQ(got.LatencyMS, 250);
  EXPECT_EQ(got.Detail, "tls: handshake failure");
  EXPECT_EQ(got.CheckedAt, c.CheckedAt);  // nanoseconds kept
  // The clock was not advanced, so the creation time is still the test's starting time.
  EXPECT_EQ(got.CreatedAt, testing::TestEpoch());
}

TEST_F(ListChecksTest, UnreadableTimeFailsTheListing) {
  const int64_t id = QueueRow("10.0.0.1");
  ASSERT_EQ(Upsert({Mk(id, 1, "egress", "https"), Mk(id, 1, "egress", "icmp")}), std::vector<bool>(2, true));
  // Only the icmp row is spoiled. It sorts after https, so a good row has already been read when
  // the parse fails, and the listing must return the error rather than that part.
  Exec("UPDATE checks SET checked_at = 'yesterday' WHERE check_type = 'icmp'");
  const int64_t reg = Int("SELECT registry_id FROM ip_queue");
  EXPECT_FALSE(db_->ListChecksForAttempt(ctx_, id, 1).has_value());
  EXPECT_FALSE(db_->ListChecksForRegistry(ctx_, reg).has_value());
  // The failed read left the connection free.
  EXPECT_EQ(Count(), 2);
}

}  // namespace
}  // namespace db
