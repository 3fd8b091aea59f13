// A bare SQLite connection for the benchmark: the database builder's bulk
// inserts, the raw baselines measured beside the store, and resets between
// iterations. Any SQLite failure ends the program with the statement and the
// driver's message: the benchmark has no way to go on from a broken file.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace bench {

[[noreturn]] inline void dieSQL(sqlite3* db, std::string_view what) {
  std::fprintf(stderr, "sqlite: %.*s: %s\n", static_cast<int>(what.size()), what.data(),
               db ? sqlite3_errmsg(db) : "no connection");
  std::exit(1);
}

// One prepared statement. Parameters are 1-based, as in SQLite; bound texts
// are copied, so temporaries may be bound.
class Stmt {
 public:
  Stmt() = default;
  Stmt(sqlite3* db, std::string_view sql) : db_(db), sql_(sql) {
    if (sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr) !=
        SQLITE_OK) {
      dieSQL(db, sql);
    }
  }
  ~Stmt() { sqlite3_finalize(stmt_); }
  Stmt(Stmt&& o) noexcept { *this = std::move(o); }
  Stmt& operator=(Stmt&& o) noexcept {
    std::swap(db_, o.db_);
    std::swap(stmt_, o.stmt_);
    std::swap(sql_, o.sql_);
    return *this;
  }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  Stmt& Bind(int i, int64_t v) {
    check(sqlite3_bind_int64(stmt_, i, v));
    return *this;
  }
  Stmt& Bind(int i, std::string_view v) {
    check(sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
    return *this;
  }
  Stmt& Bind(int i, const char* v) { return Bind(i, std::string_view(v)); }
  Stmt& Bind(int i, const std::string& v) { return Bind(i, std::string_view(v)); }
  Stmt& BindNull(int i) {
    check(sqlite3_bind_null(stmt_, i));
    return *this;
  }
  Stmt& Bind(int i, const std::optional<std::string>& v) { return v ? Bind(i, *v) : BindNull(i); }

  // Steps once: true with a row, false at the end.
  bool Step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    dieSQL(db_, sql_);
  }
  // Runs the statement to its end and resets it for the next use.
  void Run() {
    while (Step()) {
    }
    Reset();
  }
  void Reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }

  int64_t Int(int col) const { return sqlite3_column_int64(stmt_, col); }
  bool IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
  std::string_view Text(int col) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    return p ? std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, col))) : std::string_view();
  }
  int Columns() const { return sqlite3_column_count(stmt_); }

 private:
  void check(int rc) {
    if (rc != SQLITE_OK) dieSQL(db_, sql_);
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  std::string sql_;
};

// One connection, closed on destruction.
class RawDB {
 public:
  explicit RawDB(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
      dieSQL(db_, "open " + path);
    }
  }
  ~RawDB() { sqlite3_close_v2(db_); }
  RawDB(const RawDB&) = delete;
  RawDB& operator=(const RawDB&) = delete;

  // Runs a script of statements without parameters.
  void Exec(std::string_view sql) {
    std::string s(sql);
    char* err = nullptr;
    if (sqlite3_exec(db_, s.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      std::fprintf(stderr, "sqlite: %s: %s\n", s.c_str(), err ? err : "?");
      std::exit(1);
    }
  }
  // The first column of the first row, or none without a row.
  std::optional<int64_t> Int(std::string_view sql) {
    Stmt st(db_, sql);
    if (!st.Step() || st.IsNull(0)) return std::nullopt;
    return st.Int(0);
  }
  std::string Text(std::string_view sql) {
    Stmt st(db_, sql);
    if (!st.Step()) return "";
    return std::string(st.Text(0));
  }
  Stmt Prepare(std::string_view sql) { return Stmt(db_, sql); }
  sqlite3* raw() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace bench
