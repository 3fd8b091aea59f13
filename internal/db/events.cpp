// The event log and the payload of every event type.
#include "internal/db/events.h"

#include <exception>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/db/db.h"
#include "internal/db/internal.h"
#include "internal/platform/json.h"

namespace db {

using platform::JSONQuote;
using platform::OK;

// Stores and reads the event log and builds the payload and reason texts that go into it. The
// inserts copy the registry identity and cycle from the queue row at the time of writing, which
// lets a registry's history be listed without that row. Reads pass through scanEvents to
// scanEvent, which takes columns by position, so this list and scanEvent must change together. The
// payload builders do not touch the database: a caller puts their text into an Event and then
// inserts it.
const std::string_view kEventColumns =
    "id, source_type, source_id, ip_id, registry_id, cycle_id, event_type, payload, occurred_at, created_at";

Result<Event> scanEvent(const Row& row) {
  Event e;
  e.ID = row.Int(0);
  e.SourceType = row.Text(1);
  e.SourceID = row.Text(2);
  e.IPID = row.NullInt(3);
  // A null registry becomes 0, so 0 in the struct means that the event was stored without one.
  e.RegistryID = row.NullInt(4).value_or(0);
  e.CycleID = row.Int(5);
  e.EventType = row.Text(6);
  e.Payload = row.Text(7);
  PLATFORM_ASSIGN_OR_RETURN(e.OccurredAt, row.RequiredTime(8));
  PLATFORM_ASSIGN_OR_RETURN(e.CreatedAt, row.RequiredTime(9));
  return e;
}

// The SQL must select kEventColumns in their order. No rows give an empty vector.
Result<std::vector<Event>> scanEvents(const ContextPtr& ctx, Execer& ex, std::string_view sql, const Args& args) {
  std::vector<Event> out;
  PLATFORM_RETURN_IF_ERROR(ex.Query(ctx, sql, args, [&](const Row& r) -> Status {
    // A row that cannot be read returns its error from the callback instead of being skipped.
    PLATFORM_ASSIGN_OR_RETURN(auto e, scanEvent(r));
    out.push_back(std::move(e));
    return OK();
  }));
  return out;
}

// IPID is bound three times: as the column and for the two look-ups. When it is unset, "id = NULL"
// matches no row, so the event gets a null registry and cycle 0. The caller passes now as database
// text, for created_at.
Status insertEvent(const ContextPtr& ctx, Execer& ex, const Event& e, const std::string& now) {
  // Registry identity and cycle are copied now, so the event stays with its
  // address's history after the queue row is requeued or deleted.
  static constexpr std::string_view sql =
      "INSERT INTO events (source_type, source_id, ip_id, registry_id, cycle_id, event_type, payload, occurred_at, "
      "created_at) VALUES (?, ?, ?, (SELECT registry_id FROM ip_queue WHERE id = ?), "
      "COALESCE((SELECT cycle_id FROM ip_queue WHERE id = ?), 0), ?, ?, ?, ?)";
  PLATFORM_RETURN_IF_ERROR(ex.Exec(ctx, sql,
                                   {e.SourceType, e.SourceID, e.IPID, e.IPID, e.IPID, e.EventType, e.Payload,
                                    timeToDB(e.OccurredAt), now}));
  return OK();
}

Status DB::InsertEvent(const ContextPtr& ctx, const Event& e) { return insertEvent(ctx, *this, e, timeToDB(Now())); }

// Returns true when the event was written and false when its cycle already has one of the same
// type and target. The target is only compared, not stored: the payload must carry it under
// "target" itself, or a later copy will not be recognised.
Result<bool> DB::InsertEventOncePerTarget(const ContextPtr& ctx, const Event& e, std::string_view target) {
  // One statement, so that two copies of one report that arrive together
  // cannot both find the cycle without it. The stored payloads are the
  // agents' texts: one that is not JSON names no target. The look-up goes by
  // the index on (registry_id, cycle_id); a cycle holds few events.
  static constexpr std::string_view sql =
      "INSERT INTO events (source_type, source_id, ip_id, registry_id, cycle_id, event_type, payload, occurred_at, "
      "created_at) SELECT ?, ?, q.id, q.registry_id, q.cycle_id, ?, ?, ?, ? FROM ip_queue q WHERE q.id = ? "
      "AND NOT EXISTS (SELECT 1 FROM events o WHERE o.registry_id = q.registry_id AND o.cycle_id = q.cycle_id "
      "AND o.event_type = ? AND (CASE WHEN json_valid(o.payload) THEN json_extract(o.payload, '$.target') END) = ?)";
  // Without a queue row there is no cycle to search, so such an event is written each time.
  if (!e.IPID) {
    PLATFORM_RETURN_IF_ERROR(InsertEvent(ctx, e));
    return true;
  }
  // The values follow the order of the question marks. The event type is bound twice, once to be
  // stored and once for the search.
  PLATFORM_ASSIGN_OR_RETURN(auto res, Exec(ctx, sql,
                                           {e.SourceType, e.SourceID, e.EventType, e.Payload, timeToDB(e.OccurredAt),
                                            timeToDB(Now()), *e.IPID, e.EventType, std::string(target)}));
  if (res.rows_affected > 0) return true;
  // Nothing inserted: the cycle has the report already, or the queue row is
  // gone, which the plain insert reports as it always has.
  PLATFORM_ASSIGN_OR_RETURN(auto row, QueryInt(ctx, "SELECT 1 FROM ip_queue WHERE id = ?", {*e.IPID}));
  // A missing row also makes the INSERT ... SELECT write nothing, so this look-up separates that
  // case from a duplicate.
  if (!row) {
    PLATFORM_RETURN_IF_ERROR(InsertEvent(ctx, e));
    return true;
  }
  return false;
}

// For a row in attempt 3 and cycle 7, a report for attempt 2 is stored under 7 - (3 - 2) = 6.
// Attempts 0 and 4 are outside 1 to 3 and write nothing. In cycle 2, attempt 1 would come out as
// cycle 0, which the last condition refuses.
Result<bool> DB::InsertEventForAttempt(const ContextPtr& ctx, const Event& e, int64_t attempt) {
  // Every new attempt of a queue row takes the registry's next cycle, and
  // nothing else takes one while the row lives, so attempt N of a row now
  // in attempt A and cycle C was cycle C - (A - N).
  static constexpr std::string_view sql =
      "INSERT INTO events (source_type, source_id, ip_id, registry_id, cycle_id, event_type, payload, occurred_at, "
      "created_at) SELECT ?1, ?2, q.id, q.registry_id, q.cycle_id - (q.attempt_number - ?3), ?4, ?5, ?6, ?7 "
      "FROM ip_queue q WHERE q.id = ?8 AND ?3 BETWEEN 1 AND q.attempt_number "
      "AND q.cycle_id - (q.attempt_number - ?3) >= 1";
  if (!e.IPID) return false;
  // The parameters are numbered, so attempt is bound once as the third value although the SQL uses
  // it several times. A new parameter must keep the numbers and this list in step.
  PLATFORM_ASSIGN_OR_RETURN(auto res, Exec(ctx, sql,
                                           {e.SourceType, e.SourceID, attempt, e.EventType, e.Payload,
                                            timeToDB(e.OccurredAt), timeToDB(Now()), *e.IPID}));
  // False covers a missing queue row, an attempt out of range and a computed cycle below 1; the
  // caller cannot tell them apart.
  return res.rows_affected > 0;
}

// Newest first, with the higher id first among equal times. As text, "10:00:00.5Z" would sort
// before "10:00:00Z", because "." is lower than "Z", although it is the later instant.
Result<std::vector<Event>> DB::ListEventsForIP(const ContextPtr& ctx, int64_t ip_id) {
  // Ordered as instants: texts of one second with fractions of different
  // lengths do not sort by time.
  static const std::string sql = fmt::format(
      "SELECT {} FROM events WHERE ip_id = ? ORDER BY julianday(occurred_at) DESC, id DESC", kEventColumns);
  return scanEvents(ctx, *this, sql, {ip_id});
}

// Selects by the copied registry_id, so events of earlier or deleted queue rows are included.
// Events stored with cycle 0 belong to no cycle and are left out.
Result<std::vector<Event>> DB::ListEventsForRegistry(const ContextPtr& ctx, int64_t registry_id) {
  static const std::string sql = fmt::format(
      "SELECT {} FROM events WHERE registry_id = ? AND cycle_id > 0 ORDER BY julianday(occurred_at) DESC, id DESC",
      kEventColumns);
  return scanEvents(ctx, *this, sql, {registry_id});
}

// ---- Payloads -------------------------------------------------------------------

namespace {

const char* boolText(bool b) { return b ? "true" : "false"; }

// The compact text of the JSON object that `build` fills in; "{}" should
// building or encoding fail. Json is nlohmann::json (keys in ascending byte
// order) or ordered_json (keys in the order they were set).
template <typename Json, typename Build>
std::string objectPayload(Build&& build) {
  // Building and encoding with nlohmann::json can throw. Catching it here gives callers a text in
  // either case and keeps the exception out of the code that writes the event.
  try {
    Json j = Json::object();
    build(j);
    return platform::DumpJSON(j);
  } catch (const std::exception&) {
    return "{}";
  }
}

// The deleted-addresses object: count, the first 50 addresses (never null)
// and, only above 50, truncated, in this order.
std::string deletedAddressesPayload(const std::vector<std::string>& addresses) {
  constexpr size_t kListed = 50;
  return objectPayload<nlohmann::ordered_json>([&](nlohmann::ordered_json& j) {
    // The count is the full number, also when the list is cut. For 60 addresses it is 60, with 50
    // listed and truncated set; for exactly 50 there is no truncated key.
    j["count"] = addresses.size();
    // A default-made JSON value is null, so the list must start as an array to be written as []
    // when there are no addresses.
    auto list = nlohmann::ordered_json::array();
    for (size_t i = 0; i < addresses.size() && i < kListed; i++) list.push_back(addresses[i]);
    j["addresses"] = std::move(list);
    if (addresses.size() > kListed) j["truncated"] = true;
  });
}

}  // namespace

// Doubled braces are literal braces in a fmt string. The template has no quotes around the values
// because JSONQuote supplies them along with the escaping; adding quotes would break the JSON.
std::string FIPAssociatedPayload(std::string_view fip_id, std::string_view validator_id) {
  return fmt::format(R"({{"fip_id":{},"validator_id":{}}})", JSONQuote(fip_id), JSONQuote(validator_id));
}

std::string FIPOccupiedPayload(std::string_view fip_id, std::string_view port_id) {
  return fmt::format(R"({{"fip_id":{},"port_id":{}}})", JSONQuote(fip_id), JSONQuote(port_id));
}

std::string RetryOrFailPayload(std::string_view reason) {
  return fmt::format(R"({{"reason":{}}})", JSONQuote(reason));
}

// The count is written as a JSON number, without quotes.
std::string ValidatorExcludedPayload(std::string_view validator_id, int64_t failures) {
  return fmt::format(R"({{"validator_id":{},"failures":{}}})", JSONQuote(validator_id), failures);
}

// boolText gives the bare words true and false, which are JSON literals and must stay unquoted.
std::string SelfCheckResultPayload(bool success, std::string_view detail) {
  return fmt::format(R"({{"success":{},"detail":{}}})", boolText(success), JSONQuote(detail));
}

// Five neighbouring arguments have the same type, so swapping two still compiles and just puts the
// numbers under the wrong keys. The order here matches the keys in the text.
std::string AggregatedPayload(std::string_view result, int64_t checks, int64_t passed, int64_t missing,
                              int64_t egress, int64_t ingress) {
  return fmt::format(R"({{"result":{},"checks":{},"passed":{},"missing":{},"egress":{},"ingress":{}}})",
                     JSONQuote(result), checks, passed, missing, egress, ingress);
}

std::string LeaseExpiredPayload(std::string_view validator_id) {
  return fmt::format(R"({{"validator_id":{}}})", JSONQuote(validator_id));
}

// An empty text, not "{}". It is not valid JSON, so the search in InsertEventOncePerTarget finds
// no target in such an event.
std::string ForceCancelPayload() { return ""; }

std::string IPDeletedPayload(std::string_view ip_address) {
  return fmt::format(R"({{"ip_address":{}}})", JSONQuote(ip_address));
}

std::string IPsDeletedPayload(const std::vector<std::string>& addresses) {
  return deletedAddressesPayload(addresses);
}

std::string QueueClearedPayload(const std::vector<std::string>& addresses) {
  return deletedAddressesPayload(addresses);
}

// The six counts are matched to their keys by position alone.
std::string FIPScanPayload(int64_t scanned_free, int64_t pages, int64_t added, int64_t requeued, int64_t reordered,
                           int64_t skipped_in_progress) {
  return fmt::format(
      R"({{"scanned_free":{},"pages":{},"added":{},"requeued":{},"reordered":{},"skipped_in_progress":{}}})",
      scanned_free, pages, added, requeued, reordered, skipped_in_progress);
}

std::string ValidatorUnreachablePayload(std::string_view validator_id) {
  return fmt::format(R"({{"validator_id":{}}})", JSONQuote(validator_id));
}

std::string SiteUnreachablePayload(std::string_view site_id) {
  return fmt::format(R"({{"site_id":{}}})", JSONQuote(site_id));
}

// The order of these assignments does not matter, since nlohmann::json sorts the keys. Switching
// to ordered_json would make it matter.
std::string DiagnosticAttachedPayload(std::string_view address, std::string_view fip_id, std::string_view note,
                                      std::string_view validator_id) {
  return objectPayload<nlohmann::json>([&](nlohmann::json& j) {
    j["address"] = address;
    j["fip_id"] = fip_id;
    j["note"] = note;
    j["validator_id"] = validator_id;
  });
}

std::string AutoCycleStartedEnabledPayload(int64_t interval_seconds, int64_t max_run_seconds) {
  return objectPayload<nlohmann::json>([&](nlohmann::json& j) {
    j["interval_seconds"] = interval_seconds;
    j["max_run_seconds"] = max_run_seconds;
    // The fixed reason tells this payload from the one of AutoCycleStartedRunPayload, which says
    // "cycle".
    j["reason"] = "enabled";
  });
}

std::string AutoCycleStartedRunPayload(int64_t scanned_free) {
  return objectPayload<nlohmann::json>([&](nlohmann::json& j) {
    j["reason"] = "cycle";
    j["scanned_free"] = scanned_free;
  });
}

std::string AutoCycleStoppedPayload(std::string_view phase) {
  return objectPayload<nlohmann::json>([&](nlohmann::json& j) {
    j["phase"] = phase;
  });
}

std::string AutoCycleErrorPayload(std::string_view error) {
  return objectPayload<nlohmann::json>([&](nlohmann::json& j) {
    j["error"] = error;
    // The step is fixed, so this payload fits only errors that come from the floating IP scan.
    j["step"] = "scan floating ips";
  });
}

std::string AutoCycleTimeoutPayload(int64_t addresses, int64_t max_run_seconds) {
  return objectPayload<nlohmann::json>([&](nlohmann::json& j) {
    j["addresses"] = addresses;
    j["max_run_seconds"] = max_run_seconds;
  });
}

std::string AutoCycleCompletedPayload(int64_t addresses, int64_t runs) {
  return objectPayload<nlohmann::json>([&](nlohmann::json& j) {
    j["addresses"] = addresses;
    j["runs"] = runs;
  });
}

std::string RegisteredPayload() { return ""; }

std::string ResultDroppedPayload(std::string_view source, int64_t dropped) {
  return fmt::format(R"({{"source":{},"dropped":{}}})", JSONQuote(source), dropped);
}

// The results argument is written under the key "dropped", while events keeps its own name.
std::string HeldDroppedPayload(std::string_view source, int64_t results, int64_t events, bool complete,
                               int64_t attempt) {
  return fmt::format(R"({{"source":{},"dropped":{},"events":{},"complete":{},"attempt":{}}})", JSONQuote(source),
                     results, events, boolText(complete), attempt);
}

// The count appears under "reports_lost", not under the name of the argument.
std::string ReportsLostPayload(std::string_view source, int64_t reports) {
  return fmt::format(R"({{"source":{},"reports_lost":{}}})", JSONQuote(source), reports);
}

// ---- Reasons of retry_or_fail -------------------------------------------------------

std::string RetryReasonLookupFIP(std::string_view error) { return fmt::format("lookup floating ip: {}", error); }

std::string RetryReasonAssociateFIP(std::string_view error) {
  return fmt::format("associate floating ip: {}", error);
}

// Three failures on v1 and v2 with the detail "timeout" give "self-check failed 3 times (on v1,
// v2), giving up: timeout". The number is taken as passed and need not equal the length of the
// list; an empty list leaves "(on )".
std::string RetryReasonSelfCheckGaveUp(int64_t failures, const std::vector<std::string>& validators,
                                       std::string_view detail) {
  return fmt::format("self-check failed {} times (on {}), giving up: {}", failures, fmt::join(validators, ", "),
                     detail);
}

// Plain text without JSON escaping, like the other reasons here; RetryOrFailPayload quotes it when
// it becomes a payload.
std::string RetryReasonSelfCheckRetrying(std::string_view detail) {
  return fmt::format("self-check failed, retrying: {}", detail);
}

}  // namespace db
