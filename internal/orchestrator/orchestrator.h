// The engine of the control service: it drives every queued address through
// floating IP association, self-check, checking, aggregation and release,
// supervises heartbeats and leases, and writes the events the service records.
//
// One Orchestrator is built by New at start-up and lives as long as the
// process; it is always owned by a std::shared_ptr. The main loop calls Tick
// once per poll interval. Tick does the quick work itself and hands the slow
// work to keyed background tasks ("assign:<id>", "aggregate:<id>",
// "lease:<id>"), at most one per key, and never an aggregation and a lease
// reclaim of one row at the same time. Every background task holds shared
// pointers to what it uses, catches everything at its top, and is registered
// so that Shutdown can join it.
//
// Threads: Tick is called by one loop thread only. The methods the HTTP API
// calls (heartbeats, assignments, self-check results, cancel, delete, clear,
// the forwarding methods) run on request threads at the same time. Store
// calls are serialized by the store itself; cloud calls run in parallel.
//
// Lock order: autoCycleMu before the scan's lock. The task set's lock, the
// heartbeat cache's lock and the leftover-port set's lock are leaves: they are
// held only for their own map work, never across a store call, a cloud call
// or a wait.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/config/tolvane.h"
#include "internal/db/db.h"
#include "internal/openstack/floating_ip_client.h"
#include "internal/orchestrator/scan.h"
#include "internal/orchestrator/diagnostics.h"
#include "internal/orchestrator/pass_overruns.h"
#include "internal/platform/clock.h"
#include "internal/platform/context.h"
#include "internal/platform/episode_log.h"
#include "internal/platform/errors.h"
#include "internal/platform/log.h"
#include "internal/platform/mutex.h"
#include "internal/platform/thread_annotations.h"

namespace orchestrator {

using platform::ContextPtr;
using platform::Duration;
using platform::MonoTime;
using platform::Result;
using platform::Status;
using platform::WallTime;
using platform::Attr;
using platform::ErrAttr;
using platform::Error;
using platform::Fail;
using platform::OK;

// Whole milliseconds on the monotonic clock since `start`.
inline int64_t millisSince(platform::Clock& clock, MonoTime start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.Mono() - start).count();
}

// One check type handed to a validator with its targets (on the wire as
// wire::CheckConfig).
struct CheckConfig {
  std::string Type;
  std::vector<std::string> Targets;

  bool operator==(const CheckConfig&) const = default;
};

// What a validator's agent is told to work on: its queue row (none when it
// has nothing to do) and, with a row, the enabled check types with their
// targets.
struct Assignment {
  std::optional<db::IPQueueItem> Item;
  std::vector<CheckConfig> Checks;
};

// A wake-up signal of capacity one: Notify never blocks, and any number of
// notifications before the next Wait wake it once.
class WakeSignal {
 public:
  // Sets the signal; a signal already set stays set.
  void Notify();
  // Waits until the signal is set (and clears it), `timeout` passes on
  // `clock`, or the context ends. Returns true when woken by the signal.
  bool Wait(const ContextPtr& ctx, platform::Clock& clock, Duration timeout);
  // Clears the signal and returns whether it was set, without waiting.
  bool Take();

 private:
  platform::Mutex mu_;
  platform::CondVar cv_;
  bool pending_ GUARDED_BY(mu_) = false;
};

// The row attempt a detach was decided for, on the validator whose port it
// is meant for. Attempt 0 names none: the row is no longer at work.
struct DetachCause {
  std::string ValidatorID;
  int64_t IPID = 0;
  int64_t Attempt = 0;
};

// The in-memory heartbeat cache. Keys are "v:" + validator id and "s:" +
// site id; entries are never pruned.
struct heartbeatState {
  struct Seen {
    WallTime wall;  // the clock's wall time, full precision
    MonoTime mono;  // the clock's monotonic time at the same moment
  };

  platform::Mutex mu;
  MonoTime startedAt{};                 // start of the grace periods after start (set by New)
  std::map<std::string, Seen> seen GUARDED_BY(mu);  // latest heartbeat per key
  std::map<std::string, MonoTime> persisted GUARDED_BY(mu);  // latest heartbeat sent to the store
};

// Shortest time between two store writes of one heartbeat key, unless forced.
inline constexpr Duration heartbeatPersistInterval = std::chrono::seconds(60);

// The longest an agent waits between two tries of a post that tolvane did
// not take: pellick's final posts of an egress run wait 1 s and then 2 s;
// everything else the agents hold goes again at their next poll.
inline constexpr Duration agentRetryInterval = std::chrono::seconds(3);

// At most this many floating IPs are detached at once by a bulk delete or a
// clear.
inline constexpr int maxParallelDetach = 8;

// The longest wait between two tries of a validator port that refused a
// floating IP (see Orchestrator::PortRefusalOf).
inline constexpr Duration portRetryCap = std::chrono::minutes(5);

// A validator port that refuses floating IPs: the cloud answered that it
// already holds one (of this project, or of another, which this project's
// listing cannot see), or associations on it failed twice in a row right
// after the cloud had answered the lookup of the same floating IP (what
// Networking does when the floating IP on the port is another project's: it
// fails the update, after a long while, with an internal error). The
// validator then takes an address only as a try of its port, after every
// healthy idle validator has had its claim, one poll interval after the
// first refusal and then twice as long after each one, at most portRetryCap
// apart, until an association on the port succeeds.
struct PortRefusal {
  WallTime Since{};       // the first refusal, on the store's clock
  int64_t Refusals = 0;   // refusals since then
  std::string Reason;     // kPortHoldsFIP or kPortFails
  std::string FIPID;      // what the port was seen holding; empty when the
  std::string FIPAddress; // listing of this project shows nothing there
  WallTime NextTryAt{};   // the earliest next try, on the store's clock, to the millisecond
};
// PortRefusal::Reason: the cloud said that the port holds a floating IP.
inline constexpr std::string_view kPortHoldsFIP = "port holds a floating ip";
// PortRefusal::Reason: associations fail on the port while the cloud answers.
inline constexpr std::string_view kPortFails = "associations fail on this port while the cloud answers";

class Orchestrator : public std::enable_shared_from_this<Orchestrator> {
 private:
  struct Private {};

 public:
  // Builds the engine: the store handle, the cloud client, a copy of the
  // `orchestrator` section, the logger, and `list_page_size` of the
  // `openstack` section as ScanPageSize. Starts the heartbeat grace period on
  // the store's clock. Cannot fail.
  static std::shared_ptr<Orchestrator> New(std::shared_ptr<db::DB> store,
                                           std::shared_ptr<openstack::FloatingIPClient> client,
                                           const config::Tolvane& cfg, std::shared_ptr<platform::Logger> log);

  Orchestrator(Private, std::shared_ptr<db::DB> store, std::shared_ptr<openstack::FloatingIPClient> client,
               const config::Tolvane& cfg, std::shared_ptr<platform::Logger> log);
  // Tasks hold shared pointers to the engine, so it is destroyed only after
  // every task has let go of it; a task still registered then is detached.
  ~Orchestrator();
  Orchestrator(const Orchestrator&) = delete;
  Orchestrator& operator=(const Orchestrator&) = delete;

  // ---- Fields ----------------------------------------------------------------

  std::shared_ptr<db::DB> DB;                      // every store call; read by the HTTP API
  std::shared_ptr<openstack::FloatingIPClient> OS;  // every cloud call
  config::OrchestratorConfig Cfg;                   // copy of the `orchestrator` section
  std::shared_ptr<platform::Logger> Log;            // every log line of the engine
  // Failures that last, such as a cloud being restarted: one ERROR when a
  // kind starts, a count at most once a minute, one INFO when it ends.
  std::unique_ptr<platform::EpisodeLog> Episodes;

 private:
  // Serializes the automatic cycle's operations; taken before the scan's lock.
  platform::Mutex autoCycleMu;

 public:
  int64_t ScanPageSize = 0;   // page size of floating IP scans
  // Scope of the floating IP id cache and of floating IP matching. Empty for
  // the in-memory cloud unless start-up sets it; set before Tick first runs.
  db::FloatingIPScope FIPScope;

  // ---- Floating IP scan ----
  // One scan at a time, run as a background task under the process lifetime
  // context and its own time limit (fip_scan_timeout_seconds, 1800 s when
  // zero or less), never under the caller's context.

  // Sets the process lifetime context that every later scan derives from.
  // Until it is set, scans run under a context that never ends.
  void SetContext(ContextPtr life);
  // A copy of the latest scan's status; "idle" before the first scan.
  orchestrator::ScanStatus ScanStatus();
  // Starts a scan unless one is running. Returns the status after the call
  // and whether a scan was started (false: the running scan's status).
  std::pair<orchestrator::ScanStatus, bool> StartScan(ScanOptions opts);
  // Starts a scan, or joins the running one whatever its options, and waits
  // for its end or the end of ctx. The scan's failure, or ctx's error when
  // the caller stops waiting first (the scan then goes on).
  Result<ScanResult> ScanAndWait(const ContextPtr& ctx, ScanOptions opts);
  // Asks the running scan to stop and waits for it at most cancelWait on the
  // engine's clock. True when a scan was running, even if it has not ended
  // yet; false, changing nothing, when none was.
  bool CancelScan();

  // Package-internal steps of the scan job.
  scanStart startScan(ScanOptions opts) EXCLUDES(scan.mu);
  // The lifetime context's error; none while the process runs or when no
  // lifetime context was set. Takes the scan's lock.
  std::optional<platform::Error> lifetimeErr() EXCLUDES(scan.mu);

 private:
  // The lifetime context, or one that never ends when none was set.
  ContextPtr lifetime() REQUIRES(scan.mu);
  void updateScan(const std::function<void(orchestrator::ScanStatus&)>& change) EXCLUDES(scan.mu);
  void runScan(std::shared_ptr<scanRun> run, ScanOptions opts);
  // Fills `out` as far as it got; the scan's failure, if any.
  Status doScan(const ContextPtr& ctx, ScanOptions opts, ScanResult& out);

  scanJob scan;

 public:
  // ---- end of floating IP scan ----

 private:
  // Wakes the diagnostic operations worker.
  WakeSignal diagnosticWake;

 public:
  // When false, Tick waits for every running pass task before it returns.
  // Start-up sets it true before the loop starts.
  std::atomic<bool> Async{false};

  // ---- The pass ----------------------------------------------------------------

  // Runs one pass: reconcile validators, assign idle validators, sweep the
  // checking window, sweep expired leases, finalize runs. A failing step is
  // logged at ERROR and the pass goes on. The claims stop once half of the
  // poll interval has passed since the pass began; the validators left claim
  // in a later pass. A pass longer than the interval is logged with its
  // steps (PassOverruns). With Async false it then waits for every pass task
  // started so far. Tasks receive ctx.
  void Tick(const ContextPtr& ctx);

  // Waits up to `bound` (real time) for every background task of the engine
  // to end and joins them. Cancels nothing itself: the caller ends the
  // context the tasks run under first. Returns whether all ended; tasks
  // still running then are left to end on their own.
  bool Shutdown(Duration bound);

  // ---- Events and forwarding to the store -----------------------------------

  // Writes one event (store clock as its time). A failure is logged as ERROR
  // "insert event" and never reaches the caller.
  void RecordEvent(const ContextPtr& ctx, std::string_view source_type, std::string_view source_id,
                   std::optional<int64_t> ip_id, std::string_view event_type, std::string_view payload);
  // RecordEvent for a report kept once per address, cycle and target (a
  // traceroute): a copy whose target the row's current cycle already holds
  // is not stored. True when stored; a failure is logged as RecordEvent's.
  bool RecordEventOncePerTarget(const ContextPtr& ctx, std::string_view source_type, std::string_view source_id,
                                int64_t ip_id, std::string_view event_type, std::string_view payload,
                                std::string_view target);
  // RecordEvent filed with the cycle of attempt `attempt` of the row, for a
  // report that names the attempt it was made in. False when nothing was
  // stored: the row never had that attempt, or the insert failed (logged as
  // RecordEvent's).
  bool RecordEventForAttempt(const ContextPtr& ctx, std::string_view source_type, std::string_view source_id,
                             int64_t ip_id, int64_t attempt, std::string_view event_type, std::string_view payload);
  // One written flag per check, as the store returns it.
  Result<std::vector<bool>> RecordChecksIfOpen(const ContextPtr& ctx, const std::vector<db::Check>& checks);
  // The store's completion marks: they apply only while the row is checking
  // that attempt (egress: held by validator_id); otherwise nothing changes.
  Status MarkEgressComplete(const ContextPtr& ctx, int64_t ip_id, int64_t attempt, std::string_view validator_id);
  Status MarkSiteComplete(const ContextPtr& ctx, int64_t ip_id, int64_t attempt, int64_t site_idx);
  // The site's slot; 0 and no error for an unknown site id.
  Result<int64_t> SiteIndexForID(const ContextPtr& ctx, std::string_view site_id);

  // ---- Heartbeats ------------------------------------------------------------

  // Notes a validator heartbeat and writes it to the store on the first one
  // since start, at once while the validator is unreachable, and otherwise
  // at most once per heartbeatPersistInterval. ErrNotFound for an unknown id,
  // with nothing noted.
  Status ValidatorHeartbeat(const ContextPtr& ctx, std::string_view validator_id);
  // The same for a site's prober. ErrNotFound when no slot holds the site id.
  Status SiteHeartbeat(const ContextPtr& ctx, std::string_view site_id);
  // The site's slot, 0 for an unknown site id, from one read of the sites;
  // a known site's prober is noted alive as by SiteHeartbeat (a failed store
  // write of it is not reported). For a prober's results post: the prober
  // probes its list one address after another, so while a long list keeps
  // it from its next heartbeat, its posts say it is alive.
  Result<int64_t> SiteSeen(const ContextPtr& ctx, std::string_view site_id);
  // Marks validators unreachable (idle, assigned or unregistered ones) whose
  // newest heartbeat is strictly older than heartbeat_timeout_seconds.
  // Nothing during the grace period after start; never a validator never
  // heard of.
  Status SweepStaleHeartbeats(const ContextPtr& ctx);
  // The same for sites that are not unreachable.
  Status SweepStaleSiteHeartbeats(const ContextPtr& ctx);
  // Sets LastHeartbeatAt to the newer of the in-memory and the stored time.
  void OverlayValidatorHeartbeat(db::Validator& v);
  // The refusal the validator's port is in; none while it takes floating IPs.
  std::optional<PortRefusal> PortRefusalOf(std::string_view validator_id);
  void OverlaySiteHeartbeat(db::Site& s);

  // ---- Agent assignments and self-check ----------------------------------------

  // The validator's row while it awaits its self-check (once settled) or is
  // checking, with the enabled check types; none otherwise. ErrNotFound for an
  // unknown validator.
  Result<Assignment> AssignmentForValidator(const ContextPtr& ctx, std::string_view validator_id);
  // Applies a self-check report of validator V on queue row Q. The event
  // self_check_result is written first, whatever follows (with the cycle of
  // the report's attempt when it names one); a report on a row that V does
  // not hold awaiting its self-check, or that names another attempt than
  // the row's, is ignored with a warning.
  Status SelfCheckResult(const ContextPtr& ctx, std::string_view validator_id, int64_t ip_id, bool success,
                         std::string_view detail, std::optional<int64_t> attempt = std::nullopt);
  // Stores the settle delay; ErrValidation (nothing stored) below 0 or when
  // delay + self_check_timeout_seconds is not below lease_ttl_seconds.
  Status SetFIPSettleSeconds(const ContextPtr& ctx, int64_t seconds);

  // ---- Cancel, delete and clear --------------------------------------------------

  // Ends the address's unfinished row failed/cancelled, detaches its floating
  // IP and sweeps its validator's port. "ip %q: not found" for an unknown
  // address; ErrInvalidState for a finished row, with no cloud call.
  Status ForceCancel(const ContextPtr& ctx, std::string_view address);
  // Deletes the address's row (its history stays); an unfinished row's
  // floating IP is detached and its validator's port swept first.
  Status DeleteIP(const ContextPtr& ctx, std::string_view address);
  // Deletes the listed rows; unknown addresses come back in NotFound.
  Result<db::DeleteIPsResult> DeleteIPs(const ContextPtr& ctx, const std::vector<std::string>& addresses);
  // Deletes every row, detaches the floating IPs of the unfinished ones and
  // sweeps every validator's port. Deleted lists every removed address.
  Result<db::DeleteIPsResult> ClearQueue(const ContextPtr& ctx);

  // ---- Automatic cycle ----
  // Its state is the stored row alone. Start, stop and each step hold
  // autoCycleMu from their first read of the row until they return; the
  // scan's lock is only ever taken after it.

  // The stored row, unchanged; takes no lock.
  Result<db::AutoCycle> GetAutoCycle(const ContextPtr& ctx);
  // Switches the cycle on, due at once (event auto_cycle_started); a cycle
  // that is on is left alone.
  Status StartAutoCycle(const ContextPtr& ctx) EXCLUDES(autoCycleMu);
  // Switches the cycle off (event auto_cycle_stopped), cancelling its scan
  // when one is under way; the queue is left alone. A cycle that is off is
  // left alone.
  Status StopAutoCycle(const ContextPtr& ctx) EXCLUDES(autoCycleMu);
  // One step at the store clock's now; failures are only logged.
  void AutoCycleStep(const ContextPtr& ctx);

  // Package-internal: one step at `now`.
  void autoCycleStep(const ContextPtr& ctx, WallTime now) EXCLUDES(autoCycleMu);

 private:
  // The steps' parts, called with autoCycleMu held.
  void autoCycleStartRun(const ContextPtr& ctx, WallTime now, const db::AutoCycle& row) REQUIRES(autoCycleMu);
  void autoCycleCheckScan(const ContextPtr& ctx, WallTime now, const db::AutoCycle& row) REQUIRES(autoCycleMu);
  void autoCycleCheckRun(const ContextPtr& ctx, WallTime now, const db::AutoCycle& row) REQUIRES(autoCycleMu);
  // Writes the state; a failure is logged as "auto cycle: save state".
  bool saveAutoCycleState(const ContextPtr& ctx, const db::AutoCycleState& state);

 public:
  // ---- end of automatic cycle ----

  // ---- Diagnostics ----
  // Diagnostic holds: an address's floating IP attached to one idle
  // validator's port for manual inspection. The synchronous calls run on the
  // caller's thread and context and work their items one after another; the
  // operations worker is one background task. Neither keeps state between
  // calls: holds and operation items live in the store.

  // Puts each item on diagnostic in list order; one result per item. Never
  // fails as a whole: every failure is a rejected result, a transient cloud
  // failure included.
  std::vector<DiagnosticResult> DiagnosticAttach(const ContextPtr& ctx, const std::vector<DiagnosticItem>& items,
                                                 std::string_view note);
  // Detaches the given addresses in their order and then, with `all`, every
  // active hold in creation order (an address named twice is worked twice).
  // A failed listing of the holds gives one rejected result with an empty
  // address.
  std::vector<DiagnosticResult> DiagnosticDetach(const ContextPtr& ctx, const std::vector<std::string>& addresses,
                                                 bool all);
  // The active holds in creation order, as the store returns them.
  Result<std::vector<db::DiagnosticHold>> DiagnosticList(const ContextPtr& ctx);

  // The operations worker: takes due items one at a time until ctx ends,
  // back to back while they succeed, otherwise at the next wake-up or tick of
  // kDiagnosticWorkerPeriod on the store's clock. Returns when ctx ends; an
  // item interrupted then stays running and is resumed by the next worker.
  void RunDiagnosticOperations(const ContextPtr& ctx);
  // Wakes the worker without waiting; wake-ups before its next wait collapse
  // into one. Called after every successful CreateDiagnosticOperation, a
  // repeated one included.
  void WakeDiagnosticOperations();

  // The checks before an attach, in their fixed order (existing hold, queue
  // state, floating IP lookup, validator, port). operation_id only labels
  // log lines.
  DiagnosticPreparation prepareDiagnosticAttach(const ContextPtr& ctx, const DiagnosticItem& item,
                                                std::string_view operation_id);
  // The requested validator when it is idle with a port, or the first such
  // one in id order when none is requested; otherwise the rejection reason.
  std::expected<db::Validator, std::string> pickDiagnosticValidator(const ContextPtr& ctx,
                                                                    std::string_view validator_id);
  DiagnosticResult diagnosticAttachOne(const ContextPtr& ctx, const DiagnosticItem& item, std::string_view note);
  DiagnosticResult diagnosticDetachOne(const ContextPtr& ctx, const db::DiagnosticHold& hold);
  // Writes a diagnostic event: source "tolvane" with the validator as source
  // id, no queue row, diagnosticPayload as payload.
  void diagnosticEvent(const ContextPtr& ctx, std::string_view event_type, std::string_view address,
                       std::string_view validator_id, std::string_view fip_id, std::string_view note);
  // {"address":…,"fip_id":…,"note":…,"validator_id":…}
  static std::string diagnosticPayload(std::string_view address, std::string_view validator_id,
                                       std::string_view fip_id, std::string_view note);
  // INFO "diagnostic stage" with operation_id, ip, stage, duration_ms since
  // start and err ("<nil>" when the stage succeeded).
  void logDiagnosticStage(std::string_view operation_id, std::string_view address, std::string_view stage,
                          const Status& err, MonoTime start);

  // One step of an operation item as NextDiagnosticOperationItem handed it
  // out: finished, postponed, or an error that leaves it running and due.
  Status applyDiagnosticOperationItem(const ContextPtr& ctx, const db::DiagnosticOperationItem& item);
  // Finishes the item (attached with an event, rejected without) and logs
  // INFO "diagnostic attach result".
  Status finishDiagnosticOperationItem(const ContextPtr& ctx, const db::DiagnosticOperationItem& item,
                                       std::string_view reason, const std::optional<db::Event>& event);
  // Postpones the item by kDiagnosticRetryDelay with kDiagnosticRetryNote.
  Status retryDiagnosticVerification(const ContextPtr& ctx, const db::DiagnosticOperationItem& item);
  // ---- end of diagnostics ----

  // ---- Internal steps --------------------------------------------------------
  // Public for the package's own files and tests; not for the HTTP API.

  // Starts fn as a pass task unless a task with this key, or the lease or
  // aggregation task of the same row, is running. Returns whether it started.
  bool spawn(const std::string& key, std::function<void()> fn);
  // Starts fn as a background task without a key. Tick never waits for it;
  // Shutdown joins it.
  void startTask(std::string name, std::function<void()> fn);
  // Lets a running pass task give up its key before it ends, so that a new
  // task with that key may start while this one finishes its last steps.
  // Only the task that holds the key releases it; elsewhere a no-op.
  void releaseKey(const std::string& key);
  // Waits until no pass task runs.
  void waitPassTasks();
  // Whether a pass task with this key runs now.
  bool taskRunning(const std::string& key);
  // The queue rows whose aggregation task runs now: a finished one among
  // them still has its floating IP detached and its validator freed ahead.
  std::vector<int64_t> rowsBeingReleased();
  // How many background tasks of any kind run now.
  int64_t runningTasks();

  // An event to store, with the store clock as its time.
  db::Event newEvent(std::string_view source_type, std::string_view source_id, std::optional<int64_t> ip_id,
                     std::string_view event_type, std::string_view payload) const;
  // The event writer behind RecordEvent.
  void event(const ContextPtr& ctx, std::string_view source_type, std::string_view source_id,
             std::optional<int64_t> ip_id, std::string_view event_type, std::string_view payload);

  // A failure of a step that may fail on every pass for a while: through
  // Episodes under `kind`, or at DEBUG when the end of ctx cut it short.
  void episodeFailure(const ContextPtr& ctx, std::string_view kind, std::string_view msg, const Error& err,
                      std::vector<Attr> attrs);
  // The kind of episode of a validator port's step: "<step>: <validator>".
  static std::string portEpisode(std::string_view step, std::string_view validator_id);

  // Lease duration of every store call that sets a lease.
  Duration leaseTTL() const;
  // The poll interval: the period of the pass.
  Duration passInterval() const;

  // Claims: each idle validator claims at most one queued row and an
  // association task ("assign:<id>") attaches its floating IP. A validator
  // whose port refused claims only when its try is due, after the others.
  // No claim is begun at or after `until` on the engine's monotonic clock;
  // `claimed`, when given, gets the number of rows claimed.
  Status assignIdleValidators(const ContextPtr& ctx, std::optional<MonoTime> until = std::nullopt,
                              int64_t* claimed = nullptr);
  // One claim of the validator and its association task; whether a row was
  // claimed.
  bool claimFor(const ContextPtr& ctx, const db::Validator& v);
  Status associateFIP(const ContextPtr& ctx, const std::string& validator_id, const std::string& port_id,
                      const db::IPQueueItem& row);
  // The retry rule for the attempt the caller saw (for a lease reclaim, also
  // under the lease it saw); writes retry_or_fail when the store applied it.
  void requeueOrFail(const ContextPtr& ctx, int64_t ip_id, const std::string& validator_id, int64_t attempt,
                     std::string_view reason, std::optional<WallTime> lease_seen = std::nullopt);
  Result<openstack::FloatingIP> readFloatingIP(const ContextPtr& ctx, std::string_view operation_id,
                                               std::string_view address, const std::string& fip_id);
  Result<openstack::FloatingIP> resolveFloatingIP(const ContextPtr& ctx, std::string_view operation_id,
                                                  std::string_view address);
  void logFloatingIPStage(std::string_view operation_id, std::string_view address, std::string_view fip_id,
                          std::string_view stage, MonoTime start, const Status& err);
  bool matchesFloatingIP(const std::optional<openstack::FloatingIP>& fip, std::string_view address) const;

  // Detaches the floating IP only while it is still on `port_id` (any port
  // when port_id is empty) and no diagnostic hold was made for it; a floating
  // IP the cloud no longer knows counts as detached. Returns whether a detach
  // call was made and succeeded. Runs under the floating IP's lock.
  // A detach decided for a row attempt (`cause`) also spares the floating IP
  // while another active row holds it on that validator: the address went
  // round again since the decision and its new attempt kept it on the port.
  Result<bool> detachFromPort(const ContextPtr& ctx, const std::string& fip_id, const std::string& port_id,
                              const std::optional<DetachCause>& cause = std::nullopt);
  // detachFromPort for a caller that holds the floating IP's lock already.
  Result<bool> detachFromPortLocked(const ContextPtr& ctx, const std::string& fip_id, const std::string& port_id,
                                    const std::optional<DetachCause>& cause);
  // detachFromPort without the lock and without the look for a hold: for the
  // holder of the floating IP's lock undoing its own association.
  Result<bool> detachFromPortNow(const ContextPtr& ctx, const std::string& fip_id, const std::string& port_id);
  // The lock of one floating IP (see FIPGuard).
  void lockFIP(const std::string& fip_id);
  void unlockFIP(const std::string& fip_id);
  // How many tasks hold or wait for the floating IP's lock.
  int fipLockUsers(const std::string& fip_id);
  // Detaches the floating IP from the validator's port (detachFromPort with
  // the validator's stored port); a failure leaves the port marked as
  // possibly holding a leftover.
  Status detachFromValidator(const ContextPtr& ctx, const std::string& fip_id, const std::string& validator_id,
                             DetachCause cause);
  // Ports that may still carry a floating IP after a failed detach, by
  // validator id. Such a validator claims nothing until its port is clean;
  // the pass hands the clean-up to a background task ("clean:<validator>").
  void markPortDirty(const std::string& validator_id);
  bool portDirty(const std::string& validator_id);
  // The number of the latest mark; a sweep that began at `since` clears
  // only marks made up to then.
  uint64_t portMarkSeq();
  void clearPortMark(const std::string& validator_id, uint64_t since);
  // Detaches every floating IP of a known address from the validator's port,
  // except those pinned to another id for their address and those of an
  // address in use (an active row or a diagnostic hold). Clears the port's mark when nothing failed;
  // marks it otherwise. Failures are logged; the first one is returned.
  Status sweepValidatorPort(const ContextPtr& ctx, const db::Validator& v,
                            const std::map<std::string, std::string>& pinned);
  // The floating IPs on the validator's port; a failure, and the first
  // success after failures, go to Episodes (one episode per validator).
  Result<std::vector<openstack::FloatingIP>> listValidatorPort(const ContextPtr& ctx, const db::Validator& v);
  // Validators whose port an operator action is cleaning up, or a release
  // is detaching a floating IP from; they claim nothing until every hold on
  // them is released. Holds nest.
  void holdPort(const std::string& validator_id);
  void releasePort(const std::string& validator_id);
  bool portHeld(const std::string& validator_id);
  // The background clean-up of a marked port: sweepValidatorPort with
  // nothing pinned. After a port's first refusal it sweeps once what this
  // system may have left there; what it cannot see or must not detach only
  // a later try of the port tells apart.
  Status cleanValidatorPort(const ContextPtr& ctx, const db::Validator& v);
  // The validator's port refused the association of the row's floating IP
  // because it already holds one: the row goes back to the queue as it was
  // before the claim (no retry, no verdict) and the port's next try waits
  // (PortRefusal). The first refusal marks the port for one sweep and starts
  // an episode of the port's refusals: one ERROR naming the validator, the
  // port, what the listing shows on it and what to do; a count at most once
  // a minute; one INFO when an association on the port succeeds.
  // `held`: the cloud said that the port holds a floating IP; otherwise the
  // association failed as portFailing judged (the failure already undone).
  void portRefused(const ContextPtr& ctx, const std::string& validator_id, const std::string& port_id,
                   const db::IPQueueItem& row, const std::string& fip_id, const Error& err, bool held);
  // Notes an association on the validator's port that failed with `err`
  // right after the cloud answered the lookup of the floating IP; whether
  // the port now counts as refusing: `err` is a timeout, a broken
  // connection or a 5xx, and the port was refusing already or this is its
  // second such failure in a row. Any other failure ends the row.
  bool portFailing(const std::string& validator_id, const Error& err);
  // An association on the validator's port succeeded: its refusal, if any, ends.
  void portAccepted(const std::string& validator_id, const std::string& port_id);
  // Puts a claimed row back to its place in the queue as it was before the
  // claim (no retry counted, no verdict) for a failure that is not the
  // address's: the port's refusal, an unreachable cloud, a refused token.
  // `tell`: one INFO line says so; without it the caller's episode does
  // (an unreachable cloud returns every claim of every pass).
  void returnToQueue(const ContextPtr& ctx, const std::string& validator_id, const db::IPQueueItem& row,
                     bool tell = true);
  // Whether an episode of a cloud that cannot be asked (unreachable, or
  // refusing the token) is open for associations.
  bool cloudAway() const;
  // The level of a claim's own line with outcome `s`: DEBUG when it failed
  // because the cloud cannot be asked and that episode is open (the
  // episode's lines tell it, and it recurs every pass), INFO otherwise.
  platform::Level quietWhileAway(const Status& s) const;
  // Where the validator stands as a claimer: free to claim, waiting for its
  // refused port's next try, or due for that try (which it then takes).
  enum class portTurn { kClaim, kWait, kTry };
  portTurn portTurnOf(const std::string& validator_id);
  // The wait after the n-th refusal of a port: one poll interval, doubled
  // with each refusal, at most portRetryCap.
  Duration portRetryDelay(int64_t refusals) const;
  // After an association call that failed: the call may still have taken
  // effect, so a floating IP found on the port is detached again, and the
  // port is marked when that cannot be made sure of.
  // A caller that holds the floating IP's lock for a hold of its own passes
  // own_hold, and the detach neither locks nor spares the hold.
  void undoFailedAssociation(const ContextPtr& ctx, const std::string& fip_id, const std::string& port_id,
                             const std::string& validator_id, std::string_view address, bool own_hold = false);

  // Self-check steps.
  Status failSelfCheck(const ContextPtr& ctx, const db::IPQueueItem& row, const std::string& validator_id,
                       std::string_view detail);
  Result<bool> isFIPSettled(const ContextPtr& ctx, const db::IPQueueItem& row);

  // Checking window, aggregation and lease expiry.
  // Every row whose checks are in; once the start-up grace is over, also
  // every row whose checking window has run out.
  Status sweepCheckingWindow(const ContextPtr& ctx);
  // The start-up grace of the window rule: one poll interval and the agents'
  // retry interval, counted from the engine's start on the monotonic clock.
  Duration windowGrace() const;
  bool inWindowGrace() const;
  Result<bool> isReadyToAggregate(const ContextPtr& ctx, const db::IPQueueItem& row, WallTime deadline,
                                  const std::vector<db::Site>& sites);
  Status aggregateAndRelease(const ContextPtr& ctx, const db::IPQueueItem& row);
  Result<int64_t> expectedCheckCount(const ContextPtr& ctx);
  Status sweepExpiredLeases(const ContextPtr& ctx);
  // The lease reclaim task's body for the row as listed.
  void reclaimLease(const ContextPtr& ctx, const db::IPQueueItem& row);

  // Cancel, delete and clear helpers.
  // Detaches, 8 at a time, the floating IP of every cleared row that was
  // unfinished, only from the port of the row's owner.
  void disassociateAll(const ContextPtr& ctx, const std::vector<db::ClearedHold>& cleared, std::string_view label);
  void releaseValidatorPorts(const ContextPtr& ctx, const std::vector<db::Validator>& validators,
                             const std::vector<db::FIPRef>& refs);
  std::vector<db::Validator> validatorsByID(const ContextPtr& ctx, const std::vector<std::string>& ids);

  // Heartbeat helpers.
  bool touch(const std::string& key, bool force);
  std::optional<heartbeatState::Seen> lastSeen(const std::string& key);
  std::optional<WallTime> newest(const std::string& key, std::optional<WallTime> stored);
  bool inStartupGrace() const;
  Result<std::string> siteState(const ContextPtr& ctx, std::string_view site_id);

 private:
  platform::Clock& clock() const { return DB->clock(); }
  // Starts the thread of a task and returns its id; called with tasksMu held.
  uint64_t runTask(std::string key, std::string name, std::function<void()> fn) REQUIRES(tasksMu);
  void reapFinished();

  // Background tasks. `inflight` holds the keys of running pass tasks;
  // `wg` counts them; `threads` holds every started thread until it is
  // joined.
  platform::Mutex tasksMu;
  platform::CondVar tasksCv;
  std::map<std::string, uint64_t> inflight GUARDED_BY(tasksMu);  // key -> id of the task holding it
  int64_t wg GUARDED_BY(tasksMu) = 0;  // running pass tasks
  int64_t running GUARDED_BY(tasksMu) = 0;  // running tasks of any kind
  uint64_t nextTaskID GUARDED_BY(tasksMu) = 0;
  std::map<uint64_t, std::thread> threads GUARDED_BY(tasksMu);
  std::vector<uint64_t> finished GUARDED_BY(tasksMu);  // ended, not yet joined

  heartbeatState hb;
  // Passes longer than the interval; the loop's thread only.
  PassOverruns overruns;

  platform::Mutex dirtyMu;
  std::map<std::string, uint64_t> dirtyPorts GUARDED_BY(dirtyMu);  // validator id -> number of its latest mark
  uint64_t dirtySeq GUARDED_BY(dirtyMu) = 0;  // number of the latest mark
  std::map<std::string, int> portHolds GUARDED_BY(dirtyMu);  // validator id -> holds
  // A validator whose port refused a floating IP, from the refusal until an
  // association on it succeeds.
  struct refusedPort {
    PortRefusal shown;        // as the admin API shows it (NextTryAt set when read)
    MonoTime nextTry{};       // no claim of it before this
  };
  std::map<std::string, refusedPort> refusedPorts GUARDED_BY(dirtyMu);  // by validator id
  // Associations in a row that failed on a validator's port (portFailing),
  // by validator id; reset by a success on it, or by an association on it
  // that failed otherwise.
  std::map<std::string, int64_t> failingPorts GUARDED_BY(dirtyMu);

  struct fipLock {
    std::mutex mu;  // held by FIPGuard from lockFIP to unlockFIP, a span no scope shows
    int users = 0;  // holders and waiters, a holder once per lock taken
  };
  platform::Mutex fipLocksMu;
  std::map<std::string, std::shared_ptr<fipLock>> fipLocks GUARDED_BY(fipLocksMu);  // by floating IP id
  friend class FIPGuard;
};

// Holds one floating IP's lock for a scope. A clean-up decides to detach
// from the store as it was (a row released, an address found unused), and
// the address may have been put on diagnostic since on the same validator,
// keeping the floating IP already on its port. So a detach looks for a hold
// and detaches under this lock, and a diagnostic attach claims its hold and
// looks at the cloud again under it: whichever comes second sees what the
// first did. Likewise an assignment attaches its floating IP (or looks again
// at one already on its port) and records it under the lock, and a detach
// decided for a row attempt looks in the store under it for another attempt
// holding it and makes its cloud calls before letting go.
class FIPGuard {
 public:
  FIPGuard(Orchestrator& o, std::string fip_id) : o_(o), id_(std::move(fip_id)) { o_.lockFIP(id_); }
  ~FIPGuard() { o_.unlockFIP(id_); }
  FIPGuard(const FIPGuard&) = delete;
  FIPGuard& operator=(const FIPGuard&) = delete;

 private:
  Orchestrator& o_;
  std::string id_;
};

// Holds validators' ports for a scope (Orchestrator::holdPort), so that
// none of them claims a new address before the scope's work on its port is
// done: an operator action's sweep, or a release's detach.
class PortHolds {
 public:
  explicit PortHolds(Orchestrator& o) : o_(o) {}
  ~PortHolds() {
    for (const auto& v : held_) o_.releasePort(v);
  }
  PortHolds(const PortHolds&) = delete;
  PortHolds& operator=(const PortHolds&) = delete;

  // An absent or empty id holds nothing.
  void Add(const std::optional<std::string>& validator_id) {
    if (!validator_id || validator_id->empty()) return;
    o_.holdPort(*validator_id);
    held_.push_back(*validator_id);
  }

 private:
  Orchestrator& o_;
  std::vector<std::string> held_;
};

}  // namespace orchestrator
