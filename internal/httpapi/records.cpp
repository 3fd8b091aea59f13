#include "internal/httpapi/records.h"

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

}  // namespace httpapi
