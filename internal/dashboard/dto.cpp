// Readers of tolvane's admin replies.
#include "internal/dashboard/dto.h"

#include <limits>
#include <stdexcept>
#include <string>

#include "internal/platform/timetext.h"

namespace dashboard {

using nlohmann::json;

namespace {

// Throws with the wanted kind and the JSON type that was found, as in "expected an integer, got
// string". Being noreturn, it lets a reader use the value right after its check without an else
// branch.
[[noreturn]] void wrongType(const char* want, const json& v) {
  throw std::runtime_error(std::string("expected ") + want + ", got " + v.type_name());
}

// Reads the key `key` of the object `obj` into `out`; an absent key or a null
// leaves `out` as it is. A failure names the key.
template <typename T>
void field(const json& obj, const char* key, T& out) {
  // The readers here call record first, so obj is an object by now. The lookup is exact and
  // case-sensitive, and a misspelt key in a reader raises no error: the field just keeps its
  // value.
  auto it = obj.find(key);
  // Nulls stop here, because the scalar readers below would reject one with a type error.
  if (it == obj.end() || it->is_null()) return;
  try {
    // The overload is picked by the type of out, so changing a field's type in its record also
    // changes which JSON values the key accepts.
    readValue(*it, out);
  } catch (const std::exception& e) {
    // Nested readers add their key on the way out, outermost first. A text under "queued" in a map
    // stored at key "m" gives: field "m": field "queued": expected an integer, got string.
    throw std::runtime_error(std::string("field \"") + key + "\": " + e.what());
  }
}

// A record is a JSON object; a null leaves it at its zero value.
bool record(const json& v) {
  // Nothing is reset on null. The caller returns with out as it was handed in, so the zero value
  // holds for a freshly made record but not for a reused one.
  if (v.is_null()) return false;
  // Arrays and scalars are refused as well, so a reply with the wrong outer shape fails instead of
  // reading as an empty record.
  if (!v.is_object()) wrongType("an object", v);
  return true;
}

}  // namespace

// The JSON library stores a parsed non-negative integer as unsigned and a negative one as signed,
// hence two paths: 5 takes the first, -5 the second. A number with a fraction or exponent, even
// 1.0, is a float and is refused with "got number".
void readValue(const json& v, int64_t& out) {
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    // The comparison is made in uint64_t, before the cast. 9223372036854775807 passes, while
    // 9223372036854775808 throws; cast directly, it would turn into a large negative number.
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      throw std::runtime_error("number " + std::to_string(u) + " overflows a 64-bit integer");
    }
    out = static_cast<int64_t>(u);
    return;
  }
  // Unsigned values have returned already, so what passes this check is held as int64_t and needs
  // no range test.
  if (!v.is_number_integer()) wrongType("an integer", v);
  out = v.get<int64_t>();
}

// There is no conversion from other types: 0, 1 and "true" are errors, not booleans.
void readValue(const json& v, bool& out) {
  if (!v.is_boolean()) wrongType("a boolean", v);
  out = v.get<bool>();
}

// Numbers are not turned into text, so an identifier sent as 7 instead of "7" fails. An empty
// string is accepted and stored as such.
void readValue(const json& v, std::string& out) {
  if (!v.is_string()) wrongType("a string", v);
  out = v.get<std::string>();
}

void readValue(const json& v, WallTime& out) {
  if (!v.is_string()) wrongType("a time text", v);
  // get_ref borrows the string held in v instead of copying it. It throws on any other type, so
  // the check above has to come first.
  auto t = platform::ParseTimeText(v.get_ref<const std::string&>());
  // The parser reports failure through its result. Turning that into an exception lets field catch
  // it and put the key in front, as with the type errors. out is assigned after this test, so a
  // bad time leaves it unchanged.
  if (!t) throw std::runtime_error(t.error().text());
  out = *t;
}

void readValue(const json& v, inbound::TLSCheck& out) {
  // A null or a non-object is dealt with here, so from_json is handed objects and nothing else.
  // Which keys a TLS check has is decided there, not in this file.
  if (!record(v)) return;
  inbound::from_json(v, out);
}

void readValue(const json& v, std::map<std::string, int64_t>& out) {
  // Clearing comes before the null test, so a null passed straight to this reader empties the map,
  // where the record readers leave their target alone. It also keeps entries of an earlier read
  // from mixing with the new ones.
  out.clear();
  if (!record(v)) return;
  for (const auto& [key, value] : v.items()) {
    // n starts at 0 for every entry, so a null count is kept as a zero and does not pick up the
    // previous entry's number: {"queued":3,"done":null} gives queued 3 and done 0.
    int64_t n = 0;
    // Looking the value up again through field, instead of reading it directly, puts the entry's
    // key into the error message.
    field(v, key.c_str(), n);
    out[key] = n;
  }
}

// A reader that throws midway leaves the fields before the failing key already filled in, here and
// in the records below. The caller should drop the record on an exception.
void readValue(const json& v, statusResponse& out) {
  if (!record(v)) return;
  field(v, "total_ips", out.TotalIPs);
  field(v, "ips_by_state", out.IPsByState);
  field(v, "total_validators", out.TotalValidators);
  field(v, "results_by_overall", out.ResultsByOverall);
}

// These keys are spelled with capitals, as in "IPAddress", while the page and status replies use
// lower case with underscores. The two styles are not interchangeable, since the lookup is exact.
void readValue(const json& v, ipQueueItem& out) {
  if (!record(v)) return;
  field(v, "ID", out.ID);
  field(v, "IPAddress", out.IPAddress);
  field(v, "Sequence", out.Sequence);
  field(v, "State", out.State);
  field(v, "OwnerValidatorID", out.OwnerValidatorID);
  field(v, "FIPID", out.FIPID);
  field(v, "AttemptNumber", out.AttemptNumber);
  field(v, "RetryCount", out.RetryCount);
  field(v, "LeaseExpiresAt", out.LeaseExpiresAt);
  field(v, "EgressComplete", out.EgressComplete);
  field(v, "OverallResult", out.OverallResult);
  field(v, "AssignedAt", out.AssignedAt);
  field(v, "FIPAssociatedAt", out.FIPAssociatedAt);
  field(v, "AggregatedAt", out.AggregatedAt);
  field(v, "FIPReleasedAt", out.FIPReleasedAt);
  field(v, "CycleID", out.CycleID);
  field(v, "CreatedAt", out.CreatedAt);
  field(v, "UpdatedAt", out.UpdatedAt);
}

// Total, limit and offset are stored as sent and are not checked against the number of items.
void readValue(const json& v, ipsPage& out) {
  if (!record(v)) return;
  field(v, "items", out.Items);
  field(v, "total", out.Total);
  field(v, "limit", out.Limit);
  field(v, "offset", out.Offset);
}

// Capitalised keys again, as for a queue item.
void readValue(const json& v, check& out) {
  if (!record(v)) return;
  field(v, "ID", out.ID);
  field(v, "RegistryID", out.RegistryID);
  field(v, "CycleID", out.CycleID);
  field(v, "IPID", out.IPID);
  field(v, "IPAddress", out.IPAddress);
  field(v, "AttemptNumber", out.AttemptNumber);
  field(v, "ValidatorID", out.ValidatorID);
  field(v, "Source", out.Source);
  field(v, "CheckType", out.CheckType);
  field(v, "Target", out.Target);
  field(v, "Success", out.Success);
  field(v, "LatencyMS", out.LatencyMS);
  field(v, "Detail", out.Detail);
  field(v, "CheckedAt", out.CheckedAt);
}

void readValue(const json& v, event& out) {
  if (!record(v)) return;
  field(v, "ID", out.ID);
  field(v, "SourceType", out.SourceType);
  field(v, "SourceID", out.SourceID);
  field(v, "IPID", out.IPID);
  field(v, "CycleID", out.CycleID);
  field(v, "EventType", out.EventType);
  field(v, "Payload", out.Payload);
  field(v, "OccurredAt", out.OccurredAt);
}

// This wrapper uses lower-case keys, unlike the queue item, check and event readers above.
void readValue(const json& v, ipDetailResponse& out) {
  if (!record(v)) return;
  field(v, "ip", out.IP);
  field(v, "checks", out.Checks);
  field(v, "events", out.Events);
  field(v, "self_check_failed_on", out.SelfCheckFailedOn);
}

void readValue(const json& v, submitIPsResponse& out) {
  if (!record(v)) return;
  field(v, "added", out.Added);
  field(v, "requeued", out.Requeued);
  field(v, "reordered", out.Reordered);
  field(v, "skipped_in_progress", out.SkippedInProgress);
}

void readValue(const json& v, deleteIPsResponse& out) {
  if (!record(v)) return;
  field(v, "deleted", out.Deleted);
  field(v, "not_found", out.NotFound);
}

void readValue(const json& v, clearQueueResponse& out) {
  if (!record(v)) return;
  field(v, "deleted", out.Deleted);
  field(v, "count", out.Count);
}

// The record adds view methods but no data members, so everything it holds comes from the keys
// below. StateLabel, Handled and the others compute from these fields when called.
void readValue(const json& v, scanStatusDTO& out) {
  if (!record(v)) return;
  field(v, "state", out.State);
  field(v, "running", out.Running);
  field(v, "dry_run", out.DryRun);
  field(v, "pages", out.Pages);
  field(v, "discovered", out.Discovered);
  field(v, "free", out.Free);
  field(v, "added", out.Added);
  field(v, "requeued", out.Requeued);
  field(v, "reordered", out.Reordered);
  field(v, "skipped_in_progress", out.SkippedInProgress);
  field(v, "started_at", out.StartedAt);
  field(v, "finished_at", out.FinishedAt);
  field(v, "error", out.Error);
}

// Total and ok are not compared with one another. Code that divides by total must handle 0, which
// is also what an absent key leaves in a fresh record.
void readValue(const json& v, typeStat& out) {
  if (!record(v)) return;
  field(v, "type", out.Type);
  field(v, "total", out.Total);
  field(v, "ok", out.OK);
}

void readValue(const json& v, levelResult& out) {
  if (!record(v)) return;
  field(v, "total", out.Total);
  field(v, "ok", out.OK);
  field(v, "by_type", out.ByType);
}

void readValue(const json& v, registryItem& out) {
  if (!record(v)) return;
  field(v, "ip_address", out.IPAddress);
  field(v, "first_seen_at", out.FirstSeenAt);
  field(v, "last_seen_at", out.LastSeenAt);
  field(v, "total_cycles", out.TotalCycles);
  field(v, "last_result", out.LastResult);
  field(v, "last_checked_at", out.LastCheckedAt);
  field(v, "in_queue", out.InQueue);
  field(v, "current_state", out.CurrentState);
  field(v, "last_cycle_id", out.LastCycleID);
  field(v, "egress", out.Egress);
  field(v, "ingress", out.Ingress);
}

// The paging keys match those of the queue page, with "run" in addition.
void readValue(const json& v, registryPage& out) {
  if (!record(v)) return;
  field(v, "items", out.Items);
  field(v, "total", out.Total);
  field(v, "limit", out.Limit);
  field(v, "offset", out.Offset);
  field(v, "run", out.Run);
}

void readValue(const json& v, breakdownRow& out) {
  if (!record(v)) return;
  field(v, "key", out.Key);
  field(v, "label", out.Label);
  field(v, "total", out.Total);
  field(v, "ok", out.OK);
}

// The parameter is a distinct struct, not an alias, so this overload is chosen for the dashboard
// type. It adds no members of its own.
void readValue(const json& v, registryBreakdown& out) {
  if (!record(v)) return;
  field(v, "group", out.Group);
  field(v, "direction", out.Direction);
  field(v, "protocol", out.Protocol);
  field(v, "run", out.Run);
  field(v, "addresses", out.Addresses);
  field(v, "rows", out.Rows);
}

void readValue(const json& v, registryCycle& out) {
  if (!record(v)) return;
  field(v, "cycle_id", out.CycleID);
  field(v, "run_id", out.RunID);
  field(v, "verdict", out.Verdict);
  field(v, "aggregated_at", out.AggregatedAt);
  field(v, "self_check_failed_on", out.SelfCheckFailedOn);
}

void readValue(const json& v, registryHistoryResponse& out) {
  if (!record(v)) return;
  field(v, "registry", out.Registry);
  field(v, "checks", out.Checks);
  field(v, "self_check_failed_on", out.SelfCheckFailedOn);
  field(v, "events", out.Events);
  field(v, "cycles", out.Cycles);
  field(v, "current_ip", out.CurrentIP);
}

// The outcome counts, total and pending are each taken from their own key and none is derived from
// the others. If "pending" is absent it stays as it was, rather than becoming total minus the
// outcomes.
void readValue(const json& v, analyticsRun& out) {
  if (!record(v)) return;
  field(v, "id", out.ID);
  field(v, "kind", out.Kind);
  field(v, "state", out.State);
  field(v, "started_at", out.StartedAt);
  field(v, "finalized_at", out.FinalizedAt);
  field(v, "addresses", out.Addresses);
  field(v, "pass", out.Pass);
  field(v, "partial", out.Partial);
  field(v, "fail", out.Fail);
  field(v, "cancelled", out.Cancelled);
  field(v, "total", out.Total);
  field(v, "pending", out.Pending);
}

void readValue(const json& v, validatorDTO& out) {
  if (!record(v)) return;
  field(v, "validator_id", out.ValidatorID);
  field(v, "hostname", out.Hostname);
  field(v, "os_port_id", out.OSPortID);
  field(v, "state", out.State);
  field(v, "last_heartbeat_at", out.LastHeartbeatAt);
}

void readValue(const json& v, siteDTO& out) {
  if (!record(v)) return;
  field(v, "index", out.Index);
  field(v, "site_id", out.SiteID);
  field(v, "hostname", out.Hostname);
  field(v, "state", out.State);
  field(v, "last_heartbeat_at", out.LastHeartbeatAt);
}

void readValue(const json& v, targetGroupDTO& out) {
  if (!record(v)) return;
  field(v, "name", out.Name);
  field(v, "targets", out.Targets);
}

void readValue(const json& v, checkTypeDTO& out) {
  if (!record(v)) return;
  field(v, "name", out.Name);
  field(v, "enabled", out.Enabled);
  field(v, "targets", out.Targets);
}

void readValue(const json& v, orchestratorSettingsDTO& out) {
  if (!record(v)) return;
  field(v, "fip_settle_seconds", out.FIPSettleSeconds);
  field(v, "history_retention_cycles", out.HistoryRetentionCycles);
  field(v, "self_check_max_attempts", out.SelfCheckMaxAttempts);
}

// "ports", "icmp" and "tls_checks" are independent: leaving one out of the reply does not affect
// how the others are read.
void readValue(const json& v, inboundChecksDTO& out) {
  if (!record(v)) return;
  field(v, "ports", out.Ports);
  field(v, "icmp", out.ICMP);
  field(v, "tls_checks", out.TLSChecks);
}

void readValue(const json& v, autoCycleDTO& out) {
  if (!record(v)) return;
  field(v, "enabled", out.Enabled);
  field(v, "interval_seconds", out.IntervalSeconds);
  field(v, "max_run_seconds", out.MaxRunSeconds);
  field(v, "phase", out.Phase);
  field(v, "run_started_at", out.RunStartedAt);
  field(v, "next_run_at", out.NextRunAt);
  field(v, "last_run_started_at", out.LastRunStartedAt);
  field(v, "last_run_finished_at", out.LastRunFinishedAt);
  field(v, "last_outcome", out.LastOutcome);
  field(v, "last_error", out.LastError);
  field(v, "last_scanned_free", out.LastScannedFree);
  field(v, "runs_total", out.RunsTotal);
}

void readValue(const json& v, subnetEntry& out) {
  if (!record(v)) return;
  field(v, "cidr", out.CIDR);
  field(v, "label", out.Label);
}

// The list is expected inside an object under "subnets". A bare array fails with "expected an
// object, got array".
void readValue(const json& v, subnetList& out) {
  if (!record(v)) return;
  field(v, "subnets", out.Subnets);
}

void readValue(const json& v, diagnosticDTO& out) {
  if (!record(v)) return;
  field(v, "address", out.Address);
  field(v, "validator_id", out.ValidatorID);
  field(v, "fip_id", out.FIPID);
  field(v, "note", out.Note);
  field(v, "created_at", out.CreatedAt);
}

void readValue(const json& v, diagnosticResult& out) {
  if (!record(v)) return;
  field(v, "address", out.Address);
  field(v, "status", out.Status);
  field(v, "validator_id", out.ValidatorID);
  field(v, "fip_id", out.FIPID);
  field(v, "reason", out.Reason);
}

// Just these two keys are taken. Poll, Immediate, Message, RetryID and NextKey keep what they
// hold, even if the reply has keys of similar names.
void readValue(const json& v, diagnosticOperation& out) {
  if (!record(v)) return;
  field(v, "id", out.ID);
  field(v, "items", out.Items);
}

}  // namespace dashboard
