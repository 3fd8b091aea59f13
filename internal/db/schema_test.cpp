// The schema of a freshly migrated store file, checked table by table against
// the expected layout, and the constraints the rest of the store relies on
// (foreign keys without actions, singleton rows, the diagnostic item status
// words, the hold uniqueness rules).
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/db/db.h"
#include "internal/platform/context.h"

namespace db {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

// The number stored in the file's user_version after all numbered migrations. It has to change
// together with ExpectedSchema when a migration is added.
constexpr int kSchemaVersion = 17;

// ---- The expected schema ------------------------------------------------------

// One column as PRAGMA table_info reports it. `dflt` is the default's text as
// declared (nullptr: no default); `pk` is the 1-based position in the primary
// key, 0 when the column is not part of it. A plain `TEXT PRIMARY KEY` or
// `INTEGER PRIMARY KEY` column of a rowid table reports notnull 0; primary key
// columns of a WITHOUT ROWID table report notnull 1.
struct ColumnSpec {
  const char* name;
  const char* type;
  bool notnull;
  // The SQL text keeps its quotes: "''" is a default of empty text, "'queued'" a word and "1" a
  // number, all different from nullptr.
  const char* dflt;
  int pk;
};

// One index. `name` nullptr marks an index SQLite made for a UNIQUE or
// PRIMARY KEY constraint (sqlite_autoindex_*), compared by columns and
// uniqueness only. `where` is the partial index's condition, lower case with
// single blanks; nullptr for a full index.
struct IndexSpec {
  const char* name;
  bool unique;
  const char* where;
  // In key order. The order is compared too, since an index on (state, sequence) serves other
  // lookups than one on (sequence, state).
  std::vector<std::string> columns;
};

// A foreign key column -> table(column), with no ON DELETE or ON UPDATE action.
struct ForeignKeySpec {
  const char* from;
  const char* table;
  const char* to;
};

// Everything the layout tests compare for one table. Columns must match in order; indexes and
// foreign keys may come in any order.
struct TableSpec {
  const char* name;
  // Whether ids are AUTOINCREMENT, so that the id of a deleted row is not used again.
  bool autoincrement;
  bool without_rowid;
  // Says just that the table has some CHECK clause. What the clauses accept is tried out by the
  // singleton and item status tests further down.
  bool has_check;
  // SQLite puts a column added by ALTER TABLE after the existing ones, so the entry for such a
  // column belongs at the end.
  std::vector<ColumnSpec> columns;
  // An INTEGER PRIMARY KEY is the rowid itself and has no index, so check_runs lists none, while a
  // TEXT key such as that of validators has an unnamed one.
  std::vector<IndexSpec> indexes;
  std::vector<ForeignKeySpec> foreign_keys;
};

// Test names and failure messages show the table by name.
void PrintTo(const TableSpec& t, std::ostream* os) { *os << t.name; }

// The default as SQLite reports it. It is a keyword, so it has no quotes, unlike the text
// defaults.
constexpr const char* kNow = "CURRENT_TIMESTAMP";

// The layout the migrations must arrive at. Each entry gives the name, then the flags for
// AUTOINCREMENT, WITHOUT ROWID and CHECK, then columns, indexes and foreign keys. Links that are
// not foreign keys are part of the contract: checks.run_id and the ids in run_results have none,
// so a run row can be deleted while checks still carry its number.
const std::vector<TableSpec>& ExpectedSchema() {
  // Built on the first call, so it is ready whenever the parameterized tests ask for it. In a
  // composite key the last number gives the position: run_results has run_id as 1 and registry_id
  // as 2.
  static const std::vector<TableSpec> tables = {
      {"validators", false, false, false,
       {
           {"validator_id", "TEXT", false, nullptr, 1},
           {"hostname", "TEXT", true, "''", 0},
           {"os_port_id", "TEXT", true, "''", 0},
           {"state", "TEXT", true, "'unregistered'", 0},
           {"current_ip_id", "INTEGER", false, nullptr, 0},
           {"agent_version", "TEXT", true, "''", 0},
           {"last_heartbeat_at", "TIMESTAMP", false, nullptr, 0},
           {"created_at", "TIMESTAMP", true, kNow, 0},
           {"updated_at", "TIMESTAMP", true, kNow, 0},
       },
       {{nullptr, true, nullptr, {"validator_id"}}},
       {{"current_ip_id", "ip_queue", "id"}}},

      {"ip_queue", true, false, false,
       {
           {"id", "INTEGER", false, nullptr, 1},
           {"ip_address", "TEXT", true, nullptr, 0},
           {"sequence", "INTEGER", true, nullptr, 0},
           {"state", "TEXT", true, "'queued'", 0},
           {"owner_validator_id", "TEXT", false, nullptr, 0},
           {"fip_id", "TEXT", true, "''", 0},
           {"attempt_number", "INTEGER", true, "1", 0},
           {"retry_count", "INTEGER", true, "0", 0},
           {"lease_expires_at", "TIMESTAMP", false, nullptr, 0},
           {"egress_complete", "BOOLEAN", true, "0", 0},
           {"overall_result", "TEXT", true, "''", 0},
           {"assigned_at", "TIMESTAMP", false, nullptr, 0},
           {"aggregated_at", "TIMESTAMP", false, nullptr, 0},
           {"fip_released_at", "TIMESTAMP", false, nullptr, 0},
           {"created_at", "TIMESTAMP", true, kNow, 0},
           {"updated_at", "TIMESTAMP", true, kNow, 0},
           {"fip_associated_at", "TIMESTAMP", false, nullptr, 0},
           {"registry_id", "INTEGER", false, nullptr, 0},
           {"cycle_id", "INTEGER", true, "1", 0},
           {"checking_started_at", "TIMESTAMP", false, nullptr, 0},
           {"run_id", "INTEGER", false, nullptr, 0},
           {"sc_failures", "INTEGER", true, "0", 0},
           {"sc_round_start_cycle", "INTEGER", true, "0", 0},
       },
       {
           {nullptr, true, nullptr, {"ip_address"}},
           {"idx_ip_queue_state_seq", false, nullptr, {"state", "sequence"}},
           {"idx_ip_queue_registry", false, nullptr, {"registry_id"}},
           {"idx_ip_queue_state_aggregated", false, nullptr, {"state", "aggregated_at"}},
       },
       {
           {"owner_validator_id", "validators", "validator_id"},
           {"registry_id", "ip_registry", "id"},
       }},

      {"ip_site_checks", false, false, false,
       {
           {"ip_id", "INTEGER", true, nullptr, 1},
           {"attempt_number", "INTEGER", true, nullptr, 2},
           {"site_idx", "INTEGER", true, nullptr, 3},
           {"complete", "BOOLEAN", true, "0", 0},
           {"completed_at", "TIMESTAMP", false, nullptr, 0},
       },
       {{nullptr, true, nullptr, {"ip_id", "attempt_number", "site_idx"}}},
       {{"ip_id", "ip_queue", "id"}}},

      {"ip_registry", true, false, false,
       {
           {"id", "INTEGER", false, nullptr, 1},
           {"ip_address", "TEXT", true, nullptr, 0},
           {"first_seen_at", "TIMESTAMP", true, nullptr, 0},
           {"last_seen_at", "TIMESTAMP", true, nullptr, 0},
           {"next_cycle", "INTEGER", true, "1", 0},
           {"created_at", "TIMESTAMP", true, kNow, 0},
           {"updated_at", "TIMESTAMP", true, kNow, 0},
       },
       {{nullptr, true, nullptr, {"ip_address"}}},
       {}},

      {"checks", true, false, false,
       {
           {"id", "INTEGER", false, nullptr, 1},
           {"registry_id", "INTEGER", true, nullptr, 0},
           {"cycle_id", "INTEGER", true, nullptr, 0},
           {"ip_id", "INTEGER", false, nullptr, 0},
           {"ip_address", "TEXT", true, nullptr, 0},
           {"attempt_number", "INTEGER", true, nullptr, 0},
           {"validator_id", "TEXT", true, "''", 0},
           {"source", "TEXT", true, nullptr, 0},
           {"check_type", "TEXT", true, nullptr, 0},
           {"target", "TEXT", true, "''", 0},
           {"success", "BOOLEAN", true, nullptr, 0},
           {"latency_ms", "INTEGER", true, "0", 0},
           {"detail", "TEXT", true, "''", 0},
           {"checked_at", "TIMESTAMP", true, nullptr, 0},
           {"created_at", "TIMESTAMP", true, kNow, 0},
           {"recorded_at", "TIMESTAMP", false, nullptr, 0},
           {"after_verdict", "INTEGER", true, "0", 0},
           {"run_id", "INTEGER", false, nullptr, 0},
       },
       {
           {nullptr, true, nullptr, {"registry_id", "cycle_id", "source", "check_type", "target"}},
           {"idx_checks_ip_attempt", false, nullptr, {"ip_id", "attempt_number"}},
           {"idx_checks_run", false, nullptr, {"run_id", "registry_id", "cycle_id"}},
       },
       {
           {"registry_id", "ip_registry", "id"},
           {"ip_id", "ip_queue", "id"},
       }},

      {"events", true, false, false,
       {
           {"id", "INTEGER", false, nullptr, 1},
           {"source_type", "TEXT", true, nullptr, 0},
           {"source_id", "TEXT", true, "''", 0},
           {"ip_id", "INTEGER", false, nullptr, 0},
           {"event_type", "TEXT", true, nullptr, 0},
           {"payload", "TEXT", true, "''", 0},
           {"occurred_at", "TIMESTAMP", true, nullptr, 0},
           {"created_at", "TIMESTAMP", true, kNow, 0},
           {"registry_id", "INTEGER", false, nullptr, 0},
           {"cycle_id", "INTEGER", true, "0", 0},
       },
       {
           {"idx_events_ip", false, nullptr, {"ip_id"}},
           {"idx_events_source", false, nullptr, {"source_type", "source_id"}},
           {"idx_events_registry", false, nullptr, {"registry_id", "cycle_id"}},
       },
       {
           {"ip_id", "ip_queue", "id"},
           {"registry_id", "ip_registry", "id"},
       }},

      {"ip_self_check_failures", true, false, false,
       {
           {"id", "INTEGER", false, nullptr, 1},
           {"registry_id", "INTEGER", true, nullptr, 0},
           {"run_id", "INTEGER", false, nullptr, 0},
           {"cycle_id", "INTEGER", true, nullptr, 0},
           {"attempt_number", "INTEGER", true, nullptr, 0},
           {"validator_id", "TEXT", true, nullptr, 0},
           {"failed_at", "TIMESTAMP", true, nullptr, 0},
           {"detail", "TEXT", true, "''", 0},
       },
       {{"idx_sc_failures_registry", false, nullptr, {"registry_id", "validator_id"}}},
       {}},

      {"check_runs", true, false, false,
       {
           {"id", "INTEGER", false, nullptr, 1},
           {"kind", "TEXT", true, "'manual'", 0},
           {"state", "TEXT", true, "'open'", 0},
           {"started_at", "TIMESTAMP", true, nullptr, 0},
           {"finalized_at", "TIMESTAMP", false, nullptr, 0},
       },
       {},
       {}},

      {"run_results", false, false, false,
       {
           {"run_id", "INTEGER", true, nullptr, 1},
           {"registry_id", "INTEGER", true, nullptr, 2},
           {"ip_address", "TEXT", true, nullptr, 0},
           {"cycle_id", "INTEGER", true, nullptr, 0},
           {"verdict", "TEXT", true, nullptr, 0},
           {"verdict_derived", "INTEGER", true, "0", 0},
           {"aggregated_at", "TIMESTAMP", true, nullptr, 0},
           {"expected_checks", "INTEGER", false, nullptr, 0},
           {"recorded_checks", "INTEGER", true, "0", 0},
       },
       {
           {nullptr, true, nullptr, {"run_id", "registry_id"}},
           {"idx_run_results_registry", false, nullptr, {"registry_id"}},
       },
       {}},

      {"subnets", false, false, false,
       {
           {"cidr", "TEXT", false, nullptr, 1},
           {"label", "TEXT", true, "''", 0},
       },
       {{nullptr, true, nullptr, {"cidr"}}},
       {}},

      {"sites", false, false, false,
       {
           {"idx", "INTEGER", false, nullptr, 1},
           {"site_id", "TEXT", true, nullptr, 0},
           {"created_at", "TIMESTAMP", true, nullptr, 0},
           {"updated_at", "TIMESTAMP", true, nullptr, 0},
           {"hostname", "TEXT", true, "''", 0},
           {"state", "TEXT", true, "'unregistered'", 0},
           {"last_heartbeat_at", "TIMESTAMP", false, nullptr, 0},
       },
       {{nullptr, true, nullptr, {"site_id"}}},
       {}},

      {"target_groups", false, false, false,
       {
           {"group_name", "TEXT", false, nullptr, 1},
           {"targets", "TEXT", true, nullptr, 0},
           {"created_at", "TIMESTAMP", true, nullptr, 0},
           {"updated_at", "TIMESTAMP", true, nullptr, 0},
       },
       {{nullptr, true, nullptr, {"group_name"}}},
       {}},

      {"check_types", false, false, false,
       {
           {"name", "TEXT", false, nullptr, 1},
           {"enabled", "BOOLEAN", true, "1", 0},
           {"target_groups", "TEXT", true, nullptr, 0},
           {"created_at", "TIMESTAMP", true, nullptr, 0},
           {"updated_at", "TIMESTAMP", true, nullptr, 0},
       },
       {{nullptr, true, nullptr, {"name"}}},
       {}},

      {"settings", false, false, true,
       {
           {"id", "INTEGER", false, nullptr, 1},
           {"fip_settle_seconds", "INTEGER", true, "0", 0},
           {"created_at", "TIMESTAMP", true, nullptr, 0},
           {"updated_at", "TIMESTAMP", true, nullptr, 0},
           {"history_retention_cycles", "INTEGER", true, "0", 0},
           {"self_check_max_attempts", "INTEGER", true, "5", 0},
       },
       {},
       {}},

      {"inbound_checks_settings", false, false, true,
       {
           {"id", "INTEGER", false, nullptr, 1},
           {"ports", "TEXT", true, nullptr, 0},
           {"icmp", "BOOLEAN", true, "0", 0},
           {"created_at", "TIMESTAMP", true, nullptr, 0},
           {"updated_at", "TIMESTAMP", true, nullptr, 0},
           {"tls_checks", "TEXT", true, "'null'", 0},
       },
       {},
       {}},

      {"auto_cycle", false, false, true,
       {
           {"id", "INTEGER", false, nullptr, 1},
           {"enabled", "INTEGER", true, "0", 0},
           {"interval_seconds", "INTEGER", true, "3600", 0},
           {"max_run_seconds", "INTEGER", true, "0", 0},
           {"phase", "TEXT", true, "'idle'", 0},
           {"run_started_at", "TIMESTAMP", false, nullptr, 0},
           {"next_run_at", "TIMESTAMP", false, nullptr, 0},
           {"last_run_started_at", "TIMESTAMP", false, nullptr, 0},
           {"last_run_finished_at", "TIMESTAMP", false, nullptr, 0},
           {"last_outcome", "TEXT", true, "''", 0},
           {"last_error", "TEXT", true, "''", 0},
           {"last_scanned_free", "INTEGER", true, "0", 0},
           {"runs_total", "INTEGER", true, "0", 0},
           {"updated_at", "TIMESTAMP", true, kNow, 0},
       },
       {},
       {}},

      {"diagnostic_holds", true, false, false,
       {
           {"id", "INTEGER", false, nullptr, 1},
           {"address", "TEXT", true, nullptr, 0},
           {"validator_id", "TEXT", true, nullptr, 0},
           {"fip_id", "TEXT", true, "''", 0},
           {"note", "TEXT", true, "''", 0},
           {"created_at", "TIMESTAMP", true, nullptr, 0},
           {"pending_item_id", "INTEGER", false, nullptr, 0},
           {"port_id", "TEXT", true, "''", 0},
       },
       {
           {nullptr, true, nullptr, {"address"}},
           {nullptr, true, nullptr, {"validator_id"}},
           {"idx_diagnostic_pending_hold", true, "pending_item_id is not null", {"pending_item_id"}},
       },
       {{"pending_item_id", "diagnostic_operation_items", "id"}}},

      {"diagnostic_operations", false, false, false,
       {
           {"id", "TEXT", false, nullptr, 1},
           {"note", "TEXT", true, nullptr, 0},
           {"request_hash", "TEXT", true, nullptr, 0},
           {"created_at", "TEXT", true, nullptr, 0},
       },
       {{nullptr, true, nullptr, {"id"}}},
       {}},

      // A rowid key without AUTOINCREMENT: item ids may be reused.
      {"diagnostic_operation_items", false, false, true,
       {
           {"id", "INTEGER", false, nullptr, 1},
           {"operation_id", "TEXT", true, nullptr, 0},
           {"address", "TEXT", true, nullptr, 0},
           {"requested_validator", "TEXT", true, nullptr, 0},
           {"status", "TEXT", true, "'queued'", 0},
           {"validator_id", "TEXT", true, "''", 0},
           {"port_id", "TEXT", true, "''", 0},
           {"fip_id", "TEXT", true, "''", 0},
           {"reason", "TEXT", true, "''", 0},
           {"retry_at", "INTEGER", true, "0", 0},
       },
       {
           {"idx_diagnostic_operation_items", false, nullptr, {"operation_id", "id"}},
           {"idx_diagnostic_pending", false, "status in ('queued', 'running')", {"id"}},
       },
       {{"operation_id", "diagnostic_operations", "id"}}},

      {"floating_ip_mappings", false, true, false,
       {
           {"project_id", "TEXT", true, nullptr, 1},
           {"region", "TEXT", true, nullptr, 2},
           {"address", "TEXT", true, nullptr, 3},
           {"fip_id", "TEXT", true, nullptr, 0},
           {"confirmed_at", "INTEGER", true, nullptr, 0},
       },
       {{nullptr, true, nullptr, {"project_id", "region", "address"}}},
       {}},

      {"floating_ip_legacy_candidates", false, true, false,
       {
           {"address", "TEXT", true, nullptr, 1},
           {"fip_id", "TEXT", true, nullptr, 0},
       },
       {{nullptr, true, nullptr, {"address"}}},
       {}},
  };
  // The table lives until the program ends, so callers may keep the reference and the text
  // pointers in it.
  return tables;
}

// ---- Rendering, so that a mismatch reads as one line per difference -----------

std::string Render(const ColumnSpec& c) {
  return fmt::format("{} {} notnull={} default={} pk={}", c.name, c.type, c.notnull ? 1 : 0,
                     c.dflt != nullptr ? c.dflt : "<none>", c.pk);
}

// Both the expected and the found index go through this one function, so two lines differ only
// where the indexes do.
std::string RenderIndex(std::string_view name, bool unique, std::optional<std::string> where,
                        const std::vector<std::string>& columns) {
  return fmt::format("{} unique={} where={} ({})", name, unique ? 1 : 0, where.value_or("<none>"),
                     fmt::join(columns, ", "));
}

std::string Render(const IndexSpec& i) {
  // Indexes SQLite named itself all print as <autoindex>. The Indexes test puts the same word in
  // place of the real name, so the number SQLite appended does not matter.
  return RenderIndex(i.name != nullptr ? i.name : "<autoindex>", i.unique,
                     i.where != nullptr ? std::optional<std::string>(i.where) : std::nullopt, i.columns);
}

// The actions are part of the text, so a foreign key that gained a cascade would show up as a
// changed line.
std::string RenderForeignKey(std::string_view from, std::string_view table, std::string_view to,
                             std::string_view on_update, std::string_view on_delete) {
  return fmt::format("{} -> {}({}) on update {} on delete {}", from, table, to, on_update, on_delete);
}

std::string Render(const ForeignKeySpec& f) {
  // NO ACTION is what SQLite reports when a declaration names no action. The line then reads, for
  // example, "ip_id -> ip_queue(id) on update NO ACTION on delete NO ACTION".
  return RenderForeignKey(f.from, f.table, f.to, "NO ACTION", "NO ACTION");
}

// Lower case with every run of blanks folded into one blank.
std::string Normalize(std::string_view text) {
  // Turns "  WHERE Status\n  IN" into "where status in". Words inside SQL quotes are lowered as
  // well, so an expected condition has to be written in lower case throughout.
  std::string out;
  for (char ch : text) {
    // The cast matters for bytes above 127: where char is signed they would be negative, which the
    // cctype functions do not accept.
    if (std::isspace(static_cast<unsigned char>(ch))) {
      // A blank is added only after a character that is not one, so leading blanks disappear and a
      // run leaves one. The loop after this one takes off a blank left at the end.
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// The condition of a partial index from its CREATE INDEX text.
std::optional<std::string> PartialCondition(std::string_view create_sql) {
  // Normalized first, so a WHERE in any case or on a line of its own is found by the same search.
  std::string norm = Normalize(create_sql);
  auto at = norm.rfind(" where ");
  // A statement without WHERE is a full index and has no condition.
  if (at == std::string::npos) return std::nullopt;
  // Skips the seven characters of " where ". From "... on t(x) where x is not null" this leaves "x
  // is not null".
  return norm.substr(at + 7);
}

// ---- Fixture -------------------------------------------------------------------

// A store file in a fresh temporary directory, opened (and so migrated) by
// DB::Open.
class SchemaFile : public ::testing::Test {
 protected:
  // The assertions end SetUp at the first failure. dir_ and db_ are set only once their step has
  // worked, and TearDown goes by that.
  void SetUp() override {
    // mkdtemp replaces the six X in place with the name it made, so it needs a buffer it can write
    // to, and tmpl then holds the real path.
    std::string tmpl = (std::filesystem::path(::testing::TempDir()) / "halvorn-schema-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr) << "mkdtemp: " << std::strerror(errno);
    dir_ = tmpl;
    // The file does not exist yet, so this creates it and runs all migrations; every test sees an
    // untouched new store.
    auto db = DB::Open(ctx_, (dir_ / "store.db").string());
    ASSERT_TRUE(db.has_value()) << db.error().text();
    db_ = *db;
  }

  void TearDown() override {
    // TearDown also runs when SetUp has failed, so the store may not have been opened.
    if (db_) {
      auto s = db_->Close();
      EXPECT_TRUE(s.has_value()) << s.error().text();
      // The store is closed and let go before its directory is removed below.
      db_.reset();
    }
    if (!dir_.empty()) {
      // With an error code the removal reports failure there instead of throwing, and leftovers in
      // the temporary directory do not fail a test.
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }

  // Runs one statement that must succeed.
  ::testing::AssertionResult Exec(std::string_view sql, const Args& args = {}) {
    // The result is handed back so that ASSERT_TRUE around the call ends the test itself. A fatal
    // assertion in here would end just the helper.
    auto r = db_->Exec(ctx_, sql, args);
    if (!r) return ::testing::AssertionFailure() << sql << ": " << r.error().text();
    return ::testing::AssertionSuccess();
  }

  // Runs one statement and returns its error text; empty when it succeeded.
  std::string ExecError(std::string_view sql, const Args& args = {}) {
    // For statements that are meant to fail: the caller looks for SQLite's message in the text. An
    // empty text means success, so it can be compared with "".
    auto r = db_->Exec(ctx_, sql, args);
    return r ? std::string() : r.error().text();
  }

  // Every row of a query, each column as text ("<null>" for NULL).
  std::vector<std::vector<std::string>> Rows(std::string_view sql, const Args& args = {}) {
    std::vector<std::vector<std::string>> rows;
    auto s = db_->Query(ctx_, sql, args, [&](const Row& row) {
      std::vector<std::string> cols;
      // NULL gets a word of its own, since many columns hold empty text and the tests must tell
      // the two apart.
      for (int i = 0; i < row.Columns(); ++i) cols.push_back(row.IsNull(i) ? "<null>" : row.Text(i));
      rows.push_back(std::move(cols));
      return platform::OK();
    });
    // A failed query marks the test failed, and the caller gets the rows read up to then.
    EXPECT_TRUE(s.has_value()) << sql << ": " << s.error().text();
    return rows;
  }

  // The first column of every row.
  std::vector<std::string> Column(std::string_view sql, const Args& args = {}) {
    std::vector<std::string> out;
    // The rows live as long as the loop, and each value is copied out of them.
    for (auto& row : Rows(sql, args)) out.push_back(row.empty() ? "" : row[0]);
    return out;
  }

  int64_t Int(std::string_view sql, const Args& args = {}) {
    auto v = db_->QueryInt(ctx_, sql, args);
    EXPECT_TRUE(v.has_value()) << sql << ": " << v.error().text();
    // There are two ways to have no number: the query failed or it gave no row. Both mark the test
    // failed and return -1, so the caller can go on without reading an empty value.
    if (!v || !v->has_value()) {
      ADD_FAILURE() << sql << ": no row";
      return -1;
    }
    // The first star takes the value out of the result, the second out of the optional row.
    return **v;
  }

  platform::ContextPtr ctx_ = platform::Context::Background();
  std::filesystem::path dir_;
  std::shared_ptr<DB> db_;
};

// ---- Whole-file checks ---------------------------------------------------------

TEST_F(SchemaFile, HoldsExactlyTheExpectedTablesAndNothingElse) {
  // The list must match in both directions: a table that is missing fails, and so does a new one
  // that nobody added here.
  std::vector<std::string> want;
  for (const auto& t : ExpectedSchema()) want.push_back(t.name);
  // SQLite makes this table itself when a table with AUTOINCREMENT is created, and lists it along
  // with the others.
  want.push_back("sqlite_sequence");
  // The registry statistics' summary tables, outside the numbered migrations.
  for (const char* t : {"stats_progress", "stats_latest", "stats_latest_checks", "stats_run_keys",
                        "stats_run_addresses", "stats_run_buckets"}) {
    want.push_back(t);
  }
  // The run digests, likewise, and the checked cycles of the listing.
  for (const char* t : {"run_digest_progress", "run_digests", "run_digest_stale"}) want.push_back(t);
  // The tables named in these loops are checked for presence only; their columns are not in
  // ExpectedSchema, so the layout tests do not cover them.
  for (const char* t : {"registry_cycles_progress", "registry_cycles"}) want.push_back(t);

  // Names are compared without regard to order, as the query asks for none.
  EXPECT_THAT(Column("SELECT name FROM sqlite_master WHERE type = 'table'"), UnorderedElementsAreArray(want));
  // The store uses no views, so any view is an unexpected object.
  EXPECT_THAT(Column("SELECT name FROM sqlite_master WHERE type = 'view'"), IsEmpty());
  // Each trigger is compared together with its table, so one with the right name on the wrong
  // table fails as well.
  EXPECT_THAT(Column("SELECT name || ' on ' || tbl_name FROM sqlite_master WHERE type = 'trigger'"),
              UnorderedElementsAre("stats_checks_insert on checks", "stats_checks_delete on checks",
                                   "stats_checks_update on checks", "stats_checks_move on checks",
                                   "stats_checks_run_insert on checks", "stats_checks_run_delete on checks",
                                   "stats_checks_run_unset on checks", "stats_checks_run_set on checks",
                                   "stats_results_insert on run_results", "stats_results_delete on run_results",
                                   "stats_results_update on run_results", "digest_checks_insert on checks",
                                   "digest_checks_delete on checks", "digest_checks_update on checks",
                                   "digest_results_insert on run_results", "digest_results_delete on run_results",
                                   "digest_results_update on run_results", "stats_registry_address on ip_registry",
                                   "stats_checks_details on checks", "cycles_checks_insert on checks",
                                   "cycles_checks_delete on checks", "cycles_checks_update on checks",
                                   "cycles_checks_move on checks"));
  EXPECT_EQ(Int("PRAGMA user_version"), kSchemaVersion);
}

TEST_F(SchemaFile, NamedIndexesAreExactlyTheExpectedOnes) {
  std::vector<std::string> want;
  for (const auto& t : ExpectedSchema()) {
    for (const auto& i : t.indexes) {
      // Unnamed indexes are left out on this side because the query below filters out the
      // sqlite_autoindex_ names. The Indexes test compares those table by table.
      if (i.name != nullptr) want.push_back(fmt::format("{} on {}", i.name, t.name));
    }
  }
  // Of the registry statistics' summary tables.
  want.push_back("stats_latest_scope on stats_latest");
  // Seen over the whole file, this also finds an index on a table that has no entry in
  // ExpectedSchema, which the per-table tests would miss.
  EXPECT_THAT(Column("SELECT name || ' on ' || tbl_name FROM sqlite_master "
                     "WHERE type = 'index' AND name NOT LIKE 'sqlite_autoindex_%'"),
              UnorderedElementsAreArray(want));
  // Dropped by a later migration once the unique key covered its lookups.
  EXPECT_THAT(Column("SELECT name FROM sqlite_master WHERE name = 'idx_checks_registry_cycle'"), IsEmpty());
}

// ---- Per-table layout ----------------------------------------------------------

class TableLayout : public SchemaFile, public ::testing::WithParamInterface<TableSpec> {};

// A table that does not exist gives no rows here rather than an error, and then fails because the
// expected list is not empty.
TEST_P(TableLayout, ColumnsInStoredOrder) {
  const TableSpec& t = GetParam();
  std::vector<std::string> want;
  for (const auto& c : t.columns) want.push_back(Render(c));

  std::vector<std::string> got;
  for (const auto& r : Rows("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?)", {t.name})) {
    // The fields point into the strings of this row, which end with this pass of the loop. That is
    // enough, as Render makes its own text at once. A "<null>" default becomes nullptr again, to
    // match an expected column without one.
    ColumnSpec c{r[0].c_str(), r[1].c_str(), r[2] == "1", r[3] == "<null>" ? nullptr : r[3].c_str(),
                 std::stoi(r[4])};
    got.push_back(Render(c));
  }
  // Compared position by position, so a column in the wrong place fails even when everything else
  // about it is right.
  EXPECT_THAT(got, ElementsAreArray(want)) << "table " << t.name;
}

TEST_P(TableLayout, Indexes) {
  const TableSpec& t = GetParam();
  std::vector<std::string> want;
  for (const auto& i : t.indexes) want.push_back(Render(i));

  std::vector<std::string> got;
  // This lists every index of the table, those made for constraints included. The partial flag
  // tells whether there is a condition to look up.
  for (const auto& r : Rows("SELECT name, \"unique\", partial FROM pragma_index_list(?)", {t.name})) {
    const std::string& name = r[0];
    // Sorted by position in the key, since the order of columns is part of the comparison.
    std::vector<std::string> columns = Column("SELECT name FROM pragma_index_info(?) ORDER BY seqno", {name});
    std::optional<std::string> where;
    if (r[2] == "1") {
      auto sql = Column("SELECT sql FROM sqlite_master WHERE type = 'index' AND name = ?", {name});
      where = sql.empty() ? std::optional<std::string>("<no sql>") : PartialCondition(sql[0]);
      // No expected index has this text, so a condition that could not be found fails with a
      // readable line instead of passing as a full index.
      if (!where) where = "<partial, no condition found>";
    }
    // SQLite builds these names from the table name and a number, as in sqlite_autoindex_checks_1.
    // The full prefix is tested, so an ordinary index whose name merely looks similar keeps its
    // name.
    bool automatic = name.starts_with(fmt::format("sqlite_autoindex_{}_", t.name));
    got.push_back(RenderIndex(automatic ? "<autoindex>" : name, r[1] == "1", where, columns));
  }
  EXPECT_THAT(got, UnorderedElementsAreArray(want)) << "table " << t.name;
}

// With no action declared, deleting a referenced row is refused. The store has to clear or delete
// the references first, as ReferencedRowsCannotBeDeleted tries out.
TEST_P(TableLayout, ForeignKeysWithoutActions) {
  const TableSpec& t = GetParam();
  std::vector<std::string> want;
  for (const auto& f : t.foreign_keys) want.push_back(Render(f));

  std::vector<std::string> got;
  // from, table and to are SQL keywords, hence the quotes. A key declared without its parent
  // column would show "<null>" for it and fail, so the parent column must be spelled out.
  for (const auto& r :
       Rows("SELECT \"from\", \"table\", \"to\", on_update, on_delete FROM pragma_foreign_key_list(?)", {t.name})) {
    got.push_back(RenderForeignKey(r[0], r[1], r[2], r[3], r[4]));
  }
  // An empty expected list is a check too: a foreign key added to run_results, for example, fails
  // here.
  EXPECT_THAT(got, UnorderedElementsAreArray(want)) << "table " << t.name;
}

TEST_P(TableLayout, KeyKindAndCheckConstraints) {
  const TableSpec& t = GetParam();
  auto sql = Column("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?", {t.name});
  // The text is used below as sql[0], so the test has to end here if the table is missing.
  ASSERT_EQ(sql.size(), 1u) << "table " << t.name << " missing";

  // The patterns are the same for every table and are compiled once.
  static const std::regex autoincrement(R"(\bAUTOINCREMENT\b)", std::regex::icase);
  // The opening bracket is required so that names do not match: in "check_type" and "checks ("
  // another character follows the word, and in "inbound_checks_settings" there is no word boundary
  // before it.
  static const std::regex check(R"(\bCHECK\s*\()", std::regex::icase);
  // Tied to the end of the statement, where the option stands, with or without a semicolon.
  static const std::regex without_rowid(R"(\bWITHOUT\s+ROWID\s*;?\s*$)", std::regex::icase);
  EXPECT_EQ(std::regex_search(sql[0], autoincrement), t.autoincrement) << sql[0];
  EXPECT_EQ(std::regex_search(sql[0], check), t.has_check) << sql[0];
  EXPECT_EQ(std::regex_search(sql[0], without_rowid), t.without_rowid) << sql[0];
  // SQLite's own answer to the same question as the pattern above. The schema name keeps out a
  // table of the same name in another schema.
  EXPECT_EQ(Int("SELECT wr FROM pragma_table_list WHERE schema = 'main' AND name = ?", {t.name}),
            t.without_rowid ? 1 : 0);
}

// Makes one instance of each layout test per table, named after it, as in Indexes/ip_queue. Test
// names may hold only letters, digits and underscores and must be unique, so table names in
// ExpectedSchema have to keep to that.
INSTANTIATE_TEST_SUITE_P(Schema, TableLayout, ::testing::ValuesIn(ExpectedSchema()),
                         [](const ::testing::TestParamInfo<TableSpec>& info) { return std::string(info.param.name); });

// ---- Connection and fresh-file contents ----------------------------------------

TEST_F(SchemaFile, ConnectionEnforcesForeignKeysAndWritesAheadLog) {
  // This is a setting of the connection and not of the file, and SQLite has it off unless built
  // otherwise, so it must be read through the store's own connection. The reference tests below
  // depend on it.
  EXPECT_EQ(Int("PRAGMA foreign_keys"), 1);
  EXPECT_THAT(Column("PRAGMA journal_mode"), ElementsAreArray({"wal"}));
}

TEST_F(SchemaFile, FreshFileHasOnlyTheAutoCycleRow) {
  // The migration itself stores this row, so code that reads auto_cycle finds one in a new file.
  auto rows = Rows(
      "SELECT id, enabled, interval_seconds, max_run_seconds, phase, run_started_at, next_run_at, "
      "last_outcome, last_error, runs_total, updated_at FROM auto_cycle");
  ASSERT_EQ(rows.size(), 1u);
  const auto& r = rows[0];
  // The last column is a time that differs from run to run and is matched by its form instead.
  // Times not yet set are NULL, while the outcome and error texts are empty.
  EXPECT_THAT(std::vector<std::string>(r.begin(), r.end() - 1),
              ElementsAreArray({"1", "0", "3600", "0", "idle", "<null>", "<null>", "", "", "0"}));
  // Filled by the column default, so in SQLite's own form.
  EXPECT_THAT(r.back(), MatchesRegex(R"([0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2})"));

  // These two tables start empty, so readers have to cope with no row until something is saved.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM settings"), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM inbound_checks_settings"), 0);
}

// ---- Constraints ---------------------------------------------------------------

constexpr const char* kAddr = "198.51.100.7";
// A time for required columns. SQLite does not check the text in a TIMESTAMP column, so its value
// plays no part in these tests.
constexpr const char* kTime = "2024-05-01T10:00:00Z";

// A row that still references another blocks the delete of the other, until
// the reference is cleared.
struct ReferenceCase {
  const char* name;
  // Statements that add the reference on top of the base rows; empty where the base rows hold it
  // already.
  std::vector<std::string> setup;
  // Run twice: it must fail while the reference stands and succeed once it has been released.
  const char* delete_parent;
  // Tells whether the parent is still there. Each case has exactly one, so the count is 1 after
  // the refusal and 0 at the end.
  const char* count_parent;
  // Takes the reference away, by setting the column to NULL where that is allowed and by deleting
  // the child where the column is required.
  const char* release;
};

TEST_F(SchemaFile, ReferencedRowsCannotBeDeleted) {
  // Parents come before children, as foreign keys are enforced on insert too: the queue row names
  // registry row 1, which has to exist first.
  const std::vector<std::string> base = {
      fmt::format("INSERT INTO ip_registry (id, ip_address, first_seen_at, last_seen_at) "
                  "VALUES (1, '{}', '{}', '{}')",
                  kAddr, kTime, kTime),
      fmt::format("INSERT INTO ip_queue (id, ip_address, sequence, registry_id) VALUES (1, '{}', 1, 1)", kAddr),
      fmt::format("INSERT INTO diagnostic_operations (id, note, request_hash, created_at) "
                  "VALUES ('op-1', '', 'h', '{}')",
                  kTime),
  };
  // Shared by the two cases about items. The validator named here is plain text and not a foreign
  // key, so no validator row is needed.
  const std::string item = fmt::format(
      "INSERT INTO diagnostic_operation_items (id, operation_id, address, requested_validator) "
      "VALUES (1, 'op-1', '{}', 'val-1')",
      kAddr);
  // Each case leaves a single reference to the parent, so its release is enough for the delete to
  // pass. The registry case needs no setup, since the base queue row already points at registry
  // row 1.
  const std::vector<ReferenceCase> cases = {
      {"check",
       {fmt::format("INSERT INTO checks (registry_id, cycle_id, ip_id, ip_address, attempt_number, source, "
                    "check_type, success, checked_at) VALUES (1, 1, 1, '{}', 1, 'egress', 'tcp-443', 1, '{}')",
                    kAddr, kTime)},
       "DELETE FROM ip_queue WHERE id = 1", "SELECT COUNT(*) FROM ip_queue", "UPDATE checks SET ip_id = NULL"},
      {"event",
       {fmt::format("INSERT INTO events (source_type, ip_id, event_type, occurred_at) "
                    "VALUES ('orchestrator', 1, 'claimed', '{}')",
                    kTime)},
       "DELETE FROM ip_queue WHERE id = 1", "SELECT COUNT(*) FROM ip_queue", "UPDATE events SET ip_id = NULL"},
      {"site check",
       {"INSERT INTO ip_site_checks (ip_id, attempt_number, site_idx) VALUES (1, 1, 1)"},
       "DELETE FROM ip_queue WHERE id = 1", "SELECT COUNT(*) FROM ip_queue", "DELETE FROM ip_site_checks"},
      {"validator holding the row",
       {"INSERT INTO validators (validator_id, current_ip_id) VALUES ('val-1', 1)"},
       "DELETE FROM ip_queue WHERE id = 1", "SELECT COUNT(*) FROM ip_queue",
       "UPDATE validators SET current_ip_id = NULL"},
      {"queue row owned by a validator",
       {"INSERT INTO validators (validator_id) VALUES ('val-1')",
        "UPDATE ip_queue SET owner_validator_id = 'val-1' WHERE id = 1"},
       "DELETE FROM validators WHERE validator_id = 'val-1'", "SELECT COUNT(*) FROM validators",
       "UPDATE ip_queue SET owner_validator_id = NULL"},
      {"registry row of a queue row",
       {},
       "DELETE FROM ip_registry WHERE id = 1", "SELECT COUNT(*) FROM ip_registry",
       "UPDATE ip_queue SET registry_id = NULL"},
      {"operation with items",
       {item},
       "DELETE FROM diagnostic_operations WHERE id = 'op-1'", "SELECT COUNT(*) FROM diagnostic_operations",
       "DELETE FROM diagnostic_operation_items"},
      {"item reserved by a hold",
       {item, fmt::format("INSERT INTO diagnostic_holds (address, validator_id, created_at, pending_item_id) "
                          "VALUES ('{}', 'val-1', '{}', 1)",
                          kAddr, kTime)},
       "DELETE FROM diagnostic_operation_items WHERE id = 1", "SELECT COUNT(*) FROM diagnostic_operation_items",
       "UPDATE diagnostic_holds SET pending_item_id = NULL"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Start every case from empty tables: cut the validator <-> queue links,
    // then delete children before parents.
    ASSERT_TRUE(Exec("UPDATE ip_queue SET owner_validator_id = NULL"));
    // validators and ip_queue refer to each other, so with both links set neither table could be
    // emptied first.
    ASSERT_TRUE(Exec("UPDATE validators SET current_ip_id = NULL"));
    // The order matters: holds refer to items and items to operations, while checks, events and
    // ip_queue refer to ip_registry, which comes last.
    for (const char* table : {"checks", "events", "ip_site_checks", "diagnostic_holds", "diagnostic_operation_items",
                              "diagnostic_operations", "validators", "ip_queue", "ip_registry"}) {
      // A table name cannot be bound as a parameter, so it is put into the text.
      ASSERT_TRUE(Exec(fmt::format("DELETE FROM {}", table)));
    }
    for (const auto& sql : base) ASSERT_TRUE(Exec(sql));
    for (const auto& sql : c.setup) ASSERT_TRUE(Exec(sql));

    EXPECT_THAT(ExecError(c.delete_parent), HasSubstr("FOREIGN KEY constraint failed"));
    // The refused delete must leave the row in place.
    EXPECT_EQ(Int(c.count_parent), 1);

    ASSERT_TRUE(Exec(c.release));
    EXPECT_EQ(ExecError(c.delete_parent), "");
    // The same statement now removes it, which shows that this reference was the one thing holding
    // it back.
    EXPECT_EQ(Int(c.count_parent), 0);
  }
}

// Three tables hold one record each, with id 1 enforced by a CHECK clause. Code can then read and
// update row 1 without asking which row is current.
TEST_F(SchemaFile, SingletonTablesAcceptOnlyRowOne) {
  struct Case {
    const char* table;
    // The required columns are filled, so the id is the sole reason an insert can fail.
    const char* insert_with_id;  // {} is the id
    const char* insert_without_id;
  };
  const std::vector<Case> cases = {
      {"settings", "INSERT INTO settings (id, created_at, updated_at) VALUES ({}, 't', 't')",
       "INSERT INTO settings (created_at, updated_at) VALUES ('t', 't')"},
      {"inbound_checks_settings",
       "INSERT INTO inbound_checks_settings (id, ports, created_at, updated_at) VALUES ({}, '[]', 't', 't')",
       "INSERT INTO inbound_checks_settings (ports, created_at, updated_at) VALUES ('[]', 't', 't')"},
      {"auto_cycle", "INSERT INTO auto_cycle (id) VALUES ({})", "INSERT INTO auto_cycle DEFAULT VALUES"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    // A new file already has the auto_cycle row but none in the two settings tables. Those get row
    // 1 here, so all three start the same.
    if (Int(fmt::format("SELECT COUNT(*) FROM {}", c.table)) == 0) {
      // The format text comes from the table of cases and is not known at compile time, which fmt
      // has to be told.
      ASSERT_TRUE(Exec(fmt::format(fmt::runtime(c.insert_with_id), 1)));
    }
    // Values just below and above the allowed id, and a negative one.
    for (int id : {0, 2, -1}) {
      EXPECT_THAT(ExecError(fmt::format(fmt::runtime(c.insert_with_id), id)), HasSubstr("CHECK constraint failed"))
          << "id " << id;
    }
    // A second row takes the next rowid, 2.
    EXPECT_THAT(ExecError(c.insert_without_id), HasSubstr("CHECK constraint failed"));
    // After all refused inserts the one valid row is still alone.
    EXPECT_THAT(Column(fmt::format("SELECT id FROM {}", c.table)), ElementsAreArray({"1"}));
  }
}

TEST_F(SchemaFile, DiagnosticItemStatusIsOneOfFourWords) {
  // Items refer to an operation, so without this row every insert would fail on the foreign key
  // before the status could be judged.
  ASSERT_TRUE(Exec(fmt::format(
      "INSERT INTO diagnostic_operations (id, note, request_hash, created_at) VALUES ('op-1', '', 'h', '{}')", kTime)));
  struct Case {
    const char* status;
    bool accepted;
  };
  // The word is matched exactly: a capital letter, a blank at the end and empty text are all
  // refused, as is "done", which is a state of queue rows but not of items.
  const std::vector<Case> cases = {
      {"queued", true},  {"running", true}, {"attached", true}, {"rejected", true},
      {"Queued", false}, {"done", false},   {"", false},        {"queued ", false},
  };
  const char* insert =
      "INSERT INTO diagnostic_operation_items (operation_id, address, requested_validator, status) "
      "VALUES ('op-1', ?, 'val-1', ?)";
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("status '{}'", c.status));
    // All items use the same address and operation, which no unique rule forbids here, so the
    // status alone decides.
    std::string err = ExecError(insert, {kAddr, c.status});
    if (c.accepted) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_THAT(err, HasSubstr("CHECK constraint failed"));
    }
  }
  // The clause holds for updates as well as inserts, so a status cannot be changed to an unknown
  // word later.
  EXPECT_THAT(ExecError("UPDATE diagnostic_operation_items SET status = 'finished'"),
              HasSubstr("CHECK constraint failed"));
  // One row for each accepted word; the refused inserts left nothing behind.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM diagnostic_operation_items"), 4);
}

// A hold is unique by address, by validator and, while it has one, by pending item. The three
// rules are tried one at a time.
TEST_F(SchemaFile, HoldUniqueness) {
  // Items 1 and 2 of one operation, for holds to reserve.
  ASSERT_TRUE(Exec(fmt::format(
      "INSERT INTO diagnostic_operations (id, note, request_hash, created_at) VALUES ('op-1', '', 'h', '{}')", kTime)));
  for (int id : {1, 2}) {
    ASSERT_TRUE(Exec("INSERT INTO diagnostic_operation_items (id, operation_id, address, requested_validator) "
                     "VALUES (?, 'op-1', ?, 'val-1')",
                     {id, fmt::format("198.51.100.{}", id)}));
  }

  struct Hold {
    const char* address;
    const char* validator;
    // Left empty, it is stored as NULL, and the hold then reserves no item.
    std::optional<int> pending_item_id;
  };
  struct Case {
    const char* name;
    Hold first;
    Hold second;
    const char* error;  // empty: the second hold is stored too
  };
  // Each refused pair shares a single value, so the column named in the error proves which rule
  // was applied. Two holds without an item do not clash, because the index on pending_item_id
  // covers only rows where it is set.
  const std::vector<Case> cases = {
      {"same address", {"198.51.100.1", "val-1", {}}, {"198.51.100.1", "val-2", {}},
       "UNIQUE constraint failed: diagnostic_holds.address"},
      {"same validator", {"198.51.100.1", "val-1", {}}, {"198.51.100.2", "val-1", {}},
       "UNIQUE constraint failed: diagnostic_holds.validator_id"},
      {"same pending item", {"198.51.100.1", "val-1", 1}, {"198.51.100.2", "val-2", 1},
       "UNIQUE constraint failed: diagnostic_holds.pending_item_id"},
      {"different pending items", {"198.51.100.1", "val-1", 1}, {"198.51.100.2", "val-2", 2}, ""},
      {"both active (no pending item)", {"198.51.100.1", "val-1", {}}, {"198.51.100.2", "val-2", {}}, ""},
      {"one pending, one active", {"198.51.100.1", "val-1", 1}, {"198.51.100.2", "val-2", {}}, ""},
  };
  const char* insert =
      "INSERT INTO diagnostic_holds (address, validator_id, created_at, pending_item_id) VALUES (?, ?, ?, ?)";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the holds of the case before; the operation and its two items stay for all cases.
    ASSERT_TRUE(Exec("DELETE FROM diagnostic_holds"));
    // The first hold has to be stored, or a success of the second would say nothing about
    // uniqueness.
    ASSERT_TRUE(Exec(insert, {c.first.address, c.first.validator, kTime, c.first.pending_item_id}));
    std::string err = ExecError(insert, {c.second.address, c.second.validator, kTime, c.second.pending_item_id});
    // The field is a plain character pointer, so it is wrapped to look at the text; comparing it
    // with "" would compare addresses.
    if (std::string_view(c.error).empty()) {
      EXPECT_EQ(err, "");
      EXPECT_EQ(Int("SELECT COUNT(*) FROM diagnostic_holds"), 2);
    } else {
      EXPECT_THAT(err, HasSubstr(c.error));
      // The first hold is untouched by the refused second one.
      EXPECT_EQ(Int("SELECT COUNT(*) FROM diagnostic_holds"), 1);
    }
  }
}

}  // namespace
}  // namespace db
