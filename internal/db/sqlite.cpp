/*
 * Wraps one SQLite connection: opening and closing it, running statements and reading their rows.
 * Exec and Query check the context, take a statement from prepare, bind its arguments and hand it
 * to step, while a Lease returns it to the cache however the call ends. Execer builds its one-row
 * reads on Query, ending it early with a private error kind. SQLite failures are turned into typed
 * errors, and many of them, as well as the writes that succeed after them, are reported to the
 * shared failures_ record.
 */
#include "internal/db/sqlite.h"

#include <sqlite3.h>

#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <stop_token>

#include "internal/db/db.h"
#include "internal/db/store_failures.h"
#include "internal/platform/socket.h"

namespace db {

using platform::Error;
using platform::Fail;
using platform::OK;

namespace {

// Returned by a row callback to end a query early without an error.
constexpr platform::ErrorKind kStopRows{"stop rows"};

// Statements kept prepared per connection; past this many, new texts are
// prepared for one use.
constexpr size_t kStatementCacheLimit = 512;

}  // namespace

// ---- Row -------------------------------------------------------------------

int Row::Columns() const { return sqlite3_column_count(stmt_); }

bool Row::IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

// SQLite reads NULL as 0 here; where the difference matters, use NullInt.
int64_t Row::Int(int col) const { return sqlite3_column_int64(stmt_, col); }

double Row::Real(int col) const { return sqlite3_column_double(stmt_, col); }

// The text call has to come before the byte count, because it may convert the value and so change
// its length. Taking the length from SQLite keeps text with a zero byte inside whole.
std::string Row::Text(int col) const {
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  if (p == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}

// The view points into SQLite's memory and ends with the next step or reset of the statement, so a
// callback must copy what it wants to keep.
std::string_view Row::View(int col) const {
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  if (p == nullptr) return {};
  return {reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(stmt_, col))};
}

// SQLite gives a null pointer for an empty blob as well as for NULL, so both read as an empty
// view; IsNull tells them apart.
std::string_view Row::BlobView(int col) const {
  const void* p = sqlite3_column_blob(stmt_, col);
  if (p == nullptr) return {};
  return {static_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(stmt_, col))};
}

std::optional<std::string> Row::NullText(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Text(col);
}

std::optional<int64_t> Row::NullInt(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Int(col);
}

// NULL is answered here without parsing. Other text goes to the parser, which can itself answer
// that there is no time.
Result<std::optional<WallTime>> Row::Time(int col) const {
  if (IsNull(col)) return std::optional<WallTime>{};
  return nullStringToTimePtr(View(col), true);
}

Result<WallTime> Row::RequiredTime(int col) const {
  PLATFORM_ASSIGN_OR_RETURN(auto t, Time(col));
  if (!t) {
    // SQLite can return no name when it runs out of memory, and formatting a null pointer must be
    // avoided.
    const char* name = sqlite3_column_name(stmt_, col);
    return Fail(platform::Errorf("column {} holds no time", name != nullptr ? name : "?"));
  }
  return *t;
}

// ---- Execer ----------------------------------------------------------------

Result<bool> Execer::QueryRow(const ContextPtr& ctx, std::string_view sql, const Args& args, const RowFn& fn) {
  bool found = false;
  // The first row is passed to fn, then kStopRows is returned to make Query stop, so later rows
  // are not read. An error from fn leaves first and takes the place of kStopRows.
  Status s = Query(ctx, sql, args, [&](const Row& row) -> Status {
    found = true;
    PLATFORM_RETURN_IF_ERROR(fn(row));
    return Fail(Error(kStopRows));
  });
  // Only the bare stop signal, after a row was seen, counts as success. One that carries a cause
  // is passed on like other errors.
  if (!s && !(found && platform::Is(s.error(), kStopRows) && s.error().cause() == nullptr)) {
    return Fail(s.error());
  }
  return found;
}

// No row and a NULL in the first column both give nullopt; a caller that must tell them apart
// needs QueryRow.
Result<std::optional<int64_t>> Execer::QueryInt(const ContextPtr& ctx, std::string_view sql, const Args& args) {
  std::optional<int64_t> v;
  PLATFORM_ASSIGN_OR_RETURN(bool found, QueryRow(ctx, sql, args, [&](const Row& r) -> Status {
    v = r.NullInt(0);
    return OK();
  }));
  (void)found;
  return v;
}

// ---- Conn ------------------------------------------------------------------

Conn::~Conn() { (void)Close(); }

namespace {

// Whether a statement that ran to its end made its writes durable: a write
// outside a transaction, or the commit of one.
bool reachedFile(sqlite3* h, sqlite3_stmt* stmt) {
  // Autocommit is off inside an open transaction, where a write can still be rolled back. Once a
  // COMMIT has run to its end it is on again.
  if (sqlite3_get_autocommit(h) == 0) return false;
  if (sqlite3_stmt_readonly(stmt) == 0) return true;
  // SQLite counts COMMIT as read-only, so it is known by its text. A ROLLBACK also ends with
  // autocommit on but matches neither word, as it stores nothing.
  const char* sql = sqlite3_sql(stmt);
  if (sql == nullptr) return false;
  while (*sql == ' ' || *sql == '\n' || *sql == '\t') sql++;
  return strncasecmp(sql, "COMMIT", 6) == 0 || strncasecmp(sql, "END", 3) == 0;
}

// An error with `text` and the kind of `like`, if it has one.
Error withKindOf(std::string text, const Error& like) {
  if (const platform::ErrorKind* k = FileFailureKind(like)) return Error::OfKind(std::move(text), *k);
  return Error(std::move(text));
}

}  // namespace

// Explains a failed open by looking at the folder, and returns an empty text when the folder
// exists and is writable. The kind is set just for a folder that cannot be written, so the caller
// must start it as null.
std::string Conn::FolderCause(const std::string& path, const platform::ErrorKind** kind) {
  std::filesystem::path folder = std::filesystem::path(path).parent_path();
  // A bare file name such as "store.db" has no parent path and lies in the current directory.
  if (folder.empty()) folder = ".";
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) return ": the folder " + folder.string() + " does not exist";
  // The folder must take the write-ahead log and its index beside the file.
  if (::access(folder.c_str(), W_OK) != 0) {
    // errno is saved at once, since building the message may change it.
    const int err = errno;
    if (kind != nullptr) *kind = &ErrReadOnly;
    return ": the folder " + folder.string() + " is not writable (" + platform::ErrnoText(err) +
           "): SQLite keeps the write-ahead log (the -wal and -shm files) beside the database; make the folder "
           "writable for this process, or set database.path to a file in a folder that is";
  }
  return "";
}

// The members are set on success alone, so after a failed open the connection still counts as
// closed. SQLITE_OPEN_NOMUTEX leaves out SQLite's own locking: two threads must not use the
// connection at the same time.
Status Conn::Open(const std::string& path) {
  sqlite3* h = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &h,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    const platform::ErrorKind* kind = nullptr;
    std::string cause = FolderCause(path, &kind);
    // The system error is the second choice, used when the folder gives no explanation. SQLite
    // usually returns a handle even when opening fails, but it can be null when memory runs out.
    const int sys = h != nullptr ? sqlite3_system_errno(h) : 0;
    if (cause.empty() && sys != 0) cause = ": " + platform::ErrnoText(sys);
    std::string text = path + ": " + (h != nullptr ? sqlite3_errmsg(h) : sqlite3_errstr(rc)) + cause;
    Error err = kind != nullptr ? Error::OfKind(std::move(text), *kind) : withKindOf(std::move(text), SQLiteError(h, rc));
    // The handle is closed last because the message and the error kind are both read from it.
    sqlite3_close_v2(h);
    return Fail(err);
  }
  // Extended codes carry more detail above the low eight bits, which is why lastError masks the
  // code before comparing it.
  sqlite3_extended_result_codes(h, 1);
  db_ = h;
  path_ = path;
  return OK();
}

Error Conn::noted(Error err) const {
  if (failures_) failures_->Failed(err);
  return err;
}

// A second call returns OK. Cached statements are finalized first because sqlite3_close refuses
// while one is open. This must not run inside a row callback: the Lease of the running statement
// would then give back a finalized one.
Status Conn::Close() {
  if (db_ == nullptr) return OK();
  for (auto& [sql, c] : cache_) sqlite3_finalize(c.stmt);
  cache_.clear();
  sqlite3* h = db_;
  db_ = nullptr;
  // Every statement of ours is finalized, so a refusal here is SQLite's own
  // (a statement or backup still open); the handle is then closed once those
  // end, and the caller learns why.
  int rc = sqlite3_close(h);
  if (rc == SQLITE_OK) return OK();
  Error err(sqlite3_errmsg(h));
  // The message was copied before this call, which may free the handle it came from.
  sqlite3_close_v2(h);
  return Fail(platform::Wrap("close sqlite", err));
}

// A closed connection has no transaction open, so it counts as being in autocommit.
bool Conn::AutoCommit() const { return db_ == nullptr || sqlite3_get_autocommit(db_) != 0; }

Error Conn::lastError(const ContextPtr& ctx, int rc) const {
  // An interrupt caused by the ended context is reported as the context's error and is not noted
  // as a store failure. The mask keeps the primary code: SQLITE_IOERR_READ, 266, becomes 10,
  // SQLITE_IOERR.
  if ((rc & 0xFF) == SQLITE_INTERRUPT && ctx->Done()) return *ctx->Err();
  return noted(SQLiteError(db_, rc));
}

// Hands out a statement and tells through `cached` whether release must keep or finalize it. The
// text is the cache key, so two spellings of one query take two places.
Result<sqlite3_stmt*> Conn::prepare(std::string_view sql, bool* cached) {
  if (db_ == nullptr) return Fail(Error(ErrClosed));
  auto it = cache_.find(std::string(sql));
  // A busy entry is in the middle of its rows, as when a callback runs the same query again.
  // Reusing it would reset the outer loop, so a second statement is prepared for this one use.
  if (it != cache_.end() && !it->second.busy) {
    it->second.busy = true;
    *cached = true;
    return it->second.stmt;
  }
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                              &stmt, &tail);
  if (rc != SQLITE_OK) {
    Error err = noted(SQLiteError(db_, rc));
    sqlite3_finalize(stmt);
    return Fail(err);
  }
  // SQLite returns no statement and no error for text that holds just white space or a comment.
  if (stmt == nullptr) return Fail(Error("empty statement"));
  // One statement per call: text after it would be silently ignored.
  for (const char* p = tail; p != nullptr && p < sql.data() + sql.size(); p++) {
    // "SELECT 1; " passes, while "SELECT 1; SELECT 2" is refused. A comment after the semicolon is
    // refused as well, since its first character is not in this list.
    if (*p != ' ' && *p != '\n' && *p != '\t' && *p != '\r' && *p != ';') {
      sqlite3_finalize(stmt);
      return Fail(Error("sql: more than one statement in one call"));
    }
  }
  // A text whose entry is busy is not added again; the entry keeps the statement it has.
  if (it == cache_.end() && cache_.size() < kStatementCacheLimit) {
    cache_.emplace(std::string(sql), Cached{stmt, true});
    *cached = true;
  } else {
    *cached = false;
  }
  return stmt;
}

void Conn::release(std::string_view sql, sqlite3_stmt* stmt, bool cached) {
  if (!cached) {
    sqlite3_finalize(stmt);
    return;
  }
  // The reset ends the statement's hold on the database, without which an unfinished read would
  // stay open. Its result repeats the error of the last step, already reported, and is ignored.
  // Clearing the bindings frees the copied arguments and keeps them out of the next use.
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  auto it = cache_.find(std::string(sql));
  if (it != cache_.end()) it->second.busy = false;
}

// Gives a prepared statement back on every way out of a call.
class Conn::Lease {
 public:
  Lease(Conn* c, std::string_view sql, sqlite3_stmt* s, bool cached) : c_(c), sql_(sql), s_(s), cached_(cached) {}
  ~Lease() { c_->release(sql_, s_, cached_); }
  // A copy would release the same statement twice.
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

 private:
  Conn* c_;
  // Only a view, so the SQL text must outlive the lease. Exec and Query hold the lease as a local,
  // within the life of their own argument.
  std::string_view sql_;
  sqlite3_stmt* s_;
  bool cached_;
};

Status Conn::bindAll(sqlite3_stmt* stmt, const Args& args) {
  int want = sqlite3_bind_parameter_count(stmt);
  // SQLite would treat a missing argument as NULL without complaint, so the counts must match
  // exactly.
  if (static_cast<int>(args.size()) != want) {
    return Fail(platform::Errorf("sql: expected {} arguments, got {}", want, args.size()));
  }
  for (size_t i = 0; i < args.size(); i++) {
    // SQLite numbers parameters from 1: args[0] goes to parameter 1.
    int idx = static_cast<int>(i) + 1;
    int rc = std::visit(
        [&](const auto& v) -> int {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::monostate>) {
            return sqlite3_bind_null(stmt, idx);
          } else if constexpr (std::is_same_v<T, int64_t>) {
            return sqlite3_bind_int64(stmt, idx, v);
          } else if constexpr (std::is_same_v<T, double>) {
            return sqlite3_bind_double(stmt, idx, v);
          } else if constexpr (std::is_same_v<T, Blob>) {
            // SQLITE_TRANSIENT makes SQLite copy the bytes, so the statement does not depend on
            // how long the argument lives.
            return sqlite3_bind_blob64(stmt, idx, v.bytes.data(), v.bytes.size(), SQLITE_TRANSIENT);
          } else {
            return sqlite3_bind_text64(stmt, idx, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
          }
        },
        args[i].value());
    if (rc != SQLITE_OK) return Fail(Error(sqlite3_errmsg(db_)));
  }
  return OK();
}

// Runs a statement to its end, passing rows to fn or discarding them when fn is null. A failure
// from fn ends the loop and is returned unchanged, which QueryRow relies on to recognise its stop
// signal.
Status Conn::step(const ContextPtr& ctx, sqlite3_stmt* stmt, const RowFn* fn, bool* stopped) {
  // Ending the context interrupts a statement that is running.
  sqlite3* h = db_;
  // Leaving this function removes the callback and waits for one already running on another
  // thread, so the handle is not used from there afterwards.
  std::stop_callback interrupt(ctx->Token(), [h] { sqlite3_interrupt(h); });
  for (;;) {
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) {
      // The statement is examined only while a failure stands. A plain read does not count as a
      // success, since it does not show that the file can be written.
      if (failures_ && failures_->Failing() && reachedFile(h, stmt)) failures_->WriteSucceeded();
      return OK();
    }
    if (rc != SQLITE_ROW) return Fail(lastError(ctx, rc));
    if (fn == nullptr) continue;
    Row row(stmt);
    Status s = (*fn)(row);
    if (!s) {
      *stopped = true;
      return s;
    }
  }
}

Result<ExecResult> Conn::Exec(const ContextPtr& ctx, std::string_view sql, const Args& args) {
  PLATFORM_RETURN_IF_ERROR(ctx->Check());
  bool cached = false;
  PLATFORM_ASSIGN_OR_RETURN(sqlite3_stmt * stmt, prepare(sql, &cached));
  // Taken before the arguments are bound, so a wrong argument count gives the statement back too.
  Lease lease(this, sql, stmt, cached);
  PLATFORM_RETURN_IF_ERROR(bindAll(stmt, args));
  // sqlite3_changes64 keeps the count of the last INSERT, UPDATE or DELETE
  // that completed: a statement that changes nothing (a query, DDL, a
  // pragma) would report the count of an earlier one.
  const int64_t total_before = sqlite3_total_changes64(db_);
  bool stopped = false;
  PLATFORM_RETURN_IF_ERROR(step(ctx, stmt, nullptr, &stopped));
  // After an UPDATE of 3 rows, a CREATE TABLE leaves the total as it was and reports 0, not the 3
  // that sqlite3_changes64 still holds.
  const int64_t changed = sqlite3_total_changes64(db_) == total_before ? 0 : sqlite3_changes64(db_);
  // The row id is that of the connection's latest insert, so it has meaning only when this
  // statement inserted a row.
  return ExecResult{changed, sqlite3_last_insert_rowid(db_)};
}

// Takes the same path as Exec but hands each row to fn. A Row is valid during its callback and
// must not be kept.
Status Conn::Query(const ContextPtr& ctx, std::string_view sql, const Args& args, const RowFn& fn) {
  PLATFORM_RETURN_IF_ERROR(ctx->Check());
  bool cached = false;
  PLATFORM_ASSIGN_OR_RETURN(sqlite3_stmt * stmt, prepare(sql, &cached));
  Lease lease(this, sql, stmt, cached);
  PLATFORM_RETURN_IF_ERROR(bindAll(stmt, args));
  bool stopped = false;
  return step(ctx, stmt, &fn, &stopped);
}

// Runs the statements one by one, outside the cache. No transaction is added: if the third fails,
// the first two stay in effect unless the script opened one itself. Arguments cannot be passed, so
// a placeholder would read as NULL.
Status Conn::ExecScript(const ContextPtr& ctx, std::string_view sql) {
  PLATFORM_RETURN_IF_ERROR(ctx->Check());
  if (db_ == nullptr) return Fail(Error(ErrClosed));
  const char* p = sql.data();
  const char* end = sql.data() + sql.size();
  while (p < end) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db_, p, static_cast<int>(end - p), &stmt, &tail);
    if (rc != SQLITE_OK) {
      Error err = noted(SQLiteError(db_, rc));
      sqlite3_finalize(stmt);
      return Fail(err);
    }
    // Moves on before the test below; otherwise a comment would be prepared again without end.
    p = tail;
    if (stmt == nullptr) continue;  // white space or a comment
    bool stopped = false;
    Status s = step(ctx, stmt, nullptr, &stopped);
    // Finalized before the status is looked at, so a failed step does not leave the statement open
    // and block Close.
    sqlite3_finalize(stmt);
    PLATFORM_RETURN_IF_ERROR(s);
  }
  return OK();
}

}  // namespace db
