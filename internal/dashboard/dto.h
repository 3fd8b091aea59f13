// The console's copies of tolvane's admin reply records, the query records the
// pages fill, and the view methods the templates call on them.
//
// Replies are read leniently where tolvane may grow: unknown keys are ignored,
// an absent key or a null leaves the field at its zero value (or without a
// value, for the optional fields). A value of the wrong JSON type is an error.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/inbound/tls.h"
#include "internal/platform/clock.h"
#include "internal/platform/errors.h"

namespace dashboard {

using platform::Duration;
using platform::WallTime;

// ---- Query records -----------------------------------------------------------

struct ipsQuery {
  std::vector<std::string> States{};
  std::string Q{};
  std::string Result{};
  std::string Order{};
  int64_t Limit = 0;
  int64_t Offset = 0;
};

struct registryQuery {
  std::string Q{};
  std::string LastResult{};
  int64_t Run = 0;
  std::string Subnet{};
  std::string Direction{};
  std::string Protocol{};
  int64_t Limit = 0;
  int64_t Offset = 0;
};

struct compareFilter {
  std::string Indicator{};
  std::string From{};
  std::string To{};
};

// ---- Store records (keys are the field names) --------------------------------

struct ipQueueItem {
  int64_t ID = 0;
  std::string IPAddress{};
  int64_t Sequence = 0;
  std::string State{};
  std::optional<std::string> OwnerValidatorID{};
  std::string FIPID{};
  int64_t AttemptNumber = 0;
  int64_t RetryCount = 0;
  std::optional<WallTime> LeaseExpiresAt{};
  bool EgressComplete = false;
  std::string OverallResult{};
  std::optional<WallTime> AssignedAt{};
  std::optional<WallTime> FIPAssociatedAt{};
  std::optional<WallTime> AggregatedAt{};
  std::optional<WallTime> FIPReleasedAt{};
  int64_t CycleID = 0;
  WallTime CreatedAt{};
  WallTime UpdatedAt{};
};

struct check {
  int64_t ID = 0;
  int64_t RegistryID = 0;
  int64_t CycleID = 0;
  int64_t IPID = 0;
  std::string IPAddress{};
  int64_t AttemptNumber = 0;
  std::string ValidatorID{};
  std::string Source{};
  std::string CheckType{};
  std::string Target{};
  bool Success = false;
  int64_t LatencyMS = 0;
  std::string Detail{};
  WallTime CheckedAt{};
};

struct event {
  int64_t ID = 0;
  std::string SourceType{};
  std::string SourceID{};
  std::optional<int64_t> IPID{};
  int64_t CycleID = 0;
  std::string EventType{};
  std::string Payload{};
  WallTime OccurredAt{};
};

// ---- Queue and scans ---------------------------------------------------------

struct statusResponse {
  int64_t TotalIPs = 0;
  std::map<std::string, int64_t> IPsByState{};
  int64_t TotalValidators = 0;
  std::map<std::string, int64_t> ResultsByOverall{};
};

struct ipsPage {
  std::vector<ipQueueItem> Items{};
  int64_t Total = 0;
  int64_t Limit = 0;
  int64_t Offset = 0;
};

struct ipDetailResponse {
  ipQueueItem IP{};
  std::vector<check> Checks{};
  std::vector<event> Events{};
  std::vector<std::string> SelfCheckFailedOn{};
};

struct submitIPsResponse {
  std::vector<std::string> Added{};
  std::vector<std::string> Requeued{};
  std::vector<std::string> Reordered{};
  std::vector<std::string> SkippedInProgress{};
};

struct deleteIPsResponse {
  std::vector<std::string> Deleted{};
  std::vector<std::string> NotFound{};
};

struct clearQueueResponse {
  std::vector<std::string> Deleted{};
  int64_t Count = 0;
};

struct scanStatusDTO {
  std::string State{};
  bool Running = false;
  bool DryRun = false;
  int64_t Pages = 0;
  int64_t Discovered = 0;
  int64_t Free = 0;
  int64_t Added = 0;
  int64_t Requeued = 0;
  int64_t Reordered = 0;
  int64_t SkippedInProgress = 0;
  std::optional<WallTime> StartedAt{};
  std::optional<WallTime> FinishedAt{};
  std::string Error{};

  std::string StateLabel() const;
  std::string PillClass() const;
  bool Finished() const;
  int64_t Handled() const;
  bool Indeterminate() const;
  // The scan's running time up to `now` (or up to its end once finished);
  // empty without a start time.
  std::string Elapsed(WallTime now) const;
};

// ---- Registry ----------------------------------------------------------------

struct typeStat {
  std::string Type{};
  int64_t Total = 0;
  int64_t OK = 0;
  std::string Class() const;
};

struct levelResult {
  int64_t Total = 0;
  int64_t OK = 0;
  std::vector<typeStat> ByType{};
  std::string Class() const;
};

struct registryItem {
  std::string IPAddress{};
  WallTime FirstSeenAt{};
  WallTime LastSeenAt{};
  int64_t TotalCycles = 0;
  std::string LastResult{};
  std::optional<WallTime> LastCheckedAt{};
  bool InQueue = false;
  std::string CurrentState{};
  int64_t LastCycleID = 0;
  levelResult Egress{};
  levelResult Ingress{};
};

struct registryPage {
  std::vector<registryItem> Items{};
  int64_t Total = 0;
  int64_t Limit = 0;
  int64_t Offset = 0;
  int64_t Run = 0;
};

struct breakdownRow {
  std::string Key{};
  std::string Label{};
  int64_t Total = 0;
  int64_t OK = 0;
};

struct registryBreakdown {
  std::string Group{};
  std::string Direction{};
  std::string Protocol{};
  int64_t Run = 0;
  int64_t Addresses = 0;
  std::vector<breakdownRow> Rows{};
};

struct registryCycle {
  int64_t CycleID = 0;
  int64_t RunID = 0;
  std::string Verdict{};
  std::optional<WallTime> AggregatedAt{};
  std::vector<std::string> SelfCheckFailedOn{};
};

struct registryHistoryResponse {
  registryItem Registry{};
  std::vector<check> Checks{};
  std::vector<std::string> SelfCheckFailedOn{};
  std::vector<event> Events{};
  std::vector<registryCycle> Cycles{};
  std::optional<ipQueueItem> CurrentIP{};
};

// ---- Analytics ---------------------------------------------------------------

struct analyticsRun {
  int64_t ID = 0;
  std::string Kind{};
  std::string State{};
  WallTime StartedAt{};
  std::optional<WallTime> FinalizedAt{};
  int64_t Addresses = 0;
  int64_t Pass = 0;
  int64_t Partial = 0;
  int64_t Fail = 0;
  int64_t Cancelled = 0;
  int64_t Total = 0;
  int64_t Pending = 0;
};

// ---- Configuration -----------------------------------------------------------

struct validatorDTO {
  std::string ValidatorID{};
  std::string Hostname{};
  std::string OSPortID{};
  std::string State{};
  std::optional<WallTime> LastHeartbeatAt{};
};

struct siteDTO {
  int64_t Index = 0;
  std::string SiteID{};
  std::string Hostname{};
  std::string State{};
  std::optional<WallTime> LastHeartbeatAt{};
};

struct targetGroupDTO {
  std::string Name{};
  std::vector<std::string> Targets{};
};

struct checkTypeDTO {
  std::string Name{};
  bool Enabled = false;
  std::vector<std::string> Targets{};
};

struct orchestratorSettingsDTO {
  int64_t FIPSettleSeconds = 0;
  int64_t HistoryRetentionCycles = 0;
  int64_t SelfCheckMaxAttempts = 0;
};

struct inboundChecksDTO {
  std::vector<int64_t> Ports{};
  bool ICMP = false;
  // No value: the default TLS rule ("auto"); an empty list: no TLS checks.
  std::optional<std::vector<inbound::TLSCheck>> TLSChecks{};
  std::string TLSMode() const;
};

struct autoCycleDTO {
  bool Enabled = false;
  int64_t IntervalSeconds = 0;
  int64_t MaxRunSeconds = 0;
  std::string Phase{};
  std::optional<WallTime> RunStartedAt{};
  std::optional<WallTime> NextRunAt{};
  std::optional<WallTime> LastRunStartedAt{};
  std::optional<WallTime> LastRunFinishedAt{};
  std::string LastOutcome{};
  std::string LastError{};
  int64_t LastScannedFree = 0;
  int64_t RunsTotal = 0;

  std::string IntervalMinutes() const;
  std::string MaxRunMinutes() const;
  std::string PhaseLabel() const;
  std::string OutcomeLabel() const;
  std::string OutcomePillClass() const;
};

struct subnetEntry {
  std::string CIDR{};
  std::string Label{};
};

struct subnetList {
  std::vector<subnetEntry> Subnets{};
};

// ---- Diagnostics -------------------------------------------------------------

struct diagnosticDTO {
  std::string Address{};
  std::string ValidatorID{};
  std::string FIPID{};
  std::string Note{};
  WallTime CreatedAt{};
};

struct diagnosticResult {
  std::string Address{};
  std::string Status{};
  std::string ValidatorID{};
  std::string FIPID{};
  std::string Reason{};
};

struct diagnosticOperation {
  std::string ID{};
  std::vector<diagnosticResult> Items{};
  // Filled by the diagnostics page, never read from a reply.
  bool Poll = false;
  bool Immediate = false;
  std::string Message{};
  std::string RetryID{};
  std::string NextKey{};
};

// One address to put on (or start an operation for) diagnostics; an empty
// validator lets tolvane choose.
struct diagnosticAttachItem {
  std::string Address{};
  std::string ValidatorID{};
};

// ---- Reading replies ---------------------------------------------------------

// Reads `v` into `out` by the rules above. Throws nlohmann::json::exception
// (or a decode error derived from std::runtime_error) on a wrong type; the
// client turns either into its decode error.
void readValue(const nlohmann::json& v, statusResponse& out);
void readValue(const nlohmann::json& v, ipsPage& out);
void readValue(const nlohmann::json& v, ipQueueItem& out);
void readValue(const nlohmann::json& v, check& out);
void readValue(const nlohmann::json& v, event& out);
void readValue(const nlohmann::json& v, ipDetailResponse& out);
void readValue(const nlohmann::json& v, submitIPsResponse& out);
void readValue(const nlohmann::json& v, deleteIPsResponse& out);
void readValue(const nlohmann::json& v, clearQueueResponse& out);
void readValue(const nlohmann::json& v, scanStatusDTO& out);
void readValue(const nlohmann::json& v, typeStat& out);
void readValue(const nlohmann::json& v, levelResult& out);
void readValue(const nlohmann::json& v, registryItem& out);
void readValue(const nlohmann::json& v, registryPage& out);
void readValue(const nlohmann::json& v, breakdownRow& out);
void readValue(const nlohmann::json& v, registryBreakdown& out);
void readValue(const nlohmann::json& v, registryCycle& out);
void readValue(const nlohmann::json& v, registryHistoryResponse& out);
void readValue(const nlohmann::json& v, analyticsRun& out);
void readValue(const nlohmann::json& v, validatorDTO& out);
void readValue(const nlohmann::json& v, siteDTO& out);
void readValue(const nlohmann::json& v, targetGroupDTO& out);
void readValue(const nlohmann::json& v, checkTypeDTO& out);
void readValue(const nlohmann::json& v, orchestratorSettingsDTO& out);
void readValue(const nlohmann::json& v, inboundChecksDTO& out);
void readValue(const nlohmann::json& v, autoCycleDTO& out);
void readValue(const nlohmann::json& v, subnetEntry& out);
void readValue(const nlohmann::json& v, subnetList& out);
void readValue(const nlohmann::json& v, diagnosticDTO& out);
void readValue(const nlohmann::json& v, diagnosticResult& out);
void readValue(const nlohmann::json& v, diagnosticOperation& out);

// Primitive readers shared by the records above.
void readValue(const nlohmann::json& v, int64_t& out);
void readValue(const nlohmann::json& v, bool& out);
void readValue(const nlohmann::json& v, std::string& out);
void readValue(const nlohmann::json& v, WallTime& out);
void readValue(const nlohmann::json& v, inbound::TLSCheck& out);

// A JSON array of T; a null leaves the list empty.
template <typename T>
void readValue(const nlohmann::json& v, std::vector<T>& out) {
  out.clear();
  if (v.is_null()) return;
  if (!v.is_array()) throw std::runtime_error("expected an array, got " + std::string(v.type_name()));
  out.reserve(v.size());
  for (const auto& e : v) {
    T value{};
    readValue(e, value);
    out.push_back(std::move(value));
  }
}

// A null leaves the optional without a value.
template <typename T>
void readValue(const nlohmann::json& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return;
  }
  T value{};
  readValue(v, value);
  out = std::move(value);
}

// A JSON object of counts; a null leaves the map empty.
void readValue(const nlohmann::json& v, std::map<std::string, int64_t>& out);

// ---- Shared formats ----------------------------------------------------------

// "%d ч %02d мин", "%d мин %02d с" or "%d с" of a span rounded to whole
// seconds (halves away from zero); a negative span counts as 0.
std::string fmtDuration(Duration d);

// Seconds as minutes in the shortest plain decimal form that reads back the
// same: 300 gives "5", 90 gives "1.5".
std::string secondsToMinutes(int64_t seconds);

}  // namespace dashboard
