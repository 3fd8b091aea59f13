// Tests of the address registry: identities and cycle numbers, the summary
// of one address, its cycle history and the pruning of old history.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "internal/db/db.h"
#include "internal/db/internal.h"
#include "internal/db/testutil.h"
#include "internal/platform/errors.h"
#include "internal/platform/timetext.h"

namespace db {
namespace {

using namespace std::chrono_literals;

// Each test seeds rows, runs a store operation through db_ and checks what it returns or what SQL
// reads back. Submit creates an address's queue and registry rows and yields the registry id; the
// Add helpers then hang checks, events, verdicts and self-check failures on that id and a cycle
// number the test picks freely. AddCheck and AddRunResult copy the address from the registry row,
// so that row must exist first. Times come from clock_, which reads 10:00:00Z at the start, so an
// expected timestamp shows which call wrote it.
class RegistryTest : public testing::StoreTest {
 protected:
  // Submits one address and returns its registry id.
  int64_t Submit(const std::string& addr) {
    auto r = db_->SubmitIPs(ctx_, {addr});
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
    return RegID(addr);
  }

  int64_t RegID(const std::string& addr) { return Int("SELECT id FROM ip_registry WHERE ip_address = ?", {addr}); }

  // The registry row as one text, to compare before and after a call.
  std::string RegRow(int64_t id) {
    // In SQL a NULL operand makes the whole concatenation NULL, so this text is usable only while
    // all six columns are set. The fourth part, next_cycle, is the number the next cycle will
    // take, not the current one.
    return Text(
        "SELECT ip_address || '|' || first_seen_at || '|' || last_seen_at || '|' || next_cycle || '|' || "
        "created_at || '|' || updated_at FROM ip_registry WHERE id = ?",
        {id});
  }

  // The parameters bind by position: reg and cycle each appear twice, the second time to look up
  // the address and to fill attempt_number. Without a run the check gets a NULL run_id. ip_id
  // stays NULL, so the check belongs to the address through registry_id alone and outlives its
  // queue row.
  void AddCheck(int64_t reg, int64_t cycle, std::string_view type, bool success,
                std::string_view checked_at = "2024-05-01T10:00:00Z", std::optional<int64_t> run = std::nullopt,
                std::string_view source = "egress") {
    Exec(
        "INSERT INTO checks (registry_id, cycle_id, ip_id, ip_address, attempt_number, source, check_type, target, "
        "success, checked_at, run_id) "
        "VALUES (?, ?, NULL, (SELECT ip_address FROM ip_registry WHERE id = ?), ?, ?, ?, '', ?, ?, ?)",
        {reg, cycle, reg, cycle, source, type, success, checked_at, run});
  }

  void AddEvent(int64_t reg, int64_t cycle) {
    Exec(
        "INSERT INTO events (source_type, source_id, ip_id, event_type, payload, occurred_at, registry_id, cycle_id) "
        "VALUES ('system', '', NULL, 'note', '{}', '2024-05-01T10:00:00Z', ?, ?)",
        {reg, cycle});
  }

  // With derived set, the result still tells which run a cycle belongs to, but the cycle history
  // does not report its verdict or aggregation time. The unites test below relies on that
  // difference.
  void AddRunResult(int64_t run, int64_t reg, int64_t cycle, std::string_view verdict, bool derived = false,
                    std::string_view aggregated_at = "2024-05-01T10:30:00Z") {
    Exec(
        "INSERT INTO run_results (run_id, registry_id, ip_address, cycle_id, verdict, verdict_derived, "
        "aggregated_at) VALUES (?, ?, (SELECT ip_address FROM ip_registry WHERE id = ?), ?, ?, ?, ?)",
        {run, reg, reg, cycle, verdict, derived, aggregated_at});
  }

  // Calling this twice with the same arguments stores two rows, which a test uses to show that a
  // repeated validator is listed once.
  void AddSelfCheckFailure(int64_t reg, int64_t cycle, std::string_view validator) {
    Exec(
        "INSERT INTO ip_self_check_failures (registry_id, run_id, cycle_id, attempt_number, validator_id, failed_at) "
        "VALUES (?, NULL, ?, 1, ?, '2024-05-01T10:00:00Z')",
        {reg, cycle, validator});
  }

  // Writes the state directly, bypassing the store's own transitions. An address without a queue
  // row matches nothing, so Submit has to come first.
  void SetQueue(const std::string& addr, std::string_view state, std::string_view overall) {
    Exec("UPDATE ip_queue SET state = ?, overall_result = ? WHERE ip_address = ?", {state, overall, addr});
  }

  // Deletes the address's queue row, detaching its checks and events first.
  void DeleteQueueRow(const std::string& addr) {
    // Both updates find the row's id through ip_queue, so they must run before the delete;
    // afterwards the subquery would be empty and the old ip_id values would stay behind.
    Exec("UPDATE checks SET ip_id = NULL WHERE ip_id IN (SELECT id FROM ip_queue WHERE ip_address = ?)", {addr});
    Exec("UPDATE events SET ip_id = NULL WHERE ip_id IN (SELECT id FROM ip_queue WHERE ip_address = ?)", {addr});
    Exec("DELETE FROM ip_queue WHERE ip_address = ?", {addr});
  }

  RegistrySummary Get(const std::string& addr) {
    auto r = db_->GetRegistryByAddress(ctx_, addr);
    EXPECT_TRUE(r.has_value()) << addr << ": " << (r ? "" : r.error().text());
    // A failed read is recorded above and an empty summary returned, so the calling test goes on
    // and reports its other mismatches too.
    return r.value_or(RegistrySummary{});
  }

  // The cycles of the address's checks (or events), ascending, as "1,3,4".
  std::string Cycles(std::string_view table, int64_t reg) {
    // DISTINCT folds several rows of one cycle into one number, and COALESCE turns the NULL that
    // group_concat gives for no rows into an empty text. A table name cannot be a bound parameter,
    // so it is formatted in and must be a fixed name from the test, for a table with registry_id
    // and cycle_id columns.
    return Text(fmt::format("SELECT COALESCE(group_concat(cycle_id, ','), '') FROM "
                            "(SELECT DISTINCT cycle_id FROM {} WHERE registry_id = ? ORDER BY cycle_id)",
                            table),
                {reg});
  }
};

// ---- Identities and cycle numbers --------------------------------------------

TEST_F(RegistryTest, FirstSubmissionTakesCycleOneAndRequeueTheNext) {
  const int64_t reg = Submit("10.0.0.1");
  EXPECT_EQ(Int("SELECT cycle_id FROM ip_queue WHERE ip_address = '10.0.0.1'"), 1);
  EXPECT_EQ(Int("SELECT registry_id FROM ip_queue WHERE ip_address = '10.0.0.1'"), reg);
  // Cycle 1 has been given out, so the counter already stands at 2.
  EXPECT_EQ(RegRow(reg),
            "10.0.0.1|2024-05-01T10:00:00Z|2024-05-01T10:00:00Z|2|2024-05-01T10:00:00Z|2024-05-01T10:00:00Z");

  // The first cycle is finished before the address is submitted again. The resubmission takes
  // cycle 2 and moves next_cycle from 2 to 3, last_seen_at and updated_at go to 11:00, while
  // first_seen_at and created_at stay at 10:00.
  SetQueue("10.0.0.1", "done", "pass");
  clock_.Advance(1h);
  ASSERT_EQ(Submit("10.0.0.1"), reg);
  EXPECT_EQ(Int("SELECT cycle_id FROM ip_queue WHERE ip_address = '10.0.0.1'"), 2);
  EXPECT_EQ(RegRow(reg),
            "10.0.0.1|2024-05-01T10:00:00Z|2024-05-01T11:00:00Z|3|2024-05-01T10:00:00Z|2024-05-01T11:00:00Z");
}

TEST_F(RegistryTest, FindOrCreateLeavesAnExistingRowAlone) {
  const int64_t reg = Submit("10.0.0.1");
  const std::string before = RegRow(reg);
  // Without this step a rewrite of the timestamps would store the same 10:00 again and the
  // comparison with the earlier row text could not notice it.
  clock_.Advance(1h);
  const std::string now = timeToDB(db_->Now());

  auto got = db_->InTx(ctx_, [&](Tx& tx) { return findOrCreateRegistryTx(ctx_, tx, "10.0.0.1", now); });
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(*got, reg);
  EXPECT_EQ(RegRow(reg), before);

  // A new address gets a row stamped now that has given out no cycle yet.
  auto made = db_->InTx(ctx_, [&](Tx& tx) { return findOrCreateRegistryTx(ctx_, tx, "10.0.0.2", now); });
  ASSERT_TRUE(made.has_value()) << made.error().text();
  EXPECT_NE(*made, reg);
  // The counter starts at 1 here, unlike the 2 seen after Submit, because finding or creating the
  // identity does not take a cycle; that is the separate step tested next.
  EXPECT_EQ(RegRow(*made),
            "10.0.0.2|2024-05-01T11:00:00Z|2024-05-01T11:00:00Z|1|2024-05-01T11:00:00Z|2024-05-01T11:00:00Z");
}

TEST_F(RegistryTest, NextCycleAdvancesTheCounterAndFailsForAMissingRow) {
  const int64_t reg = Submit("10.0.0.1");
  clock_.Advance(30min);
  const std::string now = timeToDB(db_->Now());
  auto got = db_->InTx(ctx_, [&](Tx& tx) { return nextRegistryCycleTx(ctx_, tx, reg, now); });
  ASSERT_TRUE(got.has_value()) << got.error().text();
  // The call returns the stored value, 2, and leaves 3 behind. It also counts as a sighting:
  // last_seen_at and updated_at move to 10:30.
  EXPECT_EQ(*got, 2);
  EXPECT_EQ(RegRow(reg),
            "10.0.0.1|2024-05-01T10:00:00Z|2024-05-01T10:30:00Z|3|2024-05-01T10:00:00Z|2024-05-01T10:30:00Z");

  auto missing = db_->InTx(ctx_, [&](Tx& tx) { return nextRegistryCycleTx(ctx_, tx, 99, now); });
  ASSERT_FALSE(missing.has_value());
  // The error must keep its kind through the added prefix, so that callers can still test for
  // ErrNotFound. The text after the prefix is left open.
  EXPECT_TRUE(platform::Is(missing.error(), ErrNotFound)) << missing.error().text();
  EXPECT_TRUE(missing.error().text().starts_with("read next_cycle for registry 99: ")) << missing.error().text();
}

TEST_F(RegistryTest, ResubmissionAfterDeletionKeepsTheIdentity) {
  const int64_t reg = Submit("10.0.0.1");
  AddCheck(reg, 1, "icmp", true);
  AddEvent(reg, 1);
  // The helpers insert with a NULL ip_id, so the rows are linked to the queue row here to give the
  // deletion something to detach. No WHERE is needed as this is the only address.
  Exec("UPDATE checks SET ip_id = (SELECT id FROM ip_queue WHERE ip_address = '10.0.0.1')");
  Exec("UPDATE events SET ip_id = (SELECT id FROM ip_queue WHERE ip_address = '10.0.0.1')");
  SetQueue("10.0.0.1", "done", "pass");
  DeleteQueueRow("10.0.0.1");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM ip_registry"), 1);

  clock_.Advance(2h);
  EXPECT_EQ(Submit("10.0.0.1"), reg);
  EXPECT_EQ(Int("SELECT registry_id FROM ip_queue WHERE ip_address = '10.0.0.1'"), reg);
  // The counter lives in the registry row, which survived the deletion, so the new queue row
  // continues with cycle 2 instead of starting again at 1.
  EXPECT_EQ(Int("SELECT cycle_id FROM ip_queue WHERE ip_address = '10.0.0.1'"), 2);
  EXPECT_EQ(RegRow(reg),
            "10.0.0.1|2024-05-01T10:00:00Z|2024-05-01T12:00:00Z|3|2024-05-01T10:00:00Z|2024-05-01T12:00:00Z");
}

// ---- Summary -------------------------------------------------------------------

TEST_F(RegistryTest, LastResultFollowsTheQueueRowElseTheNewestCheckedCycle) {
  struct Check {
    int64_t cycle;
    bool success;
  };
  struct Case {
    std::string name;
    bool in_queue;
    std::string state, overall;  // of the queue row
    std::vector<Check> checks;
    std::string want;
    int64_t want_cycles;
  };
  // For an address in the queue the row's verdict counts, even an empty one. Otherwise only the
  // highest checked cycle does: in the partial case cycle 2 has two passes out of three and the
  // failure of cycle 1 is ignored. want_cycles counts distinct cycles, so checks in cycles 1, 3
  // and 3 give 2.
  const std::vector<Case> cases = {
      {"queued without verdict hides older verdicts", true, "queued", "", {{1, true}, {2, false}}, "", 2},
      {"queue verdict wins over the checks", true, "done", "pass", {{1, false}}, "pass", 1},
      {"unqueued newest cycle two of three", false, "", "", {{1, false}, {2, true}, {2, true}, {2, false}},
       "partial", 2},
      {"unqueued all failed", false, "", "", {{1, true}, {3, false}, {3, false}}, "fail", 2},
      {"unqueued all passed", false, "", "", {{2, true}}, "pass", 1},
      {"unqueued without checks", false, "", "", {}, "", 0},
  };
  for (size_t i = 0; i < cases.size(); i++) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string addr = fmt::format("10.0.1.{}", i + 1);
    const int64_t reg = Submit(addr);
    for (size_t k = 0; k < c.checks.size(); k++) {
      // The index gives each check of a case its own type, so the three checks of cycle 2 in the
      // partial case are three different ones and not repeats.
      AddCheck(reg, c.checks[k].cycle, fmt::format("tcp-{}", k), c.checks[k].success);
    }
    if (c.in_queue) {
      SetQueue(addr, c.state, c.overall);
    } else {
      // Submit put every address in the queue, so the unqueued cases have to take the row out
      // again.
      DeleteQueueRow(addr);
    }
    // A recorded verdict of an older cycle never shows without a run filter.
    AddRunResult(1, reg, 1, "cancelled");

    RegistrySummary s = Get(addr);
    EXPECT_EQ(s.Item.ID, reg);
    EXPECT_EQ(s.LastResult, c.want);
    EXPECT_EQ(s.TotalCycles, c.want_cycles);
    EXPECT_EQ(s.InQueue, c.in_queue);
    EXPECT_EQ(s.CurrentState, c.state);
    // The time of the last check is given whenever there are checks, even where a queued row
    // without a verdict hides their result.
    EXPECT_EQ(s.LastCheckedAt.has_value(), !c.checks.empty());
  }
}

TEST_F(RegistryTest, RunSliceTakesTheRunResult) {
  const int64_t reg = Submit("10.0.0.1");
  SetQueue("10.0.0.1", "done", "pass");
  AddCheck(reg, 1, "icmp", false, "2024-05-01T10:00:00Z", 5);
  AddCheck(reg, 2, "icmp", true, "2024-05-01T11:00:00Z", 6);
  AddRunResult(5, reg, 1, "fail");
  AddRunResult(6, reg, 2, "pass");

  struct Case {
    int64_t run;
    std::string want;
    int64_t want_cycle;
  };
  // The queue row says pass, yet run 5 yields its own fail: with a run given, that run's result
  // replaces both the queue verdict and the newest cycle. Run 7 has no result for the address,
  // which leaves an empty verdict and cycle 0 but does not drop the address from the list.
  for (const Case& c : std::vector<Case>{{5, "fail", 1}, {6, "pass", 2}, {7, "", 0}}) {
    SCOPED_TRACE(c.run);
    std::vector<RegistrySummary> list;
    ASSERT_OK(eachRegistrySummaryChunk(ctx_, *db_, {reg}, registrySlice{c.run, "", ""}, /*tables=*/false,
                                       [&](std::vector<RegistrySummary>& chunk) {
                                         list.insert(list.end(), chunk.begin(), chunk.end());
                                         return platform::OK();
                                       }));
    ASSERT_EQ(list.size(), 1u);
    const RegistrySummary& s = list[0];
    EXPECT_EQ(s.Item.ID, reg);
    EXPECT_EQ(s.LastResult, c.want);
    EXPECT_EQ(s.LastCycleID, c.want_cycle);
    // These count every check whatever the run.
    EXPECT_EQ(s.TotalCycles, 2);
    ASSERT_TRUE(s.LastCheckedAt.has_value());
    EXPECT_EQ(*s.LastCheckedAt, testing::T("2024-05-01T11:00:00Z"));
  }
}

TEST_F(RegistryTest, LastCheckedAtTakesTheHighestCycleThenTheLatestInstant) {
  const int64_t reg = Submit("10.0.0.1");
  AddCheck(reg, 2, "icmp", true, "2024-05-01T11:00:00Z");
  AddCheck(reg, 3, "icmp", true, "2024-05-01T10:00:00Z");
  // Cycle 2 was checked later in time, at 11:00, but the higher cycle 3 decides, so 10:00 is
  // right.
  EXPECT_EQ(Get("10.0.0.1").LastCheckedAt, std::optional(testing::T("2024-05-01T10:00:00Z")));

  // 12:30+02:00 sorts after 10:45Z as text but is the earlier instant.
  AddCheck(reg, 3, "tcp-22", true, "2024-05-01T12:30:00+02:00");
  AddCheck(reg, 3, "tcp-80", true, "2024-05-01T10:45:00Z");
  EXPECT_EQ(Get("10.0.0.1").LastCheckedAt, std::optional(testing::T("2024-05-01T10:45:00Z")));
}

TEST_F(RegistryTest, GetUnknownAddressIsNotFound) {
  Submit("10.0.0.10");
  for (std::string addr : {"9.9.9.9", "10.0.0.1"}) {
    auto r = db_->GetRegistryByAddress(ctx_, addr);
    ASSERT_FALSE(r.has_value()) << addr;
    EXPECT_TRUE(platform::Is(r.error(), ErrNotFound)) << r.error().text();
    EXPECT_EQ(r.error().text(), fmt::format("ip \"{}\": not found", addr));
  }
}

TEST_F(RegistryTest, WholeListingOrdersByFirstSeenInstantThenID) {
  // Inserted in id order c, a, b; as text b's time sorts first, as an instant a's.
  for (auto [addr, first] : std::vector<std::pair<std::string, std::string>>{
           {"10.0.0.3", "2024-05-01T09:00:00Z"},
           {"10.0.0.1", "2024-05-01T09:30:00+02:00"},
           {"10.0.0.2", "2024-05-01T08:00:00Z"},
           {"10.0.0.4", "2024-05-01T09:00:00Z"},
       }) {
    // Direct inserts are needed because Submit stamps the clock's time and leaves no way to choose
    // a first_seen_at with an offset.
    Exec(
        "INSERT INTO ip_registry (ip_address, first_seen_at, last_seen_at, next_cycle, created_at, updated_at) "
        "VALUES (?, ?, ?, 1, ?, ?)",
        {addr, first, first, first, first});
  }
  AddCheck(RegID("10.0.0.2"), 1, "icmp", true);

  auto list = testing::WholeRegistry(ctx_, *db_);
  ASSERT_TRUE(list.has_value()) << list.error().text();
  std::vector<std::string> got;
  for (const auto& s : *list) got.push_back(s.Item.IPAddress);
  EXPECT_EQ(got, (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"}));
  ASSERT_EQ(list->size(), 4u);
  EXPECT_EQ((*list)[0].Item.FirstSeenAt, testing::T("2024-05-01T07:30:00Z"));
  // Summaries and levels are filled.
  EXPECT_EQ((*list)[1].LastResult, "pass");
  EXPECT_EQ((*list)[1].Egress.Total, 1);
  EXPECT_EQ((*list)[1].LastCycleID, 1);
  EXPECT_EQ((*list)[2].LastResult, "");
}

// Every field of a summary, to compare two.
std::string describe(const RegistrySummary& s) {
  auto time = [](const std::optional<WallTime>& t) { return t ? platform::FormatTimeText(*t) : std::string("-"); };
  auto level = [](const LevelResult& l) {
    std::string out = fmt::format("{}/{}", l.OK, l.Total);
    for (const auto& t : l.ByType) out += fmt::format(" {}:{}/{}", t.Type, t.OK, t.Total);
    return out;
  };
  const RegistryItem& i = s.Item;
  return fmt::format("{} {} first {} last {} next {} made {} changed {} | cycles {} result '{}' checked {} "
                     "queue {} '{}' cycle {} | egress {} | ingress {}",
                     i.ID, i.IPAddress, time(i.FirstSeenAt), time(i.LastSeenAt), i.NextCycle, time(i.CreatedAt),
                     time(i.UpdatedAt), s.TotalCycles, s.LastResult, time(s.LastCheckedAt), s.InQueue,
                     s.CurrentState, s.LastCycleID, level(s.Egress), level(s.Ingress));
}

// A summary does not depend on the batch its address is read in: a batch
// of ids close together is read as their range, which holds the ids of
// other batches too, and a scattered one by its list; either way, from the
// summary tables, each summary is the one its address gets read alone from
// its checks. The listing order here takes the even ids first, so that the
// range of each batch holds ids of another.
TEST_F(RegistryTest, SummariesAreTheSameWhicheverBatchAnAddressIsReadIn) {
  auto empty = testing::WholeRegistry(ctx_, *db_);
  ASSERT_TRUE(empty.has_value()) << empty.error().text();
  EXPECT_TRUE(empty->empty());

  constexpr int64_t kAddresses = 1300;
  // The hour puts even ids at 08 and odd ids at 09, and minutes and seconds follow the id, so each
  // half is in ascending id order: id 130 is first seen at 08:02:10. next_cycle is one above the
  // address's highest cycle, i % 3 + 1.
  Exec(fmt::format(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
      "INSERT INTO ip_registry (id, ip_address, first_seen_at, last_seen_at, next_cycle, created_at, updated_at) "
      "SELECT i, '10.8.' || (i / 256) || '.' || (i % 256), "
      "'2024-05-01T' || (CASE WHEN i % 2 = 0 THEN '08' ELSE '09' END) || printf(':%02d:%02d', i / 60 % 60, i % 60) "
      "|| 'Z', '2024-05-02T00:00:00.5Z', i % 3 + 2, '2024-05-01T07:00:00Z', '2024-05-02T00:00:00Z' FROM n",
      kAddresses));
  // Address i has cycles 1 to i % 3 + 1 (none when i % 11 = 0): an older
  // one with a failed check, the newest with checks of both directions,
  // several keys of one family, and a source of no direction.
  Exec(
      "WITH kinds(k, source, type, target) AS (VALUES (1, 'egress', 'https', 'https://a.example/'), "
      "(2, 'egress', 'https', 'https://b.example/'), (3, 'egress', 'icmp', ''), (4, 'inbound-site-1', 'tcp-443', ''), "
      "(5, 'inbound-site-2', 'tcp-22', ''), (6, 'inbound-site-2', 'tls-443', ''), (7, 'elsewhere', 'icmp', '')) "
      "INSERT INTO checks (registry_id, cycle_id, ip_address, attempt_number, source, check_type, target, success, "
      "checked_at) "
      "SELECT r.id, r.id % 3 + 1, r.ip_address, 1, k.source, k.type, k.target, (r.id + k.k) % 3 <> 0, "
      "'2024-05-01T10:00:0' || k.k || 'Z' FROM ip_registry r, kinds k WHERE r.id % 11 <> 0 AND k.k <= r.id % 7 + 1 "
      "UNION ALL SELECT r.id, 1, r.ip_address, 1, 'egress', 'ssh', '', 0, '2024-05-01T09:59:00Z' FROM ip_registry r "
      "WHERE r.id % 11 <> 0 AND r.id % 3 > 0");
  // A queue row for three in four (queued, checking or done with a
  // verdict); a run result for some of the others.
  Exec(
      "INSERT INTO ip_queue (ip_address, sequence, state, overall_result, registry_id, cycle_id) "
      "SELECT ip_address, id, CASE id % 3 WHEN 0 THEN 'queued' WHEN 1 THEN 'checking' ELSE 'done' END, "
      "CASE id % 3 WHEN 2 THEN 'fail' ELSE '' END, id, id % 3 + 1 FROM ip_registry WHERE id % 4 <> 0");
  Exec(
      "INSERT INTO check_runs (id, kind, state, started_at, finalized_at) "
      "VALUES (1, 'manual', 'finalized', '2024-05-01T08:00:00Z', '2024-05-01T11:00:00Z')");
  // Multiples of 8 are multiples of 4 too, so these addresses have no queue row. Excluding
  // multiples of 11 leaves only addresses whose cycle really has checks.
  Exec(
      "INSERT INTO run_results (run_id, registry_id, ip_address, cycle_id, verdict, verdict_derived, aggregated_at) "
      "SELECT 1, id, ip_address, id % 3 + 1, 'partial', 0, '2024-05-01T10:30:00Z' FROM ip_registry "
      "WHERE id % 8 = 0 AND id % 11 <> 0");

  // Summaries are turned to text inside the callback, chunk by chunk, so the result has the order
  // in which they were delivered. The check on the status is an EXPECT because an ASSERT cannot be
  // used in a function that returns a value.
  auto read = [&](const std::vector<int64_t>& ids, bool tables) {
    std::vector<std::string> out;
    auto s = eachRegistrySummaryChunk(ctx_, *db_, ids, registrySlice{}, tables,
                                      [&](std::vector<RegistrySummary>& chunk) {
                                        for (const auto& r : chunk) out.push_back(describe(r));
                                        return platform::OK();
                                      });
    EXPECT_TRUE(s.has_value()) << s.error().text();
    return out;
  };
  auto whole = testing::WholeRegistry(ctx_, *db_);
  ASSERT_TRUE(whole.has_value()) << whole.error().text();
  ASSERT_EQ(whole->size(), size_t(kAddresses));
  std::vector<int64_t> order;
  for (const auto& s : *whole) order.push_back(s.Item.ID);
  // These two guard the setup: id 2 first and id 1 at position 650 mean that all even ids precede
  // the odd ones. Without that the id ranges of the batches would not overlap and the test would
  // prove little.
  ASSERT_EQ(order[0], 2);
  ASSERT_EQ(order[kAddresses / 2], 1);
  std::vector<std::string> alone;
  // Each address read by itself from its checks is the reference for all comparisons below. at(0)
  // throws if a read delivers nothing.
  for (int64_t id : order) alone.push_back(read({id}, false).at(0));

  std::vector<int64_t> scattered;  // every seventh: its batches are read by their list
  // The even ids picked lie 14 apart: 2, 16, 30 and so on. The loop below must use the same step,
  // so that each id stays paired with its reference text.
  for (size_t i = 0; i < order.size(); i += 7) scattered.push_back(order[i]);
  std::vector<std::string> scattered_alone;
  for (size_t i = 0; i < order.size(); i += 7) scattered_alone.push_back(alone[i]);
  // The cases hold references, so the vectors they name must outlive the loop.
  struct Case {
    const char* name;
    const std::vector<int64_t>& ids;
    const std::vector<std::string>& want;
  } cases[] = {{"the listing order", order, alone}, {"a scattered selection", scattered, scattered_alone}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool tables : {true, false}) {
      const auto got = read(c.ids, tables);
      // A wrong size has to stop the test here, since the loop below indexes want by the length of
      // got.
      ASSERT_EQ(got.size(), c.want.size()) << "tables " << tables;
      for (size_t i = 0; i < got.size(); i++) ASSERT_EQ(got[i], c.want[i]) << "tables " << tables << ", row " << i;
    }
  }
  std::vector<std::string> listed;
  for (const auto& s : *whole) listed.push_back(describe(s));
  EXPECT_EQ(listed, alone);
}

// The whole listing reads its batches one store call at a time: a row that
// changed between two of them shows as it is when its batch is read, and an
// address added meanwhile is not listed (even though its id falls in no
// batch's range).
TEST_F(RegistryTest, WholeListingShowsRowsAsTheirBatchReadsThem) {
  // All rows share one first_seen_at, so the listing falls back to id order and id n stands at
  // position n - 1.
  constexpr int64_t kAddresses = 1200;
  Exec(fmt::format(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
      "INSERT INTO ip_registry (ip_address, first_seen_at, last_seen_at, next_cycle, created_at, updated_at) "
      "SELECT '10.7.' || (i / 256) || '.' || (i % 256), '2024-05-01T09:00:00Z', '2024-05-01T09:00:00Z', 1, "
      "'2024-05-01T09:00:00Z', '2024-05-01T09:00:00Z' FROM n",
      kAddresses));
  const std::string late = "10.7.4.100";  // id 1124, in the third batch
  int chunks = 0;
  std::vector<RegistrySummary> got;
  auto s = db_->ListRegistryChunks(ctx_, [&](std::vector<RegistrySummary>& chunk) -> Status {
    // Both changes happen while the first chunk is being delivered, before the batch with the late
    // address is read. The added row's first_seen_at is a month older than the rest, so it would
    // head the listing if the order were not already settled.
    if (chunks++ == 0) {
      AddCheck(RegID(late), 1, "icmp", false);
      Exec(
          "INSERT INTO ip_registry (ip_address, first_seen_at, last_seen_at, next_cycle, created_at, updated_at) "
          "VALUES ('10.7.200.1', '2024-04-01T00:00:00Z', '2024-04-01T00:00:00Z', 1, '2024-04-01T00:00:00Z', "
          "'2024-04-01T00:00:00Z')");
    }
    std::move(chunk.begin(), chunk.end(), std::back_inserter(got));
    return platform::OK();
  });
  ASSERT_TRUE(s.has_value()) << s.error().text();
  EXPECT_EQ(chunks, 3);
  ASSERT_EQ(got.size(), size_t(kAddresses));
  // The last id is still 1200, so the added address was not appended either.
  EXPECT_EQ(got.back().Item.ID, kAddresses);
  const RegistrySummary& changed = got[RegID(late) - 1];
  ASSERT_EQ(changed.Item.IPAddress, late);
  // The row must equal a fresh read of the address. Its fail comes from the check added during the
  // first chunk, as the address has no queue row.
  EXPECT_EQ(describe(changed), describe(Get(late)));
  EXPECT_EQ(changed.LastResult, "fail");
}

// ---- Cycle history ---------------------------------------------------------------

TEST_F(RegistryTest, ListCyclesUnitesChecksEventsAndTheQueueRow) {
  const int64_t reg = Submit("10.0.0.1");
  const int64_t other = Submit("10.0.0.2");
  // Cycle 1: checks of run 1, a recorded verdict, two validators failed the self-check.
  AddCheck(reg, 1, "icmp", true, "2024-05-01T10:00:00Z", 1);
  AddRunResult(1, reg, 1, "pass", false, "2024-05-01T10:30:00Z");
  AddSelfCheckFailure(reg, 1, "v-b");
  AddSelfCheckFailure(reg, 1, "v-a");
  AddSelfCheckFailure(reg, 1, "v-b");
  // Cycle 2: events only (ended occupied).
  AddEvent(reg, 2);
  // Cycle 3: checks without a run; the run is known only from a derived result.
  AddCheck(reg, 3, "icmp", false);
  AddRunResult(2, reg, 3, "fail", true);
  // Cycle 4: the queue row's, run 4 on the row, run 3 on a check.
  AddCheck(reg, 4, "icmp", true, "2024-05-01T10:00:00Z", 3);
  Exec("UPDATE ip_queue SET cycle_id = 4, run_id = 4 WHERE ip_address = '10.0.0.1'");
  // Cycle 5: only the queue row of another address; cycle 0 events are not cycles.
  Exec("UPDATE ip_queue SET cycle_id = 5 WHERE ip_address = '10.0.0.2'");
  AddEvent(reg, 0);
  AddEvent(other, 6);
  AddCheck(other, 7, "icmp", true);
  // This failure has the same cycle number as the first address's queue row, so it would show up
  // in that cycle if failures were matched by cycle alone.
  AddSelfCheckFailure(other, 4, "v-z");

  auto got = db_->ListRegistryCycles(ctx_, reg);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  // Cycles come newest first, 4 down to 1. Cycle 0 and the other address's cycles 5, 6 and 7 are
  // left out.
  ASSERT_EQ(got->size(), 4u);
  const auto& c = *got;
  EXPECT_EQ(c[0].CycleID, 4);
  // The queue row's run wins over run 3 on the check of the same cycle.
  EXPECT_EQ(c[0].RunID, 4);
  EXPECT_EQ(c[0].Verdict, "");
  EXPECT_FALSE(c[0].AggregatedAt.has_value());
  EXPECT_TRUE(c[0].SelfCheckFailedOn.empty());

  EXPECT_EQ(c[1].CycleID, 3);
  EXPECT_EQ(c[1].RunID, 2);
  // The derived result supplies run 2, but its fail and its stored 10:30 are both withheld.
  EXPECT_EQ(c[1].Verdict, "");
  EXPECT_FALSE(c[1].AggregatedAt.has_value());

  EXPECT_EQ(c[2].CycleID, 2);
  // An event carries no run, so 0 stands for none.
  EXPECT_EQ(c[2].RunID, 0);
  EXPECT_EQ(c[2].Verdict, "");
  EXPECT_FALSE(c[2].AggregatedAt.has_value());
  EXPECT_TRUE(c[2].SelfCheckFailedOn.empty());

  EXPECT_EQ(c[3].CycleID, 1);
  EXPECT_EQ(c[3].RunID, 1);
  EXPECT_EQ(c[3].Verdict, "pass");
  EXPECT_EQ(c[3].AggregatedAt, std::optional(testing::T("2024-05-01T10:30:00Z")));
  // The three stored failures come out as two names, sorted and without the repeat.
  EXPECT_EQ(c[3].SelfCheckFailedOn, (std::vector<std::string>{"v-a", "v-b"}));
}

TEST_F(RegistryTest, ListCyclesOfAnAddressWithoutHistory) {
  // Just queued: the queue row's cycle alone, in the row's run.
  const int64_t reg = Submit("10.0.0.1");
  const int64_t run = Int("SELECT run_id FROM ip_queue WHERE ip_address = '10.0.0.1'");
  // A run id of 0 means no run, so the comparison below would say nothing about the row's run if
  // this did not hold.
  ASSERT_GT(run, 0);
  auto got = db_->ListRegistryCycles(ctx_, reg);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].CycleID, 1);
  EXPECT_EQ((*got)[0].RunID, run);
  EXPECT_EQ((*got)[0].Verdict, "");
  EXPECT_TRUE((*got)[0].SelfCheckFailedOn.empty());

  // Without its queue row nothing is left.
  DeleteQueueRow("10.0.0.1");
  got = db_->ListRegistryCycles(ctx_, reg);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_TRUE(got->empty());
}

// ---- Pruning -------------------------------------------------------------------

TEST_F(RegistryTest, PruneKeepsTheNewestCheckedCycles) {
  struct Case {
    std::string name;
    int64_t keep;
    std::vector<int64_t> checked, evented;
    std::string want_checks, want_events;
  };
  // The lowest of the kept checked cycles is the cutoff for both tables. Keeping two of 1, 3, 4
  // and 6 puts it at 4: checks of 1 and 3 go, and so do events below 4, while cycle 5 keeps its
  // events though it was never checked. Keeping more than exist puts the cutoff at the lowest
  // checked cycle, 3. A keep of zero or less, or no checks at all, gives no cutoff and deletes
  // nothing.
  const std::vector<Case> cases = {
      {"keep two", 2, {1, 3, 4, 6}, {1, 2, 3, 4, 5, 6}, "4,6", "4,5,6"},
      {"keep all checked", 3, {3, 4, 6}, {1, 2, 3, 4, 5, 6}, "3,4,6", "3,4,5,6"},
      {"keep more than checked", 9, {3, 4, 6}, {1, 2, 3, 4, 5, 6}, "3,4,6", "3,4,5,6"},
      {"keep zero", 0, {1, 3}, {1, 2, 3}, "1,3", "1,2,3"},
      {"keep negative", -1, {1, 3}, {1, 2, 3}, "1,3", "1,2,3"},
      {"no checks", 1, {}, {1, 2}, "", "1,2"},
  };
  const int64_t bystander = Submit("10.9.9.9");
  AddCheck(bystander, 1, "icmp", true);
  AddEvent(bystander, 1);
  for (size_t i = 0; i < cases.size(); i++) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const int64_t reg = Submit(fmt::format("10.0.2.{}", i + 1));
    for (int64_t cy : c.checked) {
      AddCheck(reg, cy, "icmp", true);
      // A second check per cycle shows that keep counts cycles and not rows; counting rows, keep
      // two would leave only cycle 6.
      AddCheck(reg, cy, "tcp-22", false);
    }
    for (int64_t cy : c.evented) AddEvent(reg, cy);
    for (int64_t cy = 1; cy <= 6; cy++) {
      AddRunResult(cy, reg, cy, "pass");
      AddSelfCheckFailure(reg, cy, "v-1");
    }

    auto r = db_->PruneRegistryHistory(ctx_, reg, c.keep);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(Cycles("checks", reg), c.want_checks);
    EXPECT_EQ(Cycles("events", reg), c.want_events);
    // Verdicts and self-check failures were stored for all six cycles and stay for all of them,
    // since pruning removes only checks and events.
    EXPECT_EQ(Cycles("run_results", reg), "1,2,3,4,5,6");
    EXPECT_EQ(Cycles("ip_self_check_failures", reg), "1,2,3,4,5,6");
    EXPECT_EQ(Cycles("checks", bystander), "1");
    EXPECT_EQ(Cycles("events", bystander), "1");
  }
  // The registry rows themselves are not pruned: one per case plus the bystander.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM ip_registry"), static_cast<int64_t>(cases.size()) + 1);
}

TEST_F(RegistryTest, PruneIsAllOrNothing) {
  const int64_t reg = Submit("10.0.0.1");
  for (int64_t cy : {1, 2, 3}) {
    AddCheck(reg, cy, "icmp", true);
    AddEvent(reg, cy);
  }
  // The trigger fires for each row being deleted, so it needs events below the cutoff; with keep 1
  // those of cycles 1 and 2 qualify. In SQLite RAISE(ABORT) undoes only the failing statement, so
  // other deletes of the same call vanish only if its transaction is rolled back.
  Exec("CREATE TRIGGER no_event_delete BEFORE DELETE ON events BEGIN SELECT RAISE(ABORT, 'events are kept'); END");

  auto r = db_->PruneRegistryHistory(ctx_, reg, 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text().starts_with(fmt::format("prune events for registry {}: ", reg))) << r.error().text();
  // Checks of cycles 1 and 2 were due to go as well. Finding them still here shows that a failure
  // on events leaves no half-done prune.
  EXPECT_EQ(Cycles("checks", reg), "1,2,3");
  EXPECT_EQ(Cycles("events", reg), "1,2,3");
}

}  // namespace
}  // namespace db
