// Tests of the store handle: opening, connection settings, the store clock and
// time text, transactions, the connection lock (re-entrancy, waiting,
// cancellation, Close) and the start-up adoption of queue rows.
#include "internal/db/db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/db/internal.h"
#include "internal/platform/context.h"
#include "internal/platform/fake_clock.h"
#include "internal/platform/wait_testutil.h"

namespace db {
namespace {

using namespace std::chrono_literals;
using platform::Context;
using platform::ContextPtr;
using platform::FakeClock;

ContextPtr bg() { return Context::Background(); }

WallTime at(int y, unsigned mo, unsigned d, int h, int mi = 0, int s = 0) {
  return WallTime(std::chrono::sys_days(std::chrono::year(y) / mo / d)) + std::chrono::hours(h) +
         std::chrono::minutes(mi) + std::chrono::seconds(s);
}

template <typename R>
std::string errText(const R& r) {
  return r ? std::string("<ok>") : r.error().text();
}

// How many descriptors of this process point into `dir`.
int openFilesUnder(const std::string& dir) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(e.path(), ec);
    if (!ec && target.string().starts_with(dir + "/")) n++;
  }
  return n;
}

class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::path(::testing::TempDir()) / "db_test_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = std::filesystem::canonical(tmpl).string();
    path_ = dir_ + "/store.db";
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::shared_ptr<DB> open(platform::Clock& clock = platform::RealClock()) {
    auto r = DB::Open(bg(), path_, clock);
    EXPECT_TRUE(r.has_value()) << errText(r);
    return r ? *r : nullptr;
  }

  static int64_t count(Execer& x, std::string_view sql, const Args& args = {}) {
    auto r = x.QueryInt(bg(), sql, args);
    EXPECT_TRUE(r.has_value()) << errText(r);
    return r && *r ? **r : -1;
  }

  static std::string text(Execer& x, std::string_view sql, const Args& args = {}) {
    std::string out = "<no row>";
    auto r = x.QueryRow(bg(), sql, args, [&](const Row& row) -> Status {
      out = row.IsNull(0) ? "<null>" : row.Text(0);
      return platform::OK();
    });
    EXPECT_TRUE(r.has_value()) << errText(r);
    return out;
  }

  static Status insertIP(Execer& x, std::string_view ip, const ContextPtr& ctx = bg()) {
    auto r = x.Exec(ctx, "INSERT INTO ip_queue (ip_address, sequence) VALUES (?, 1)", {ip});
    if (!r) return platform::Fail(r.error());
    return platform::OK();
  }

  // An older file: `addresses` addresses with one check each, finalized runs
  // of `per_run` of them with their results, and no summary tables, so that
  // the next open rebuilds them.
  void makeOlderFile(int64_t addresses, int64_t per_run) {
    OpenOptions o;
    o.keep_digests = false;
    auto made = DB::Open(bg(), path_, platform::RealClock(), o);
    ASSERT_TRUE(made) << errText(made);
    auto& db = **made;
    ASSERT_TRUE(dropRegistryStatsTables(bg(), db));
    const std::string fill = fmt::format(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {0}) "
        "INSERT INTO ip_registry (id, ip_address, first_seen_at, last_seen_at, next_cycle) "
        "SELECT i, '10.' || (i / 65536) || '.' || (i / 256 % 256) || '.' || (i % 256), '2024-01-01T00:00:00Z', "
        "'2024-01-01T00:00:00Z', 2 FROM n;"
        "WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r WHERE i < {0} / {1}) "
        "INSERT INTO check_runs (id, kind, state, started_at, finalized_at) "
        "SELECT i, 'manual', 'finalized', '2024-01-01T00:00:00Z', '2024-01-02T00:00:00Z' FROM r;"
        "INSERT INTO checks (registry_id, cycle_id, ip_address, attempt_number, source, check_type, target, success, "
        "checked_at, run_id) SELECT id, 1, ip_address, 1, 'egress', 'https', 'https://a.example/', 1, "
        "'2024-01-01T01:00:00Z', 1 + (id - 1) / {1} FROM ip_registry;"
        "INSERT INTO run_results (run_id, registry_id, ip_address, cycle_id, verdict, aggregated_at, expected_checks, "
        "recorded_checks) SELECT 1 + (id - 1) / {1}, id, ip_address, 1, 'pass', '2024-01-01T02:00:00Z', 1, 1 "
        "FROM ip_registry;",
        addresses, per_run);
    ASSERT_TRUE(db.InTx(bg(), [&](Tx& tx) { return tx.ExecScript(bg(), fill); }));
    ASSERT_TRUE(db.Close());
  }

  std::string dir_;
  std::string path_;
};

// ---- Open ------------------------------------------------------------------

TEST_F(ConnectionTest, OpenMigratesAndAppliesSettings) {
  struct Case {
    const char* pragma;
    const char* want;
  } settings[] = {
      {"PRAGMA user_version", "17"},
      {"PRAGMA journal_mode", "wal"},
      {"PRAGMA foreign_keys", "1"},
      {"PRAGMA busy_timeout", "5000"},
      {"PRAGMA synchronous", "1"},
      {"PRAGMA cache_size", "-65536"},
      {"PRAGMA wal_autocheckpoint", "0"},  // the checkpoints run on a thread of their own
      {"PRAGMA journal_size_limit", "67108864"},
  };
  EXPECT_EQ(LatestSchemaVersion(), 17);
  // A new file, then the same file again: the settings belong to each connection.
  for (const char* round : {"new file", "existing file"}) {
    SCOPED_TRACE(round);
    auto db = open();
    ASSERT_TRUE(db);
    for (const auto& c : settings) EXPECT_EQ(text(*db, c.pragma), c.want) << c.pragma;
    EXPECT_GT(openFilesUnder(dir_), 0);
    ASSERT_TRUE(db->Close());
    EXPECT_EQ(openFilesUnder(dir_), 0) << "Close left the file open";
  }
}

TEST_F(ConnectionTest, OpenFailuresLeaveNothingOpen) {
  // A file whose schema collides with the first migration.
  {
    auto raw = DB::OpenRaw(bg(), dir_ + "/taken.db");
    ASSERT_TRUE(raw) << errText(raw);
    ASSERT_TRUE((*raw)->ExecScript(bg(), "CREATE TABLE validators (x INTEGER)"));
    ASSERT_TRUE((*raw)->Close());
  }
  {
    std::FILE* f = std::fopen((dir_ + "/garbage.db").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(std::string(4096, 'x').c_str(), f);
    std::fclose(f);
  }
  auto cancelled = Context::WithCancel(bg());
  cancelled->Cancel();

  struct Case {
    const char* name;
    std::string path;
    ContextPtr ctx;
    std::string prefix;
  } cases[] = {
      {"missing directory", dir_ + "/no/such/dir/store.db", bg(), "open sqlite: "},
      {"cancelled context", path_, cancelled, "open sqlite: "},
      {"not a database", dir_ + "/garbage.db", bg(), "open sqlite: "},
      {"failing migration", dir_ + "/taken.db", bg(), "migrate: " + dir_ + "/taken.db: apply migration 1: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = DB::Open(c.ctx, c.path);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().text().starts_with(c.prefix)) << r.error().text();
    EXPECT_EQ(openFilesUnder(dir_), 0);
  }
  auto r = DB::Open(cancelled, path_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(platform::Is(r.error(), platform::ErrCanceled)) << r.error().text();

  // The failed migration was rolled back whole: still version 0, no table added.
  auto raw = DB::OpenRaw(bg(), dir_ + "/taken.db");
  ASSERT_TRUE(raw) << errText(raw);
  EXPECT_EQ(count(**raw, "PRAGMA user_version"), 0);
  EXPECT_EQ(count(**raw, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'ip_queue'"), 0);
}

// ---- Clock and time text ---------------------------------------------------

TEST_F(ConnectionTest, NowTruncatesToWholeMilliseconds) {
  const WallTime base = at(2024, 5, 1, 10);
  FakeClock clock(base);
  auto db = open(clock);
  ASSERT_TRUE(db);
  struct Case {
    std::chrono::nanoseconds offset;
    std::chrono::milliseconds want;
  } cases[] = {
      {123900us, 123ms},  // x.1239 s: truncated, not rounded
      {0ns, 0ms},
      {999999ns, 0ms},
      {1000001ns, 1ms},
      {999999999ns, 999ms},
  };
  for (const auto& c : cases) {
    clock.SetWall(base + c.offset);
    WallTime now = db->Now();
    EXPECT_EQ(now, base + c.want) << c.offset.count();
    EXPECT_EQ(now.time_since_epoch() % 1ms, 0ns);
  }
  clock.SetWall(base + 123900us);
  EXPECT_EQ(timeToDB(db->Now()), "2024-05-01T10:00:00.123Z");
}

TEST(StoreTimeText, TimeToDB) {
  const WallTime t = at(2024, 5, 1, 10);
  struct Case {
    WallTime t;
    const char* want;
  } cases[] = {
      {t, "2024-05-01T10:00:00Z"},
      {t + 120ms, "2024-05-01T10:00:00.12Z"},
      {t + 1ms, "2024-05-01T10:00:00.001Z"},
      {t + 123456789ns, "2024-05-01T10:00:00.123456789Z"},
      {t + 1ns, "2024-05-01T10:00:00.000000001Z"},
      {at(1999, 12, 31, 23, 59, 59) + 500ms, "1999-12-31T23:59:59.5Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(timeToDB(c.t), c.want);

  // A time read from text with an offset is the same instant, written in UTC.
  auto p = nullStringToTimePtr("2024-05-01T12:00:00+02:00", true);
  ASSERT_TRUE(p && *p) << errText(p);
  EXPECT_EQ(**p, t);
  EXPECT_EQ(timeToDB(**p), "2024-05-01T10:00:00Z");
}

TEST(StoreTimeText, NullStringToTimePtr) {
  struct Case {
    const char* text;
    bool valid;
    const char* want;  // time text form of the result; "" for no time, nullptr for an error
  } cases[] = {
      {"2024-05-01T10:00:00Z", false, ""},
      {"garbage", false, ""},
      {"", true, ""},
      {"2024-05-01T10:00:00Z", true, "2024-05-01T10:00:00Z"},
      {"2024-05-01 10:00:00", true, "2024-05-01T10:00:00Z"},
      {"2024-05-01T10:00:00", true, "2024-05-01T10:00:00Z"},
      {"2024-05-01 10:00", true, "2024-05-01T10:00:00Z"},
      {"2024-05-01", true, "2024-05-01T00:00:00Z"},
      {"2024-05-01T10:00:00.120Z", true, "2024-05-01T10:00:00.12Z"},
      {"2024-05-01 10:00:00.123456789123", true, "2024-05-01T10:00:00.123456789Z"},
      {"2024-05-01T12:30:00.5+02:00", true, "2024-05-01T10:30:00.5Z"},
      {"2024-05-01 09:00:00-01:30", true, "2024-05-01T10:30:00Z"},
      {"2024-05-01T00:30:00+01:00", true, "2024-04-30T23:30:00Z"},
      {"garbage", true, nullptr},
      {"2024-05-01T10:00:00Zx", true, nullptr},
      {"2024-05-01T", true, nullptr},
      {"2024-13-01", true, nullptr},
      {"2023-02-29", true, nullptr},
      {"2024-05-01T25:00:00Z", true, nullptr},
      {"2024-05-01T10:00:00.Z", true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + (c.valid ? "" : " (NULL)"));
    auto r = nullStringToTimePtr(c.text, c.valid);
    if (c.want == nullptr) {
      EXPECT_FALSE(r.has_value());
      continue;
    }
    ASSERT_TRUE(r.has_value()) << errText(r);
    if (*c.want == '\0') {
      EXPECT_FALSE(r->has_value());
    } else {
      ASSERT_TRUE(r->has_value());
      EXPECT_EQ(timeToDB(**r), c.want);
    }
  }
}

TEST_F(ConnectionTest, RowTimeColumns) {
  auto db = open();
  ASSERT_TRUE(db);
  auto q = db->Query(bg(), "SELECT NULL, '', '2024-05-01 10:00:00', 'garbage'", {}, [](const Row& row) -> Status {
    auto null_col = row.Time(0);
    EXPECT_TRUE(null_col && !*null_col) << errText(null_col);
    auto empty_col = row.Time(1);
    EXPECT_TRUE(empty_col && !*empty_col) << errText(empty_col);
    auto t = row.Time(2);
    EXPECT_TRUE(t && *t && **t == at(2024, 5, 1, 10)) << errText(t);
    EXPECT_FALSE(row.Time(3).has_value());
    EXPECT_FALSE(row.RequiredTime(0).has_value());
    auto req = row.RequiredTime(2);
    EXPECT_TRUE(req && *req == at(2024, 5, 1, 10)) << errText(req);
    return platform::OK();
  });
  ASSERT_TRUE(q) << errText(q);
}

// ---- Check types and sources -----------------------------------------------

TEST(StoreNames, CheckFamilyLevelAndInboundSource) {
  struct Family {
    const char* type;
    const char* want;
  } families[] = {
      {"tcp-443", "tcp"}, {"https", "https"}, {"-x", "-x"}, {"", ""}, {"tls-8443", "tls"}, {"a-b-c", "a"},
  };
  for (const auto& c : families) EXPECT_EQ(CheckFamily(c.type), c.want) << c.type;

  struct Level {
    const char* source;
    const char* want;
  } levels[] = {
      {"egress", "egress"},          {"Egress", ""},          {"egress-1", ""},
      {"inbound-site-", "ingress"},  {"inbound-site-7", "ingress"}, {"inbound", ""},
      {"inbound-site", ""},          {"", ""},
  };
  for (const auto& c : levels) EXPECT_EQ(CheckLevel(c.source), c.want) << c.source;

  EXPECT_EQ(InboundSource(3), "inbound-site-3");
  EXPECT_EQ(InboundSource(12), "inbound-site-12");
  EXPECT_EQ(CheckLevel(InboundSource(1)), "ingress");
}

// ---- freeValidatorSQL --------------------------------------------------------

TEST_F(ConnectionTest, FreeValidatorSQL) {
  auto db = open();
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Exec(bg(), "INSERT INTO ip_queue (id, ip_address, sequence) VALUES (1, '10.0.0.1', 1), (2, '10.0.0.2', 2)"));
  const std::string old_time = "2024-01-01T00:00:00Z";
  const std::string now = "2024-05-01T10:00:00.5Z";

  struct Case {
    const char* name;
    const char* state;
    std::optional<int64_t> holds;
    const char* want_state;
    std::optional<int64_t> want_holds;
    bool updated;
  } cases[] = {
      {"holds another row", "assigned", 2, "assigned", 2, false},
      {"holds no row", "idle", std::nullopt, "idle", std::nullopt, false},
      {"unreachable holder", "unreachable", 1, "unreachable", std::nullopt, true},
      {"assigned holder", "assigned", 1, "idle", std::nullopt, true},
      {"checking holder", "checking", 1, "idle", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db->Exec(bg(), "DELETE FROM validators"));
    ASSERT_TRUE(db->Exec(bg(), "INSERT INTO validators (validator_id, state, current_ip_id, updated_at) VALUES (?, ?, ?, ?)",
                         {"v-1", c.state, c.holds, old_time}));
    // Another validator on the same row is never touched.
    ASSERT_TRUE(db->Exec(bg(), "INSERT INTO validators (validator_id, state, current_ip_id, updated_at) VALUES ('v-other', 'assigned', 1, ?)",
                         {old_time}));

    auto r = db->Exec(bg(), freeValidatorSQL(), {now, "v-1", 1});
    ASSERT_TRUE(r) << errText(r);

    EXPECT_EQ(text(*db, "SELECT state FROM validators WHERE validator_id = 'v-1'"), c.want_state);
    EXPECT_EQ(text(*db, "SELECT current_ip_id FROM validators WHERE validator_id = 'v-1'"),
              c.want_holds ? std::to_string(*c.want_holds) : "<null>");
    EXPECT_EQ(text(*db, "SELECT updated_at FROM validators WHERE validator_id = 'v-1'"), c.updated ? now : old_time);
    EXPECT_EQ(text(*db, "SELECT state || '/' || current_ip_id || '/' || updated_at FROM validators WHERE validator_id = 'v-other'"),
              "assigned/1/" + old_time);
  }
}

// ---- Transactions ----------------------------------------------------------

TEST_F(ConnectionTest, InTxCommitsOrRollsBack) {
  auto db = open();
  ASSERT_TRUE(db);

  auto ok = db->InTx(bg(), [&](Tx& tx) -> Status { return insertIP(tx, "10.0.0.1"); });
  ASSERT_TRUE(ok) << errText(ok);
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM ip_queue WHERE ip_address = '10.0.0.1'"), 1);

  auto failed = db->InTx(bg(), [&](Tx& tx) -> Status {
    PLATFORM_RETURN_IF_ERROR(insertIP(tx, "10.0.0.2"));
    return platform::Fail(platform::Error("caller gave up"));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "caller gave up");
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM ip_queue WHERE ip_address = '10.0.0.2'"), 0);

  // InTx hands back the value of a Result.
  auto value = db->InTx(bg(), [&](Tx& tx) -> Result<int64_t> {
    auto r = tx.Exec(bg(), "INSERT INTO ip_queue (ip_address, sequence) VALUES ('10.0.0.3', 1)");
    if (!r) return platform::Fail(r.error());
    return r->last_insert_id;
  });
  ASSERT_TRUE(value) << errText(value);
  EXPECT_EQ(count(*db, "SELECT id FROM ip_queue WHERE ip_address = '10.0.0.3'"), *value);
}

TEST_F(ConnectionTest, TxDestroyedWithoutCommitRollsBack) {
  auto db = open();
  ASSERT_TRUE(db);
  {
    auto tx = db->Begin(bg());
    ASSERT_TRUE(tx) << errText(tx);
    ASSERT_TRUE(insertIP(**tx, "10.0.0.1"));
  }
  // The connection was given back and the row is gone.
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM ip_queue"), 0);
  ASSERT_TRUE(insertIP(*db, "10.0.0.2"));
}

TEST_F(ConnectionTest, FailuresInsideATransactionLeaveNothingBehind) {
  auto db = open();
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->ExecScript(bg(),
                             "CREATE TEMP TRIGGER boom BEFORE INSERT ON ip_queue WHEN NEW.ip_address = '10.0.0.99' "
                             "BEGIN SELECT RAISE(ABORT, 'boom'); END;"));

  // A statement that fails half way through the transaction.
  auto s = db->InTx(bg(), [&](Tx& tx) -> Status {
    PLATFORM_RETURN_IF_ERROR(insertIP(tx, "10.0.0.1"));
    PLATFORM_RETURN_IF_ERROR(insertIP(tx, "10.0.0.99"));
    return platform::OK();
  });
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().text().find("boom"), std::string::npos) << s.error().text();
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM ip_queue"), 0);

  // A commit that fails (a deferred foreign key): rolled back, connection free.
  s = db->InTx(bg(), [&](Tx& tx) -> Status {
    PLATFORM_RETURN_IF_ERROR(insertIP(tx, "10.0.0.2"));
    PLATFORM_RETURN_IF_ERROR(tx.ExecScript(bg(), "PRAGMA defer_foreign_keys = ON"));
    auto r = tx.Exec(bg(), "INSERT INTO validators (validator_id, current_ip_id) VALUES ('v-1', 999)");
    if (!r) return platform::Fail(r.error());
    return platform::OK();
  });
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().text().find("FOREIGN KEY"), std::string::npos) << s.error().text();
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM ip_queue"), 0);
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM validators"), 0);

  auto next = db->Begin(bg());
  ASSERT_TRUE(next) << errText(next);
  ASSERT_TRUE(insertIP(**next, "10.0.0.3"));
  ASSERT_TRUE((*next)->Commit());
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM ip_queue"), 1);
}

TEST_F(ConnectionTest, EndedTransactionRefusesFurtherUse) {
  auto db = open();
  ASSERT_TRUE(db);
  for (bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "after commit" : "after rollback");
    auto tx = db->Begin(bg());
    ASSERT_TRUE(tx) << errText(tx);
    ASSERT_TRUE(commit ? (*tx)->Commit() : (*tx)->Rollback());
    EXPECT_FALSE((*tx)->Commit());
    EXPECT_FALSE((*tx)->Exec(bg(), "SELECT 1"));
    EXPECT_FALSE((*tx)->Query(bg(), "SELECT 1", {}, [](const Row&) { return platform::OK(); }));
    EXPECT_TRUE((*tx)->Rollback()) << "rollback of an ended transaction is a no-op";
    // The ended transaction holds nothing: the handle is free for this thread.
    EXPECT_TRUE(insertIP(*db, commit ? "10.0.0.1" : "10.0.0.2"));
  }
}

TEST_F(ConnectionTest, CancelledContextFailsWithoutHoldingTheConnection) {
  auto db = open();
  ASSERT_TRUE(db);
  auto ctx = Context::WithCancel(bg());
  ctx->Cancel();

  auto tx = db->Begin(ctx);
  ASSERT_FALSE(tx);
  EXPECT_TRUE(platform::Is(tx.error(), platform::ErrCanceled)) << tx.error().text();
  auto e = insertIP(*db, "10.0.0.1", ctx);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text(), "context canceled");

  EXPECT_TRUE(insertIP(*db, "10.0.0.2"));
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM ip_queue"), 1);
}

// ---- Re-entrancy -----------------------------------------------------------

TEST_F(ConnectionTest, CallsFromTheHoldingThreadFailAtOnce) {
  auto db = open();
  ASSERT_TRUE(db);
  ASSERT_TRUE(insertIP(*db, "10.0.0.1"));

  // Should a call wait for the connection instead of failing, the deadline
  // ends the wait and the kind check below fails.
  auto guard = Context::WithTimeout(bg(), 10s);
  struct Call {
    const char* name;
    std::function<Status()> run;
  } calls[] = {
      {"Exec", [&] { return insertIP(*db, "10.0.0.9", guard); }},
      {"Query", [&] { return db->Query(guard, "SELECT 1", {}, [](const Row&) { return platform::OK(); }); }},
      {"QueryInt",
       [&]() -> Status {
         auto r = db->QueryInt(guard, "SELECT 1");
         if (!r) return platform::Fail(r.error());
         return platform::OK();
       }},
      {"ExecScript", [&] { return db->ExecScript(guard, "SELECT 1; SELECT 2;"); }},
      {"Begin",
       [&]() -> Status {
         auto r = db->Begin(guard);
         if (!r) return platform::Fail(r.error());
         return platform::OK();
       }},
      {"Close", [&] { return db->Close(); }},
  };

  for (const auto& c : calls) {
    SCOPED_TRACE(c.name);
    // Inside a transaction.
    auto s = db->InTx(bg(), [&](Tx& tx) -> Status {
      auto inner = c.run();
      EXPECT_FALSE(inner);
      if (!inner) {
        EXPECT_TRUE(platform::Is(inner.error(), ErrReentrant)) << inner.error().text();
      }
      return insertIP(tx, std::string("10.1.0.") + std::to_string(&c - calls));
    });
    EXPECT_TRUE(s) << errText(s);

    // Inside a row callback of a plain query.
    int rows = 0;
    auto q = db->Query(bg(), "SELECT ip_address FROM ip_queue", {}, [&](const Row&) -> Status {
      rows++;
      auto inner = c.run();
      EXPECT_FALSE(inner);
      if (!inner) {
        EXPECT_TRUE(platform::Is(inner.error(), ErrReentrant)) << inner.error().text();
      }
      return platform::OK();
    });
    EXPECT_TRUE(q) << errText(q);
    EXPECT_GT(rows, 0);
  }

  // Nothing was closed and every transaction committed.
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM ip_queue WHERE ip_address LIKE '10.1.0.%'"), 6);
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM ip_queue WHERE ip_address = '10.0.0.9'"), 0);
  ASSERT_TRUE(db->Close());
}

// ---- Concurrency -----------------------------------------------------------

// A caller that releases the connection and asks for it again at once must
// queue behind the callers already waiting, or a busy reader starves writers.
TEST_F(ConnectionTest, ConnectionGoesToWaitersInArrivalOrder) {
  auto db = open();
  ASSERT_TRUE(db);
  auto tx = db->Begin(bg());
  ASSERT_TRUE(tx) << errText(tx);
  auto writer = std::async(std::launch::async, [&] { return insertIP(*db, "10.0.0.9"); });
  platform::WaitUntil(
      [&] { return db->Waiting() != 0 || writer.wait_for(0ms) == std::future_status::ready; },
      "the writer's wait for the connection");
  ASSERT_EQ(db->Waiting(), 1u);
  ASSERT_TRUE((*tx)->Commit());
  auto n = db->QueryInt(bg(), "SELECT COUNT(*) FROM ip_queue WHERE ip_address = '10.0.0.9'");
  ASSERT_TRUE(n) << errText(n);
  EXPECT_EQ(*n, 1) << "the waiting writer was overtaken";
  EXPECT_TRUE(platform::GetReady(writer, "the writer"));
}

TEST_F(ConnectionTest, WaiterGivesUpWhenItsContextIsCancelled) {
  auto db = open();
  ASSERT_TRUE(db);
  auto tx = db->Begin(bg());
  ASSERT_TRUE(tx) << errText(tx);
  ASSERT_TRUE(insertIP(**tx, "10.0.0.1"));

  auto ctx = Context::WithCancel(bg());
  auto cancelled = std::async(std::launch::async, [&] { return insertIP(*db, "10.0.0.2", ctx); });
  auto patient = std::async(std::launch::async, [&] { return insertIP(*db, "10.0.0.3"); });

  // While the transaction is held neither call gets through.
  EXPECT_EQ(cancelled.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(patient.wait_for(0ms), std::future_status::timeout);

  ctx->Cancel();
  bool prompt = cancelled.wait_for(10s) == std::future_status::ready;
  EXPECT_TRUE(prompt) << "the cancelled waiter is still waiting";
  EXPECT_EQ(patient.wait_for(0ms), std::future_status::timeout);

  ASSERT_TRUE((*tx)->Commit());
  auto s = platform::GetReady(cancelled, "the cancelled waiter");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "context canceled");
  EXPECT_TRUE(platform::Is(s.error(), platform::ErrCanceled));
  auto p = platform::GetReady(patient, "the patient waiter");
  EXPECT_TRUE(p) << errText(p);

  EXPECT_EQ(text(*db, "SELECT group_concat(ip_address, ',') FROM (SELECT ip_address FROM ip_queue ORDER BY ip_address)"),
            "10.0.0.1,10.0.0.3");
}

// A release hands the connection to the next waiter alone: 100 callers in
// line behind one transaction are woken 100 times in all, once each. Were
// every waiter woken on each release, it would be about 100²/2 times.
TEST_F(ConnectionTest, ReleaseWakesOnlyTheNextWaiter) {
  auto db = open();
  ASSERT_TRUE(db);
  constexpr int kWaiters = 100;
  auto guard = Context::WithTimeout(bg(), 60s);
  auto tx = db->Begin(bg());
  ASSERT_TRUE(tx) << errText(tx);

  std::atomic<int> failures{0};
  uint64_t before = 0;
  {
    std::vector<platform::TestThread> threads;
    for (int i = 0; i < kWaiters; i++) {
      threads.emplace_back([&, i] {
        auto s = db->Query(guard, "SELECT 1", {}, [](const Row&) { return platform::OK(); });
        if (!s) {
          ADD_FAILURE() << "waiter " << i << ": " << s.error().text();
          failures++;
        }
      });
    }
    ASSERT_TRUE(platform::WaitUntil([&] { return db->Waiting() == kWaiters; }, "every caller in line"));
    before = db->Wakeups();
    EXPECT_TRUE((*tx)->Commit());
    for (auto& t : threads) t.join("a caller in line");
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(db->Wakeups() - before, uint64_t(kWaiters)) << "the releases woke more waiters than they handed on to";
}

// A waiter whose context ends leaves the line at once, wherever it stands;
// the others keep their order.
TEST_F(ConnectionTest, CancelledWaiterLeavesTheLineAndTheOthersKeepTheirOrder) {
  auto db = open();
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Exec(bg(), "CREATE TABLE arrivals (seq INTEGER PRIMARY KEY, who INTEGER)"));
  constexpr int kWaiters = 5;
  struct Case {
    const char* name;
    int cancelled;
    const char* order;  // of the others' statements
  } cases[] = {
      {"first", 0, "1,2,3,4"},
      {"middle", 2, "0,1,3,4"},
      {"last", 4, "0,1,2,3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db->Exec(bg(), "DELETE FROM arrivals"));
    auto guard = Context::WithTimeout(bg(), 60s);
    auto tx = db->Begin(bg());
    ASSERT_TRUE(tx) << errText(tx);
    std::vector<ContextPtr> ctxs;
    std::vector<std::future<Result<ExecResult>>> calls;
    for (int i = 0; i < kWaiters; i++) {
      ctxs.push_back(Context::WithCancel(guard));
      calls.push_back(std::async(std::launch::async, [&, i, ctx = ctxs.back()] {
        return db->Exec(ctx, "INSERT INTO arrivals (who) VALUES (?)", {i});
      }));
      // One at a time, so that the line's order is known.
      platform::WaitUntil([&] { return db->Waiting() == size_t(i) + 1; }, "the caller in line");
    }
    ctxs[c.cancelled]->Cancel();
    bool prompt = calls[c.cancelled].wait_for(30s) == std::future_status::ready;
    EXPECT_TRUE(prompt) << "the cancelled waiter is still waiting";
    EXPECT_EQ(db->Waiting(), size_t(kWaiters - 1));
    EXPECT_TRUE((*tx)->Commit());
    for (int i = 0; i < kWaiters; i++) {
      auto r = platform::GetReady(calls[i], "caller " + std::to_string(i) + " in line");
      if (i == c.cancelled) {
        ASSERT_FALSE(r);
        EXPECT_TRUE(platform::Is(r.error(), platform::ErrCanceled)) << r.error().text();
      } else {
        EXPECT_TRUE(r) << i << ": " << errText(r);
      }
    }
    EXPECT_EQ(text(*db, "SELECT group_concat(who, ',') FROM (SELECT who FROM arrivals ORDER BY seq)"), c.order);
  }
}

// A waiter whose context ends just as the connection is handed to it hands
// the connection on: the one behind it gets it, and the cancelled call has
// done nothing.
TEST_F(ConnectionTest, WaiterCancelledAsItIsHandedTheConnectionHandsItOn) {
  auto db = open();
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Exec(bg(), "CREATE TABLE arrivals (seq INTEGER PRIMARY KEY, who TEXT)"));
  auto guard = Context::WithTimeout(bg(), 60s);
  auto tx = db->Begin(bg());
  ASSERT_TRUE(tx) << errText(tx);
  auto first = Context::WithCancel(guard);
  std::atomic<bool> handed_first{false};
  // Runs on the thread of each waiter handed the connection: the first one's
  // context ends there, after the hand-off and before it looks.
  db->SetHandedHookForTesting([&] {
    if (!handed_first.exchange(true)) first->Cancel();
  });
  auto cancelled = std::async(std::launch::async, [&] {
    return db->Exec(first, "INSERT INTO arrivals (who) VALUES ('first')");
  });
  ASSERT_TRUE(platform::WaitUntil([&] { return db->Waiting() == 1; }, "the first in line"));
  auto next = std::async(std::launch::async, [&] {
    return db->Exec(guard, "INSERT INTO arrivals (who) VALUES ('second')");
  });
  ASSERT_TRUE(platform::WaitUntil([&] { return db->Waiting() == 2; }, "the second in line"));
  EXPECT_TRUE((*tx)->Commit());

  auto a = platform::GetReady(cancelled, "the waiter cancelled as it was handed the connection");
  ASSERT_FALSE(a) << "the cancelled waiter ran its statement";
  EXPECT_TRUE(platform::Is(a.error(), platform::ErrCanceled)) << a.error().text();
  auto b = platform::GetReady(next, "the waiter behind it");
  EXPECT_TRUE(b) << errText(b);
  db->SetHandedHookForTesting(nullptr);
  EXPECT_TRUE(handed_first.load());
  EXPECT_EQ(text(*db, "SELECT group_concat(who, ',') FROM arrivals"), "second");
  EXPECT_EQ(db->Waiting(), 0u);
}

// Close turns away every waiter at once, even while a transaction still
// holds the connection, and closes once the transaction has ended.
TEST_F(ConnectionTest, CloseFailsEveryWaiter) {
  auto db = open();
  ASSERT_TRUE(db);
  constexpr int kWaiters = 50;
  auto guard = Context::WithTimeout(bg(), 60s);
  auto tx = db->Begin(bg());
  ASSERT_TRUE(tx) << errText(tx);
  std::vector<std::future<Status>> waiters;
  for (int i = 0; i < kWaiters; i++) {
    waiters.push_back(std::async(std::launch::async, [&, i] {
      return insertIP(*db, "10.2.0." + std::to_string(i), guard);
    }));
  }
  ASSERT_TRUE(platform::WaitUntil([&] { return db->Waiting() == kWaiters; }, "every caller in line"));
  auto closer = std::async(std::launch::async, [&] { return db->Close(); });
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  for (int i = 0; i < kWaiters; i++) {
    bool prompt = waiters[i].wait_until(deadline) == std::future_status::ready;
    EXPECT_TRUE(prompt) << "waiter " << i << " still waits while Close runs";
    if (!prompt) continue;
    auto s = waiters[i].get();
    ASSERT_FALSE(s) << "waiter " << i << " got the connection during Close";
    EXPECT_TRUE(platform::Is(s.error(), ErrClosed)) << s.error().text();
  }
  EXPECT_EQ(db->Waiting(), 0u);
  EXPECT_EQ(closer.wait_for(0ms), std::future_status::timeout) << "Close did not wait for the transaction";
  auto late = insertIP(*db, "10.2.1.1", guard);
  ASSERT_FALSE(late);
  EXPECT_TRUE(platform::Is(late.error(), ErrClosed)) << late.error().text();

  // The transaction still works and commits.
  EXPECT_TRUE(insertIP(**tx, "10.2.2.1"));
  EXPECT_TRUE((*tx)->Commit());
  auto c = platform::GetReady(closer, "Close once the transaction had ended");
  EXPECT_TRUE(c) << errText(c);
  tx->reset();
  db.reset();

  auto again = open();
  ASSERT_TRUE(again);
  EXPECT_EQ(count(*again, "SELECT COUNT(*) FROM ip_queue"), 1);
}

// A caller waits behind at most a builder step or two while the derived
// tables are built, so no step may cover far more than its share. Each
// stretch of the build (a run, a part) begins with a narrow step whatever
// the last stretch's steps had grown to: here 200 small runs, each taken
// in one cheap step, are followed by the checked cycles of every address,
// which a step as wide as the runs' last would cover whole.
TEST_F(ConnectionTest, EachStretchOfABuildBeginsWithANarrowStep) {
  constexpr int64_t kAddresses = 40000;
  constexpr int64_t kPerRun = 200;
  ASSERT_NO_FATAL_FAILURE(makeOlderFile(kAddresses, kPerRun));

  auto db = open();  // starts the builder
  ASSERT_TRUE(db);
  // The builder's progress through the checked cycles, watched from a
  // connection of the test's own (it reads without waiting for the store's).
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path_.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  struct Closer {
    sqlite3* c;
    ~Closer() { sqlite3_close(c); }
  } closer{reader};
  sqlite3_busy_timeout(reader, 5000);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(reader, "SELECT upto FROM registry_cycles_progress WHERE id = 1", -1, &st, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(reader);
  std::vector<int64_t> seen;
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (seen.empty() || seen.back() != kStatsCovered) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the build did not end";
    if (sqlite3_step(st) == SQLITE_ROW) {
      const int64_t upto = sqlite3_column_int64(st, 0);
      if (seen.empty() || seen.back() != upto) seen.push_back(upto);
    }
    sqlite3_reset(st);
    std::this_thread::sleep_for(100us);
  }
  sqlite3_finalize(st);
  auto ready = Context::WithTimeout(bg(), 60s);
  ASSERT_TRUE(db->WaitRegistryStatsReady(ready));

  // The first step of the checked cycles covers the builder's first width
  // (256 registry ids); a few steps may pass unseen between two looks.
  auto first = std::find_if(seen.begin(), seen.end(), [](int64_t v) { return v > 0; });
  ASSERT_NE(first, seen.end());
  const int64_t covered = *first == kStatsCovered ? kAddresses : std::min(kAddresses, *first - 1);
  EXPECT_LE(covered, 16 * 256) << "the checked cycles began with a step over " << covered
                               << " addresses: the width the runs' steps had grown to";
  EXPECT_GT(seen.size(), 4u) << "the checked cycles were built in " << seen.size() - 1 << " steps";
}

// While the derived tables are rebuilt, a caller waits behind at most one
// step of each builder (the statistics' and the digests'): a builder that
// lets go of the connection queues behind those already waiting rather
// than taking it straight back. Counted in steps: those that took the
// connection between the call's start and the moment its row callback runs
// (it holds the connection then).
TEST_F(ConnectionTest, ACallerDuringARebuildWaitsBehindAtMostOneStepOfEachBuilder) {
  ASSERT_NO_FATAL_FAILURE(makeOlderFile(40000, 200));
  auto db = open();  // starts the builders
  ASSERT_TRUE(db);
  constexpr uint64_t kBuilders = 2;
  int64_t calls = 0;
  const uint64_t first = db->BuilderSteps();
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (!db->RegistryStatsReady()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the rebuild did not end";
    ASSERT_TRUE(db->Query(bg(), "SELECT 1", {}, [&](const Row&) { return platform::OK(); }));
    calls++;
    std::this_thread::sleep_for(1ms);  // room for the builders between calls
  }
  const uint64_t steps = db->BuilderSteps() - first;
  EXPECT_GE(steps, 20u) << "the rebuild took too few steps to tell anything";
  EXPECT_GE(calls, 10) << "too few calls were made during the rebuild";
  // Counted by the lock from the moment a caller joins its line, so a caller
  // that the machine kept from the line counts nothing it did not wait behind.
  // In arrival order a caller waits behind at most the step holding the
  // connection and one step of each other builder in line: kBuilders in all.
  const uint64_t most = db->MostBuilderStepsWaitedBehind();
  EXPECT_LE(most, kBuilders) << "a caller waited behind " << most << " builder steps (" << calls
                             << " calls during a rebuild of " << steps << " steps)";
}

// Bulk steps (a listing's reads) give way to short calls: when one ends,
// every short caller then in line goes before the next bulk step, so a
// short call waits behind at most one bulk step however many are queued,
// and a short caller that joins after a bulk step ended waits for the next
// one, so that bulk steps are not starved. The line is formed one caller at
// a time behind a holder whose row callback waits for it; each caller notes
// its name when it holds the connection.
TEST_F(ConnectionTest, ShortCallsPassBulkStepsButWaitBehindAtMostOne) {
  auto db = open();
  ASSERT_TRUE(db);
  struct Case {
    const char* name;
    std::string holder;  // "B" bulk, "S" short or "G" under GiveWay
    std::string line;    // in arrival order
    std::string order;   // in which they held the connection, the holder first
    uint64_t most;       // bulk steps a short caller waited behind, in this case and those before
  } cases[] = {
      {"shorts only: arrival order", "S", "SSS", "H0,1,2", 0},
      {"bulk only: arrival order", "B", "BBB", "H0,1,2", 0},
      {"behind a bulk step", "B", "BBSSBS", "H2,3,5,0,1,4", 0},
      {"behind a short holder", "S", "BBSBS", "H0,2,4,1,3", 1},
      // G: a plain call from a thread under GiveWay is a bulk step too.
      {"background work gives way", "G", "GGSSGS", "H2,3,5,0,1,4", 1},
      {"background work behind a short holder", "S", "GBSGS", "H0,2,4,1,3", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto guard = Context::WithTimeout(bg(), 60s);
    std::mutex mu;
    std::vector<std::string> order;
    auto call = [&](char kind, std::string name, std::function<void()> held) {
      return std::async(std::launch::async, [&, kind, name, held] {
        DB::BulkReads reads(*db);
        std::optional<DB::GiveWay> giveWay;
        if (kind == 'G') giveWay.emplace();
        Execer& ex = kind == 'B' ? static_cast<Execer&>(reads) : static_cast<Execer&>(*db);
        return ex.Query(guard, "SELECT 1", {}, [&](const Row&) {
          {
            std::lock_guard lk(mu);
            order.push_back(name);
          }
          if (held) held();
          return platform::OK();
        });
      });
    };
    std::vector<std::future<platform::Status>> calls;
    std::atomic<bool> formed{false};  // the whole line has been seen
    calls.push_back(call(c.holder[0], "H", [&] {
      EXPECT_TRUE(platform::WaitUntil([&] { return formed.load(); }, "the line behind the holder"));
    }));
    ASSERT_TRUE(platform::WaitUntil([&] {
      std::lock_guard lk(mu);
      return !order.empty();
    }, "the holder"));
    for (size_t i = 0; i < c.line.size(); i++) {
      calls.push_back(call(c.line[i], std::to_string(i), nullptr));
      ASSERT_TRUE(platform::WaitUntil([&] { return db->Waiting() == i + 1; }, "the caller in line"))
          << "caller " << i << ", waiting " << db->Waiting();
    }
    formed = true;
    for (auto& f : calls) EXPECT_TRUE(platform::GetReady(f, "a caller"));
    std::string got;
    for (const auto& n : order) got += (got.empty() || got == "H" ? "" : ",") + n;
    EXPECT_EQ(got, c.order);
    EXPECT_EQ(db->MostBulkStepsWaitedBehind(), c.most);
  }

  // A short caller that joins while the shorts let in by a bulk step run
  // waits for the next bulk step.
  auto guard = Context::WithTimeout(bg(), 60s);
  std::mutex mu;
  std::vector<std::string> order;
  auto note = [&](const std::string& name) {
    std::lock_guard lk(mu);
    order.push_back(name);
  };
  std::future<platform::Status> late;
  auto bulkHolder = std::async(std::launch::async, [&] {
    DB::BulkReads reads(*db);
    return reads.Query(guard, "SELECT 1", {}, [&](const Row&) {
      note("bulk holder");
      EXPECT_TRUE(platform::WaitUntil([&] { return db->Waiting() == 2; }, "a short and a bulk caller in line"));
      return platform::OK();
    });
  });
  ASSERT_TRUE(platform::WaitUntil([&] {
    std::lock_guard lk(mu);
    return !order.empty();
  }, "the bulk holder"));
  auto early = std::async(std::launch::async, [&] {
    return db->Query(guard, "SELECT 1", {}, [&](const Row&) {
      note("early short");
      // Joins now, behind the bulk caller.
      late = std::async(std::launch::async, [&] {
        return db->Query(guard, "SELECT 1", {}, [&](const Row&) {
          note("late short");
          return platform::OK();
        });
      });
      EXPECT_TRUE(platform::WaitUntil([&] { return db->Waiting() == 2; }, "the late short in line"));
      return platform::OK();
    });
  });
  ASSERT_TRUE(platform::WaitUntil([&] { return db->Waiting() == 1; }, "the early short in line"));
  auto bulk = std::async(std::launch::async, [&] {
    DB::BulkReads reads(*db);
    return reads.Query(guard, "SELECT 1", {}, [&](const Row&) {
      note("bulk");
      return platform::OK();
    });
  });
  EXPECT_TRUE(platform::GetReady(bulkHolder, "the bulk holder"));
  EXPECT_TRUE(platform::GetReady(early, "the early short"));
  EXPECT_TRUE(platform::GetReady(bulk, "the bulk caller"));
  ASSERT_TRUE(late.valid());
  EXPECT_TRUE(platform::GetReady(late, "the late short"));
  EXPECT_EQ(order, (std::vector<std::string>{"bulk holder", "early short", "bulk", "late short"}));
}

TEST_F(ConnectionTest, ConcurrentSmallInsertsAllLand) {
  auto db = open();
  ASSERT_TRUE(db);
  constexpr int kThreads = 8;
  constexpr int kEach = 40;
  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; i++) {
          std::string ip = "10." + std::to_string(t) + ".0." + std::to_string(i);
          Status s = i % 2 == 0 ? insertIP(*db, ip)
                                : db->InTx(bg(), [&](Tx& tx) -> Status { return insertIP(tx, ip); });
          if (!s) {
            ADD_FAILURE() << ip << ": " << s.error().text();
            failures++;
          }
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM ip_queue"), kThreads * kEach);
}

TEST_F(ConnectionTest, LongQueryIsInterruptedByCancellation) {
  auto db = open();
  ASSERT_TRUE(db);
  constexpr std::string_view kLong =
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 1000000000) "
      "SELECT COUNT(*) FROM c";

  struct Case {
    const char* name;
    bool in_tx;
  } cases[] = {{"plain query", false}, {"query in a transaction", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = Context::WithCancel(bg());
    std::atomic<bool> started{false};
    auto run = std::async(std::launch::async, [&]() -> Status {
      auto body = [&](Execer& x) -> Status {
        started = true;
        auto r = x.QueryInt(ctx, kLong);
        if (!r) return platform::Fail(r.error());
        return platform::Fail(platform::Error("the query ran to its end"));
      };
      if (!c.in_tx) return body(*db);
      return db->InTx(bg(), [&](Tx& tx) -> Status {
        PLATFORM_RETURN_IF_ERROR(insertIP(tx, "10.0.0.1"));
        return body(tx);
      });
    });
    platform::WaitUntil([&] { return started.load(); }, "the start of the query");
    std::this_thread::sleep_for(50ms);  // let the statement get going
    ctx->Cancel();
    auto s = platform::GetReady(run, "the interrupted query");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), "context canceled");
    EXPECT_TRUE(platform::Is(s.error(), platform::ErrCanceled));

    // The connection is usable again and nothing of the transaction stayed.
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM ip_queue"), 0);
    EXPECT_EQ(count(*db, "SELECT 41 + 1"), 42);
  }
}

// ---- Exec's row count ------------------------------------------------------------

// A statement that changes no row reports 0, not the count of the UPDATE
// before it.
TEST_F(ConnectionTest, ExecCountsOnlyTheRowsOfItsOwnStatement) {
  auto db = open();
  ASSERT_TRUE(db);
  struct Case {
    const char* sql;
    int64_t want;
  } cases[] = {
      {"UPDATE ip_queue SET updated_at = updated_at", 3},
      {"SELECT 1", 0},
      {"UPDATE ip_queue SET updated_at = updated_at WHERE id < 0", 0},
      {"UPDATE ip_queue SET updated_at = updated_at WHERE ip_address = '10.0.0.1'", 1},
      {"CREATE TABLE scratch (x)", 0},
      {"UPDATE ip_queue SET updated_at = updated_at", 3},
      {"PRAGMA user_version", 0},
      {"UPDATE ip_queue SET updated_at = updated_at", 3},
      {"DELETE FROM scratch", 0},
  };
  for (const char* ip : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) ASSERT_TRUE(insertIP(*db, ip));
  for (const auto& c : cases) {
    auto r = db->Exec(bg(), c.sql);
    ASSERT_TRUE(r) << c.sql << ": " << errText(r);
    EXPECT_EQ(r->rows_affected, c.want) << c.sql;
  }
}

// ---- Close -----------------------------------------------------------------

// SQLite's refusal to close is the caller's to see, and the handle is still
// released once it can be.
TEST(ConnClose, ReportsSQLiteRefusal) {
  std::string tmpl = (std::filesystem::path(::testing::TempDir()) / "conn_close_XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  Conn c;
  ASSERT_TRUE(c.Open(tmpl + "/c.db"));
  sqlite3_stmt* open_stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(c.raw(), "SELECT 1", -1, &open_stmt, nullptr), SQLITE_OK);
  auto s = c.Close();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "close sqlite: unable to close due to unfinalized statements or unfinished backups");
  EXPECT_FALSE(c.IsOpen());
  EXPECT_TRUE(c.Close()) << "closing twice is harmless";
  sqlite3_finalize(open_stmt);  // lets SQLite release the handle
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
}

TEST_F(ConnectionTest, CallsAfterCloseFailWithErrClosed) {
  auto db = open();
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Close());
  ASSERT_TRUE(db->Close()) << "closing twice is harmless";

  auto e = db->Exec(bg(), "SELECT 1");
  ASSERT_FALSE(e);
  EXPECT_TRUE(platform::Is(e.error(), ErrClosed)) << e.error().text();
  auto q = db->Query(bg(), "SELECT 1", {}, [](const Row&) { return platform::OK(); });
  ASSERT_FALSE(q);
  EXPECT_TRUE(platform::Is(q.error(), ErrClosed)) << q.error().text();
  auto s = db->ExecScript(bg(), "SELECT 1;");
  ASSERT_FALSE(s);
  EXPECT_TRUE(platform::Is(s.error(), ErrClosed)) << s.error().text();
  auto b = db->Begin(bg());
  ASSERT_FALSE(b);
  EXPECT_TRUE(platform::Is(b.error(), ErrClosed)) << b.error().text();
  auto t = db->InTx(bg(), [](Tx&) -> Status { return platform::OK(); });
  ASSERT_FALSE(t);
  EXPECT_TRUE(platform::Is(t.error(), ErrClosed)) << t.error().text();
}

TEST_F(ConnectionTest, CloseFromAnotherThreadWaitsForTheTransaction) {
  auto db = open();
  ASSERT_TRUE(db);
  auto tx = db->Begin(bg());
  ASSERT_TRUE(tx) << errText(tx);

  auto closer = std::async(std::launch::async, [&] { return db->Close(); });
  auto waiter = std::async(std::launch::async, [&] { return insertIP(*db, "10.0.0.2"); });
  EXPECT_EQ(closer.wait_for(50ms), std::future_status::timeout) << "Close did not wait for the transaction";

  // The transaction still works and commits (no ASSERT here: the waiting
  // threads must be let go whatever happens).
  EXPECT_TRUE(insertIP(**tx, "10.0.0.1"));
  EXPECT_TRUE((*tx)->Commit());
  auto c = platform::GetReady(closer, "Close");
  EXPECT_TRUE(c) << errText(c);
  // The other waiter either got in before Close or was turned away.
  auto w = platform::GetReady(waiter, "the waiter beside Close");
  if (!w) {
    EXPECT_TRUE(platform::Is(w.error(), ErrClosed)) << w.error().text();
  }
  tx->reset();

  auto e = insertIP(*db, "10.0.0.3");
  ASSERT_FALSE(e);
  EXPECT_TRUE(platform::Is(e.error(), ErrClosed)) << e.error().text();
  db.reset();

  auto again = open();
  ASSERT_TRUE(again);
  EXPECT_EQ(count(*again, "SELECT COUNT(*) FROM ip_queue WHERE ip_address = '10.0.0.1'"), 1);
  EXPECT_EQ(count(*again, "SELECT COUNT(*) FROM ip_queue WHERE ip_address = '10.0.0.3'"), 0);
}

// ---- Start-up adoption -----------------------------------------------------

TEST_F(ConnectionTest, OpenAdoptsUnfinishedQueueRows) {
  struct QueueRow {
    const char* ip;
    const char* state;
    std::optional<int64_t> run;
    std::optional<int64_t> want_run;
  };
  struct RunRow {
    int64_t id;
    const char* kind;
    const char* state;
  };
  struct Case {
    const char* name;
    std::vector<RunRow> runs;
    std::vector<QueueRow> rows;
    int64_t want_runs;  // runs after reopening
    int64_t want_open;  // open runs after reopening
    std::optional<int64_t> new_run;  // the manual run opened at start-up
  };
  const std::vector<Case> cases = {
      {"no open run: a manual one is opened",
       {},
       {{"10.0.0.1", "queued", std::nullopt, 1},
        {"10.0.0.2", "checking", std::nullopt, 1},
        {"10.0.0.3", "done", std::nullopt, std::nullopt}},
       1,
       1,
       1},
      {"only finalized runs: a manual one is opened",
       {{4, "auto", "finalized"}},
       {{"10.0.0.1", "queued", std::nullopt, 5}, {"10.0.0.2", "failed", std::nullopt, std::nullopt}},
       2,
       1,
       5},
      {"open runs: the newest open one is joined",
       {{1, "manual", "open"}, {2, "auto", "open"}, {3, "manual", "finalized"}},
       {{"10.0.0.1", "queued", std::nullopt, 2},
        {"10.0.0.2", "checking", std::nullopt, 2},
        {"10.0.0.3", "done", std::nullopt, std::nullopt},
        {"10.0.0.4", "queued", 1, 1}},
       3,
       2,
       std::nullopt},
      {"only finished orphans: no run",
       {},
       {{"10.0.0.1", "done", std::nullopt, std::nullopt},
        {"10.0.0.2", "failed", std::nullopt, std::nullopt},
        {"10.0.0.3", "occupied", std::nullopt, std::nullopt}},
       0,
       0,
       std::nullopt},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path_);
    std::filesystem::remove(path_ + "-wal");
    std::filesystem::remove(path_ + "-shm");
    {
      auto db = open();
      ASSERT_TRUE(db);
      for (const auto& r : c.runs) {
        ASSERT_TRUE(db->Exec(bg(),
                             "INSERT INTO check_runs (id, kind, state, started_at, finalized_at) VALUES (?, ?, ?, ?, ?)",
                             {r.id, r.kind, r.state, "2024-04-01T00:00:00Z",
                              std::string_view(r.state) == "finalized" ? Arg("2024-04-02T00:00:00Z") : Arg(nullptr)}));
      }
      int seq = 0;
      for (const auto& r : c.rows) {
        ASSERT_TRUE(db->Exec(bg(), "INSERT INTO ip_queue (ip_address, sequence, state, run_id) VALUES (?, ?, ?, ?)",
                             {r.ip, ++seq, r.state, r.run}));
      }
    }

    FakeClock clock(at(2024, 5, 1, 10) + 123456789ns);
    auto db = open(clock);
    ASSERT_TRUE(db);
    for (const auto& r : c.rows) {
      EXPECT_EQ(text(*db, "SELECT run_id FROM ip_queue WHERE ip_address = ?", {r.ip}),
                r.want_run ? std::to_string(*r.want_run) : "<null>")
          << r.ip;
    }
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM check_runs"), c.want_runs);
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM check_runs WHERE state = 'open'"), c.want_open);
    if (c.new_run) {
      EXPECT_EQ(text(*db, "SELECT kind || '/' || state || '/' || started_at || '/' || COALESCE(finalized_at, '-') "
                          "FROM check_runs WHERE id = ?",
                     {*c.new_run}),
                "manual/open/2024-05-01T10:00:00.123Z/-");
    }
  }
}

}  // namespace
}  // namespace db
