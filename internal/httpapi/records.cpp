/*
 * Copies store and engine records field by field into the admin API's body records, and builds the
 * text and hash that identify a diagnostic request. The functions keep no state and read nothing
 * beyond their arguments, so the stored values must be final before the call. The toBody overloads
 * are picked by argument type, which lets the header's toBodies map a whole list, while nested
 * lists go through bodiesOf with a form of their own. The request hash is taken of the request
 * text, so any change to that text changes the hash.
 */
#include "internal/httpapi/records.h"

#include "internal/platform/crypto.h"
#include "internal/platform/json.h"
#include "internal/platform/timetext.h"

namespace httpapi {

wire::admin::QueueItem toBody(const db::IPQueueItem& item) {
  // Designated initializers must follow the order in which the body record declares its members. A
  // member not named here takes its default value, so a new field has to be added here as well as
  // to the record.
  return {.ID = item.ID,
          .IPAddress = item.IPAddress,
          .Sequence = item.Sequence,
          .State = item.State,
          .OwnerValidatorID = item.OwnerValidatorID,
          .FIPID = item.FIPID,
          .AttemptNumber = item.AttemptNumber,
          .RetryCount = item.RetryCount,
          .LeaseExpiresAt = item.LeaseExpiresAt,
          .EgressComplete = item.EgressComplete,
          .OverallResult = item.OverallResult,
          .AssignedAt = item.AssignedAt,
          .CheckingStartedAt = item.CheckingStartedAt,
          .FIPAssociatedAt = item.FIPAssociatedAt,
          .AggregatedAt = item.AggregatedAt,
          .FIPReleasedAt = item.FIPReleasedAt,
          .RegistryID = item.RegistryID,
          .CycleID = item.CycleID,
          .CreatedAt = item.CreatedAt,
          .UpdatedAt = item.UpdatedAt};
}

wire::admin::Check toBody(const db::Check& c) {
  return {.ID = c.ID,
          .RegistryID = c.RegistryID,
          .CycleID = c.CycleID,
          .IPID = c.IPID,
          .IPAddress = c.IPAddress,
          .AttemptNumber = c.AttemptNumber,
          .ValidatorID = c.ValidatorID,
          .Source = c.Source,
          .CheckType = c.CheckType,
          .Target = c.Target,
          .Success = c.Success,
          .LatencyMS = c.LatencyMS,
          .Detail = c.Detail,
          .CheckedAt = c.CheckedAt,
          .CreatedAt = c.CreatedAt};
}

wire::admin::Event toBody(const db::Event& e) {
  return {.ID = e.ID,
          .SourceType = e.SourceType,
          .SourceID = e.SourceID,
          .IPID = e.IPID,
          .RegistryID = e.RegistryID,
          .CycleID = e.CycleID,
          .EventType = e.EventType,
          .Payload = e.Payload,
          .OccurredAt = e.OccurredAt,
          .CreatedAt = e.CreatedAt};
}

// PortRefusal is left at its default. validatorBodies overlays the newer heartbeat before calling
// this form and sets the refusal after it, so a direct call shows just the heartbeat in v.
wire::admin::Validator toBody(const db::Validator& v) {
  return {.ValidatorID = v.ValidatorID,
          .Hostname = v.Hostname,
          .OSPortID = v.OSPortID,
          .State = v.State,
          .CurrentIPID = v.CurrentIPID,
          .AgentVersion = v.AgentVersion,
          .LastHeartbeatAt = v.LastHeartbeatAt,
          .CreatedAt = v.CreatedAt,
          .UpdatedAt = v.UpdatedAt};
}

wire::admin::ScanStatus toBody(const orchestrator::ScanStatus& s) {
  // The explicit std::string makes both arms of the conditional strings. Only the state is
  // substituted; Running and the counts go out as they stand.
  return {.State = s.State.empty() ? std::string(orchestrator::kScanIdle) : s.State,
          .Running = s.Running,
          .DryRun = s.DryRun,
          .Pages = s.Pages,
          .Discovered = s.Discovered,
          .Free = s.Free,
          .Added = s.Added,
          .Requeued = s.Requeued,
          .Reordered = s.Reordered,
          .SkippedInProgress = s.SkippedInProgress,
          .StartedAt = s.StartedAt,
          .FinishedAt = s.FinishedAt,
          .Error = s.Error};
}

wire::admin::SubmitResult toBody(const db::SubmitIPsResult& r) {
  return {.Added = r.Added, .Requeued = r.Requeued, .Reordered = r.Reordered, .SkippedInProgress = r.SkippedInProgress};
}

namespace {
// Serves both directions of a registry row. Total and OK are copied, not summed again from ByType:
// with https at 3 total, 2 ok and icmp at 1 total, 1 ok, the store must already have put 4 and 3
// in the level. An empty ByType gives an empty list.
wire::admin::LevelResult levelBody(const db::LevelResult& l) {
  return {.Total = l.Total, .OK = l.OK, .ByType = bodiesOf(l.ByType, [](const db::TypeStat& t) {
            return wire::admin::TypeStat{.Type = t.Type, .Total = t.Total, .OK = t.OK};
          })};
}
}  // namespace

// Flattens the nested Item and the values worked out around it into one row. LastResult and
// CurrentState are taken as given, so the rules for a verdict stay in the store.
wire::admin::RegistryItem toBody(const db::RegistrySummary& s) {
  return {.IPAddress = s.Item.IPAddress,
          .FirstSeenAt = s.Item.FirstSeenAt,
          .LastSeenAt = s.Item.LastSeenAt,
          .TotalCycles = s.TotalCycles,
          .LastResult = s.LastResult,
          .LastCheckedAt = s.LastCheckedAt,
          .InQueue = s.InQueue,
          .CurrentState = s.CurrentState,
          .LastCycleID = s.LastCycleID,
          .Egress = levelBody(s.Egress),
          .Ingress = levelBody(s.Ingress)};
}

wire::admin::RegistryCycle toBody(const db::RegistryCycle& c) {
  return {.CycleID = c.CycleID,
          .RunID = c.RunID,
          .Verdict = c.Verdict,
          .AggregatedAt = c.AggregatedAt,
          .SelfCheckFailedOn = c.SelfCheckFailedOn};
}

// Run, Counts and the summary's own fields become one flat record. Total and Pending come from the
// summary and are not derived from the counts here.
wire::admin::AnalyticsRun toBody(const db::RunSummary& s) {
  return {.ID = s.Run.ID,
          .Kind = s.Run.Kind,
          .State = s.Run.State,
          .StartedAt = s.Run.StartedAt,
          .FinalizedAt = s.Run.FinalizedAt,
          .Addresses = s.Counts.Addresses,
          .Pass = s.Counts.Pass,
          .Partial = s.Counts.Partial,
          .Fail = s.Counts.Fail,
          .Cancelled = s.Counts.Cancelled,
          .Total = s.Total,
          .Pending = s.Pending};
}

wire::admin::DiagnosticHold toBody(const db::DiagnosticHold& h) {
  return {.Address = h.Address, .ValidatorID = h.ValidatorID, .FIPID = h.FIPID, .Note = h.Note, .CreatedAt = h.CreatedAt};
}

wire::admin::DiagnosticResult toBody(const orchestrator::DiagnosticResult& r) {
  return {.Address = r.Address, .Status = r.Status, .ValidatorID = r.ValidatorID, .FIPID = r.FIPID, .Reason = r.Reason};
}

// Each stored item takes the same body type as a fresh orchestrator result, so both read alike to
// the client. The items keep their stored order.
wire::admin::DiagnosticOperation toBody(const db::DiagnosticOperation& op) {
  return {.ID = op.ID, .Items = bodiesOf(op.Items, [](const db::DiagnosticOperationItem& item) {
            return wire::admin::DiagnosticResult{.Address = item.Address,
                                                 .Status = item.Status,
                                                 .ValidatorID = item.ValidatorID,
                                                 .FIPID = item.FIPID,
                                                 .Reason = item.Reason};
          })};
}

wire::admin::AutoCycle toBody(const db::AutoCycle& a) {
  return {.Enabled = a.Enabled,
          .IntervalSeconds = a.IntervalSeconds,
          .MaxRunSeconds = a.MaxRunSeconds,
          .Phase = a.Phase,
          .RunStartedAt = a.RunStartedAt,
          .NextRunAt = a.NextRunAt,
          .LastRunStartedAt = a.LastRunStartedAt,
          .LastRunFinishedAt = a.LastRunFinishedAt,
          .LastOutcome = a.LastOutcome,
          .LastError = a.LastError,
          .LastScannedFree = a.LastScannedFree,
          .RunsTotal = a.RunsTotal};
}

wire::admin::OrchestratorSettings toBody(const db::Settings& s) {
  return {.FIPSettleSeconds = s.FIPSettleSeconds,
          .HistoryRetentionCycles = s.HistoryRetentionCycles,
          .SelfCheckMaxAttempts = s.SelfCheckMaxAttempts};
}

wire::admin::InboundChecks toBody(const db::InboundChecksSettings& s) {
  return {.Ports = s.Ports, .ICMP = s.ICMP, .TLSChecks = s.TLSChecks};
}

wire::admin::SiteConfig toBody(const db::Site& s) {
  return {.Index = s.Index, .SiteID = s.SiteID, .Hostname = s.Hostname, .State = s.State, .LastHeartbeatAt = s.LastHeartbeatAt};
}

// Takes the whole vector, because the body is an object holding the list. A single db::Subnet has
// no toBody, so toBodies cannot be used on subnets.
wire::admin::SubnetList toBody(const std::vector<db::Subnet>& subnets) {
  return {.Subnets = bodiesOf(subnets, [](const db::Subnet& s) {
            return wire::admin::Subnet{.CIDR = s.CIDR, .Label = s.Label};
          })};
}

// Has its own name because toBody already takes a db::Validator and overloads cannot differ by
// return type alone. It leaves out the current IP, agent version and the created and updated
// times; validatorBodies accepts it as a form too.
wire::admin::ValidatorConfig configBody(const db::Validator& v) {
  return {.ValidatorID = v.ValidatorID,
          .Hostname = v.Hostname,
          .OSPortID = v.OSPortID,
          .State = v.State,
          .LastHeartbeatAt = v.LastHeartbeatAt};
}

std::optional<wire::admin::PortRefusal> toBody(const std::optional<orchestrator::PortRefusal>& r) {
  if (!r) return std::nullopt;
  // The type is spelled out because std::optional is not an aggregate and cannot take designated
  // initializers itself.
  return wire::admin::PortRefusal{.Since = r->Since,
                                  .Refusals = r->Refusals,
                                  .Reason = r->Reason,
                                  .FIPID = r->FIPID,
                                  .FIPAddress = r->FIPAddress,
                                  .NextTryAt = r->NextTryAt};
}

std::string diagnosticRequestText(const std::vector<orchestrator::DiagnosticItem>& items, std::string_view note) {
  nlohmann::ordered_json j;
  // Set before the loop so that an empty request still carries "Items":[]; otherwise the key would
  // be missing.
  j["Items"] = nlohmann::ordered_json::array();
  for (const auto& item : items) {
    nlohmann::ordered_json e;
    e["Address"] = item.Address;
    e["ValidatorID"] = item.ValidatorID;
    // e is built anew on each pass, so it can be moved from.
    j["Items"].push_back(std::move(e));
  }
  j["Note"] = note;
  return platform::DumpJSON(j);
}

// A hashing failure reaches the caller through the Result, who must check it before using the
// hash.
platform::Result<std::string> diagnosticRequestHash(const std::vector<orchestrator::DiagnosticItem>& items,
                                                    std::string_view note) {
  return platform::SHA256Hex(diagnosticRequestText(items, note));
}

}  // namespace httpapi
