// The store handle: the control service's only way into its SQLite file.
//
// One connection behind one lock. A plain call on the handle holds the lock
// for its one statement (and, for a query, while the row callback runs); a
// transaction holds it from Begin to Commit or Rollback. A store call made by
// the thread that already holds the connection fails at once instead of
// waiting for itself, and every call after Close fails with ErrClosed.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "internal/db/sqlite.h"
#include "internal/platform/clock.h"
#include "internal/platform/context.h"
#include "internal/platform/errors.h"

namespace db {

// Store failure kinds, tested for with platform::Is through any wrapping.
inline constexpr platform::ErrorKind ErrNotFound{"not found"};
inline constexpr platform::ErrorKind ErrConflict{"conflict"};
inline constexpr platform::ErrorKind ErrBusy{"busy"};
inline constexpr platform::ErrorKind ErrInUse{"in use"};
inline constexpr platform::ErrorKind ErrValidation{"validation failed"};
inline constexpr platform::ErrorKind ErrInvalidState{"invalid state"};

// A single-row read or update that found no row. Not one of the kinds above.
inline constexpr platform::ErrorKind ErrNoRow{"no row"};

// The handle was closed.
inline constexpr platform::ErrorKind ErrClosed{"sql: database is closed"};
// A store call from a thread that already holds the connection (inside a
// transaction or a row callback).
inline constexpr platform::ErrorKind ErrReentrant{"store called while this thread holds the connection"};

class DB;

// An open transaction. It holds the store's connection until Commit or
// Rollback; destroying it without either rolls back.
class Tx : public Execer {
 public:
  ~Tx() override;
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  Result<ExecResult> Exec(const ContextPtr& ctx, std::string_view sql, const Args& args = {}) override;
  Status Query(const ContextPtr& ctx, std::string_view sql, const Args& args, const RowFn& fn) override;
  Status ExecScript(const ContextPtr& ctx, std::string_view sql) override;
  using Execer::QueryInt;
  using Execer::QueryRow;

  // Commits. When the commit fails the transaction is rolled back.
  Status Commit();
  // Rolls back; a no-op once the transaction has ended.
  Status Rollback();

 private:
  friend class DB;
  explicit Tx(DB* db) : db_(db) {}
  Status usable() const;
  void end();

  DB* db_;
  bool done_ = false;
};

class DB : public Execer, public std::enable_shared_from_this<DB> {
 public:
  // Opens the file at `path`: connection settings, pending migrations, and
  // unfinished queue rows attached to a check run. `clock` is the clock of the
  // whole store (Now); it must outlive the handle.
  static Result<std::shared_ptr<DB>> Open(const ContextPtr& ctx, const std::string& path,
                                          platform::Clock& clock = platform::RealClock());

  ~DB() override;
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Closes the connection once the current holder lets go of it. Later calls
  // fail with ErrClosed. Closing twice is harmless.
  Status Close();

  // The store clock: UTC, truncated to the whole millisecond.
  WallTime Now() const;
  platform::Clock& clock() const { return *clock_; }

  Result<ExecResult> Exec(const ContextPtr& ctx, std::string_view sql, const Args& args = {}) override;
  Status Query(const ContextPtr& ctx, std::string_view sql, const Args& args, const RowFn& fn) override;
  Status ExecScript(const ContextPtr& ctx, std::string_view sql) override;
  using Execer::QueryInt;
  using Execer::QueryRow;

  // Begins a transaction (BEGIN IMMEDIATE), waiting for the connection.
  Result<std::unique_ptr<Tx>> Begin(const ContextPtr& ctx);

  // Runs fn in a transaction: commits when it succeeds, rolls back when it
  // fails. Returns fn's result or the commit's error.
  template <typename F>
  auto InTx(const ContextPtr& ctx, F&& fn) -> decltype(fn(std::declval<Tx&>())) {
    auto tx = Begin(ctx);
    if (!tx) return platform::Fail(std::move(tx.error()));
    auto r = fn(**tx);
    if (!r) {
      (void)(*tx)->Rollback();
      return r;
    }
    auto c = (*tx)->Commit();
    if (!c) return platform::Fail(std::move(c.error()));
    return r;
  }

  // Opens the file and applies the connection settings, nothing else. For
  // Open and for tests that build files at older schema versions.
  static Result<std::shared_ptr<DB>> OpenRaw(const ContextPtr& ctx, const std::string& path,
                                             platform::Clock& clock = platform::RealClock());

 private:
  friend class Tx;
  struct Private {};

 public:
  DB(Private, platform::Clock& clock);

 private:
  Status acquire(const ContextPtr& ctx);
  void release();

  platform::Clock* clock_;
  Conn conn_;  // guarded by the connection lock below

  std::mutex mu_;
  std::condition_variable_any cv_;
  bool held_ = false;         // guarded by mu_
  std::thread::id holder_;    // guarded by mu_
  bool closed_ = false;       // guarded by mu_
};

// ---- Shared helpers of the store --------------------------------------------

// The time text form of a time: RFC 3339 in UTC, trailing fraction zeros
// dropped, no point on a whole second.
std::string timeToDB(WallTime t);

// Reads a nullable time column: none for NULL (`valid` false) or "", else the
// time the text holds (time text form, RFC 3339, or SQLite's own forms).
Result<std::optional<WallTime>> nullStringToTimePtr(std::string_view text, bool valid);

// The family of a check type: the text before the first hyphen, or the whole
// text when it has none or begins with one.
std::string CheckFamily(std::string_view check_type);

// The direction of a check source: "egress", "ingress" or "".
std::string CheckLevel(std::string_view source);

// The check source of a site slot: "inbound-site-<slot>".
std::string InboundSource(int64_t slot);

}  // namespace db
