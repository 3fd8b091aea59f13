// The store handle: the control service's only way into its SQLite file.
//
// One connection behind one lock. A plain call on the handle holds the lock
// for its one statement (and, for a query, while the row callback runs); a
// transaction holds it from Begin to Commit or Rollback. A store call made by
// the thread that already holds the connection fails at once instead of
// waiting for itself, and every call after Close fails with ErrClosed.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "internal/db/inbound_checks.h"
#include "internal/db/queue.h"
#include "internal/db/registry.h"
#include "internal/db/runs.h"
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
  // Whether the transaction has ended (committed or rolled back).
  bool Done() const { return done_; }

 private:
  friend class DB;
  explicit Tx(std::shared_ptr<DB> db) : db_(std::move(db)) {}
  Status usable() const;
  void end();

  std::shared_ptr<DB> db_;  // keeps the handle alive while the transaction holds it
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
    if ((*tx)->Done()) return r;  // fn rolled back on purpose
    auto c = (*tx)->Commit();
    if (!c) return platform::Fail(std::move(c.error()));
    return r;
  }

  // ---- Queue submission ----------------------------------------------------

  // Queues the addresses behind every existing row, in list order, in one
  // transaction: new addresses are added, finished ones requeued in a new
  // cycle, queued ones moved to the back, active ones left alone. Added and
  // requeued rows join the open check run (one of `kind` is opened if none).
  Result<SubmitIPsResult> SubmitIPsAs(const ContextPtr& ctx, const std::vector<std::string>& addresses,
                                      std::string_view kind);
  // SubmitIPsAs with run kind manual.
  Result<SubmitIPsResult> SubmitIPs(const ContextPtr& ctx, const std::vector<std::string>& addresses);
  // Adds every address that has no queue row, with its list position as its
  // sequence; leaves addresses already queued alone.
  Status SeedQueue(const ContextPtr& ctx, const std::vector<std::string>& addresses);

  // ---- Claim and forward transitions -----------------------------------------
  // Each transition changes the row only from the state it expects; a row
  // that moved on meanwhile is left alone and the call fails with
  // ErrInvalidState.

  // Claims the first queued row (lowest sequence) without a diagnostic hold
  // that this validator has not failed in the current self-check round. Only
  // an idle validator with a port and no row claims; otherwise nothing.
  Result<std::optional<IPQueueItem>> ClaimNextQueued(const ContextPtr& ctx, std::string_view validator_id,
                                                     platform::Duration lease);
  // assigning_fip -> awaiting_self_check with the floating IP and a new lease.
  Status SetFIPAssociated(const ContextPtr& ctx, int64_t id, std::string_view fip_id, platform::Duration lease);
  // assigning_fip -> occupied: no verdict, no run result; frees the validator
  // when one is named; finalizes runs.
  Status MarkFIPOccupied(const ContextPtr& ctx, int64_t id, std::string_view validator_id);
  // awaiting_self_check -> checking with a new lease and the checking start.
  Status SetChecking(const ContextPtr& ctx, int64_t id, platform::Duration lease);
  // Marks the egress checks complete; an unknown id is no error.
  Status SetEgressComplete(const ContextPtr& ctx, int64_t id);
  // Marks one site complete for the row's current attempt.
  Status SetSiteComplete(const ContextPtr& ctx, int64_t id, int64_t site_idx);
  // Site slots that reported complete for this attempt.
  Result<std::set<int64_t>> ListCompletedSiteIndices(const ContextPtr& ctx, int64_t id, int64_t attempt);
  // checking -> aggregating.
  Status SetAggregating(const ContextPtr& ctx, int64_t id);
  // aggregating -> failed (verdict "fail") or done, with the run result and
  // run finalizing in the same transaction.
  Status FinishIPExpected(const ContextPtr& ctx, int64_t id, std::string_view verdict, int64_t expected);
  // Stamps the release of the finished row held by this validator and frees it.
  Status ReleaseFIP(const ContextPtr& ctx, int64_t id, std::string_view validator_id);
  // ErrNoRow when there is no such row.
  Result<IPQueueItem> GetIP(const ContextPtr& ctx, int64_t id);
  Result<IPQueueItem> GetIPByAddress(const ContextPtr& ctx, std::string_view address);
  // Rows in checking, by sequence.
  Result<std::vector<IPQueueItem>> ListChecking(const ContextPtr& ctx);
  // Rows in checking that this site has not completed for their attempt.
  Result<std::vector<IPQueueItem>> ListCheckingForSite(const ContextPtr& ctx, int64_t site_idx);
  // Unfinished rows whose lease ended before `at`.
  Result<std::vector<IPQueueItem>> ListExpiredLeases(const ContextPtr& ctx, WallTime at);

  // ---- Requeue, self-check failures, cancellation --------------------------

  // Counts a retry of an active row (held by validator_id when one is named):
  // requeued in a new cycle within the limit, failed past it. The validator
  // is freed either way. ErrNoRow without a row, ErrInvalidState when the row
  // is no longer in progress (on that validator).
  Status RequeueOrFail(const ContextPtr& ctx, int64_t id, std::string_view validator_id, int64_t max_retries);
  // Records a failed self-check of the row awaiting it on this validator.
  Result<SelfCheckFailure> FailSelfCheck(const ContextPtr& ctx, int64_t id, std::string_view validator_id,
                                         std::string_view detail, int64_t max_attempts);
  // Ends an unfinished row failed/cancelled; ErrInvalidState when finished.
  Status CancelIP(const ContextPtr& ctx, int64_t id);
  // The row's run, 0 when none; ErrNoRow without a row.
  Result<int64_t> GetIPRunID(const ContextPtr& ctx, int64_t id);
  // Validators that failed the address's self-check (in the run when > 0),
  // distinct and ascending.
  Result<std::vector<std::string>> ListSelfCheckFailedOn(const ContextPtr& ctx, int64_t registry_id, int64_t run_id);

  // ---- Deleting and clearing -----------------------------------------------

  // ErrNotFound (wrapped) when there is no such row.
  Status DeleteIP(const ContextPtr& ctx, int64_t id);
  Result<DeleteIPsResult> DeleteIPs(const ContextPtr& ctx, const std::vector<std::string>& addresses);
  // Removes every row; returns their addresses in queue order.
  Result<std::vector<std::string>> ClearAllIPs(const ContextPtr& ctx);
  // Unfinished rows that hold a floating IP, by id.
  Result<std::vector<FIPRef>> ListFIPRefs(const ContextPtr& ctx);
  Result<std::vector<FIPRef>> ListFIPRefsByAddresses(const ContextPtr& ctx, const std::vector<std::string>& addresses);
  // Those addresses that have a registry row.
  Result<std::set<std::string>> KnownAddresses(const ContextPtr& ctx, const std::vector<std::string>& addresses);

  // ---- Registry ------------------------------------------------------------

  // Every registry row, oldest first, with its summary and check counts.
  Result<std::vector<RegistrySummary>> ListRegistry(const ContextPtr& ctx);
  // The registry row of exactly this address; ErrNotFound when none.
  Result<RegistrySummary> GetRegistryByAddress(const ContextPtr& ctx, std::string_view address);
  // The address's cycles, newest first.
  Result<std::vector<RegistryCycle>> ListRegistryCycles(const ContextPtr& ctx, int64_t registry_id);
  // Deletes checks and events of cycles older than the `keep` newest checked
  // cycles; keep <= 0 does nothing.
  Status PruneRegistryHistory(const ContextPtr& ctx, int64_t registry_id, int64_t keep);
  // One page of the filtered registry listing and the total of all matches.
  // limit <= 0 returns every match and ignores offset.
  Result<std::pair<std::vector<RegistrySummary>, int64_t>> ListRegistryPage(const ContextPtr& ctx,
                                                                           const RegistryFilter& filter,
                                                                           int64_t limit, int64_t offset);

  // ---- Check runs ------------------------------------------------------------

  // Finalizes every open run without unfinished queue rows and drops
  // finalized runs without results, in one transaction.
  Status FinalizeRuns(const ContextPtr& ctx);
  // Every run, newest first.
  Result<std::vector<RunSummary>> ListRuns(const ContextPtr& ctx);
  // ErrNotFound when there is no such run.
  Result<CheckRun> GetRun(const ContextPtr& ctx, int64_t run_id);
  // The run's results by registry id; empty for an unknown run.
  Result<std::vector<RunResult>> ListRunResults(const ContextPtr& ctx, int64_t run_id);
  // Calls fn for every check of the run in the cycle of its address's run
  // result; registry_ids narrows to those addresses (an empty list selects
  // none). fn runs while the store's connection is held: it must not call the
  // store.
  Status EachRunCheck(const ContextPtr& ctx, int64_t run_id, const std::optional<std::vector<int64_t>>& registry_ids,
                      const std::function<void(const RunCheck&)>& fn);
  // A marker that changes whenever the run's checks or results change.
  Result<std::string> RunDataVersion(const ContextPtr& ctx, int64_t run_id);
  // Addresses whose checks in the run span more than one cycle.
  Result<int64_t> CountRecheckedInRun(const ContextPtr& ctx, int64_t run_id);

  // ---- Validators -----------------------------------------------------------
  // ---- end of validators ----

  // ---- Sites ----------------------------------------------------------------
  // ---- end of sites ----

  // ---- Checks ---------------------------------------------------------------
  // ---- end of checks ----

  // ---- Events ---------------------------------------------------------------
  // ---- end of events ----

  // ---- Ingress check settings ---------------------------------------------

  // The stored settings; ErrNoRow before seeding wrote them.
  Result<InboundChecksSettings> GetInboundChecks(const ContextPtr& ctx);
  // Validates and stores ports, ICMP flag and (when given) the TLS list in
  // one statement. An invalid entry refuses the whole change (ErrValidation);
  // ErrNoRow when the row does not exist.
  Status SetInboundChecks(const ContextPtr& ctx, const std::vector<int64_t>& ports, bool icmp,
                          const TLSChecksArg& tls);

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
