// A thin layer over SQLite's C API: bound parameters, the current row of a
// result, and `Execer`, anything that runs statements (the store handle or an
// open transaction).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include "internal/platform/clock.h"
#include "internal/platform/context.h"
#include "internal/platform/errors.h"

struct sqlite3;
struct sqlite3_stmt;

namespace db {

class FileFailureLog;

using platform::ContextPtr;
using platform::Result;
using platform::Status;
using platform::WallTime;

// Bytes that bind as a BLOB rather than as text.
struct Blob {
  std::string bytes;
};

// One positional parameter. Integers bind as 64-bit, bools as 0 or 1, an empty
// optional or nullptr as NULL.
class Arg {
 public:
  Arg(std::nullptr_t) {}
  Arg(bool v) : v_(static_cast<int64_t>(v ? 1 : 0)) {}
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  Arg(T v) : v_(static_cast<int64_t>(v)) {}
  Arg(double v) : v_(v) {}
  Arg(const char* v) : v_(std::string(v)) {}
  Arg(std::string_view v) : v_(std::string(v)) {}
  Arg(std::string v) : v_(std::move(v)) {}
  Arg(Blob v) : v_(std::move(v)) {}
  template <typename T>
  Arg(const std::optional<T>& v) {
    if (v) *this = Arg(*v);
  }

  const std::variant<std::monostate, int64_t, double, std::string, Blob>& value() const { return v_; }

 private:
  std::variant<std::monostate, int64_t, double, std::string, Blob> v_;
};

using Args = std::vector<Arg>;

// The current row of a result set (the store's `rowScanner`). Valid only inside
// the callback it is handed to.
class Row {
 public:
  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}
  int Columns() const;
  bool IsNull(int col) const;
  int64_t Int(int col) const;
  double Real(int col) const;
  bool Bool(int col) const { return Int(col) != 0; }
  // The column as text; NULL reads as "".
  std::string Text(int col) const;
  // The column's text without a copy, valid until the row moves on; NULL
  // reads as "".
  std::string_view View(int col) const;
  // The column's bytes as a BLOB without a copy, valid until the row moves
  // on; NULL reads as empty.
  std::string_view BlobView(int col) const;
  std::optional<std::string> NullText(int col) const;
  std::optional<int64_t> NullInt(int col) const;
  // A nullable time column: none for NULL or "", else the time it holds.
  Result<std::optional<WallTime>> Time(int col) const;
  // A time column that must hold a time.
  Result<WallTime> RequiredTime(int col) const;

 private:
  sqlite3_stmt* stmt_;
};

struct ExecResult {
  int64_t rows_affected = 0;
  int64_t last_insert_id = 0;
};

// Called once per row; an error stops the query and is returned by it.
using RowFn = std::function<Status(const Row&)>;

// Anything that can run statements with positional parameters (`execer`).
class Execer {
 public:
  virtual ~Execer() = default;
  // Runs one statement to its end.
  virtual Result<ExecResult> Exec(const ContextPtr& ctx, std::string_view sql, const Args& args = {}) = 0;
  // Runs a query and calls fn for every row while the result set is open.
  virtual Status Query(const ContextPtr& ctx, std::string_view sql, const Args& args, const RowFn& fn) = 0;
  // Runs a script of several statements, without parameters.
  virtual Status ExecScript(const ContextPtr& ctx, std::string_view sql) = 0;

  // Runs a query and calls fn for the first row only. Returns whether there was one.
  Result<bool> QueryRow(const ContextPtr& ctx, std::string_view sql, const Args& args, const RowFn& fn);
  // The first column of the first row as an integer; none when there is no row.
  Result<std::optional<int64_t>> QueryInt(const ContextPtr& ctx, std::string_view sql, const Args& args = {});
};

// One open SQLite connection with a cache of prepared statements. Not
// thread-safe: the store handle serialises every use of it.
class Conn {
 public:
  Conn() = default;
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Opens (or makes) the file at `path`. A failure names the path and,
  // where the system says it, the cause ("the folder /x does not exist").
  Status Open(const std::string& path);
  // The path given to Open.
  const std::string& path() const { return path_; }
  // Where the failures of the file (full, locked, read-only, corrupt, I/O)
  // and the writes that succeed are told; none: nowhere.
  void SetFailureLog(std::shared_ptr<FileFailureLog> log) { failures_ = std::move(log); }
  // Why the folder of `path` cannot hold the store (": the folder /x does
  // not exist", ": the folder /x is not writable (…)"); "" when it can.
  // `kind`, when given, is set to ErrReadOnly for a folder that cannot be
  // written and left alone otherwise.
  static std::string FolderCause(const std::string& path, const platform::ErrorKind** kind = nullptr);
  // Finalizes the cached statements and closes the handle; SQLite's refusal
  // to close is returned (the handle is then released once it can be).
  Status Close();
  bool IsOpen() const { return db_ != nullptr; }
  // Whether no transaction is open.
  bool AutoCommit() const;

  Result<ExecResult> Exec(const ContextPtr& ctx, std::string_view sql, const Args& args);
  Status Query(const ContextPtr& ctx, std::string_view sql, const Args& args, const RowFn& fn);
  Status ExecScript(const ContextPtr& ctx, std::string_view sql);

  sqlite3* raw() const { return db_; }

 private:
  struct Cached {
    sqlite3_stmt* stmt = nullptr;
    bool busy = false;
  };
  class Lease;
  Result<sqlite3_stmt*> prepare(std::string_view sql, bool* cached);
  void release(std::string_view sql, sqlite3_stmt* stmt, bool cached);
  platform::Error lastError(const ContextPtr& ctx, int rc) const;
  Status bindAll(sqlite3_stmt* stmt, const Args& args);
  Status step(const ContextPtr& ctx, sqlite3_stmt* stmt, const RowFn* fn, bool* stopped);

  // Notes a failure with the failure log; returns it.
  platform::Error noted(platform::Error err) const;

  sqlite3* db_ = nullptr;
  std::string path_;
  std::shared_ptr<FileFailureLog> failures_;
  std::unordered_map<std::string, Cached> cache_;
};

}  // namespace db
