// Tests of deleting and clearing queue rows, and of the reads around them:
// floating IPs still attached to unfinished rows and the known addresses.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "internal/db/db.h"
#include "internal/db/internal.h"
#include "internal/db/testutil.h"
#include "internal/platform/mutex.h"
#include "internal/platform/thread_annotations.h"

namespace db {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// Statements the traced connection ran. The store's background digest builder
// runs statements on its own thread, so the log takes a lock.
struct StatementLog {
  platform::Mutex mu;
  Strings sql GUARDED_BY(mu);
};

// The first connection the store opened while the capture was registered:
// its own (the checkpoints' connection comes after it).
sqlite3* g_opened = nullptr;

// SQLite calls an auto extension for each connection it opens. Keeping the first pointer means
// later connections do not replace it, and returning SQLITE_OK lets the open go ahead.
int captureConnection(sqlite3* conn, const char**, const sqlite3_api_routines*) {
  if (g_opened == nullptr) g_opened = conn;
  return SQLITE_OK;
}

// For SQLITE_TRACE_STMT the third argument is the prepared statement, and `log` is the pointer
// given at registration. sqlite3_sql returns the text with its question marks unexpanded, so a
// search for fixed SQL does not depend on the bound values.
int recordStatement(unsigned, void* log, void* stmt, void*) {
  const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
  auto* l = static_cast<StatementLog*>(log);
  platform::MutexLock lock(l->mu);
  l->sql.push_back(sql ? sql : "");
  return 0;
}

std::string Address(int i) { return fmt::format("10.8.{}.{}", i / 256, i % 256); }

// Shared by the suites below, which are aliases of it. It adds history rows, a foreign key check,
// a table dump and an optional statement trace to the queue fixture. Nothing is recorded until a
// test calls TraceStatements.
class DeleteFixture : public testing::QueueTest {
 protected:
  // Reopens the store and records every statement its connection runs.
  void TraceStatements() {
    // The pointer is global, so one left by an earlier test would keep the new connection from
    // being captured.
    g_opened = nullptr;
    auto entry = reinterpret_cast<void (*)(void)>(&captureConnection);
    // Auto extensions apply to the whole process. This one is registered just around the reopen
    // and cancelled right after, so connections opened later do not pass through it.
    ASSERT_EQ(sqlite3_auto_extension(entry), SQLITE_OK);
    Reopen();
    sqlite3_cancel_auto_extension(entry);
    // A failed ASSERT returns from this helper but not from the test, which is why the caller
    // wraps the call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_NE(g_opened, nullptr);
    ASSERT_EQ(sqlite3_trace_v2(g_opened, SQLITE_TRACE_STMT, &recordStatement, &statements_), SQLITE_OK);
  }
  // Recorded statements whose text contains `part`.
  int Statements(std::string_view part) {
    platform::MutexLock lock(statements_.mu);
    int n = 0;
    // The comparison adds 0 or 1, so a statement that contains the text twice still counts once.
    for (const auto& s : statements_.sql) n += s.find(part) != std::string::npos;
    return n;
  }

  // The queue id disappears with the row, while the registry id from Reg outlives it. Tests that
  // look at history after a removal therefore go by the registry id.
  int64_t ID(std::string_view addr) { return Int("SELECT id FROM ip_queue WHERE ip_address = ?", {addr}); }
  int64_t Reg(std::string_view addr) { return Int("SELECT id FROM ip_registry WHERE ip_address = ?", {addr}); }

  // A check and an event filed under the row's registry identity and cycle,
  // and a site completion of the given attempt.
  void AddHistory(int64_t id, std::string_view check_type, int64_t attempt) {
    // Copies identity, cycle and attempt number from the queue row itself, so the history agrees
    // with it. An id without a row would insert nothing here. The `attempt` argument reaches the
    // site completion alone.
    Exec(
        "INSERT INTO checks (registry_id, cycle_id, ip_id, ip_address, attempt_number, source, check_type, target, "
        "success, checked_at) SELECT registry_id, cycle_id, id, ip_address, attempt_number, 'egress', ?, '', 1, ? "
        "FROM ip_queue WHERE id = ?",
        {check_type, Now(), id});
    Exec(
        "INSERT INTO events (source_type, source_id, ip_id, event_type, payload, occurred_at, registry_id, cycle_id) "
        "SELECT 'orchestrator', '', id, 'claimed', '{}', ?, registry_id, cycle_id FROM ip_queue WHERE id = ?",
        {Now(), id});
    Exec("INSERT INTO ip_site_checks (ip_id, attempt_number, site_idx, complete, completed_at) VALUES (?, ?, 1, 1, ?)",
         {id, attempt, Now()});
  }
  // A self-check failure and a run result of the address.
  void AddOutcomes(std::string_view addr, int64_t run, std::string_view aggregated_at) {
    // The address must already be registered, since its registry id is looked up. The cycle is
    // fixed at 1, which fits an address submitted once.
    Exec(
        "INSERT INTO ip_self_check_failures (registry_id, run_id, cycle_id, attempt_number, validator_id, failed_at) "
        "VALUES (?, ?, 1, 1, 'v-old', ?)",
        {Reg(addr), run, Now()});
    Exec(
        "INSERT INTO run_results (run_id, registry_id, ip_address, cycle_id, verdict, aggregated_at) "
        "VALUES (?, ?, ?, 1, 'fail', ?)",
        {run, Reg(addr), addr, aggregated_at});
  }

  // Rows reported by the foreign key check.
  int ForeignKeyViolations() {
    int n = 0;
    auto s = db_->Query(ctx_, "PRAGMA foreign_key_check", {}, [&](const Row&) {
      n++;
      return platform::OK();
    });
    EXPECT_TRUE(s.has_value()) << s.error().text();
    return n;
  }

  std::string DumpAll() {
    std::string out;
    // Ordering by rowid makes two dumps comparable as plain strings. NULL is spelled out so that a
    // column changed from NULL to empty text, or back, shows as a difference.
    for (const char* t : {"ip_queue", "validators", "checks", "events", "ip_site_checks", "run_results", "check_runs",
                          "ip_registry", "ip_self_check_failures"}) {
      out += fmt::format("[{}]\n", t);
      auto s = db_->Query(ctx_, fmt::format("SELECT * FROM {} ORDER BY rowid", t), {}, [&](const Row& r) {
        for (int i = 0; i < r.Columns(); i++) out += (r.IsNull(i) ? std::string("NULL") : r.Text(i)) + "|";
        out += "\n";
        return platform::OK();
      });
      EXPECT_TRUE(s.has_value()) << t << ": " << s.error().text();
    }
    return out;
  }

  StatementLog statements_;
};

// ---- DeleteIP --------------------------------------------------------------------

using DeleteIPTest = DeleteFixture;

TEST_F(DeleteIPTest, DeletedRowFreesItsHoldersAndLeavesItsHistory) {
  // The cases differ in the state of the first holder. Both lose the address, but an unreachable
  // validator stays unreachable: losing its address does not make it available.
  struct Case {
    const char* holder_state;
    const char* want_holder;
  } cases[] = {
      {"assigned", "idle/none"},
      {"unreachable", "unreachable/none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.holder_state);
    // A new store per case starts the addresses at cycle 1 again, which the queries below rely on.
    FreshStore();
    const int64_t a = Submit("10.0.0.1");
    const int64_t b = Submit("10.0.0.2");
    // Read while the row still exists, because the run is checked after the row has gone. Both
    // addresses are in this run: it must stay open after the first deletion and end with the
    // second.
    const int64_t run = Int("SELECT run_id FROM ip_queue WHERE id = ?", {a});
    const int64_t reg_a = Reg("10.0.0.1");
    AddValidator("v-1", c.holder_state, a);
    AddValidator("v-2", "assigned", a);  // a stale second holder is freed too
    AddValidator("v-3", "assigned", b);
    Exec("UPDATE ip_queue SET state = 'checking', owner_validator_id = 'v-1' WHERE id = ?", {a});
    // The deleted row gets two checks and two events, the kept row one of each. An update that
    // reached too far or not far enough would change the counts of 2 and 1 below.
    AddHistory(a, "tcp-80", 1);
    AddHistory(a, "icmp", 2);
    AddHistory(b, "tcp-80", 1);
    AddOutcomes("10.0.0.1", run, "2024-05-01T09:30:00Z");
    // Moves the clock past the setup, so the 10:00:01 expected in updated_at can only come from
    // the deletion.
    clock_.Advance(1s);

    ASSERT_OK(db_->DeleteIP(ctx_, a));
    EXPECT_EQ(Int("SELECT COUNT(*) FROM ip_queue WHERE id = ?", {a}), 0);
    EXPECT_EQ(Holder("v-1"), c.want_holder);
    EXPECT_EQ(Holder("v-2"), "idle/none");
    EXPECT_EQ(Holder("v-3"), fmt::format("assigned/{}", b));
    EXPECT_EQ(Text("SELECT updated_at FROM validators WHERE validator_id = 'v-1'"), "2024-05-01T10:00:01Z");

    // Detached but still filed under the address's identity and cycle.
    EXPECT_EQ(Int("SELECT COUNT(*) FROM checks WHERE ip_id IS NULL AND registry_id = ? AND cycle_id = 1", {reg_a}), 2);
    EXPECT_EQ(Int("SELECT COUNT(*) FROM events WHERE ip_id IS NULL AND registry_id = ? AND cycle_id = 1", {reg_a}), 2);
    EXPECT_EQ(Int("SELECT COUNT(*) FROM checks WHERE ip_id = ?", {b}), 1);
    EXPECT_EQ(Int("SELECT COUNT(*) FROM events WHERE ip_id = ?", {b}), 1);
    EXPECT_EQ(Int("SELECT COUNT(*) FROM ip_site_checks WHERE ip_id = ?", {a}), 0);
    EXPECT_EQ(Int("SELECT COUNT(*) FROM ip_site_checks WHERE ip_id = ?", {b}), 1);
    EXPECT_EQ(Int("SELECT COUNT(*) FROM ip_self_check_failures WHERE registry_id = ?", {reg_a}), 1);
    EXPECT_EQ(Int("SELECT COUNT(*) FROM run_results WHERE registry_id = ?", {reg_a}), 1);
    // The counter stays past cycle 1, under which the kept history is filed.
    EXPECT_EQ(Int("SELECT next_cycle FROM ip_registry WHERE id = ?", {reg_a}), 2);
    EXPECT_EQ(ForeignKeyViolations(), 0);
    EXPECT_EQ(Text("SELECT state FROM check_runs WHERE id = ?", {run}), "open");

    // The last unfinished row of the run goes: the run ends at its latest result.
    ASSERT_OK(db_->DeleteIP(ctx_, b));
    // The expected end is the 09:30:00 of the stored result, not the 10:00:01 at which the row was
    // deleted.
    EXPECT_EQ(Text("SELECT state || '/' || finalized_at FROM check_runs WHERE id = ?", {run}),
              "finalized/2024-05-01T09:30:00Z");
    EXPECT_EQ(ForeignKeyViolations(), 0);
  }
}

TEST_F(DeleteIPTest, UnknownIDIsNotFoundAndChangesNothing) {
  const int64_t a = Submit("10.0.0.1");
  AddValidator("v-1", "assigned", a);
  const std::string before = DumpAll();
  // With the clock moved, even a stray write of updated_at would make the two dumps differ.
  clock_.Advance(1s);

  auto s = db_->DeleteIP(ctx_, 99);
  ASSERT_FALSE(s.has_value());
  // Is finds the sentinel through the wrapping, while the text check below pins the message with
  // the id in it.
  EXPECT_TRUE(platform::Is(s.error(), ErrNotFound)) << s.error().text();
  EXPECT_EQ(s.error().text(), "ip_id 99: not found");
  EXPECT_EQ(DumpAll(), before);
}

// ---- DeleteIPs ----------------------------------------------------------------------

using DeleteIPsTest = DeleteFixture;

TEST_F(DeleteIPsTest, AddressListedTwiceIsFoundTheFirstTime) {
  const int64_t a = Submit("10.0.0.1");
  AddValidator("v-1", "assigned", a);
  AddHistory(a, "tcp-80", 1);

  // Covers three outcomes in one call: a queued address, one that was not submitted, and a repeat
  // whose row has gone by its turn. NotFound keeps the order of the request.
  auto r = db_->DeleteIPs(ctx_, {"10.0.0.1", "10.0.0.2", "10.0.0.1"});
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->Deleted, Strings{"10.0.0.1"});
  EXPECT_EQ(r->NotFound, (Strings{"10.0.0.2", "10.0.0.1"}));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM ip_queue"), 0);
  EXPECT_EQ(Holder("v-1"), "idle/none");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM checks WHERE ip_id IS NULL"), 1);
  EXPECT_EQ(ForeignKeyViolations(), 0);
}

TEST_F(DeleteIPsTest, EmptyListStillFinalizesRuns) {
  Submit("10.0.0.1");
  const int64_t busy = Int("SELECT run_id FROM ip_queue");
  // Neither of these two runs has a queue row. Run 10 has no result either and is dropped, while
  // run 11 gets one below and is finalized at that result's time. The submitted address keeps its
  // own run open.
  Exec("INSERT INTO check_runs (id, kind, state, started_at) VALUES (10, 'manual', 'open', '2024-05-01T08:00:00Z')");
  Exec("INSERT INTO check_runs (id, kind, state, started_at) VALUES (11, 'auto', 'open', '2024-05-01T08:00:00Z')");
  Exec(
      "INSERT INTO run_results (run_id, registry_id, ip_address, cycle_id, verdict, aggregated_at) "
      "VALUES (11, 1, '10.0.0.1', 1, 'pass', '2024-05-01T09:30:00Z')");

  auto r = db_->DeleteIPs(ctx_, {});
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_TRUE(r->Deleted.empty());
  EXPECT_TRUE(r->NotFound.empty());
  EXPECT_EQ(Text("SELECT state FROM check_runs WHERE id = ?", {busy}), "open");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM check_runs WHERE id = 10"), 0);  // nothing in it: dropped
  EXPECT_EQ(Text("SELECT state || '/' || finalized_at FROM check_runs WHERE id = 11"), "finalized/2024-05-01T09:30:00Z");
}

TEST_F(DeleteIPsTest, ThousandsOfAddresses) {
  constexpr int kAddresses = 1200;
  Strings addrs;
  for (int i = 0; i < kAddresses; i++) addrs.push_back(Address(i));
  ASSERT_TRUE(db_->SubmitIPs(ctx_, addrs).has_value());
  Strings asked = addrs;
  // Placed in the middle, so the deletions have to carry on after a miss.
  asked.insert(asked.begin() + 700, "10.99.0.1");

  auto r = db_->DeleteIPs(ctx_, asked);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->Deleted, addrs);
  EXPECT_EQ(r->NotFound, Strings{"10.99.0.1"});
  EXPECT_EQ(Int("SELECT COUNT(*) FROM ip_queue"), 0);
  // The registry keeps the 1200 submitted addresses and gains none: asking to delete an unknown
  // address does not register it.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM ip_registry"), kAddresses);

  // Resubmitted, then cleared all at once, in queue order.
  ASSERT_TRUE(db_->SubmitIPs(ctx_, addrs).has_value());
  auto cleared = db_->ClearAllIPs(ctx_);
  ASSERT_TRUE(cleared.has_value()) << cleared.error().text();
  // The clearing sorts by sequence and then id, so this also shows that a bulk submission queues
  // addresses in the order given.
  EXPECT_EQ(*cleared, addrs);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM ip_queue"), 0);
}

// ---- ClearAllIPs -----------------------------------------------------------------------

using ClearAllIPsTest = DeleteFixture;

TEST_F(ClearAllIPsTest, RemovesEveryRowAndKeepsHistory) {
  const int64_t a = Submit("10.0.0.1");
  const int64_t b = Submit("10.0.0.2");
  const int64_t c = Submit("10.0.0.3");
  const int64_t run = Int("SELECT run_id FROM ip_queue WHERE id = ?", {a});
  // Sequences 5, 1 and 3 disagree with the id order. Sorting by sequence gives b, c, a, which is
  // the .2, .3, .1 expected below; sorting by id would give .1, .2, .3.
  Exec("UPDATE ip_queue SET sequence = 5 WHERE id = ?", {a});
  Exec("UPDATE ip_queue SET sequence = 1 WHERE id = ?", {b});
  Exec("UPDATE ip_queue SET sequence = 3 WHERE id = ?", {c});
  AddValidator("v-1", "assigned", a);
  AddValidator("v-2", "unreachable", b);
  // Holds no address, so the bulk update has nothing to free here.
  AddValidator("v-3", "idle", std::nullopt);
  AddHistory(a, "tcp-80", 1);
  AddHistory(b, "tcp-80", 1);
  AddOutcomes("10.0.0.3", run, "2024-05-01T09:30:00Z");
  // A diagnostic hold lives outside the queue and has to survive the clearing.
  Exec("INSERT INTO diagnostic_holds (address, validator_id, created_at) VALUES ('10.0.0.9', 'v-9', ?)", {Now()});
  clock_.Advance(1s);

  auto r = db_->ClearAllIPs(ctx_);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(*r, (Strings{"10.0.0.2", "10.0.0.3", "10.0.0.1"}));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM ip_queue"), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM ip_site_checks"), 0);
  EXPECT_EQ(Holder("v-1"), "idle/none");
  EXPECT_EQ(Holder("v-2"), "unreachable/none");
  EXPECT_EQ(Holder("v-3"), "idle/none");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM checks WHERE ip_id IS NULL AND cycle_id = 1 AND registry_id IN (?, ?)",
                {Reg("10.0.0.1"), Reg("10.0.0.2")}),
            2);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM events WHERE ip_id IS NULL AND cycle_id = 1 AND registry_id IN (?, ?)",
                {Reg("10.0.0.1"), Reg("10.0.0.2")}),
            2);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM ip_registry"), 3);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM diagnostic_holds"), 1);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM ip_self_check_failures"), 1);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM run_results"), 1);
  // Clearing leaves the run without unfinished rows, so it ends at the time of its one result.
  EXPECT_EQ(Text("SELECT state || '/' || finalized_at FROM check_runs WHERE id = ?", {run}),
            "finalized/2024-05-01T09:30:00Z");
  EXPECT_EQ(ForeignKeyViolations(), 0);

  // Clearing an empty queue succeeds with an empty list.
  auto again = db_->ClearAllIPs(ctx_);
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_TRUE(again->empty());
}

// ---- Known addresses and addresses in use -----------------------------------------

using KnownAddressesTest = DeleteFixture;

TEST_F(KnownAddressesTest, RegisteredAddressesInChunksOfFiveHundred) {
  // The indexes sit at the chunk edges: 499 ends the first chunk, 500 starts the second and 1199
  // ends the third. An address lost or skipped at a boundary would be missing from the result.
  for (int i : {0, 499, 500, 700, 1199}) Submit(Address(i));
  ASSERT_OK(db_->DeleteIP(ctx_, ID(Address(700))));  // its registry row stays
  // Comes after the submissions because it reopens the store, and the trace belongs to the new
  // connection.
  ASSERT_NO_FATAL_FAILURE(TraceStatements());
  // Ending in IN keeps the single-address lookup made by Reg, which uses an equals sign, out of
  // the count.
  constexpr std::string_view kQuery = "FROM ip_registry WHERE ip_address IN";

  // Sizes 500 and 501 lie on either side of the limit, so the second statement must appear with
  // the one extra address. Size 0 must send none.
  struct Case {
    int size;
    int want_queries;
    std::set<std::string> want;
  } cases[] = {
      {0, 0, {}},
      {1, 1, {Address(0)}},
      {500, 1, {Address(0), Address(499)}},
      {501, 2, {Address(0), Address(499), Address(500)}},
      {1200, 3, {Address(0), Address(499), Address(500), Address(700), Address(1199)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    Strings asked;
    for (int i = 0; i < c.size; i++) asked.push_back(Address(i));
    { platform::MutexLock lock(statements_.mu); statements_.sql.clear(); }

    // The block that emptied the log has released its lock by now. That matters because the trace
    // callback takes the same mutex while this query runs.
    auto r = db_->KnownAddresses(ctx_, asked);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(*r, c.want);
    EXPECT_EQ(Statements(kQuery), c.want_queries);
  }
}

TEST_F(KnownAddressesTest, AddressesInUseAreThoseBetweenClaimAndVerdictOrOnDiagnostic) {
  // Pairs each state with whether its address counts as in use. Waiting and finished rows do not;
  // the states in between do.
  const std::vector<std::pair<std::string, bool>> states = {
      {"queued", false},  {"assigning_fip", true}, {"awaiting_self_check", true}, {"checking", true},
      {"aggregating", true}, {"done", false},      {"failed", false},             {"occupied", false},
  };
  Strings asked;
  std::set<std::string> want;
  for (size_t i = 0; i < states.size(); i++) {
    const std::string addr = Address(static_cast<int>(i));
    // Submit runs while the arguments are built, so the row exists before the UPDATE changes its
    // state.
    Exec("UPDATE ip_queue SET state = ? WHERE id = ?", {states[i].first, Submit(addr)});
    asked.push_back(addr);
    if (states[i].second) want.insert(addr);
  }
  asked.push_back("10.99.0.1");  // never queued
  asked.push_back("10.99.0.2");  // held for diagnostics, outside the queue
  Exec("INSERT INTO diagnostic_holds (address, validator_id, created_at) VALUES ('10.99.0.2', 'v-9', ?)", {Now()});
  want.insert("10.99.0.2");

  auto r = db_->AddressesInUse(ctx_, asked);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(*r, want);
}

// ---- What a removal took off the rows --------------------------------------------------

using ClearedHoldTest = DeleteFixture;

// Each removal reports every row it changed as the row was just before the
// change, read in the same transaction, so that the caller detaches and
// frees exactly that.
TEST_F(ClearedHoldTest, RemovalsReportTheRowsAsTheyChangedThem) {
  auto text = [](const ClearedHold& h) {
    return fmt::format("{}/{}/{}/{}", h.IPAddress, h.State, h.OwnerValidatorID.value_or("none"), h.FIPID);
  };
  // Leaves out the done row, which a cancel refuses. The deletions report it as well.
  const Strings unfinished = {"10.0.0.1/queued/none/", "10.0.0.2/assigning_fip/v-1/",
                              "10.0.0.3/checking/v-2/fip-3"};
  const Strings all = {"10.0.0.1/queued/none/", "10.0.0.2/assigning_fip/v-1/", "10.0.0.3/checking/v-2/fip-3",
                       "10.0.0.4/done/v-3/fip-4"};
  struct Case {
    const char* name;
    // Gives the four removals one signature. The ones that work by address or on the whole queue
    // ignore the ids.
    std::function<Result<std::vector<ClearedHold>>(DB&, const std::vector<int64_t>&)> remove;
    Strings want;
  };
  // A local copy lets the lambdas below capture the context by value instead of reaching it
  // through the fixture.
  const platform::ContextPtr ctx = ctx_;
  // Turns a DB method that takes one id into a removal over the whole list. The returned lambda
  // outlives this call, so it holds the context and the method pointer by value.
  auto each = [ctx](auto op) {
    return [ctx, op](DB& db, const std::vector<int64_t>& ids) -> Result<std::vector<ClearedHold>> {
      std::vector<ClearedHold> out;
      for (int64_t id : ids) {
        auto h = (db.*op)(ctx, id);
        if (h) out.push_back(*h);
        // A finished row is refused by a cancel and changes nothing.
        else if (!platform::Is(h.error(), ErrInvalidState)) return platform::Fail(h.error());
      }
      return out;
    };
  };
  const std::vector<Case> cases = {
      {"cancel", each(&DB::CancelIP), unfinished},
      {"delete one", each(&DB::DeleteIP), all},
      {"delete many",
       [ctx](DB& db, const std::vector<int64_t>&) -> Result<std::vector<ClearedHold>> {
         std::vector<ClearedHold> out;
         PLATFORM_RETURN_IF_ERROR(db.DeleteIPs(ctx, {"10.0.0.1", "10.0.0.2", "10.0.0.9", "10.0.0.3", "10.0.0.4"}, &out));
         return out;
       },
       all},
      {"clear",
       [ctx](DB& db, const std::vector<int64_t>&) -> Result<std::vector<ClearedHold>> {
         std::vector<ClearedHold> out;
         PLATFORM_RETURN_IF_ERROR(db.ClearAllIPs(ctx, &out));
         return out;
       },
       all},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FreshStore();
    std::vector<int64_t> ids;
    for (const char* addr : {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"}) ids.push_back(Submit(addr));
    AddValidator("v-1", "assigned", ids[1]);
    AddValidator("v-2", "assigned", ids[2]);
    AddValidator("v-3", "assigned", ids[3]);
    // States and owners are written straight into the rows, so no claim or check has to run. The
    // first row is left as submitted to cover a hold without an owner.
    Exec("UPDATE ip_queue SET state = 'assigning_fip', owner_validator_id = 'v-1' WHERE id = ?", {ids[1]});
    Exec("UPDATE ip_queue SET state = 'checking', owner_validator_id = 'v-2', fip_id = 'fip-3' WHERE id = ?", {ids[2]});
    Exec("UPDATE ip_queue SET state = 'done', owner_validator_id = 'v-3', fip_id = 'fip-4' WHERE id = ?", {ids[3]});

    // The removal also frees these validators, so the owners and states expected below show that
    // the holds were taken before the change.
    auto r = c.remove(*db_, ids);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    Strings got;
    for (const auto& h : *r) got.push_back(text(h));
    EXPECT_EQ(got, c.want);
    // Index by index comparison works for the cancel too: the finished row it skips is the last
    // one, so its three holds still match the first three ids.
    for (size_t i = 0; i < r->size(); i++) EXPECT_EQ((*r)[i].IPID, ids[i]);
  }
}

TEST(PlaceholdersTest, CommaSeparatedMarks) {
  // Zero marks give an empty string. The chunked address reads do not ask for that, because their
  // loop does not run for an empty list.
  EXPECT_EQ(placeholders(0), "");
  EXPECT_EQ(placeholders(1), "?");
  EXPECT_EQ(placeholders(3), "?, ?, ?");
}

}  // namespace
}  // namespace db
