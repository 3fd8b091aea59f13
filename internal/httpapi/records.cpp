#include "internal/httpapi/records.h"

#include "internal/platform/crypto.h"
#include "internal/platform/json.h"
#include "internal/platform/timetext.h"

namespace httpapi {

nlohmann::ordered_json timeJSON(const std::optional<platform::WallTime>& t) {
  if (!t) return nullptr;
  return platform::FormatTimeText(*t);
}

nlohmann::ordered_json textList(const std::vector<std::string>& texts) {
  return jsonList(texts, [](const std::string& t) { return nlohmann::ordered_json(t); });
}

nlohmann::ordered_json ToJSON(const db::IPQueueItem& item) {
  nlohmann::ordered_json j;
  j["ID"] = item.ID;
  j["IPAddress"] = item.IPAddress;
  j["Sequence"] = item.Sequence;
  j["State"] = item.State;
  j["OwnerValidatorID"] = item.OwnerValidatorID ? nlohmann::ordered_json(*item.OwnerValidatorID) : nullptr;
  j["FIPID"] = item.FIPID;
  j["AttemptNumber"] = item.AttemptNumber;
  j["RetryCount"] = item.RetryCount;
  j["LeaseExpiresAt"] = timeJSON(item.LeaseExpiresAt);
  j["EgressComplete"] = item.EgressComplete;
  j["OverallResult"] = item.OverallResult;
  j["AssignedAt"] = timeJSON(item.AssignedAt);
  j["CheckingStartedAt"] = timeJSON(item.CheckingStartedAt);
  j["FIPAssociatedAt"] = timeJSON(item.FIPAssociatedAt);
  j["AggregatedAt"] = timeJSON(item.AggregatedAt);
  j["FIPReleasedAt"] = timeJSON(item.FIPReleasedAt);
  j["RegistryID"] = item.RegistryID;
  j["CycleID"] = item.CycleID;
  j["CreatedAt"] = platform::FormatTimeText(item.CreatedAt);
  j["UpdatedAt"] = platform::FormatTimeText(item.UpdatedAt);
  return j;
}

nlohmann::ordered_json ToJSON(const db::Validator& v) {
  nlohmann::ordered_json j;
  j["ValidatorID"] = v.ValidatorID;
  j["Hostname"] = v.Hostname;
  j["OSPortID"] = v.OSPortID;
  j["State"] = v.State;
  j["CurrentIPID"] = v.CurrentIPID ? nlohmann::ordered_json(*v.CurrentIPID) : nullptr;
  j["AgentVersion"] = v.AgentVersion;
  j["LastHeartbeatAt"] = timeJSON(v.LastHeartbeatAt);
  j["CreatedAt"] = platform::FormatTimeText(v.CreatedAt);
  j["UpdatedAt"] = platform::FormatTimeText(v.UpdatedAt);
  return j;
}

nlohmann::ordered_json ToJSON(const orchestrator::ScanStatus& s) {
  nlohmann::ordered_json j;
  j["state"] = s.State.empty() ? std::string(orchestrator::kScanIdle) : s.State;
  j["running"] = s.Running;
  j["dry_run"] = s.DryRun;
  j["pages"] = s.Pages;
  j["discovered"] = s.Discovered;
  j["free"] = s.Free;
  j["added"] = s.Added;
  j["requeued"] = s.Requeued;
  j["reordered"] = s.Reordered;
  j["skipped_in_progress"] = s.SkippedInProgress;
  j["started_at"] = timeJSON(s.StartedAt);
  j["finished_at"] = timeJSON(s.FinishedAt);
  j["error"] = s.Error;
  return j;
}

nlohmann::ordered_json validatorDTO(const db::Validator& v) {
  nlohmann::ordered_json j;
  j["validator_id"] = v.ValidatorID;
  j["hostname"] = v.Hostname;
  j["os_port_id"] = v.OSPortID;
  j["state"] = v.State;
  j["last_heartbeat_at"] = timeJSON(v.LastHeartbeatAt);
  return j;
}

nlohmann::ordered_json siteDTO(const db::Site& s) {
  nlohmann::ordered_json j;
  j["index"] = s.Index;
  j["site_id"] = s.SiteID;
  j["hostname"] = s.Hostname;
  j["state"] = s.State;
  j["last_heartbeat_at"] = timeJSON(s.LastHeartbeatAt);
  return j;
}

nlohmann::ordered_json targetGroupDTO(std::string_view name, const std::vector<std::string>& targets) {
  nlohmann::ordered_json j;
  j["name"] = name;
  j["targets"] = textList(targets);
  return j;
}

nlohmann::ordered_json checkTypeDTO(std::string_view name, bool enabled,
                                    const std::optional<std::vector<std::string>>& targets) {
  nlohmann::ordered_json j;
  j["name"] = name;
  j["enabled"] = enabled;
  j["targets"] = targets ? textList(*targets) : nullptr;
  return j;
}

nlohmann::ordered_json orchestratorSettingsDTO(const db::Settings& s) {
  nlohmann::ordered_json j;
  j["fip_settle_seconds"] = s.FIPSettleSeconds;
  j["history_retention_cycles"] = s.HistoryRetentionCycles;
  j["self_check_max_attempts"] = s.SelfCheckMaxAttempts;
  return j;
}

nlohmann::ordered_json tlsChecksJSON(const std::optional<std::vector<inbound::TLSCheck>>& checks) {
  if (!checks) return nullptr;
  return jsonList(*checks, [](const inbound::TLSCheck& c) { return nlohmann::ordered_json(c); });
}

nlohmann::ordered_json portsJSON(const std::vector<int64_t>& ports) {
  return jsonList(ports, [](int64_t p) { return nlohmann::ordered_json(p); });
}

nlohmann::ordered_json inboundChecksDTO(const db::InboundChecksSettings& s) {
  nlohmann::ordered_json j;
  j["ports"] = portsJSON(s.Ports);
  j["icmp"] = s.ICMP;
  j["tls_checks"] = tlsChecksJSON(s.TLSChecks);
  return j;
}

nlohmann::ordered_json autoCycleDTO(const db::AutoCycle& a) {
  nlohmann::ordered_json j;
  j["enabled"] = a.Enabled;
  j["interval_seconds"] = a.IntervalSeconds;
  j["max_run_seconds"] = a.MaxRunSeconds;
  j["phase"] = a.Phase;
  j["run_started_at"] = timeJSON(a.RunStartedAt);
  j["next_run_at"] = timeJSON(a.NextRunAt);
  j["last_run_started_at"] = timeJSON(a.LastRunStartedAt);
  j["last_run_finished_at"] = timeJSON(a.LastRunFinishedAt);
  j["last_outcome"] = a.LastOutcome;
  j["last_error"] = a.LastError;
  j["last_scanned_free"] = a.LastScannedFree;
  j["runs_total"] = a.RunsTotal;
  return j;
}

nlohmann::ordered_json subnetsDTO(const std::vector<db::Subnet>& subnets) {
  nlohmann::ordered_json j;
  j["subnets"] = jsonList(subnets, [](const db::Subnet& s) {
    nlohmann::ordered_json e;
    e["cidr"] = s.CIDR;
    if (!s.Label.empty()) e["label"] = s.Label;
    return e;
  });
  return j;
}

nlohmann::ordered_json diagnosticHoldDTO(const db::DiagnosticHold& h) {
  nlohmann::ordered_json j;
  j["address"] = h.Address;
  j["validator_id"] = h.ValidatorID;
  j["fip_id"] = h.FIPID;
  j["note"] = h.Note;
  j["created_at"] = platform::FormatTimeText(h.CreatedAt);
  return j;
}

nlohmann::ordered_json diagnosticOperationDTO(const db::DiagnosticOperation& op) {
  nlohmann::ordered_json j;
  j["id"] = op.ID;
  j["items"] = jsonList(op.Items, [](const db::DiagnosticOperationItem& item) {
    nlohmann::ordered_json e;
    e["address"] = item.Address;
    e["status"] = item.Status;
    if (!item.ValidatorID.empty()) e["validator_id"] = item.ValidatorID;
    if (!item.FIPID.empty()) e["fip_id"] = item.FIPID;
    if (!item.Reason.empty()) e["reason"] = item.Reason;
    return e;
  });
  return j;
}

std::string diagnosticRequestText(const std::vector<orchestrator::DiagnosticItem>& items, std::string_view note) {
  nlohmann::ordered_json j;
  j["Items"] = jsonList(items, [](const orchestrator::DiagnosticItem& item) {
    nlohmann::ordered_json e;
    e["Address"] = item.Address;
    e["ValidatorID"] = item.ValidatorID;
    return e;
  });
  j["Note"] = note;
  return platform::DumpJSON(j);
}

platform::Result<std::string> diagnosticRequestHash(const std::vector<orchestrator::DiagnosticItem>& items,
                                                    std::string_view note) {
  return platform::SHA256Hex(diagnosticRequestText(items, note));
}

}  // namespace httpapi
