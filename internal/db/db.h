// The store handle: the control service's only way into its SQLite file.
//
// One connection behind one lock. A plain call on the handle holds the lock
// for its one statement (and, for a query, while the row callback runs); a
// transaction holds it from Begin to Commit or Rollback. A store call made by
// the thread that already holds the connection fails at once instead of
// waiting for itself, and every call after Close fails with ErrClosed.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "internal/db/auto_cycle.h"
#include "internal/db/check_class.h"
#include "internal/db/checkpointer.h"
#include "internal/db/checks.h"
#include "internal/db/check_types.h"
#include "internal/db/diagnostic_holds.h"
#include "internal/db/diagnostic_operations.h"
#include "internal/db/events.h"
#include "internal/db/file_lock.h"
#include "internal/db/fip_cache.h"
#include "internal/db/inbound_checks.h"
#include "internal/db/queue.h"
#include "internal/db/queue_list.h"
#include "internal/db/registry.h"
#include "internal/db/registry_stats.h"
#include "internal/db/run_digests.h"
#include "internal/db/runs.h"
#include "internal/db/settings.h"
#include "internal/db/sqlite.h"
#include "internal/db/store_failures.h"
#include "internal/config/tolvane.h"
#include "internal/db/subnets.h"
#include "internal/db/validators.h"
#include "internal/platform/clock.h"
#include "internal/platform/context.h"
#include "internal/platform/errors.h"
#include "internal/platform/log.h"
#include "internal/platform/mutex.h"
#include "internal/platform/thread_annotations.h"

namespace db {

// Store failure kinds, tested for with platform::Is through any wrapping.
// ErrNotFound is also the outcome of every single-row read or update that
// finds no row.
inline constexpr platform::ErrorKind ErrNotFound{"not found"};
inline constexpr platform::ErrorKind ErrConflict{"conflict"};
inline constexpr platform::ErrorKind ErrBusy{"busy"};
inline constexpr platform::ErrorKind ErrInUse{"in use"};
inline constexpr platform::ErrorKind ErrValidation{"validation failed"};
inline constexpr platform::ErrorKind ErrInvalidState{"invalid state"};

// Failures of the database file itself, from SQLite's result codes (see
// store_failures.h); their text is SQLite's message ("database or disk is
// full"). The file is full (or the disk quota is spent).
inline constexpr platform::ErrorKind ErrDiskFull{"disk full"};
// Another connection holds a lock on the file past the busy time-out.
inline constexpr platform::ErrorKind ErrLocked{"database locked"};
// The file, its folder or its volume cannot be written.
inline constexpr platform::ErrorKind ErrReadOnly{"read-only"};
// The file is damaged or is not a database.
inline constexpr platform::ErrorKind ErrCorrupt{"corrupt"};
// The system failed a read or a write of the file.
inline constexpr platform::ErrorKind ErrIO{"i/o error"};

// The handle was closed.
inline constexpr platform::ErrorKind ErrClosed{"sql: database is closed"};
// A store call from a thread that already holds the connection (inside a
// transaction or a row callback).
inline constexpr platform::ErrorKind ErrReentrant{"store called while this thread holds the connection"};

class DB;
struct StatsProgress;
enum class BuilderStep : int;  // internal.h

// What DB::Open sets up beside the connection.
struct OpenOptions {
  // Where the background work on the derived tables logs: when each kind of
  // table is ready, and steps that fail. None: no lines.
  std::shared_ptr<platform::Logger> log;
  // Whether stale digests of finalized runs are remade in the background
  // (the digests' first build runs either way). Off only where a caller
  // must see the stale list as the writes left it: some tests, and the
  // benchmark's shared files.
  bool keep_digests = true;
  // How often the upkeep looks for digests that turned stale without a
  // nudge from this handle (a write by another process, say).
  platform::Duration digest_poll = std::chrono::seconds(30);
  // Whether the handle holds the file's lock (a flock on the file itself,
  // see file_lock.h) while it is open, so that a second process opening the
  // file with this set, by any of its names, is refused. The service sets it; tests and tools that open
  // a file beside it do not.
  bool lock_file = false;
  // Whether Open checks the file's structure (PRAGMA quick_check) before
  // anything else and refuses a damaged file.
  bool check_file = true;
  // Tests only: the write-ahead log's length in pages past which a
  // checkpoint runs; 0: the store's own (10,000).
  int64_t checkpoint_pages_for_testing = 0;
  // Tests only: runs on the checkpoints' thread before each checkpoint.
  std::function<void()> before_checkpoint_for_testing = {};
  // Tests only: the checkpoints' own connection is refused as if it could
  // not be opened.
  bool refuse_checkpointer_for_testing = false;
};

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
  // whole store (Now); it must outlive the handle. The write-ahead log's
  // checkpoints run on a thread and a connection of their own (see
  // checkpointer.h), started here and stopped by Close; where that
  // connection cannot be opened, Open logs why (WARN) and the store's
  // connection checkpoints inside its commits, as SQLite does by itself.
  // In-memory databases and files not in WAL mode keep SQLite's own.
  static Result<std::shared_ptr<DB>> Open(const ContextPtr& ctx, const std::string& path,
                                          platform::Clock& clock = platform::RealClock(),
                                          OpenOptions options = {});

  ~DB() override;
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Closes the connection once the current holder lets go of it. Callers
  // waiting for it fail at once with ErrClosed, and so do later calls.
  // Closing twice is harmless. A Close from the thread that holds the
  // connection is refused (ErrReentrant) and changes nothing; otherwise the
  // background workers on the derived tables are stopped and joined first.
  Status Close();

  // Whether the summary tables of the registry statistics are complete, so
  // that the statistics are read from them. Open starts their builder when a
  // file lacks them; until it is done the statistics read the checks.
  bool RegistryStatsReady() const;
  // Waits until RegistryStatsReady holds or the context ends.
  Status WaitRegistryStatsReady(const ContextPtr& ctx);

  // The store clock: UTC, truncated to the whole millisecond.
  WallTime Now() const;
  // How many callers wait for the connection now (for diagnostics and tests).
  size_t Waiting() const;
  // How many times the connection lock has woken a waiter so far: a waiter
  // handed the connection, or turned away by Close (for diagnostics and
  // tests). A waiter whose own context ends wakes without it.
  uint64_t Wakeups() const;
  // What the write-ahead log's checkpoints have done (for diagnostics and
  // tests).
  CheckpointStats Checkpoints() const;
  // How many steps of the builders of derived tables have taken the
  // connection so far (for diagnostics and tests).
  uint64_t BuilderSteps() const { return builderSteps_.load(); }
  // The most builder steps any caller has seen take the connection between
  // joining the line and being handed it (for diagnostics and tests).
  uint64_t MostBuilderStepsWaitedBehind() const;
  // How many bulk steps (a listing's reads and calls under GiveWay, see
  // acquire) have taken the
  // connection so far, and the most of them any other caller has seen take
  // it between joining the line and being handed it (for diagnostics and
  // tests).
  uint64_t BulkSteps() const;
  uint64_t MostBulkStepsWaitedBehind() const;
  // The handle's statements, each a bulk step: the store's listings read
  // through it (internal.h).
  class BulkReads;
  // While one lives, every store call its thread makes is a bulk step:
  // background work that no client waits for on the line (the orchestrator's
  // tasks) gives way to the calls a client does, as a listing's reads do.
  // Scopes nest; each puts back what its thread had before.
  class GiveWay {
   public:
    GiveWay();
    ~GiveWay();
    GiveWay(const GiveWay&) = delete;
    GiveWay& operator=(const GiveWay&) = delete;

   private:
    bool before_;
  };
  // Tests only: `hook` runs at the start of every call that takes the
  // connection, before it waits for it, on the caller's thread (a call the
  // hook itself makes runs it again). Empty: none.
  void SetAcquireHookForTesting(std::function<void()> hook);
  // Tests only: `hook` runs on a waiter's thread as soon as the connection
  // has been handed to it, before the waiter looks at its context (so that a
  // test can end that context in between). Empty: none.
  void SetHandedHookForTesting(std::function<void()> hook);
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
  // cycle (a validator still holding one is freed), queued ones moved to the
  // back, active ones left alone. Added and requeued rows join the open check
  // run (one of `kind` is opened if none).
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
  // and without a validator still holding it, that this validator has not
  // failed in the current self-check round; a row whose round no validator
  // that can claim (idle or assigned, with a port) is left to continue starts
  // a new round and is claimed. Only an idle validator with a port and no row
  // claims; otherwise nothing.
  Result<std::optional<IPQueueItem>> ClaimNextQueued(const ContextPtr& ctx, std::string_view validator_id,
                                                     platform::Duration lease);
  // The transitions below that name a validator and an attempt change the row
  // only while it is still that attempt (attempt_number as the caller read
  // it) and, when validator_id is not empty, still owned by that validator:
  // a task that lost its row to a lease reclaim, a cancel or a resubmission
  // changes nothing.

  // assigning_fip -> awaiting_self_check with the floating IP and a new lease.
  Status SetFIPAssociated(const ContextPtr& ctx, int64_t id, std::string_view validator_id, int64_t attempt,
                          std::string_view fip_id, platform::Duration lease);
  // assigning_fip -> occupied: no verdict, no run result; frees the validator
  // when one is named; finalizes runs.
  Status MarkFIPOccupied(const ContextPtr& ctx, int64_t id, std::string_view validator_id, int64_t attempt);
  // Whether an active row other than attempt `attempt` of row `id` holds the
  // floating IP on the validator (id 0 excludes no row).
  Result<bool> FIPHeldByOtherAttempt(const ContextPtr& ctx, std::string_view fip_id, std::string_view validator_id,
                                     int64_t id, int64_t attempt);
  // assigning_fip -> queued as it was before the claim: no retry counted, no
  // verdict, the same cycle and place in the queue; frees the validator. For
  // a claim that failed through no fault of the address (the validator's
  // port refused its floating IP). validator_id must name the owner.
  Status ReturnToQueue(const ContextPtr& ctx, int64_t id, std::string_view validator_id, int64_t attempt);
  // awaiting_self_check -> checking with a new lease and the checking start.
  Status SetChecking(const ContextPtr& ctx, int64_t id, std::string_view validator_id, int64_t attempt,
                     platform::Duration lease);
  // Marks the egress checks of this attempt complete, only while the row is
  // checking that attempt on validator_id. Otherwise (a later attempt,
  // another holder, another state, no row) nothing changes and no error
  // returns: a late report never marks an attempt it was not made for.
  Status SetEgressComplete(const ContextPtr& ctx, int64_t id, int64_t attempt, std::string_view validator_id);
  // Records that the site slot completed this attempt, only while the row is
  // checking that attempt; otherwise nothing changes and no error returns.
  // Repeating it refreshes the completion time.
  Status SetSiteComplete(const ContextPtr& ctx, int64_t id, int64_t attempt, int64_t site_idx);
  // Site slots that reported complete for this attempt.
  Result<std::set<int64_t>> ListCompletedSiteIndices(const ContextPtr& ctx, int64_t id, int64_t attempt);
  // The same for every row in checking, for its current attempt, by row id
  // (a row no site completed is absent): one statement for the whole
  // checking window.
  Result<std::map<int64_t, std::set<int64_t>>> ListCheckingSiteCompletions(const ContextPtr& ctx);
  // checking -> aggregating.
  Status SetAggregating(const ContextPtr& ctx, int64_t id);
  // aggregating -> failed (verdict "fail") or done, with the run result and
  // run finalizing in the same transaction.
  Status FinishIPExpected(const ContextPtr& ctx, int64_t id, std::string_view verdict, int64_t expected);
  // Stamps the release of the finished row held by this validator and frees it.
  Status ReleaseFIP(const ContextPtr& ctx, int64_t id, std::string_view validator_id);
  // ErrNotFound when there is no such row.
  Result<IPQueueItem> GetIP(const ContextPtr& ctx, int64_t id);
  Result<IPQueueItem> GetIPByAddress(const ContextPtr& ctx, std::string_view address);
  // Rows in checking, by sequence.
  Result<std::vector<IPQueueItem>> ListChecking(const ContextPtr& ctx);
  // Rows in checking that this site has not completed for their attempt.
  Result<std::vector<IPQueueItem>> ListCheckingForSite(const ContextPtr& ctx, int64_t site_idx);
  // Unfinished rows whose lease ended before `at`.
  Result<std::vector<IPQueueItem>> ListExpiredLeases(const ContextPtr& ctx, WallTime at);

  // ---- Requeue, self-check failures, cancellation --------------------------

  // Counts a retry of the attempt the caller saw of an active row (held by
  // validator_id when one is named): requeued in a new cycle within the
  // limit, failed past it. The validator is freed either way. With
  // lease_seen (a lease reclaim), the row must also still carry that lease
  // end. ErrNotFound without a row, ErrInvalidState when the row is no longer
  // in progress in that attempt (on that validator, under that lease).
  Status RequeueOrFail(const ContextPtr& ctx, int64_t id, std::string_view validator_id, int64_t attempt,
                       int64_t max_retries, std::optional<WallTime> lease_seen = std::nullopt);
  // Records a failed self-check of the row awaiting it on this validator in
  // `attempt`, the attempt the failure was decided for: a report that comes
  // in again after the row went round changes nothing of the new attempt.
  // ErrInvalidState (nothing recorded) when the row is not awaiting its
  // self-check on that validator in that attempt.
  Result<SelfCheckFailure> FailSelfCheck(const ContextPtr& ctx, int64_t id, std::string_view validator_id,
                                         int64_t attempt, std::string_view detail, int64_t max_attempts);
  // Ends an unfinished row failed/cancelled; ErrInvalidState when finished.
  Result<ClearedHold> CancelIP(const ContextPtr& ctx, int64_t id);
  // The row's run, 0 when none; ErrNotFound without a row.
  Result<int64_t> GetIPRunID(const ContextPtr& ctx, int64_t id);
  // Validators that failed the address's self-check (in the run when > 0),
  // distinct and ascending.
  Result<std::vector<std::string>> ListSelfCheckFailedOn(const ContextPtr& ctx, int64_t registry_id, int64_t run_id);

  // ---- Deleting and clearing -----------------------------------------------

  // ErrNotFound (wrapped) when there is no such row.
  Result<ClearedHold> DeleteIP(const ContextPtr& ctx, int64_t id);
  // `cleared`, when given, receives what each deleted row held, in delete order.
  Result<DeleteIPsResult> DeleteIPs(const ContextPtr& ctx, const std::vector<std::string>& addresses,
                                    std::vector<ClearedHold>* cleared = nullptr);
  // Removes every row; returns their addresses in queue order, and in
  // `cleared`, when given, what each row held, in the same order.
  Result<std::vector<std::string>> ClearAllIPs(const ContextPtr& ctx, std::vector<ClearedHold>* cleared = nullptr);
  // Those addresses that have a registry row.
  Result<std::set<std::string>> KnownAddresses(const ContextPtr& ctx, const std::vector<std::string>& addresses);
  // Those addresses whose floating IP is in use: their queue row is in an
  // active state (assigning_fip to aggregating), or they have a diagnostic
  // hold, active or pending. Two reads, 500 addresses to a statement.
  Result<std::set<std::string>> AddressesInUse(const ContextPtr& ctx, const std::vector<std::string>& addresses);

  // ---- Registry ------------------------------------------------------------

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

  // Listings in pieces, for answers too large to hold at once: every
  // registry row, oldest first, with its summary and check counts
  // (ListRegistryChunks), and the listing of ListRegistryPage
  // (ListRegistryPageChunks). `chunk` gets consecutive runs of the listed summaries in listing order,
  // filled as above, and no store connection is held while it runs, so it
  // may wait (for a network peer, say); it must not keep the summaries.
  // `total` (ListRegistryPageChunks) is called once with the total of all
  // matches before the first chunk. `hold`, when set, is called once before
  // the listing reads anything long, with the most bytes the listing will
  // hold from then on while it waits (its ids and one chunk), so that the
  // caller can charge them somewhere. A failing callback ends the listing
  // with its error. The listing's reads are bulk steps (see acquire).
  Status ListRegistryChunks(const ContextPtr& ctx, const std::function<Status(std::vector<RegistrySummary>&)>& chunk,
                            const std::function<Status(size_t bytes)>& hold = {});
  Status ListRegistryPageChunks(const ContextPtr& ctx, const RegistryFilter& filter, int64_t limit, int64_t offset,
                                const std::function<Status(int64_t total)>& total,
                                const std::function<Status(std::vector<RegistrySummary>&)>& chunk,
                                const std::function<Status(size_t bytes)>& hold = {});

  // ---- Check runs ------------------------------------------------------------

  // Finalizes every open run without unfinished queue rows and drops
  // finalized runs without results, in one transaction.
  Status FinalizeRuns(const ContextPtr& ctx);
  // Every run, newest first.
  Result<std::vector<RunSummary>> ListRuns(const ContextPtr& ctx);
  // ErrNotFound when there is no such run.
  Result<CheckRun> GetRun(const ContextPtr& ctx, int64_t run_id);
  // The run's results by registry id; empty for an unknown run. Read a page
  // of 5,000 at a time: no single statement holds the connection long.
  Result<std::vector<RunResult>> ListRunResults(const ContextPtr& ctx, int64_t run_id);
  // Calls fn for every check of the run (of every cycle: the caller picks
  // those of the result cycles) of the addresses with registry ids lo to hi,
  // by registry id, then cycle. One statement: the store's connection is held
  // throughout and fn must not call the store. The record handed to fn is
  // reused for the next check.
  Status EachRunCheck(const ContextPtr& ctx, int64_t run_id, int64_t lo, int64_t hi,
                      const std::function<void(const RunCheck&)>& fn);
  // A marker that changes whenever the run's checks or results change, read
  // without reading them: this handle counts every change to them (by
  // temporary triggers of its connection, so that no write path can miss
  // one), each open handle of the process has its own prefix, and any commit
  // to the file by another connection (another process, the sqlite3 shell)
  // changes it too.
  Result<std::string> RunDataVersion(const ContextPtr& ctx, int64_t run_id);
  // Addresses whose checks in the run span more than one cycle.
  Result<int64_t> CountRecheckedInRun(const ContextPtr& ctx, int64_t run_id);

  // ---- Run digests (run_digests.cpp) -------------------------------------------

  // Whether the run's digests can stand for its checks, and which addresses'
  // digests cannot (their checks must be read).
  Result<RunDigestCoverage> GetRunDigestCoverage(const ContextPtr& ctx, int64_t run_id);
  // Calls fn for every digest of the run with registry ids lo to hi, by
  // registry id, stale ones included (the caller skips those). One statement,
  // as EachRunCheck; the record handed to fn is reused.
  Status EachRunDigest(const ContextPtr& ctx, int64_t run_id, int64_t lo, int64_t hi,
                       const std::function<void(const RunDigest&)>& fn);
  // Keeps digests a reader made from the run's checks, and drops the digests
  // of `gone` (addresses left without checks in the run), all of them no
  // longer stale; in one transaction and only while the run's data is still
  // at `version` (RunDataVersion). False when it was not.
  Result<bool> PutRunDigests(const ContextPtr& ctx, int64_t run_id, const std::string& version,
                             const std::vector<StoredRunDigest>& digests, const std::vector<int64_t>& gone);
  // Whether the digests' first build is done (Open starts it when a file
  // lacks them; until then reports read the checks of runs not yet covered).
  bool RunDigestsReady() const;
  Status WaitRunDigestsReady(const ContextPtr& ctx);

  // ---- Validators -----------------------------------------------------------

  // Agent registration: creates the row idle with the given port, or
  // replaces hostname and agent version of a known one (port, state, hold,
  // created_at and heartbeat stay: a port an operator set in the meantime is
  // never undone);
  // then revives an unregistered or unreachable validator (assigned while it
  // holds a queue row, else idle). Two statements, no transaction; sets no
  // heartbeat time.
  Status RegisterValidator(const ContextPtr& ctx, std::string_view validator_id, std::string_view hostname,
                           std::string_view os_port_id, std::string_view agent_version);
  // Stamps the heartbeat; an unreachable validator becomes idle (assigned
  // while it holds a queue row). ErrNotFound when no row has that id.
  Status Heartbeat(const ContextPtr& ctx, std::string_view validator_id);
  // One validator; ErrNotFound when absent.
  Result<Validator> GetValidator(const ContextPtr& ctx, std::string_view validator_id);
  // Every validator, by id compared as text.
  Result<std::vector<Validator>> ListValidators(const ContextPtr& ctx);
  // Idle validators by id compared as text: the order in which they claim.
  Result<std::vector<Validator>> ListIdleValidators(const ContextPtr& ctx);
  // Sets unreachable unless the validator is on diagnostic or unreachable
  // already (both are left alone, whatever a listing read before showed);
  // the hold stays. Whether it changed the row; an unknown id is no error.
  Result<bool> MarkValidatorUnreachable(const ContextPtr& ctx, std::string_view validator_id);
  // Ends the validator's hold on exactly this queue row (idle, or stays
  // unreachable); another row or none is no error and changes nothing.
  Status FreeValidator(const ContextPtr& ctx, std::string_view validator_id, int64_t ip_id);
  // Releases holds on rows that are finished, gone or owned by another
  // validator, then idles assigned validators without a row. Returns how many
  // rows both statements changed. Two statements, no transaction: when the
  // second fails, the releases of the first stay and only the error returns.
  // A hold on a row of `releasing` (a finished row whose floating IP is still
  // being detached by the task that will free its validator) is left alone:
  // the validator is free once that release has finished, not before.
  Result<int64_t> ReconcileValidators(const ContextPtr& ctx, const std::vector<int64_t>& releasing = {});
  // Adds an idle validator with this port; ErrConflict when the id exists.
  Status AdminCreateValidator(const ContextPtr& ctx, std::string_view validator_id, std::string_view os_port_id);
  // Sets the port whatever the state, unless the validator holds a queue row
  // (ErrBusy "validator %q owns ip_id %d"). ErrNotFound when no row has that id.
  Status AdminUpdateValidatorPort(const ContextPtr& ctx, std::string_view validator_id, std::string_view os_port_id);
  // Deletes the row in one transaction and clears it as owner of past queue
  // rows. ErrNotFound when absent; ErrBusy while it has a diagnostic hold
  // (tested first) or holds a queue row.
  Status DeleteValidator(const ContextPtr& ctx, std::string_view validator_id);
  // ---- end of validators ----

  // ---- Sites ----------------------------------------------------------------

  // Every slot by number.
  Result<std::vector<Site>> ListSites(const ContextPtr& ctx);
  // The slot holding the site id; 0 and no error when none does.
  Result<int64_t> GetSiteIndex(const ContextPtr& ctx, std::string_view site_id);
  // Assigns the site id to slot idx (>= 1, id not empty: else ErrValidation;
  // ErrConflict when another slot holds the id). Writing an existing slot
  // resets its prober to unregistered, also for the same id.
  Status UpsertSite(const ContextPtr& ctx, int64_t idx, std::string_view site_id);
  // ErrNotFound when the slot is empty.
  Status DeleteSite(const ContextPtr& ctx, int64_t idx);
  // Prober registration, which also counts as a heartbeat: sets hostname and
  // heartbeat time and makes the site idle. ErrNotFound for an unknown site id.
  Status RegisterSiteProber(const ContextPtr& ctx, std::string_view site_id, std::string_view hostname);
  // Stamps the heartbeat; unreachable becomes idle, other states stay.
  // ErrNotFound for an unknown site id.
  Status SiteHeartbeat(const ContextPtr& ctx, std::string_view site_id);
  // Sets unreachable whatever the state; an unknown id is no error.
  Status MarkSiteUnreachable(const ContextPtr& ctx, std::string_view site_id);
  // ---- end of sites ----

  // ---- Checks ---------------------------------------------------------------

  // Stores the batch in one transaction: each check only while its queue row
  // is checking the check's attempt (a new key is inserted, a stored key
  // replaced). One flag per check, in order: whether it was written. Any
  // failure rolls back the whole batch and returns the database's error
  // unwrapped; an empty batch returns no flags without touching the file.
  Result<std::vector<bool>> UpsertChecksIfOpen(const ContextPtr& ctx, const std::vector<Check>& checks);
  // The checks of one attempt of a queue row, by source, check type, target.
  Result<std::vector<Check>> ListChecksForAttempt(const ContextPtr& ctx, int64_t ip_id, int64_t attempt);
  // The checks of an address, newest cycle first, then by source, check type,
  // target; at most `limit` of them when one is given.
  Result<std::vector<Check>> ListChecksForRegistry(const ContextPtr& ctx, int64_t registry_id,
                                                   std::optional<int64_t> limit = std::nullopt);
  // ---- end of checks ----

  // ---- Events ---------------------------------------------------------------

  // Appends one event, with the registry identity and cycle its queue row has
  // now and the store clock as created_at. A queue row id that names no row
  // fails the foreign key; the error comes back unchanged.
  Status InsertEvent(const ContextPtr& ctx, const Event& e);
  // InsertEvent for a report that must be kept once per address and cycle:
  // nothing is inserted when the queue row's current cycle already holds an
  // event of the same type whose payload is a JSON object with this
  // `target`. True when the event was inserted. Without a queue row id, or
  // for an id that names no row, it is InsertEvent.
  Result<bool> InsertEventOncePerTarget(const ContextPtr& ctx, const Event& e, std::string_view target);
  // InsertEvent filed with the cycle of attempt `attempt` of the event's
  // queue row rather than with its current cycle, for a report that names
  // the attempt it was made in. False, with nothing inserted, when the event
  // names no queue row, the row does not exist, or it never had that attempt
  // (below 1 or above its current one).
  Result<bool> InsertEventForAttempt(const ContextPtr& ctx, const Event& e, int64_t attempt);
  // The events of one queue row, newest occurrence first (then newest id).
  Result<std::vector<Event>> ListEventsForIP(const ContextPtr& ctx, int64_t ip_id);
  // The events of an address's cycles (those that named a queue row), newest
  // occurrence first, then newest id; deleted queue rows included.
  Result<std::vector<Event>> ListEventsForRegistry(const ContextPtr& ctx, int64_t registry_id);
  // ---- end of events ----

  // ---- Target groups and check types ---------------------------------------

  // Every target group, by name.
  Result<std::vector<TargetGroup>> ListTargetGroups(const ContextPtr& ctx);
  // Creates the group or replaces its whole target list. ErrValidation for
  // an empty name or an empty list, before anything is written.
  Status UpsertTargetGroup(const ContextPtr& ctx, std::string_view name, const std::vector<std::string>& targets);
  // Deletes the group. ErrInUse naming the first check type by name (enabled
  // or not) that lists it; ErrNotFound when there is no such group.
  Status DeleteTargetGroup(const ContextPtr& ctx, std::string_view name);
  // Every check type, enabled or not, by name.
  Result<std::vector<CheckType>> ListCheckTypes(const ContextPtr& ctx);
  // The enabled check types by name, each with the targets of its groups in
  // list order; duplicates are kept and unknown groups add nothing.
  Result<std::vector<ResolvedCheckType>> ListResolvedCheckTypes(const ContextPtr& ctx);
  // Creates the check type or replaces its flag and group list; no list is
  // stored as null. ErrValidation for an empty name or the first unknown
  // group, before anything is written.
  Status UpsertCheckType(const ContextPtr& ctx, std::string_view name, bool enabled,
                         const std::optional<std::vector<std::string>>& target_groups);
  // Deletes the check type; ErrNotFound when there is none of that name.
  Status DeleteCheckType(const ContextPtr& ctx, std::string_view name);
  // ---- end of target groups and check types ----

  // ---- Settings -------------------------------------------------------------
  // Each setter checks its bound first (ErrValidation, nothing written), then
  // writes its own column and updated_at; ErrNotFound before seeding.

  // The settings row; ErrNotFound before seeding wrote it.
  Result<Settings> GetSettings(const ContextPtr& ctx);
  // seconds >= 0.
  Status SetFIPSettleSeconds(const ContextPtr& ctx, int64_t seconds);
  // cycles >= 0; 0 keeps all history.
  Status SetHistoryRetentionCycles(const ContextPtr& ctx, int64_t cycles);
  // attempts in MinSelfCheckMaxAttempts..MaxSelfCheckMaxAttempts.
  Status SetSelfCheckMaxAttempts(const ContextPtr& ctx, int64_t attempts);
  // ---- end of settings ----

  // ---- Floating IP id cache -------------------------------------------------

  // The cached floating IP id of the address: the scope's mapping, else the
  // legacy hint, else "" (nothing cached, not a failure).
  Result<std::string> FloatingIPCandidate(const ContextPtr& ctx, const FloatingIPScope& scope,
                                          std::string_view address);
  // Records the pairs in list order in one transaction, all or none; a stored
  // pair is replaced only when observed_at is not older than its time.
  Status ConfirmFloatingIPs(const ContextPtr& ctx, const FloatingIPScope& scope,
                            const std::vector<FloatingIPMapping>& mappings, WallTime observed_at);
  // ---- end of floating IP id cache ----

  // ---- Queue listings and counts ---------------------------------------------

  // Rows per state (states without rows have no entry) and their total.
  Result<std::pair<std::map<std::string, int64_t>, int64_t>> CountIPsByState(const ContextPtr& ctx);
  // Rows per non-empty verdict; verdicts without rows have no entry.
  Result<std::map<std::string, int64_t>> CountIPsByResult(const ContextPtr& ctx);
  // Whether any row is in a state other than done, failed and occupied.
  Result<bool> AnyNonTerminalIP(const ContextPtr& ctx);
  // One page of the filtered queue and the number of all matching rows. An
  // empty page is an empty list. limit <= 0 returns every match and ignores
  // offset.
  Result<std::pair<std::vector<IPQueueItem>, int64_t>> ListIPsPage(const ContextPtr& ctx, const IPFilter& filter,
                                                                   int64_t limit, int64_t offset);
  // Every row by sequence; none (not an empty list) when the queue is empty,
  // which the API writes as null.
  Result<std::optional<std::vector<IPQueueItem>>> ListIPs(const ContextPtr& ctx);
  // Every row by sequence, handed to `chunk` a few hundred at a time, each
  // chunk read by its own store call (the rows a listing began with, as they
  // are when their chunk is read; a row deleted meanwhile is left out).
  // `chunk` runs between store calls, so it may wait (on a client, say).
  Status ListIPChunks(const ContextPtr& ctx, const std::function<Status(std::vector<IPQueueItem>&)>& chunk);
  // ---- end of queue listings and counts ----

  // ---- Automatic cycle row --------------------------------------------------

  // The row; ErrNotFound when it is missing, a bad stored time's parse error.
  Result<AutoCycle> GetAutoCycle(const ContextPtr& ctx);
  // Sets the given values (interval >= 60, longest run >= 0, both checked
  // before either is written); nothing given does nothing and succeeds.
  // ErrNotFound when the row is missing.
  Status SetAutoCycleParams(const ContextPtr& ctx, std::optional<int64_t> interval_seconds,
                            std::optional<int64_t> max_run_seconds);
  // Switches the cycle on or off: phase idle, no run start, the given next
  // run; a non-empty outcome replaces the last outcome and clears the error.
  // ErrNotFound when the row is missing.
  Status SetAutoCycleEnabled(const ContextPtr& ctx, bool enabled, std::optional<WallTime> next_run_at,
                             std::string_view outcome);
  // Writes the cycle's progress (never the switch or the settings); a phase
  // outside the four is ErrValidation, a missing row ErrNotFound.
  Status UpdateAutoCycleState(const ContextPtr& ctx, const AutoCycleState& state);
  // ---- end of automatic cycle row ----

  // ---- Subnets --------------------------------------------------------------

  // Every subnet, by network address (IPv4 first) and then shorter first.
  Result<std::vector<Subnet>> ListSubnets(const ContextPtr& ctx);
  // Replaces the whole list in one transaction with the entries in normal
  // form (the last label wins among equal networks). A prefix that does not
  // parse is ErrValidation and leaves the stored list as it was.
  Status ReplaceSubnets(const ContextPtr& ctx, const std::vector<Subnet>& subnets);
  // ---- end of subnets ----

  // ---- Registry statistics: breakdown, trend, always-pass -------------------
  // Direction and family are read from the filter; ErrValidation for an
  // unknown direction or family, a missing one that is required, or a subnet
  // that does not parse.

  // Counted checks of the filtered addresses per egress target or per site
  // (direction and family required), with the listing's total of addresses.
  Result<Breakdown> RegistryBreakdown(const ContextPtr& ctx, const RegistryFilter& filter);
  // The counted checks behind one key: failed first, then by address in
  // first-seen order, check type, source, target. ErrNotFound when none.
  // Held compactly, for lists of many checks.
  Result<ListedChecks> RegistryBreakdownListCompact(const ContextPtr& ctx, std::string_view key,
                                                    const RegistryFilter& filter);
  // The same checks as check records (only the listed fields are set).
  Result<std::vector<Check>> RegistryBreakdownList(const ContextPtr& ctx, std::string_view key,
                                                   const RegistryFilter& filter);
  // Per finalized run of the period (from and to are UTC days, both
  // included; the newest 30 runs without a period, at most 200 with one) the checks of every run result's cycle, by
  // key. Reads the direction (required), family and subnet of the filter.
  Result<Trend> RegistryTrend(const ContextPtr& ctx, std::optional<Day> from, std::optional<Day> to,
                              const RegistryFilter& filter);
  // How many addresses checked in the period's runs passed every counted
  // check. Reads the direction (required), family, subnet and query.
  Result<AlwaysPass> RegistryAlwaysPass(const ContextPtr& ctx, std::optional<Day> from,
                                        std::optional<Day> to, const RegistryFilter& filter);
  // Those always-passing addresses in address order (IPv4, IPv6, then texts
  // that are no address), and the number of chosen runs.
  Result<std::pair<std::vector<AlwaysPassRow>, int64_t>> RegistryAlwaysPassList(const ContextPtr& ctx,
                                                                                std::optional<Day> from,
                                                                                std::optional<Day> to,
                                                                                const RegistryFilter& filter);
  // ---- end of registry statistics ----

  // ---- Diagnostic holds -----------------------------------------------------

  // Holds the address on the validator at once (an active hold) and puts the
  // validator on diagnostic, in one transaction. Refused, changing nothing,
  // with ErrBusy while the address is being checked, ErrConflict when the
  // address or the validator already has a hold, ErrNotFound for an unknown
  // validator, and ErrBusy when the validator is not idle and free on port_id
  // (any port when port_id is empty).
  Status ClaimDiagnosticAtPort(const ContextPtr& ctx, std::string_view validator_id, std::string_view port_id,
                               std::string_view address, std::string_view fip_id, std::string_view note);
  // Claims as ClaimDiagnosticAtPort with the item's validator, port, address,
  // floating IP and note, but the hold stays pending on the item, and records
  // the reservation on the item. An item that is no longer running is refused
  // with ErrInvalidState and nothing is held.
  Status ReserveDiagnosticOperationItem(const ContextPtr& ctx, const DiagnosticOperationItem& item);
  // Removes the address's active hold and returns its validator from
  // diagnostic to idle; returns the hold as it was. ErrNotFound when the
  // address has no active hold (a pending one is left alone).
  Result<DiagnosticHold> ReleaseDiagnostic(const ContextPtr& ctx, std::string_view address);
  // Whether the address has any hold, active or pending.
  Result<bool> HasDiagnosticHold(const ContextPtr& ctx, std::string_view address);
  // Whether a hold, active or pending, was made for the floating IP id.
  Result<bool> HasDiagnosticHoldOnFIP(const ContextPtr& ctx, std::string_view fip_id);
  // The active holds in creation order; empty, never an error, without any.
  Result<std::vector<DiagnosticHold>> ListDiagnosticHolds(const ContextPtr& ctx);

  // ---- end of diagnostic holds ----

  // ---- Diagnostic operations ------------------------------------------------

  // Stores the operation and its items (only Address and RequestedValidator
  // are read) in one transaction. A known id with the same request hash
  // changes nothing and succeeds; with another hash, ErrConflict.
  Status CreateDiagnosticOperation(const ContextPtr& ctx, std::string_view id, std::string_view note,
                                   std::string_view request_hash, const std::vector<DiagnosticOperationItem>& items);
  // The operation's items in submission order with Address, Status,
  // ValidatorID, FIPID and Reason. ErrNotFound when the id has no items.
  Result<DiagnosticOperation> GetDiagnosticOperation(const ContextPtr& ctx, std::string_view id);
  // Marks the lowest due item running and returns it with its operation's
  // note and creation time (Status and Reason left empty). An item is due
  // when it is queued or running, its retry time has come and no earlier item
  // of its operation is still queued or running. ErrNotFound when none is due.
  Result<DiagnosticOperationItem> NextDiagnosticOperationItem(const ContextPtr& ctx);
  // Postpones a running item by `delay`, showing `reason`; it stays running.
  Status RetryDiagnosticOperationItem(const ContextPtr& ctx, int64_t id, std::string_view reason,
                                      platform::Duration delay);
  // Ends a running item in one transaction. With an event: the hold pending
  // on the item becomes active (ErrInvalidState, nothing changed, when there
  // is none), the event is inserted and the item is attached. Without one:
  // the hold pending on the item, if any, is dropped, its validator returns
  // from diagnostic to idle, and the item is rejected.
  Status FinishDiagnosticOperationItem(const ContextPtr& ctx, const DiagnosticOperationItem& item,
                                       std::string_view reason, const std::optional<Event>& event);

  // ---- end of diagnostic operations ----

  // ---- Seeding from the configuration ---------------------------------------

  // Writes each seed section of the file into its table while that table is
  // empty (validators, sites, target groups, check types, settings, ingress
  // checks, in this order; each table in one transaction, checked first), then
  // queues the configured addresses that are not in the queue. Stops at the
  // first failure.
  Status BootstrapFromConfig(const ContextPtr& ctx, const config::Tolvane& cfg);

  // ---- Ingress check settings ---------------------------------------------

  // The stored settings; ErrNotFound before seeding wrote them.
  Result<InboundChecksSettings> GetInboundChecks(const ContextPtr& ctx);
  // Validates and stores ports, ICMP flag and (when given) the TLS list in
  // one statement. An invalid entry refuses the whole change (ErrValidation);
  // ErrNotFound when the row does not exist.
  Status SetInboundChecks(const ContextPtr& ctx, const std::vector<int64_t>& ports, bool icmp,
                          const TLSChecksArg& tls);

  // Opens the file and applies the connection settings, nothing else. For
  // Open and for tests that build files at older schema versions.
  static Result<std::shared_ptr<DB>> OpenRaw(const ContextPtr& ctx, const std::string& path,
                                             platform::Clock& clock = platform::RealClock());

 private:
  friend class Tx;
  // They note on the handle whether the summary tables are there.
  friend Status ensureRegistryStatsTables(const ContextPtr& ctx, DB& db);
  friend Status dropRegistryStatsTables(const ContextPtr& ctx, DB& db);
  struct Private {};

 public:
  DB(Private, platform::Clock& clock);

 private:
  Status bootstrapValidators(const ContextPtr& ctx, const std::vector<config::ValidatorConfig>& list);
  Status bootstrapSites(const ContextPtr& ctx, const std::vector<config::SiteConfig>& list);
  Status bootstrapTargetGroups(const ContextPtr& ctx, const std::map<std::string, std::vector<std::string>>& groups);
  Status bootstrapCheckTypes(const ContextPtr& ctx, const std::vector<config::CheckTypeConfig>& list);
  Status bootstrapSettings(const ContextPtr& ctx, const config::OrchestratorConfig& orch);
  Status bootstrapInboundChecks(const ContextPtr& ctx, const config::InboundConfig& in);

  // A short call, or a step of bulk work (one of the many bounded reads of
  // a listing) that short calls may pass in the line.
  enum class Turn { kShort, kBulk };
  Status acquire(const ContextPtr& ctx, Turn turn = Turn::kShort);
  // Takes the connection only when it is free and nobody waits for it.
  bool tryAcquire();
  void release();

  // Runs one step of a builder of derived tables: its own transaction on the
  // connection, taken without owning the handle (which joins its builders on
  // Close). `held` gets how long the step held the connection (its wait in
  // line left out).
  Result<BuilderStep> builderStep(const ContextPtr& ctx, const std::function<Result<BuilderStep>(Execer&)>& step,
                                  platform::Duration& held);
  // Calls step(width, held) until it reports done, the context ends or the
  // handle is closed. The width is what each step of a stretch of the build
  // may cover, set so that a step holds the connection about 40 ms (`held`,
  // which the step sets through builderStep): it doubles after a step that
  // held it less than half that, is cut in proportion after one that held it
  // more than twice that, and starts again from its first value whenever the
  // build moves on to another stretch (another run or part, whose rows cost
  // what they cost). A failing step is tried again after a wait that doubles
  // from 1 s up to 1 min (on the store's clock); the first failure is logged
  // at ERROR under `what` with its error, later ones at most once a minute,
  // and the first success after them at INFO. Returns whether the work got
  // done.
  bool runBuilderSteps(const ContextPtr& ctx, std::string_view what, int64_t width,
                       const std::function<Result<BuilderStep>(int64_t width, platform::Duration& held)>& step);
  // Starts the checkpoints' thread on a file in WAL mode (Open, before any
  // other use of the handle); on failure logs why and leaves SQLite's own.
  void startCheckpointer(const std::string& path, const OpenOptions& options);
  // A line for the startup log, when the handle has a logger.
  void logInfo(std::string_view msg, std::initializer_list<platform::Attr> attrs);

  // The summary tables' builder (registry_stats_tables.cpp).
  Status startStatsBuilder(const ContextPtr& ctx);
  void runStatsBuilder(const ContextPtr& ctx);
  Result<BuilderStep> statsStep(const ContextPtr& ctx, int64_t width, platform::Duration& held);
  // Takes what the builder has covered; with `announce`, logs each part of
  // the registry statistics that turned ready.
  void setStatsReady(const StatsProgress& p, bool announce);
  // The parts not ready yet, for the log: "newest cycles, runs", say.
  std::string pendingStatsParts() const;
  bool statsLatestReady() const { return statsLatestReady_.load(); }
  bool statsRunsReady() const { return statsRunsReady_.load(); }
  bool statsTables() const { return statsTables_.load(); }
  bool cyclesReady() const { return cyclesReady_.load(); }
  // Whether the registry's summaries can be read from the summary tables.
  bool summaryTables() const { return statsTables() && cyclesReady() && statsLatestReady(); }

  // The digests' first build and their upkeep (run_digests.cpp): once built,
  // the same thread remakes, in bounded steps, the digests of finalized runs
  // that turned stale (late checks, pruning, changes made by hand), looking
  // for them every few seconds and at once when nudged.
  Status startDigestBuilder(const ContextPtr& ctx);
  void runDigestBuilder(const ContextPtr& ctx);
  void keepDigests(const ContextPtr& ctx);
  // The finalized runs with stale digests; none when the connection was busy.
  std::optional<std::vector<int64_t>> staleFinalizedRuns();
  // Makes the digest keeper look for stale digests now.
  void nudgeDigestKeeper();

  platform::Clock* clock_;
  std::shared_ptr<platform::Logger> log_;  // may be null
  std::unique_ptr<FileLock> fileLock_;     // with OpenOptions::lock_file; released by Close
  Conn conn_;  // guarded by the connection lock below
  uint64_t dataEpoch_ = 0;  // set by Open: the prefix of RunDataVersion

  // The connection lock. The connection is handed from one holder to the
  // next: a release gives it to the first waiter in line (which wakes alone,
  // on its own condition variable) and marks it the holder, so that nobody
  // can slip in between and no other waiter is woken. A waiter whose context
  // ends leaves the line; one that was handed the connection as its context
  // ended hands it on. Close fails every waiter and later caller with
  // ErrClosed, waits for the holder, then closes the connection.
  // Bulk steps give way: when one ends, every short caller then in line goes
  // before the next bulk step, so that a short call waits behind at most one
  // bulk step however many listings are under way, and a bulk step waits
  // behind at most the short callers that were in line when the last one
  // ended.
  struct Waiter {
    platform::CondVar cv;  // notified once: handed, closed, or its context ended
    std::thread::id thread;
    bool granted = false;  // the connection is this waiter's
    bool closed = false;   // Close failed it
    uint64_t steps_at_arrival = 0;  // builderSteps_ when it joined the line
    bool bulk = false;              // a bulk step
    uint64_t seq = 0;               // its place in arrival order
    uint64_t bulk_at_arrival = 0;   // bulkSteps_ when it joined the line
  };
  // Gives the connection to the next waiter or frees it; mu_ held.
  void handOn() REQUIRES(mu_);

  mutable platform::Mutex mu_;
  bool held_ GUARDED_BY(mu_) = false;
  std::thread::id holder_ GUARDED_BY(mu_);
  std::deque<Waiter*> waiters_ GUARDED_BY(mu_);  // in arrival order
  uint64_t wakeups_ GUARDED_BY(mu_) = 0;
  uint64_t mostStepsWaited_ GUARDED_BY(mu_) = 0;
  uint64_t arrivals_ GUARDED_BY(mu_) = 0;      // waiters so far (their seq)
  uint64_t shortsBefore_ GUARDED_BY(mu_) = 0;  // short waiters below this seq go before any bulk step
  bool heldBulk_ GUARDED_BY(mu_) = false;      // the holder runs a bulk step
  uint64_t bulkSteps_ GUARDED_BY(mu_) = 0;
  uint64_t mostBulkWaited_ GUARDED_BY(mu_) = 0;
  std::atomic<uint64_t> builderSteps_{0};
  // The test hooks, read without mu_ only to learn whether any is set.
  std::atomic<bool> hooked_{false};
  std::shared_ptr<const std::function<void()>> acquireHook_ GUARDED_BY(mu_);
  std::shared_ptr<const std::function<void()>> handedHook_ GUARDED_BY(mu_);
  // Runs `hook` (acquireHook_ or handedHook_) when it is set; mu_ not held.
  void runHook(const std::shared_ptr<const std::function<void()>> DB::*hook) EXCLUDES(mu_);
  bool closing_ GUARDED_BY(mu_) = false;  // Close began: no more holders
  bool closed_ GUARDED_BY(mu_) = false;   // the connection is closed
  platform::CondVar freed_;                // the connection was freed while closing_, or closed

  // The write-ahead log's checkpoints (null: SQLite's own, in the commits).
  // Set by Open before the handle is shared and kept to the end; stopped by
  // Close before the connection closes, so that the connection's close,
  // the last one on the file, copies the rest of the log and deletes it.
  std::unique_ptr<Checkpointer> checkpointer_;

  // A builder's thread, started by Open and stopped and joined by Close.
  class BuilderThread {
   public:
    // `run` gets a context on `clock` that ends when Stop is called.
    void Start(platform::Clock& clock, std::function<void(const ContextPtr&)> run);
    void Stop();

   private:
    platform::Mutex mu_;  // starting and joining
    ContextPtr ctx_ GUARDED_BY(mu_);
    std::thread thread_ GUARDED_BY(mu_);
  };
  BuilderThread statsBuilder_;
  std::atomic<bool> statsLatestReady_{false};
  std::atomic<bool> statsRunsReady_{false};
  std::atomic<bool> cyclesReady_{false};  // registry_cycles complete
  // Whether the summary tables were made sure of on this handle (Open does;
  // a raw handle may lack them): only then does the batch upsert keep them
  // itself.
  std::atomic<bool> statsTables_{false};
  BuilderThread digestsBuilder_;
  std::atomic<bool> digestsReady_{false};
  bool keepDigests_ = true;
  platform::Duration digestPoll_ = std::chrono::seconds(30);
  platform::Mutex keeperMu_;
  platform::CondVar keeperCv_;
  bool keeperNudged_ GUARDED_BY(keeperMu_) = false;
};

// ---- Shared helpers of the store --------------------------------------------

// The time text form of a time: RFC 3339 in UTC, trailing fraction zeros
// dropped, no point on a whole second.
std::string timeToDB(WallTime t);

// Reads a nullable time column: none for NULL (`valid` false) or "", else the
// time the text holds (time text form, RFC 3339, or SQLite's own forms).
Result<std::optional<WallTime>> nullStringToTimePtr(std::string_view text, bool valid);

}  // namespace db
