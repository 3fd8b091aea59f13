// The event log: one record per thing that happened to an address, a
// validator, a site, a scan, a diagnostic hold or the automatic cycle, and the
// payload of every event type the control service writes.
//
// Payloads are a fixed format, or a compact JSON object whose keys come in
// ascending byte order. Either way texts are JSON strings (control
// characters, U+2028 and U+2029 escaped, invalid UTF-8 replaced), so every
// payload parses as JSON; the object form also escapes `<`, `>` and `&`,
// while a fixed format keeps them byte for byte. Migrations and the console read keys of these payloads: their
// forms never change.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/db/sqlite.h"

namespace db {

// One row of events, fields in wire order. As the input of InsertEvent, ID,
// RegistryID, CycleID and CreatedAt are ignored.
struct Event {
  int64_t ID = 0;
  std::string SourceType;  // kSourceTolvane, kSourcePellick or kSourceProber
  std::string SourceID;    // validator id, site id, or ""
  std::optional<int64_t> IPID;  // none when the event names no queue row, or the row was deleted
  int64_t RegistryID = 0;       // of the queue row at insertion; 0 when none
  int64_t CycleID = 0;          // of the queue row at insertion; 0 when none
  std::string EventType;
  std::string Payload;  // a JSON object as text, or ""
  WallTime OccurredAt{};
  WallTime CreatedAt{};
};

// The ten columns of an event read, in Event order, for a query that reads
// events without an alias.
extern const std::string_view kEventColumns;

// Reads one row selected with kEventColumns.
Result<Event> scanEvent(const Row& row);
// Reads every row of a query selecting kEventColumns, in query order. A time
// that does not parse fails the whole read.
Result<std::vector<Event>> scanEvents(const ContextPtr& ctx, Execer& ex, std::string_view sql, const Args& args);

// Inserts one event on the handle or inside the caller's transaction, with
// the registry identity and cycle of its queue row (NULL and 0 without one)
// and `now` as created_at. A queue row id that names no row fails the
// foreign key. Database errors come back unchanged.
Status insertEvent(const ContextPtr& ctx, Execer& ex, const Event& e, const std::string& now);

// ---- Sources ------------------------------------------------------------------

inline constexpr std::string_view kSourceTolvane = "tolvane";  // the control service
inline constexpr std::string_view kSourcePellick = "pellick";  // a validator's agent
inline constexpr std::string_view kSourceProber = "prober";    // a site's prober

// ---- Event types ---------------------------------------------------------------

inline constexpr std::string_view kEventFIPAssociated = "fip_associated";
inline constexpr std::string_view kEventFIPOccupied = "fip_occupied";
inline constexpr std::string_view kEventRetryOrFail = "retry_or_fail";
inline constexpr std::string_view kEventValidatorExcluded = "validator_excluded";
inline constexpr std::string_view kEventSelfCheckResult = "self_check_result";
inline constexpr std::string_view kEventAggregated = "aggregated";
inline constexpr std::string_view kEventLeaseExpired = "lease_expired";
inline constexpr std::string_view kEventForceCancel = "force_cancel";
inline constexpr std::string_view kEventIPDeleted = "ip_deleted";
inline constexpr std::string_view kEventIPsDeleted = "ips_deleted";
inline constexpr std::string_view kEventQueueCleared = "queue_cleared";
inline constexpr std::string_view kEventFIPScan = "fip_scan";
inline constexpr std::string_view kEventValidatorUnreachable = "validator_unreachable";
inline constexpr std::string_view kEventSiteUnreachable = "site_unreachable";
inline constexpr std::string_view kEventDiagnosticAttached = "diagnostic_attached";
inline constexpr std::string_view kEventDiagnosticDetached = "diagnostic_detached";
inline constexpr std::string_view kEventAutoCycleStarted = "auto_cycle_started";
inline constexpr std::string_view kEventAutoCycleStopped = "auto_cycle_stopped";
inline constexpr std::string_view kEventAutoCycleError = "auto_cycle_error";
inline constexpr std::string_view kEventAutoCycleTimeout = "auto_cycle_timeout";
inline constexpr std::string_view kEventAutoCycleCompleted = "auto_cycle_completed";
inline constexpr std::string_view kEventRegistered = "registered";
inline constexpr std::string_view kEventResultDropped = "result_dropped";
// Posted by the machine agents.
inline constexpr std::string_view kEventTracerouteResult = "traceroute_result";

// ---- Payloads, one builder per event type --------------------------------------

// {"fip_id":"…","validator_id":"…"}
std::string FIPAssociatedPayload(std::string_view fip_id, std::string_view validator_id);
// {"fip_id":"…","port_id":"…"}
std::string FIPOccupiedPayload(std::string_view fip_id, std::string_view port_id);
// {"reason":"…"}, with one of the reasons below.
std::string RetryOrFailPayload(std::string_view reason);
// {"validator_id":"…","failures":N}
std::string ValidatorExcludedPayload(std::string_view validator_id, int64_t failures);
// {"success":true|false,"detail":"…"}
std::string SelfCheckResultPayload(bool success, std::string_view detail);
// {"result":"…","checks":N,"passed":N,"missing":N,"egress":N,"ingress":N}, in
// this order.
std::string AggregatedPayload(std::string_view result, int64_t checks, int64_t passed, int64_t missing,
                              int64_t egress, int64_t ingress);
// {"validator_id":"…"} with the owner of the expired lease.
std::string LeaseExpiredPayload(std::string_view validator_id);
// The empty text.
std::string ForceCancelPayload();
// {"ip_address":"…"} with the address as the operator gave it.
std::string IPDeletedPayload(std::string_view ip_address);
// {"count":N,"addresses":[first 50],"truncated":true}, in this order;
// "truncated" only when more than 50 addresses were deleted.
std::string IPsDeletedPayload(const std::vector<std::string>& addresses);
// The same object as IPsDeletedPayload over every cleared address.
std::string QueueClearedPayload(const std::vector<std::string>& addresses);
// {"scanned_free":N,"pages":N,"added":N,"requeued":N,"reordered":N,
// "skipped_in_progress":N}, in this order.
std::string FIPScanPayload(int64_t scanned_free, int64_t pages, int64_t added, int64_t requeued, int64_t reordered,
                           int64_t skipped_in_progress);
// {"validator_id":"…"}
std::string ValidatorUnreachablePayload(std::string_view validator_id);
// {"site_id":"…"}
std::string SiteUnreachablePayload(std::string_view site_id);
// {"address":"…","fip_id":"…","note":"…","validator_id":"…"}, the payload of
// diagnostic_attached and of diagnostic_detached alike.
std::string DiagnosticAttachedPayload(std::string_view address, std::string_view fip_id, std::string_view note,
                                      std::string_view validator_id);
// auto_cycle_started when an operator enables the cycle:
// {"interval_seconds":N,"max_run_seconds":N,"reason":"enabled"}
std::string AutoCycleStartedEnabledPayload(int64_t interval_seconds, int64_t max_run_seconds);
// auto_cycle_started when a run starts: {"reason":"cycle","scanned_free":N}
std::string AutoCycleStartedRunPayload(int64_t scanned_free);
// {"phase":"…"} with the phase the cycle was in.
std::string AutoCycleStoppedPayload(std::string_view phase);
// {"error":"…","step":"scan floating ips"} with the scan's error text.
std::string AutoCycleErrorPayload(std::string_view error);
// {"addresses":N,"max_run_seconds":N} with the number of queue rows.
std::string AutoCycleTimeoutPayload(int64_t addresses, int64_t max_run_seconds);
// {"addresses":N,"runs":N} with the number of queue rows and the runs counter.
std::string AutoCycleCompletedPayload(int64_t addresses, int64_t runs);
// The empty text.
std::string RegisteredPayload();
// {"source":"…","dropped":N}
std::string ResultDroppedPayload(std::string_view source, int64_t dropped);
// result_dropped for what an agent held and gave up on without tolvane
// taking it: {"source":"…","dropped":N,"events":N,"complete":true|false,
// "attempt":N} with the results, the events, whether its completion was among
// them, and the attempt they were measured in (0: not known).
std::string HeldDroppedPayload(std::string_view source, int64_t results, int64_t events, bool complete,
                               int64_t attempt);
// {"source":"…","reports_lost":N}: reports of dropped data that an agent
// gave up on before tolvane took them (its list of them is bounded).
std::string ReportsLostPayload(std::string_view source, int64_t reports);

// ---- Reasons of retry_or_fail ----------------------------------------------------

// "lookup floating ip: <error>"
std::string RetryReasonLookupFIP(std::string_view error);
// "associate floating ip: <error>"
std::string RetryReasonAssociateFIP(std::string_view error);
inline constexpr std::string_view kRetryReasonLeaseExpired = "lease expired";
// "self-check failed <n> times (on <v1, v2>), giving up: <detail>"
std::string RetryReasonSelfCheckGaveUp(int64_t failures, const std::vector<std::string>& validators,
                                       std::string_view detail);
// "self-check failed, retrying: <detail>"
std::string RetryReasonSelfCheckRetrying(std::string_view detail);

}  // namespace db
