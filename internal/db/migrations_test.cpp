// Upgrade tests of the schema migrations: files are built at an older schema
// version through the raw handle, filled with rows the way older builds wrote
// them, and then opened normally so the remaining migrations run over them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/db/db.h"
#include "internal/db/internal.h"
#include "internal/db/testutil.h"
#include "internal/platform/timetext.h"

namespace db {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// NULL as it shows in rows read back by the helpers below.
constexpr const char* kNull = "<null>";

using Rows = std::vector<std::vector<std::string>>;

// One database file in a directory of its own, removed with it.
class StoreFile {
 public:
  StoreFile() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "halvorn-migrations-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    dir_ = tmpl;
    path_ = (dir_ / "store.db").string();
  }
  ~StoreFile() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  StoreFile(const StoreFile&) = delete;
  StoreFile& operator=(const StoreFile&) = delete;

  const std::string& path() const { return path_; }
  const ContextPtr& ctx() const { return ctx_; }

  // The file with its connection settings only; nullptr on failure.
  std::shared_ptr<DB> Raw() {
    auto db = DB::OpenRaw(ctx_, path_);
    if (!db) {
      ADD_FAILURE() << "OpenRaw: " << db.error().text();
      return nullptr;
    }
    return *db;
  }

  // Brings the file to `version`, lets `fill` write rows at that version and
  // closes it again.
  void BuildAt(int version, const std::function<void(DB&)>& fill = {}) {
    auto db = Raw();
    if (db == nullptr) return;
    if (auto s = MigrateTo(ctx_, *db, version); !s) ADD_FAILURE() << "MigrateTo(" << version << "): " << s.error().text();
    if (fill) fill(*db);
    (void)db->Close();
  }

  Result<std::shared_ptr<DB>> Open(OpenOptions options = {}) { return DB::Open(ctx_, path_, platform::RealClock(), options); }

  // Opens the file normally and expects it to succeed; nullptr on failure.
  std::shared_ptr<DB> MustOpen() {
    auto db = Open();
    if (!db) {
      ADD_FAILURE() << "Open: " << db.error().text();
      return nullptr;
    }
    return *db;
  }

  // Builds the file at `version` with `fill` and upgrades it to the latest.
  std::shared_ptr<DB> Upgrade(int version, const std::function<void(DB&)>& fill) {
    BuildAt(version, fill);
    return MustOpen();
  }

 private:
  ContextPtr ctx_ = platform::Context::Background();
  std::filesystem::path dir_;
  std::string path_;
};

void Exec(DB& db, std::string_view sql, const Args& args = {}) {
  auto r = db.Exec(platform::Context::Background(), sql, args);
  if (!r) ADD_FAILURE() << "exec failed: " << r.error().text() << "\n  in: " << sql;
}

// Every row of a query, each column as text (NULL as kNull).
Rows Query(DB& db, std::string_view sql, const Args& args = {}) {
  Rows rows;
  auto s = db.Query(platform::Context::Background(), sql, args, [&](const Row& r) -> Status {
    std::vector<std::string> row;
    for (int i = 0; i < r.Columns(); i++) row.push_back(r.IsNull(i) ? kNull : r.Text(i));
    rows.push_back(std::move(row));
    return platform::OK();
  });
  if (!s) ADD_FAILURE() << "query failed: " << s.error().text() << "\n  in: " << sql;
  return rows;
}

// The first column of a query that yields exactly one row.
std::string One(DB& db, std::string_view sql, const Args& args = {}) {
  Rows rows = Query(db, sql, args);
  if (rows.size() != 1 || rows[0].empty()) {
    ADD_FAILURE() << "expected one row, got " << rows.size() << "\n  in: " << sql;
    return "<no row>";
  }
  return rows[0][0];
}

int64_t UserVersion(DB& db) { return std::stoll(One(db, "PRAGMA user_version")); }

std::vector<std::string> Columns(DB& db, std::string_view table) {
  std::vector<std::string> names;
  for (auto& r : Query(db, "SELECT name FROM pragma_table_info(?) ORDER BY cid", {table})) names.push_back(r[0]);
  return names;
}

// The whole schema as text, to see that an open changed nothing.
std::string SchemaDump(DB& db) {
  return One(db,
             "SELECT COALESCE(group_concat(type || ' ' || name || ' ' || COALESCE(sql, ''), char(10)), '') "
             "FROM (SELECT * FROM sqlite_master ORDER BY type, name)");
}

// Inserts a registry row (schema 7 onwards).
void AddRegistry(DB& db, int64_t id, const std::string& address) {
  Exec(db,
       "INSERT INTO ip_registry (id, ip_address, first_seen_at, last_seen_at, next_cycle) "
       "VALUES (?, ?, '2024-04-01T00:00:00Z', '2024-04-01T00:00:00Z', 9)",
       {id, address});
}

// ---- Schema version bookkeeping ----------------------------------------------

TEST(MigrationRunner, NewFileEndsAtLatestVersion) {
  StoreFile f;
  auto db = f.MustOpen();
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(LatestSchemaVersion(), 17);
  EXPECT_EQ(UserVersion(*db), 17);
  EXPECT_THAT(Columns(*db, "floating_ip_legacy_candidates"), ElementsAre("address", "fip_id"));
  EXPECT_EQ(One(*db, "SELECT COUNT(*) FROM auto_cycle WHERE id = 1 AND phase = 'idle'"), "1");
}

// A file at the latest version, or stamped with a newer one by a later build,
// opens without a migration running and without changes.
TEST(MigrationRunner, FileAtOrAboveLatestOpensUntouched) {
  for (int stamped : {17, 18}) {
    SCOPED_TRACE(fmt::format("user_version {}", stamped));
    StoreFile f;
    std::string before;
    {
      auto db = f.MustOpen();
      ASSERT_NE(db, nullptr);
      Exec(*db, fmt::format("PRAGMA user_version={}", stamped));
      Exec(*db, "INSERT INTO ip_queue (ip_address, sequence, state) VALUES ('10.0.0.1', 1, 'done')");
      before = SchemaDump(*db);
      (void)db->Close();
    }
    auto db = f.MustOpen();
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(UserVersion(*db), stamped);
    EXPECT_EQ(SchemaDump(*db), before);
    EXPECT_EQ(One(*db, "SELECT COUNT(*) FROM ip_queue"), "1");
    EXPECT_EQ(One(*db, "SELECT COUNT(*) FROM auto_cycle"), "1");
    EXPECT_EQ(One(*db, "SELECT COUNT(*) FROM check_runs"), "0");
  }
}

// Migration 7 fails on a file that already has a table of its name. The
// migrations before it, run by the same open, stay committed; nothing of
// migration 7 remains; once the stray table is gone the next open finishes.
// Migrations are told when they start and when they end, with the
// versions; a file of a newer schema than this build knows opens with a
// WARN that names both versions; a file at the latest version, silently.
TEST(MigrationRunner, StartEndAndNewerSchemaAreLogged) {
  struct Case {
    const char* name;
    int build_at;  // -1: a new file; else built at this version (99: newer than known)
    std::vector<std::string> want;  // the lines of the runner, in order
  } cases[] = {
      {"new file", -1,
       {"level=INFO msg=\"migrating database\" from_version=0 to_version=17",
        "level=INFO msg=\"database migrated\" from_version=0 to_version=17 took="}},
      {"older file", 12,
       {"level=INFO msg=\"migrating database\" from_version=12 to_version=17",
        "level=INFO msg=\"database migrated\" from_version=12 to_version=17 took="}},
      {"latest", 17, {}},
      {"newer file", 99,
       {"level=WARN msg=\"database schema is newer than this program knows; opening it anyway\" "
        "schema_version=99 known_version=17"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreFile f;
    if (c.build_at == 99) {
      f.BuildAt(17, [](DB& db) { Exec(db, "PRAGMA user_version = 99"); });
    } else if (c.build_at >= 0) {
      f.BuildAt(c.build_at);
    }
    auto kept = std::make_shared<testing::KeptLines>();
    auto db = f.Open(OpenOptions{.log = testing::KeptLines::Logger(kept), .keep_digests = false});
    ASSERT_TRUE(db.has_value()) << db.error().text();
    EXPECT_EQ(UserVersion(**db), c.build_at == 99 ? 99 : 17);
    (void)(*db)->Close();
    std::vector<std::string> got;
    for (const auto& l : kept->lines) {
      for (const char* msg : {"msg=\"migrating database\"", "msg=\"database migrated\"", "msg=\"database schema"}) {
        if (l.find(msg) != std::string::npos) got.push_back(l);
      }
    }
    ASSERT_EQ(got.size(), c.want.size()) << fmt::format("{}", fmt::join(kept->lines, ""));
    for (size_t i = 0; i < got.size(); i++) EXPECT_THAT(got[i], HasSubstr(c.want[i]));
  }
}

TEST(MigrationRunner, FailedMigrationRollsBackAndIsRetried) {
  StoreFile f;
  f.BuildAt(4, [](DB& db) {
    Exec(db, "INSERT INTO ip_queue (ip_address, sequence, state, attempt_number) VALUES ('10.0.0.1', 1, 'done', 2)");
    Exec(db, "CREATE TABLE ip_registry (stray INTEGER)");
  });

  auto failed = f.Open();
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error().text(), StartsWith("migrate: " + f.path() + ": apply migration 7: "));
  EXPECT_EQ(failed.error().text(), "migrate: " + f.path() + ": apply migration 7: table ip_registry already exists");

  {
    auto raw = f.Raw();
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(UserVersion(*raw), 6);
    EXPECT_THAT(Columns(*raw, "sites"), Contains("last_heartbeat_at"));           // migration 6
    EXPECT_THAT(Columns(*raw, "ip_queue"), Not(Contains("site1_complete")));     // migration 5
    EXPECT_THAT(Columns(*raw, "ip_queue"), Not(Contains("registry_id")));        // not migration 7
    EXPECT_THAT(Columns(*raw, "ip_registry"), ElementsAre("stray"));
    EXPECT_EQ(One(*raw, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'checks_new'"), "0");
    Exec(*raw, "DROP TABLE ip_registry");
    (void)raw->Close();
  }

  auto db = f.MustOpen();
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(UserVersion(*db), 17);
  EXPECT_EQ(One(*db,
                "SELECT r.next_cycle FROM ip_queue q JOIN ip_registry r ON r.id = q.registry_id "
                "WHERE q.ip_address = '10.0.0.1'"),
            "3");
}

// ---- Early schema ------------------------------------------------------------

TEST(MigrationUpgrade, FromV4DiscardsPerSiteFlags) {
  StoreFile f;
  auto db = f.Upgrade(4, [](DB& db) {
    Exec(db,
         "INSERT INTO ip_queue (id, ip_address, sequence, state, site1_complete, site2_complete, site3_complete) "
         "VALUES (1, '10.0.0.1', 1, 'checking', 1, 1, 0), (2, '10.0.0.2', 2, 'checking', 1, 0, 1)");
  });
  ASSERT_NE(db, nullptr);
  auto cols = Columns(*db, "ip_queue");
  for (const char* flag : {"site1_complete", "site2_complete", "site3_complete"}) {
    EXPECT_THAT(cols, Not(Contains(flag)));
  }
  EXPECT_EQ(One(*db, "SELECT COUNT(*) FROM ip_site_checks"), "0");
  EXPECT_THAT(Query(*db, "SELECT id, ip_address, state FROM ip_queue ORDER BY id"),
              ElementsAre(ElementsAre("1", "10.0.0.1", "checking"), ElementsAre("2", "10.0.0.2", "checking")));
}

TEST(MigrationUpgrade, FromV14InboundSettingsGetDefaultTLSRule) {
  StoreFile f;
  auto db = f.Upgrade(14, [](DB& db) {
    Exec(db,
         "INSERT INTO inbound_checks_settings (id, ports, icmp, created_at, updated_at) "
         "VALUES (1, '[22,443]', 1, '2024-01-01T00:00:00Z', '2024-01-02T00:00:00Z')");
  });
  ASSERT_NE(db, nullptr);
  EXPECT_THAT(Query(*db, "SELECT ports, icmp, tls_checks, updated_at FROM inbound_checks_settings"),
              ElementsAre(ElementsAre("[22,443]", "1", "null", "2024-01-02T00:00:00Z")));
}

// ---- Registry identity (migration 7) -------------------------------------------

TEST(MigrationUpgrade, FromV6GivesQueueRowsChecksAndEventsARegistryIdentity) {
  StoreFile f;
  auto db = f.Upgrade(6, [](DB& db) {
    Exec(db,
         "INSERT INTO ip_queue (id, ip_address, sequence, state, attempt_number, overall_result, created_at, updated_at) "
         "VALUES (2, '10.0.0.2', 1, 'done', 1, 'fail', '2023-12-01T00:00:00Z', '2023-12-01T01:00:00Z'), "
         "       (5, '10.0.0.5', 2, 'done', 3, 'pass', '2024-01-01T08:00:00Z', '2024-01-02T09:30:00.25Z')");
    Exec(db,
         "INSERT INTO checks (id, ip_id, ip_address, attempt_number, validator_id, source, check_type, target, "
         "  success, latency_ms, detail, checked_at, created_at) VALUES "
         "(41, 5, '10.0.0.5', 3, 'v-1', 'egress', 'tcp-443', '198.51.100.7:443', 1, 12, 'ok', "
         "   '2024-01-02T09:00:00Z', '2024-01-02T09:00:01Z'), "
         "(42, 5, '10.0.0.5', 3, 'v-1', 'egress', 'icmp', '', 0, 0, 'timeout', "
         "   '2024-01-02T09:00:02.5Z', '2024-01-02T09:00:03Z'), "
         "(50, 2, '10.0.0.2', 1, 'v-2', 'egress', 'icmp', '', 1, 7, '', "
         "   '2023-12-01T00:30:00Z', '2023-12-01T00:30:00Z')");
    // A check and an event whose queue row is gone; older builds left such
    // rows behind.
    Exec(db, "PRAGMA foreign_keys=OFF");
    Exec(db,
         "INSERT INTO checks (id, ip_id, ip_address, attempt_number, source, check_type, success, checked_at) "
         "VALUES (43, 999, '10.0.0.99', 1, 'egress', 'icmp', 1, '2024-01-02T09:00:00Z')");
    Exec(db,
         "INSERT INTO events (id, source_type, ip_id, event_type, payload, occurred_at) "
         "VALUES (3, 'orchestrator', 999, 'released', '{}', '2024-01-02T09:10:00Z')");
    Exec(db, "PRAGMA foreign_keys=ON");
    Exec(db,
         "INSERT INTO events (id, source_type, ip_id, event_type, payload, occurred_at) VALUES "
         "(1, 'orchestrator', 5, 'assigned', '{}', '2024-01-02T08:59:00Z'), "
         "(2, 'scanner', NULL, 'scan_started', '{}', '2024-01-02T08:00:00Z')");
    Exec(db,
         "INSERT INTO settings (id, fip_settle_seconds, created_at, updated_at) "
         "VALUES (1, 30, '2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z')");
  });
  ASSERT_NE(db, nullptr);

  EXPECT_THAT(Query(*db,
                    "SELECT ip_address, next_cycle, first_seen_at, created_at, last_seen_at, updated_at "
                    "FROM ip_registry ORDER BY ip_address"),
              ElementsAre(ElementsAre("10.0.0.2", "2", "2023-12-01T00:00:00Z", "2023-12-01T00:00:00Z",
                                      "2023-12-01T01:00:00Z", "2023-12-01T01:00:00Z"),
                          ElementsAre("10.0.0.5", "4", "2024-01-01T08:00:00Z", "2024-01-01T08:00:00Z",
                                      "2024-01-02T09:30:00.25Z", "2024-01-02T09:30:00.25Z")));
  std::string r5 = One(*db, "SELECT id FROM ip_registry WHERE ip_address = '10.0.0.5'");
  std::string r2 = One(*db, "SELECT id FROM ip_registry WHERE ip_address = '10.0.0.2'");
  EXPECT_NE(r5, r2);

  EXPECT_THAT(Query(*db, "SELECT id, registry_id, cycle_id, attempt_number FROM ip_queue ORDER BY id"),
              ElementsAre(ElementsAre("2", r2, "1", "1"), ElementsAre("5", r5, "3", "3")));

  EXPECT_THAT(Query(*db,
                    "SELECT id, registry_id, cycle_id, ip_id, ip_address, attempt_number, validator_id, source, "
                    "  check_type, target, success, latency_ms, detail, checked_at, created_at "
                    "FROM checks ORDER BY id"),
              ElementsAre(ElementsAre("41", r5, "3", "5", "10.0.0.5", "3", "v-1", "egress", "tcp-443",
                                      "198.51.100.7:443", "1", "12", "ok", "2024-01-02T09:00:00Z",
                                      "2024-01-02T09:00:01Z"),
                          ElementsAre("42", r5, "3", "5", "10.0.0.5", "3", "v-1", "egress", "icmp", "", "0", "0",
                                      "timeout", "2024-01-02T09:00:02.5Z", "2024-01-02T09:00:03Z"),
                          ElementsAre("50", r2, "1", "2", "10.0.0.2", "1", "v-2", "egress", "icmp", "", "1", "7",
                                      "", "2023-12-01T00:30:00Z", "2023-12-01T00:30:00Z")));

  EXPECT_THAT(Query(*db, "SELECT id, registry_id, cycle_id FROM events ORDER BY id"),
              ElementsAre(ElementsAre("1", r5, "3"), ElementsAre("2", kNull, "0"), ElementsAre("3", kNull, "0")));

  EXPECT_THAT(Query(*db, "SELECT fip_settle_seconds, history_retention_cycles FROM settings"),
              ElementsAre(ElementsAre("30", "0")));
}

// Older builds kept the checks of every attempt of a row, under a key with the
// attempt in it. Each attempt's checks go to that attempt's own cycle (cycles
// 1..attempt are reserved for them), so none collide and the current cycle
// holds only the current attempt's checks. A check whose attempt lies outside
// the row's attempts goes to the current cycle, where the latest attempt wins
// a collision, whatever the order of the ids.
TEST(MigrationUpgrade, FromV6FilesChecksUnderTheirOwnAttemptsCycle) {
  StoreFile f;
  auto db = f.Upgrade(6, [](DB& db) {
    Exec(db,
         "INSERT INTO ip_queue (id, ip_address, sequence, state, attempt_number) VALUES "
         "(1, '10.0.0.1', 1, 'done', 2), (2, '10.0.0.2', 2, 'done', 2)");
    Exec(db,
         "INSERT INTO checks (id, ip_id, ip_address, attempt_number, source, check_type, target, success, detail, "
         "  checked_at) VALUES "
         "(10, 1, '10.0.0.1', 1, 'egress', 'tcp-443', 't', 0, 'attempt 1', '2024-01-01T10:00:00Z'), "
         "(11, 1, '10.0.0.1', 1, 'egress', 'icmp', '', 1, 'only attempt 1', '2024-01-01T10:00:01Z'), "
         "(12, 1, '10.0.0.1', 2, 'egress', 'tcp-443', 't', 1, 'attempt 2', '2024-01-01T11:00:00Z'), "
         // Row 2: ids in the other order, and attempts the row never had.
         "(20, 2, '10.0.0.2', 2, 'inbound-site-1', 'tcp-22', '', 1, 'attempt 2', '2024-01-01T11:00:00Z'), "
         "(21, 2, '10.0.0.2', 1, 'inbound-site-1', 'tcp-22', '', 0, 'attempt 1', '2024-01-01T10:00:00Z'), "
         "(22, 2, '10.0.0.2', 0, 'inbound-site-1', 'tcp-22', '', 0, 'attempt 0', '2024-01-01T09:00:00Z'), "
         "(23, 2, '10.0.0.2', 0, 'egress', 'icmp', '', 0, 'attempt 0 only', '2024-01-01T09:00:00Z')");
  });
  ASSERT_NE(db, nullptr);
  EXPECT_THAT(Query(*db,
                    "SELECT c.id, q.ip_address, c.cycle_id, c.attempt_number, c.check_type, c.success, c.detail "
                    "FROM checks c JOIN ip_queue q ON q.registry_id = c.registry_id ORDER BY c.id"),
              ElementsAre(ElementsAre("10", "10.0.0.1", "1", "1", "tcp-443", "0", "attempt 1"),
                          ElementsAre("11", "10.0.0.1", "1", "1", "icmp", "1", "only attempt 1"),
                          ElementsAre("12", "10.0.0.1", "2", "2", "tcp-443", "1", "attempt 2"),
                          ElementsAre("20", "10.0.0.2", "2", "2", "tcp-22", "1", "attempt 2"),
                          ElementsAre("21", "10.0.0.2", "1", "1", "tcp-22", "0", "attempt 1"),
                          ElementsAre("23", "10.0.0.2", "2", "0", "icmp", "0", "attempt 0 only")));
}

// After the upgrade a row still checking takes the current attempt's reports
// in its own cycle: an earlier attempt's check of the same key neither takes
// the report's place nor counts for the current attempt.
TEST(MigrationUpgrade, FromV6CurrentAttemptReportsAreTheirOwn) {
  StoreFile f;
  f.BuildAt(6, [](DB& db) {
    Exec(db,
         "INSERT INTO ip_queue (id, ip_address, sequence, state, attempt_number, created_at, updated_at) VALUES "
         "(1, '10.0.0.1', 1, 'checking', 2, '2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z')");
    Exec(db,
         "INSERT INTO checks (id, ip_id, ip_address, attempt_number, source, check_type, target, success, detail, "
         "  checked_at) VALUES (10, 1, '10.0.0.1', 1, 'egress', 'tcp-443', 't', 0, 'attempt 1', "
         "'2024-01-01T10:00:00Z')");
  });
  auto db = f.MustOpen();
  ASSERT_NE(db, nullptr);
  Check c;
  c.IPID = 1;
  c.IPAddress = "10.0.0.1";
  c.AttemptNumber = 2;
  c.Source = "egress";
  c.CheckType = "tcp-443";
  c.Target = "t";
  c.Success = true;
  c.CheckedAt = *platform::ParseTimeText("2024-01-01T11:00:00Z");
  auto stored = db->UpsertChecksIfOpen(f.ctx(), {c});
  ASSERT_TRUE(stored.has_value()) << stored.error().text();
  EXPECT_THAT(*stored, ElementsAre(true));

  auto current = db->ListChecksForAttempt(f.ctx(), 1, 2);
  ASSERT_TRUE(current.has_value()) << current.error().text();
  ASSERT_EQ(current->size(), 1u);
  EXPECT_TRUE((*current)[0].Success);
  EXPECT_THAT(Query(*db, "SELECT id, cycle_id, attempt_number, success FROM checks ORDER BY cycle_id"),
              ElementsAre(ElementsAre("10", "1", "1", "0"), ElementsAre(Not("10"), "2", "2", "1")));
}

// ---- Verdict integrity (migration 10) ------------------------------------------

TEST(MigrationUpgrade, FromV9MarksChecksLaterThanTheVerdict) {
  struct Case {
    const char* name;
    int registry;
    int cycle;
    const char* checked_at;
    const char* want_after_verdict;
  };
  // Registry 1 holds cycle 1 with aggregated_at 10:00:00Z; registry 2 holds
  // cycle 1 without a verdict time; registry 3 has moved on to cycle 2.
  const std::vector<Case> cases = {
      {"later", 1, 1, "2024-05-01T10:00:01Z", "1"},
      {"earlier", 1, 1, "2024-05-01T09:59:59Z", "0"},
      {"same text", 1, 1, "2024-05-01T10:00:00Z", "0"},
      {"same instant, other offset (later as text)", 1, 1, "2024-05-01T12:00:00+02:00", "0"},
      {"later instant, earlier as text", 1, 1, "2024-05-01T10:00:00.5Z", "1"},
      {"SQLite form, later", 1, 1, "2024-05-01 10:00:00.001", "1"},
      {"row without verdict time", 2, 1, "2024-05-01T23:00:00Z", "0"},
      {"cycle the row has left", 3, 1, "2024-05-01T23:00:00Z", "0"},
  };
  StoreFile f;
  auto db = f.Upgrade(9, [&](DB& db) {
    for (int r = 1; r <= 3; r++) AddRegistry(db, r, fmt::format("10.0.1.{}", r));
    Exec(db,
         "INSERT INTO ip_queue (ip_address, sequence, state, registry_id, cycle_id, overall_result, aggregated_at) "
         "VALUES ('10.0.1.1', 1, 'done', 1, 1, 'pass', '2024-05-01T10:00:00Z'), "
         "       ('10.0.1.2', 2, 'checking', 2, 1, '', NULL), "
         "       ('10.0.1.3', 3, 'done', 3, 2, 'pass', '2024-05-01T09:00:00Z')");
    for (size_t i = 0; i < cases.size(); i++) {
      const Case& c = cases[i];
      Exec(db,
           "INSERT INTO checks (id, registry_id, cycle_id, ip_address, attempt_number, source, check_type, target, "
           "  success, checked_at, created_at) VALUES (?, ?, ?, ?, 1, 'egress', 'icmp', ?, 1, ?, ?)",
           {static_cast<int64_t>(i + 1), c.registry, c.cycle, fmt::format("10.0.1.{}", c.registry),
            fmt::format("t{}", i), c.checked_at, fmt::format("2024-05-02T00:00:{:02}Z", i)});
    }
  });
  ASSERT_NE(db, nullptr);
  for (size_t i = 0; i < cases.size(); i++) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_THAT(Query(*db, "SELECT after_verdict, recorded_at, created_at FROM checks WHERE id = ?",
                      {static_cast<int64_t>(i + 1)}),
                ElementsAre(ElementsAre(cases[i].want_after_verdict, fmt::format("2024-05-02T00:00:{:02}Z", i),
                                        fmt::format("2024-05-02T00:00:{:02}Z", i))));
  }
  EXPECT_THAT(Columns(*db, "ip_queue"), Contains("checking_started_at"));
  EXPECT_EQ(One(*db, "SELECT COUNT(*) FROM ip_queue WHERE checking_started_at IS NOT NULL"), "0");
}

// ---- Check runs (migration 11) -------------------------------------------------

// Inserts a check of schema 10 (no run yet).
void AddCheckV10(DB& db, int64_t registry, int64_t cycle, const std::string& target, bool success,
                 const std::string& checked_at, int after_verdict = 0, const std::string& source = "egress",
                 const std::string& validator = "") {
  Exec(db,
       "INSERT INTO checks (registry_id, cycle_id, ip_address, attempt_number, validator_id, source, check_type, "
       "  target, success, checked_at, recorded_at, after_verdict) "
       "VALUES (?, ?, (SELECT COALESCE((SELECT ip_address FROM ip_registry WHERE id = ?), '0.0.0.0')), ?, ?, ?, "
       "  'tcp-443', ?, ?, ?, ?, ?)",
       {registry, cycle, registry, cycle, validator, source, target, success, checked_at, checked_at, after_verdict});
}

void AddEventV10(DB& db, int64_t registry, int64_t cycle, const std::string& type, const std::string& payload) {
  Exec(db,
       "INSERT INTO events (source_type, event_type, payload, occurred_at, registry_id, cycle_id) "
       "VALUES ('orchestrator', ?, ?, '2024-05-01T00:00:00Z', ?, ?)",
       {type, payload, registry, cycle});
}

// Cycles share a run while the latest checks of consecutive cycles are at most
// an hour apart, compared as instants.
TEST(MigrationUpgrade, FromV10GroupsCyclesIntoRunsByTheHourGap) {
  struct Case {
    const char* name;
    const char* second_latest;  // latest check of the second cycle; the first one's is 10:00:00Z
    bool same_run;
  };
  const std::vector<Case> cases = {
      {"59 minutes", "2024-05-01T10:59:00Z", true},
      {"exactly 60 minutes", "2024-05-01T11:00:00Z", true},
      {"60 minutes in another offset", "2024-05-01T13:00:00+02:00", true},
      {"60 minutes and 1 ms", "2024-05-01T11:00:00.001Z", false},
      {"61 minutes", "2024-05-01T11:01:00Z", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoreFile f;
    auto db = f.Upgrade(10, [&](DB& db) {
      AddRegistry(db, 1, "10.0.2.1");
      // Two cycles of one address. The first cycle's earlier check is more
      // than an hour before the second cycle: only the latest check counts.
      AddCheckV10(db, 1, 1, "a", true, "2024-05-01T09:00:00Z");
      AddCheckV10(db, 1, 1, "b", true, "2024-05-01T10:00:00Z");
      AddCheckV10(db, 1, 2, "a", true, c.second_latest);
    });
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(One(*db, "SELECT COUNT(*) FROM check_runs"), c.same_run ? "1" : "2");
    EXPECT_THAT(Query(*db, "SELECT cycle_id, run_id, COUNT(*) FROM checks GROUP BY cycle_id, run_id ORDER BY cycle_id"),
                ElementsAre(ElementsAre("1", "1", "2"), ElementsAre("2", c.same_run ? "1" : "2", "1")));
  }
}

TEST(MigrationUpgrade, FromV10BuildsFinalizedRunsAndAttachesRows) {
  StoreFile f;
  auto db = f.Upgrade(10, [](DB& db) {
    for (int r = 1; r <= 5; r++) AddRegistry(db, r, fmt::format("10.0.3.{}", r));
    // Run 1: registry 1 (latest 10:10) and registry 2 (latest 10:50, first
    // check 09:40, the earliest of the run).
    AddCheckV10(db, 1, 1, "a", true, "2024-05-01T09:50:00Z");
    AddCheckV10(db, 1, 1, "b", true, "2024-05-01T10:10:00Z");
    AddCheckV10(db, 2, 2, "a", true, "2024-05-01T09:40:00Z");
    AddCheckV10(db, 2, 2, "b", false, "2024-05-01T10:50:00Z");
    // Run 2: 70 minutes later.
    AddCheckV10(db, 3, 1, "a", true, "2024-05-01T12:00:00Z");
    Exec(db,
         "INSERT INTO ip_queue (id, ip_address, sequence, state, registry_id, cycle_id) VALUES "
         "(1, '10.0.3.1', 1, 'done', 1, 1), "
         "(2, '10.0.3.2', 2, 'failed', 2, 2), "
         "(3, '10.0.3.3', 3, 'done', 3, 1), "
         // Cycles without checks: the unfinished row is attached to a new run
         // on open, the finished one stays without a run.
         "(4, '10.0.3.4', 4, 'queued', 4, 1), "
         "(5, '10.0.3.5', 5, 'done', 5, 1)");
  });
  ASSERT_NE(db, nullptr);

  auto runs = Query(*db, "SELECT id, kind, state, started_at, finalized_at FROM check_runs ORDER BY id");
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_THAT(runs[0], ElementsAre("1", "manual", "finalized", "2024-05-01T09:40:00Z", "2024-05-01T10:50:00Z"));
  EXPECT_THAT(runs[1], ElementsAre("2", "manual", "finalized", "2024-05-01T12:00:00Z", "2024-05-01T12:00:00Z"));
  EXPECT_EQ(runs[2][1], "manual");
  EXPECT_EQ(runs[2][2], "open");
  EXPECT_NE(runs[2][3], kNull);
  EXPECT_EQ(runs[2][4], kNull);

  EXPECT_THAT(Query(*db, "SELECT registry_id, COUNT(*), MIN(run_id), MAX(run_id) FROM checks GROUP BY registry_id"),
              ElementsAre(ElementsAre("1", "2", "1", "1"), ElementsAre("2", "2", "1", "1"),
                          ElementsAre("3", "1", "2", "2")));
  EXPECT_THAT(Query(*db, "SELECT id, run_id FROM ip_queue ORDER BY id"),
              ElementsAre(ElementsAre("1", "1"), ElementsAre("2", "1"), ElementsAre("3", "2"),
                          ElementsAre("4", "3"), ElementsAre("5", kNull)));
}

// A run that holds a row still at work is backfilled open: a finalized run
// never has an unfinished row, and the row's later verdict lands in a run
// that is still going. It is finalized once its last row finishes.
TEST(MigrationUpgrade, FromV10RunWithAnUnfinishedRowStaysOpen) {
  struct Case {
    const char* state;
    const char* want_run;
  } cases[] = {
      {"queued", "open"},     {"assigning_fip", "open"}, {"awaiting_self_check", "open"}, {"checking", "open"},
      {"aggregating", "open"}, {"done", "finalized"},    {"failed", "finalized"},         {"occupied", "finalized"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    StoreFile f;
    auto db = f.Upgrade(10, [&](DB& db) {
      AddRegistry(db, 1, "10.0.3.1");
      AddRegistry(db, 2, "10.0.3.2");
      AddCheckV10(db, 1, 1, "a", true, "2024-05-01T10:00:00Z");
      AddCheckV10(db, 2, 1, "a", true, "2024-05-01T10:10:00Z");
      Exec(db,
           "INSERT INTO ip_queue (id, ip_address, sequence, state, registry_id, cycle_id, attempt_number) VALUES "
           "(1, '10.0.3.1', 1, ?, 1, 1, 1), (2, '10.0.3.2', 2, 'done', 2, 1, 1)",
           {c.state});
    });
    ASSERT_NE(db, nullptr);
    EXPECT_THAT(Query(*db, "SELECT id, state, finalized_at IS NULL FROM check_runs"),
                ElementsAre(ElementsAre("1", c.want_run, std::string(c.want_run) == "open" ? "1" : "0")));
    EXPECT_EQ(One(*db, "SELECT COUNT(*) FROM ip_queue q JOIN check_runs r ON r.id = q.run_id "
                       "WHERE r.state = 'finalized' AND q.state NOT IN ('done', 'failed', 'occupied')"),
              "0");
    EXPECT_THAT(Query(*db, "SELECT id, run_id FROM ip_queue ORDER BY id"),
                ElementsAre(ElementsAre("1", "1"), ElementsAre("2", "1")));
  }

  // The row's verdict then finishes the run.
  StoreFile f;
  auto db = f.Upgrade(10, [&](DB& db) {
    AddRegistry(db, 1, "10.0.3.1");
    AddCheckV10(db, 1, 1, "a", true, "2024-05-01T10:00:00Z");
    Exec(db,
         "INSERT INTO ip_queue (id, ip_address, sequence, state, registry_id, cycle_id, attempt_number) VALUES "
         "(1, '10.0.3.1', 1, 'aggregating', 1, 1, 1)");
  });
  ASSERT_NE(db, nullptr);
  ASSERT_TRUE(db->FinishIPExpected(f.ctx(), 1, "pass", 1).has_value());
  EXPECT_EQ(One(*db, "SELECT state FROM check_runs WHERE id = 1"), "finalized");
  EXPECT_EQ(One(*db, "SELECT verdict || '/' || verdict_derived FROM run_results WHERE run_id = 1"), "pass/0");
}

// '10:00:00.5Z' sorts before '10:00:00Z' as text ('.' < 'Z') but is the later
// instant; an offset time sorts by its digits as text. Runs and results take
// the instants.
TEST(MigrationUpgrade, FromV10ComparesCheckTimesAsInstants) {
  StoreFile f;
  auto db = f.Upgrade(10, [](DB& db) {
    AddRegistry(db, 1, "10.0.4.1");
    AddCheckV10(db, 1, 1, "a", true, "2024-05-01T10:00:00Z");
    AddCheckV10(db, 1, 1, "b", false, "2024-05-01T10:00:00.5Z");
    AddCheckV10(db, 1, 1, "c", true, "2024-05-01T11:30:00+02:00");  // 09:30Z
  });
  ASSERT_NE(db, nullptr);
  EXPECT_THAT(Query(*db, "SELECT started_at, finalized_at FROM check_runs"),
              ElementsAre(ElementsAre("2024-05-01T11:30:00+02:00", "2024-05-01T10:00:00.5Z")));
  EXPECT_THAT(Query(*db, "SELECT run_id, registry_id, ip_address, cycle_id, verdict, verdict_derived, aggregated_at "
                         "FROM run_results"),
              ElementsAre(ElementsAre("1", "1", "10.0.4.1", "1", "partial", "1", "2024-05-01T10:00:00.5Z")));
}

TEST(MigrationUpgrade, FromV10BackfillsRunResults) {
  struct Queue {
    int cycle_offset;  // 0: on the result's cycle; 1: moved on to the next
    const char* overall_result;
    const char* aggregated_at;  // nullptr: NULL
  };
  struct Case {
    const char* name;
    std::vector<bool> success;         // the cycle's checks
    std::vector<int> after_verdict;    // per check; empty: all 0
    std::optional<Queue> queue;
    std::vector<std::pair<const char*, const char*>> events;  // (type, payload), in id order
    bool earlier_cycle = false;        // also a passing check in the cycle before, same run
    // Wanted:
    const char* verdict;
    const char* derived;
    const char* aggregated_at;  // nullptr: the last check time
    const char* expected_checks;
    const char* recorded_checks;
  };
  const char* kPayload = R"({"verdict":"pass","checks":5,"passed":5,"failed":0,"missing":1})";
  const std::vector<Case> cases = {
      {"row holds the cycle with a verdict", {true, false}, {}, Queue{0, "pass", "2024-05-01T11:00:00Z"}, {}, false,
       "pass", "0", "2024-05-01T11:00:00Z", kNull, "2"},
      {"verdict from the row without a time", {true, false}, {}, Queue{0, "fail", nullptr}, {}, false,
       "fail", "0", nullptr, kNull, "2"},
      {"row on the cycle without a verdict", {true, true}, {}, Queue{0, "", "2024-05-01T11:00:00Z"}, {}, false,
       "pass", "1", nullptr, kNull, "2"},
      {"row moved on, all failed", {false, false}, {}, Queue{1, "pass", "2024-05-01T11:00:00Z"}, {}, false,
       "fail", "1", nullptr, kNull, "2"},
      {"row moved on, all passed", {true, true, true}, {}, Queue{1, "fail", "2024-05-01T11:00:00Z"}, {}, false,
       "pass", "1", nullptr, kNull, "3"},
      {"row moved on, mixed", {true, false, true}, {}, Queue{1, "pass", nullptr}, {}, false,
       "partial", "1", nullptr, kNull, "3"},
      {"no queue row", {true}, {}, std::nullopt, {}, false, "pass", "1", nullptr, kNull, "1"},
      {"aggregated payload", {true, true}, {0, 1}, std::nullopt, {{"aggregated", kPayload}}, false,
       "pass", "1", nullptr, "6", "5"},
      {"newest aggregated event",
       {true, true},
       {},
       std::nullopt,
       {{"aggregated", R"({"checks":9,"missing":9})"},
        {"aggregated", R"({"checks":5,"missing":1})"},
        {"fip_associated", R"({"checks":1,"missing":1})"}},
       false, "pass", "1", nullptr, "6", "5"},
      {"payload without missing", {true}, {}, std::nullopt, {{"aggregated", R"({"checks":3})"}}, false,
       "pass", "1", nullptr, kNull, "3"},
      {"payload without checks", {true, true, true}, {0, 1, 0}, std::nullopt, {{"aggregated", R"({"missing":2})"}},
       false, "pass", "1", nullptr, kNull, "2"},
      {"no aggregated event", {true, true}, {1, 0}, std::nullopt, {}, false, "pass", "1", nullptr, kNull, "1"},
      {"empty payload", {true, true, true}, {0, 0, 1}, std::nullopt, {{"aggregated", ""}}, false,
       "pass", "1", nullptr, kNull, "2"},
      {"malformed payload", {true, true}, {1, 0}, std::nullopt, {{"aggregated", "x{"}}, false,
       "pass", "1", nullptr, kNull, "1"},
      {"malformed payload newer than a good one",
       {false},
       {},
       std::nullopt,
       {{"aggregated", R"({"checks":5,"missing":1})"}, {"aggregated", "x{"}},
       false, "fail", "1", nullptr, kNull, "1"},
      {"only the highest cycle of the run", {false}, {}, std::nullopt, {}, true, "fail", "1", nullptr, kNull, "1"},
  };
  constexpr int kCycle = 2;
  auto check_time = [](size_t i, size_t j) { return fmt::format("2024-05-01T10:{:02}:{:02}Z", i, j + 10); };

  StoreFile f;
  auto db = f.Upgrade(10, [&](DB& db) {
    for (size_t i = 0; i < cases.size(); i++) {
      const Case& c = cases[i];
      int64_t reg = static_cast<int64_t>(i + 1);
      AddRegistry(db, reg, fmt::format("10.0.5.{}", reg));
      for (size_t j = 0; j < c.success.size(); j++) {
        int av = c.after_verdict.empty() ? 0 : c.after_verdict[j];
        AddCheckV10(db, reg, kCycle, fmt::format("t{}", j), c.success[j], check_time(i, j), av);
      }
      if (c.earlier_cycle) AddCheckV10(db, reg, kCycle - 1, "t0", true, fmt::format("2024-05-01T10:{:02}:00Z", i));
      if (c.queue) {
        Exec(db,
             "INSERT INTO ip_queue (ip_address, sequence, state, registry_id, cycle_id, overall_result, "
             "  aggregated_at) VALUES (?, ?, 'done', ?, ?, ?, ?)",
             {fmt::format("10.0.5.{}", reg), reg, reg, kCycle + c.queue->cycle_offset, c.queue->overall_result,
              c.queue->aggregated_at == nullptr ? Arg(nullptr) : Arg(c.queue->aggregated_at)});
      }
      for (auto& [type, payload] : c.events) AddEventV10(db, reg, kCycle, type, payload);
    }
    // Checks of an identity whose registry row is gone get no result.
    Exec(db, "PRAGMA foreign_keys=OFF");
    AddCheckV10(db, 99, kCycle, "t0", true, "2024-05-01T10:30:00Z");
    Exec(db, "PRAGMA foreign_keys=ON");
  });
  ASSERT_NE(db, nullptr);

  EXPECT_EQ(One(*db, "SELECT COUNT(*) FROM check_runs"), "1");
  EXPECT_EQ(One(*db, "SELECT COUNT(*) FROM run_results"), std::to_string(cases.size()));
  EXPECT_EQ(One(*db, "SELECT COUNT(*) FROM run_results WHERE registry_id = 99"), "0");
  for (size_t i = 0; i < cases.size(); i++) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    std::string want_at = c.aggregated_at != nullptr ? c.aggregated_at : check_time(i, c.success.size() - 1);
    EXPECT_THAT(Query(*db,
                      "SELECT run_id, ip_address, cycle_id, verdict, verdict_derived, aggregated_at, "
                      "  expected_checks, recorded_checks FROM run_results WHERE registry_id = ?",
                      {static_cast<int64_t>(i + 1)}),
                ElementsAre(ElementsAre("1", fmt::format("10.0.5.{}", i + 1), std::to_string(kCycle), c.verdict,
                                        c.derived, want_at, c.expected_checks, c.recorded_checks)));
  }
}

// Ingress checks stored before validators were recorded on them learn the
// validator from the newest association event of their registry and cycle.
TEST(MigrationUpgrade, FromV10BackfillsIngressValidators) {
  struct Case {
    const char* name;
    int cycle;
    const char* source;
    const char* validator;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"ingress without validator", 1, "inbound-site-1", "", "v-new"},
      {"ingress, other case", 1, "INBOUND-SITE-2", "", "v-new"},
      {"ingress with a validator keeps it", 1, "inbound-site-3", "v-keep", "v-keep"},
      {"egress is left alone", 1, "egress", "", ""},
      {"source that only contains the prefix", 1, "xinbound-site-1", "", ""},
      {"no association event", 3, "inbound-site-1", "", ""},
      {"event without the key", 4, "inbound-site-1", "", ""},
      {"malformed payload", 5, "inbound-site-1", "", ""},
      {"empty payload", 6, "inbound-site-1", "", ""},
  };
  StoreFile f;
  auto db = f.Upgrade(10, [&](DB& db) {
    AddRegistry(db, 1, "10.0.6.1");
    AddEventV10(db, 1, 1, "fip_associated", R"({"validator_id":"v-old"})");
    AddEventV10(db, 1, 1, "fip_associated", R"({"validator_id":"v-new","fip_id":"f"})");
    AddEventV10(db, 1, 1, "assigned", R"({"validator_id":"v-other-type"})");
    AddEventV10(db, 1, 2, "fip_associated", R"({"validator_id":"v-other-cycle"})");
    AddEventV10(db, 1, 4, "fip_associated", R"({"fip_id":"f"})");
    AddEventV10(db, 1, 5, "fip_associated", "x{");
    AddEventV10(db, 1, 6, "fip_associated", "");
    for (size_t i = 0; i < cases.size(); i++) {
      AddCheckV10(db, 1, cases[i].cycle, fmt::format("t{}", i), true, "2024-05-01T10:00:00Z", 0, cases[i].source,
                  cases[i].validator);
    }
  });
  ASSERT_NE(db, nullptr);
  for (size_t i = 0; i < cases.size(); i++) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(One(*db, "SELECT validator_id FROM checks WHERE target = ?", {fmt::format("t{}", i)}), cases[i].want);
  }
}

// ---- Floating IP ids (migration 17) --------------------------------------------

TEST(MigrationUpgrade, FromV16CollectsLegacyFloatingIPCandidates) {
  StoreFile f;
  auto db = f.Upgrade(16, [](DB& db) {
    AddRegistry(db, 9, "10.0.7.9");
    AddRegistry(db, 10, "10.0.7.10");
    AddRegistry(db, 13, "10.0.7.13");
    AddRegistry(db, 15, "10.0.7.15");

    auto queue = [&](const char* address, const char* fip, const char* associated_at, const char* updated_at) {
      Exec(db,
           "INSERT INTO ip_queue (ip_address, sequence, state, fip_id, fip_associated_at, updated_at) "
           "VALUES (?, (SELECT COUNT(*) FROM ip_queue), 'done', ?, ?, ?)",
           {address, fip, associated_at == nullptr ? Arg(nullptr) : Arg(associated_at), updated_at});
    };
    auto hold = [&](const char* address, const char* validator, const char* fip, const char* created_at) {
      Exec(db, "INSERT INTO diagnostic_holds (address, validator_id, fip_id, created_at) VALUES (?, ?, ?, ?)",
           {address, validator, fip, created_at});
    };
    auto op = [&](const char* id, const char* created_at) {
      Exec(db, "INSERT INTO diagnostic_operations (id, note, request_hash, created_at) VALUES (?, '', 'h', ?)",
           {id, created_at});
    };
    auto item = [&](int64_t id, const char* op_id, const char* address, const char* fip, const char* port) {
      Exec(db,
           "INSERT INTO diagnostic_operation_items (id, operation_id, address, requested_validator, status, "
           "  port_id, fip_id) VALUES (?, ?, ?, 'v', 'attached', ?, ?)",
           {id, op_id, address, port, fip});
    };
    auto event = [&](const char* type, std::optional<int64_t> registry, const char* payload, const char* at) {
      Exec(db,
           "INSERT INTO events (source_type, event_type, payload, occurred_at, registry_id, cycle_id) "
           "VALUES ('orchestrator', ?, ?, ?, ?, 1)",
           {type, payload, at, registry});
    };

    // .1: the newest evidence wins, even from the weakest source.
    queue("10.0.7.1", "fip-q-old", "2024-05-01T10:00:00Z", "2024-05-01T10:00:00Z");
    event("diagnostic_attached", std::nullopt, R"({"address":"10.0.7.1","fip_id":"fip-e-new"})",
          "2024-05-01T11:00:00Z");
    // .2: one instant written four ways; the hold wins.
    op("op-2", "2024-05-01T12:00:00+02:00");
    item(20, "op-2", "10.0.7.2", "fip-i", "port-2");
    hold("10.0.7.2", "v-2", "fip-h", "2024-05-01T10:00:00Z");
    Exec(db, "UPDATE diagnostic_holds SET pending_item_id = 20 WHERE address = '10.0.7.2'");
    queue("10.0.7.2", "fip-q", "2024-05-01 10:00:00", "2024-05-01T09:00:00Z");
    event("diagnostic_detached", std::nullopt, R"({"address":"10.0.7.2","fip_id":"fip-e"})",
          "2024-05-01T10:00:00.000Z");
    // .3: queue row over item and event.
    op("op-3", "2024-05-01T10:00:00Z");
    item(30, "op-3", "10.0.7.3", "fip-i", "");
    queue("10.0.7.3", "fip-q", "2024-05-01T10:00:00Z", "2024-05-01T10:00:00Z");
    event("diagnostic_attached", std::nullopt, R"({"address":"10.0.7.3","fip_id":"fip-e"})",
          "2024-05-01T10:00:00Z");
    // .4: item over event.
    event("diagnostic_attached", std::nullopt, R"({"address":"10.0.7.4","fip_id":"fip-e"})",
          "2024-05-01T10:00:00Z");
    op("op-4", "2024-05-01T10:00:00Z");
    item(40, "op-4", "10.0.7.4", "fip-i", "");
    // .5: same source and time: the higher row id.
    event("diagnostic_attached", std::nullopt, R"({"address":"10.0.7.5","fip_id":"fip-e1"})",
          "2024-05-01T10:00:00Z");
    event("diagnostic_detached", std::nullopt, R"({"address":"10.0.7.5","fip_id":"fip-e2"})",
          "2024-05-01T10:00:00Z");
    op("op-5", "2024-05-01T09:00:00Z");
    item(52, "op-5", "10.0.7.6", "fip-i52", "");
    item(51, "op-5", "10.0.7.6", "fip-i51", "");
    // .7: a queue row without an association time is seen at its update.
    queue("10.0.7.7", "fip-q", nullptr, "2024-05-01T12:00:00Z");
    event("diagnostic_attached", std::nullopt, R"({"address":"10.0.7.7","fip_id":"fip-e"})",
          "2024-05-01T11:00:00Z");
    // .8: an unreadable time loses to any readable one.
    hold("10.0.7.8", "v-8", "fip-h", "not a time");
    event("diagnostic_attached", std::nullopt, R"({"address":"10.0.7.8","fip_id":"fip-e"})",
          "2020-01-01T00:00:00Z");
    // .9: association events name the registry's address, not the payload's.
    event("fip_associated", 9, R"({"address":"10.0.7.99","fip_id":"fip-assoc"})", "2024-05-01T10:00:00Z");
    // .10: occupied events too; one without a registry identity has no address.
    event("fip_occupied", 10, R"({"fip_id":"fip-occ"})", "2024-05-01T10:00:00Z");
    event("fip_associated", std::nullopt, R"({"fip_id":"fip-nowhere"})", "2024-05-01T12:00:00Z");
    // .11: '10:00:00.5Z' is later than '10:00:00Z' though it sorts before it as text.
    hold("10.0.7.11", "v-11", "fip-h", "2024-05-01T10:00:00Z");
    queue("10.0.7.11", "fip-q", "2024-05-01T10:00:00.5Z", "2024-05-01T10:00:00Z");
    // .12: rows without a floating IP id are no evidence.
    queue("10.0.7.12", "", "2024-05-01T12:00:00Z", "2024-05-01T12:00:00Z");
    event("diagnostic_attached", std::nullopt, R"({"address":"10.0.7.12","fip_id":"fip-e"})",
          "2024-05-01T10:00:00Z");
    event("diagnostic_attached", std::nullopt, R"({"address":"10.0.7.12","fip_id":""})", "2024-05-01T13:00:00Z");
    // .13 and .14: a malformed payload and a fip_id that is not a string give nothing.
    event("fip_associated", 13, "x{", "2024-05-01T10:00:00Z");
    event("diagnostic_attached", std::nullopt, R"({"address":"10.0.7.14","fip_id":42})", "2024-05-01T10:00:00Z");
    // .15: other event types are not read.
    event("fip_released", 15, R"({"fip_id":"fip-released"})", "2024-05-01T10:00:00Z");
    // An operation item whose operation is gone is no evidence.
    Exec(db, "PRAGMA foreign_keys=OFF");
    item(160, "op-gone", "10.0.7.16", "fip-i", "");
    Exec(db, "PRAGMA foreign_keys=ON");
  });
  ASSERT_NE(db, nullptr);

  EXPECT_THAT(Query(*db, "SELECT address, fip_id FROM floating_ip_legacy_candidates ORDER BY address"),
              ElementsAre(ElementsAre("10.0.7.1", "fip-e-new"),   //
                          ElementsAre("10.0.7.10", "fip-occ"),    //
                          ElementsAre("10.0.7.11", "fip-q"),      //
                          ElementsAre("10.0.7.12", "fip-e"),      //
                          ElementsAre("10.0.7.2", "fip-h"),       //
                          ElementsAre("10.0.7.3", "fip-q"),       //
                          ElementsAre("10.0.7.4", "fip-i"),       //
                          ElementsAre("10.0.7.5", "fip-e2"),      //
                          ElementsAre("10.0.7.6", "fip-i52"),     //
                          ElementsAre("10.0.7.7", "fip-q"),       //
                          ElementsAre("10.0.7.8", "fip-e"),       //
                          ElementsAre("10.0.7.9", "fip-assoc")));
  EXPECT_THAT(Query(*db, "SELECT * FROM floating_ip_mappings"), IsEmpty());
  EXPECT_THAT(Query(*db, "SELECT address, pending_item_id, port_id FROM diagnostic_holds ORDER BY address"),
              ElementsAre(ElementsAre("10.0.7.11", kNull, ""), ElementsAre("10.0.7.2", "20", "port-2"),
                          ElementsAre("10.0.7.8", kNull, "")));
}

}  // namespace
}  // namespace db
