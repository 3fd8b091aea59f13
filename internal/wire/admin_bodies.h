// The bodies of tolvane's admin API: its replies, which tolvane encodes and
// the console decodes, and the requests, which the console encodes and
// tolvane decodes. Each body is defined here once (keys, order, what goes
// out for an empty value); both programs use these records.
//
// The store's records go out as they are: their field names are the keys,
// in field order, optional fields null when absent, times in the time text
// form (QueueItem, Check, Event, Validator). The other bodies use snake_case
// keys. Readers are lenient where tolvane may grow (fields.h): unknown keys
// are ignored, an absent key or a null leaves the field as it was.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/inbound/tls.h"
#include "internal/platform/clock.h"
#include "internal/wire/fields.h"
#include "internal/wire/given.h"

namespace wire::admin {

using platform::WallTime;

// ---- Store records -------------------------------------------------------------

// One row of the work queue, the twenty fields in order.
struct QueueItem {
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
  std::optional<WallTime> CheckingStartedAt{};
  std::optional<WallTime> FIPAssociatedAt{};
  std::optional<WallTime> AggregatedAt{};
  std::optional<WallTime> FIPReleasedAt{};
  int64_t RegistryID = 0;
  int64_t CycleID = 0;
  WallTime CreatedAt{};
  WallTime UpdatedAt{};

  bool operator==(const QueueItem&) const = default;
  template <typename Self, typename F>
  static void bindFields(Self& self, F& f) {
    f.Bind("ID", self.ID);
    f.Bind("IPAddress", self.IPAddress);
    f.Bind("Sequence", self.Sequence);
    f.Bind("State", self.State);
    f.Bind("OwnerValidatorID", self.OwnerValidatorID);
    f.Bind("FIPID", self.FIPID);
    f.Bind("AttemptNumber", self.AttemptNumber);
    f.Bind("RetryCount", self.RetryCount);
    f.Bind("LeaseExpiresAt", self.LeaseExpiresAt);
    f.Bind("EgressComplete", self.EgressComplete);
    f.Bind("OverallResult", self.OverallResult);
    f.Bind("AssignedAt", self.AssignedAt);
    f.Bind("CheckingStartedAt", self.CheckingStartedAt);
    f.Bind("FIPAssociatedAt", self.FIPAssociatedAt);
    f.Bind("AggregatedAt", self.AggregatedAt);
    f.Bind("FIPReleasedAt", self.FIPReleasedAt);
    f.Bind("RegistryID", self.RegistryID);
    f.Bind("CycleID", self.CycleID);
    f.Bind("CreatedAt", self.CreatedAt);
    f.Bind("UpdatedAt", self.UpdatedAt);
  }
};

// One stored check result.
struct Check {
  int64_t ID = 0;
  int64_t RegistryID = 0;
  int64_t CycleID = 0;
  int64_t IPID = 0;  // 0 once the queue row was deleted
  std::string IPAddress{};
  int64_t AttemptNumber = 0;
  std::string ValidatorID{};
  std::string Source{};  // "egress" or "inbound-site-<slot>"
  std::string CheckType{};
  std::string Target{};
  bool Success = false;
  int64_t LatencyMS = 0;
  std::string Detail{};
  WallTime CheckedAt{};
  WallTime CreatedAt{};

  bool operator==(const Check&) const = default;
  template <typename Self, typename F>
  static void bindFields(Self& self, F& f) {
    f.Bind("ID", self.ID);
    f.Bind("RegistryID", self.RegistryID);
    f.Bind("CycleID", self.CycleID);
    f.Bind("IPID", self.IPID);
    f.Bind("IPAddress", self.IPAddress);
    f.Bind("AttemptNumber", self.AttemptNumber);
    f.Bind("ValidatorID", self.ValidatorID);
    f.Bind("Source", self.Source);
    f.Bind("CheckType", self.CheckType);
    f.Bind("Target", self.Target);
    f.Bind("Success", self.Success);
    f.Bind("LatencyMS", self.LatencyMS);
    f.Bind("Detail", self.Detail);
    f.Bind("CheckedAt", self.CheckedAt);
    f.Bind("CreatedAt", self.CreatedAt);
  }
};

// One entry of the event log.
struct Event {
  int64_t ID = 0;
  std::string SourceType{};
  std::string SourceID{};
  std::optional<int64_t> IPID{};
  int64_t RegistryID = 0;
  int64_t CycleID = 0;
  std::string EventType{};
  std::string Payload{};  // a JSON object as text, or ""
  WallTime OccurredAt{};
  WallTime CreatedAt{};

  bool operator==(const Event&) const = default;
  template <typename Self, typename F>
  static void bindFields(Self& self, F& f) {
    f.Bind("ID", self.ID);
    f.Bind("SourceType", self.SourceType);
    f.Bind("SourceID", self.SourceID);
    f.Bind("IPID", self.IPID);
    f.Bind("RegistryID", self.RegistryID);
    f.Bind("CycleID", self.CycleID);
    f.Bind("EventType", self.EventType);
    f.Bind("Payload", self.Payload);
    f.Bind("OccurredAt", self.OccurredAt);
    f.Bind("CreatedAt", self.CreatedAt);
  }
};

// A validator port that refuses floating IPs (it holds one, or associations
// on it fail while the cloud answers):
// since when, how often, what this project's listing shows on it (nothing
// for a floating IP of another project), and the earliest next try.
struct PortRefusal {
  WallTime Since{};
  int64_t Refusals = 0;
  std::string Reason{};
  std::string FIPID{};
  std::string FIPAddress{};
  WallTime NextTryAt{};

  bool operator==(const PortRefusal&) const = default;
  template <typename Self, typename F>
  static void bindFields(Self& self, F& f) {
    f.Bind("since", self.Since);
    f.Bind("refusals", self.Refusals);
    f.Bind("reason", self.Reason);
    f.Bind("fip_id", self.FIPID, Empty::Omit);
    f.Bind("fip_address", self.FIPAddress, Empty::Omit);
    f.Bind("next_try_at", self.NextTryAt);
  }
};

// A validator as the store keeps it (the queue's validator list).
struct Validator {
  std::string ValidatorID{};
  std::string Hostname{};
  std::string OSPortID{};
  std::string State{};
  std::optional<int64_t> CurrentIPID{};
  std::string AgentVersion{};
  std::optional<WallTime> LastHeartbeatAt{};
  WallTime CreatedAt{};
  WallTime UpdatedAt{};
  // Set while the validator's port refuses floating IPs; no key otherwise.
  std::optional<::wire::admin::PortRefusal> PortRefusal{};

  bool operator==(const Validator&) const = default;
  template <typename Self, typename F>
  static void bindFields(Self& self, F& f) {
    f.Bind("ValidatorID", self.ValidatorID);
    f.Bind("Hostname", self.Hostname);
    f.Bind("OSPortID", self.OSPortID);
    f.Bind("State", self.State);
    f.Bind("CurrentIPID", self.CurrentIPID);
    f.Bind("AgentVersion", self.AgentVersion);
    f.Bind("LastHeartbeatAt", self.LastHeartbeatAt);
    f.Bind("CreatedAt", self.CreatedAt);
    f.Bind("UpdatedAt", self.UpdatedAt);
    f.Bind("PortRefusal", self.PortRefusal, Empty::Omit);
  }
};

// ---- Queue and scans -------------------------------------------------------------

// The totals; the keys in sorted order, every verdict in results_by_overall.
struct Status {
  std::map<std::string, int64_t> IPsByState{};
  std::map<std::string, int64_t> ResultsByOverall{};
  int64_t TotalIPs = 0;
  int64_t TotalValidators = 0;

  bool operator==(const Status&) const = default;
  template <typename Self, typename F>
  static void bindFields(Self& self, F& f) {
    f.Bind("ips_by_state", self.IPsByState);
    f.Bind("results_by_overall", self.ResultsByOverall);
    f.Bind("total_ips", self.TotalIPs);
    f.Bind("total_validators", self.TotalValidators);
  }
};

// A page of the queue listing (without paging the listing is the bare list).
struct IPsPage {
  std::vector<QueueItem> Items{};
  int64_t Total = 0;
  int64_t Limit = 0;
  int64_t Offset = 0;

  bool operator==(const IPsPage&) const = default;
  template <typename Self, typename F>
  static void bindFields(Self& self, F& f) {
    f.Bind("items", self.Items);
    f.Bind("total", self.Total);
    f.Bind("limit", self.Limit);
    f.Bind("offset", self.Offset);
  }
};

// One address of the queue in detail: checks and events null when there are
// none.
struct IPDetail {
  QueueItem IP{};
  std::vector<Check> Checks{};
  std::vector<Event> Events{};
  std::vector<std::string> SelfCheckFailedOn{};

  bool operator==(const IPDetail&) const = default;
  template <typename Self, typename F>
  static void bindFields(Self& self, F& f) {
    f.Bind("ip", self.IP);
    f.Bind("checks", self.Checks, Empty::Null);
    f.Bind("events", self.Events, Empty::Null);
    f.Bind("self_check_failed_on", self.SelfCheckFailedOn);
  }
};

// What a submission did to each address.
struct SubmitResult {
  std::vector<std::string> Added{};
  std::vector<std::string> Requeued{};
  std::vector<std::string> Reordered{};
  std::vector<std::string> SkippedInProgress{};

  bool operator==(const SubmitResult&) const = default;
  template <typename Self, typename F>
  static void bindFields(Self& self, F& f) {
    f.Bind("added", self.Added);
    f.Bind("requeued", self.Requeued);
    f.Bind("reordered", self.Reordered);
    f.Bind("skipped_in_progress", self.SkippedInProgress);
  }
};

// A scan that was waited for: the free addresses found and the submission.
struct ScanWaitResult {
  int64_t ScannedFree = 0;
  SubmitResult Submit{};

  bool operator==(const ScanWaitResult&) const = default;
  template <typename Self, typename F>
  static void bindFields(Self& self, F& f) {
    f.Bind("scanned_free", self.ScannedFree);
    SubmitResult::bindFields(self.Submit, f);
  }
};

struct DeleteIPsResult {
  std::vector<std::string> Deleted{};
  std::vector<std::string> NotFound{};

  bool operator==(const DeleteIPsResult&) const = default;
  template <typename Self, typename F>
  static void bindFields(Self& self, F& f) {
    f.Bind("deleted", self.Deleted);
    f.Bind("not_found", self.NotFound);
  }
};

struct ClearQueueResult {
  std::vector<std::string> Deleted{};
  int64_t Count = 0;

  bool operator==(const ClearQueueResult&) const = default;
  template <typename Self, typename F>
  static void bindFields(Self& self, F& f) {
    f.Bind("deleted", self.Deleted);
    f.Bind("count", self.Count);
  }
};

// The scan of free floating IPs.
struct ScanStatus {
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

  bool operator==(const ScanStatus&) const = default;
  template <typename Self, typename F>
  static void bindFields(Self& self, F& f) {
    f.Bind("state", self.State);
    f.Bind("running", self.Running);
    f.Bind("dry_run", self.DryRun);
    f.Bind("pages", self.Pages);
    f.Bind("discovered", self.Discovered);
    f.Bind("free", self.Free);
    f.Bind("added", self.Added);
    f.Bind("requeued", self.Requeued);
    f.Bind("reordered", self.Reordered);
    f.Bind("skipped_in_progress", self.SkippedInProgress);
    f.Bind("started_at", self.StartedAt);
    f.Bind("finished_at", self.FinishedAt);
    f.Bind("error", self.Error);
  }
};

// ---- Registry ----------------------------------------------------------------------

// Checks of one family within one direction of an address.
struct TypeStat {
  std::string Type{};
  int64_t Total = 0;
  int64_t OK = 0;

  bool operator==(const TypeStat&) const = default;
  template <typename Self, typename F>
  static void bindFields(Self& self, F& f) {
    f.Bind("type", self.Type);
    f.Bind("total", self.Total);
    f.Bind("ok", self.OK);
  }
};

// Checks of one direction of an address.
struct LevelResult {
  int64_t Total = 0;
  int64_t OK = 0;
  std::vector<TypeStat> ByType{};

  bool operator==(const LevelResult&) const = default;
  template <typename Self, typename F>
  static void bindFields(Self& self, F& f) {
    f.Bind("total", self.Total);
    f.Bind("ok", self.OK);
    f.Bind("by_type", self.ByType);
  }
};

// One address of the registry with its summary.
struct RegistryItem {
  std::string IPAddress{};
  WallTime FirstSeenAt{};
  WallTime LastSeenAt{};
  int64_t TotalCycles = 0;
  std::string LastResult{};
  std::optional<WallTime> LastCheckedAt{};
  bool InQueue = false;
  std::string CurrentState{};
  int64_t LastCycleID = 0;
  LevelResult Egress{};
  LevelResult Ingress{};

  bool operator==(const RegistryItem&) const = default;
  template <typename Self, typename F>
  static void bindFields(Self& self, F& f) {
    f.Bind("ip_address", self.IPAddress);
    f.Bind("first_seen_at", self.FirstSeenAt);
    f.Bind("last_seen_at", self.LastSeenAt);
    f.Bind("total_cycles", self.TotalCycles);
    f.Bind("last_result", self.LastResult);
    f.Bind("last_checked_at", self.LastCheckedAt);
    f.Bind("in_queue", self.InQueue);
    f.Bind("current_state", self.CurrentState);
    f.Bind("last_cycle_id", self.LastCycleID);
    f.Bind("egress", self.Egress);
    f.Bind("ingress", self.Ingress);
  }
};

// A page of the registry listing (without paging the listing is the bare
// list of items). Tolvane writes it row by row.
struct RegistryPage {
  std::vector<RegistryItem> Items{};
  int64_t Total = 0;
  int64_t Limit = 0;
  int64_t Offset = 0;
  int64_t Run = 0;

  bool operator==(const RegistryPage&) const = default;
  template <typename Self, typename F>
  static void bindFields(Self& self, F& f) {
    f.Bind("items", self.Items);
    bindTail(self, f);
  }
  // The members after the items, which the streamed listing writes once the
  // rows are out.
  template <typename Self, typename F>
  static void bindTail(Self& self, F& f) {
    f.Bind("total", self.Total);
    f.Bind("limit", self.Limit);
    f.Bind("offset", self.Offset);
    f.Bind("run", self.Run);
  }
};

struct BreakdownRow {
  std::string Key{};
  std::string Label{};
  int64_t Total = 0;
  int64_t OK = 0;

  bool operator==(const BreakdownRow&) const = default;
  template <typename Self, typename F>
  static void bindFields(Self& self, F& f) {
    f.Bind("key", self.Key);
    f.Bind("label", self.Label);
    f.Bind("total", self.Total);
    f.Bind("ok", self.OK);
  }
};

struct RegistryBreakdown {
  std::string Group{};
  std::string Direction{};
  std::string Protocol{};
  int64_t Run = 0;
  int64_t Addresses = 0;
  std::vector<BreakdownRow> Rows{};

  bool operator==(const RegistryBreakdown&) const = default;
  template <typename Self, typename F>
  static void bindFields(Self& self, F& f) {
    f.Bind("group", self.Group);
    f.Bind("direction", self.Direction);
    f.Bind("protocol", self.Protocol);
    f.Bind("run", self.Run);
    f.Bind("addresses", self.Addresses);
    f.Bind("rows", self.Rows);
  }
};

// One cycle of an address's history.
struct RegistryCycle {
  int64_t CycleID = 0;
  int64_t RunID = 0;
  std::string Verdict{};
  std::optional<WallTime> AggregatedAt{};
  std::vector<std::string> SelfCheckFailedOn{};

  bool operator==(const RegistryCycle&) const = default;
  template <typename Self, typename F>
  static void bindFields(Self& self, F& f) {
    f.Bind("cycle_id", self.CycleID);
    f.Bind("run_id", self.RunID);
    f.Bind("verdict", self.Verdict);
    f.Bind("aggregated_at", self.AggregatedAt);
    f.Bind("self_check_failed_on", self.SelfCheckFailedOn);
  }
};

// One address's history: the lists null when empty, current_ip only while the
// address is in the queue.
struct RegistryHistory {
  RegistryItem Registry{};
  std::vector<Check> Checks{};
  std::vector<std::string> SelfCheckFailedOn{};
  std::vector<Event> Events{};
  std::vector<RegistryCycle> Cycles{};
  std::optional<QueueItem> CurrentIP{};

  bool operator==(const RegistryHistory&) const = default;
  template <typename Self, typename F>
  static void bindFields(Self& self, F& f) {
    f.Bind("registry", self.Registry);
    f.Bind("checks", self.Checks, Empty::Null);
    f.Bind("self_check_failed_on", self.SelfCheckFailedOn);
    f.Bind("events", self.Events, Empty::Null);
    f.Bind("cycles", self.Cycles, Empty::Null);
    f.Bind("current_ip", self.CurrentIP, Empty::Omit);
  }
};

// One run of the trend over runs.
struct TrendRun {
  int64_t ID = 0;
  WallTime StartedAt{};
  std::optional<WallTime> FinalizedAt{};
  int64_t Addresses = 0;

  bool operator==(const TrendRun&) const = default;
  template <typename Self, typename F>
  static void bindFields(Self& self, F& f) {
    f.Bind("id", self.ID);
    f.Bind("started_at", self.StartedAt);
    f.Bind("finalized_at", self.FinalizedAt);
    f.Bind("addresses", self.Addresses);
  }
};

struct TrendPoint {
  int64_t RunID = 0;
  int64_t Total = 0;
  int64_t OK = 0;

  bool operator==(const TrendPoint&) const = default;
  template <typename Self, typename F>
  static void bindFields(Self& self, F& f) {
    f.Bind("run_id", self.RunID);
    f.Bind("total", self.Total);
    f.Bind("ok", self.OK);
  }
};

// The points of one target or site.
struct TrendSeries {
  std::string Key{};
  std::string Label{};
  std::vector<TrendPoint> Points{};

  bool operator==(const TrendSeries&) const = default;
  template <typename Self, typename F>
  static void bindFields(Self& self, F& f) {
    f.Bind("key", self.Key);
    f.Bind("label", self.Label);
    f.Bind("points", self.Points);
  }
};

// The registry's trend over runs; from and to as the query gave them.
struct RegistryTrend {
  std::string Group{};
  std::string Direction{};
  std::string Protocol{};
  std::string From{};
  std::string To{};
  bool Truncated = false;
  std::vector<TrendRun> Runs{};
  std::vector<TrendSeries> Series{};

  bool operator==(const RegistryTrend&) const = default;
  template <typename Self, typename F>
  static void bindFields(Self& self, F& f) {
    f.Bind("group", self.Group);
    f.Bind("direction", self.Direction);
    f.Bind("protocol", self.Protocol);
    f.Bind("from", self.From);
    f.Bind("to", self.To);
    f.Bind("truncated", self.Truncated);
    f.Bind("runs", self.Runs);
    f.Bind("series", self.Series);
  }
};

// The addresses that always passed over the chosen runs.
struct RegistryAlwaysPass {
  std::string Direction{};
  std::string Protocol{};
  std::string From{};
  std::string To{};
  bool Truncated = false;
  int64_t Runs = 0;
  std::optional<WallTime> FirstRunAt{};
  std::optional<WallTime> LastRunAt{};
  int64_t Addresses = 0;
  int64_t AlwaysPass = 0;

  bool operator==(const RegistryAlwaysPass&) const = default;
  template <typename Self, typename F>
  static void bindFields(Self& self, F& f) {
    f.Bind("direction", self.Direction);
    f.Bind("protocol", self.Protocol);
    f.Bind("from", self.From);
    f.Bind("to", self.To);
    f.Bind("truncated", self.Truncated);
    f.Bind("runs", self.Runs);
    f.Bind("first_run_at", self.FirstRunAt);
    f.Bind("last_run_at", self.LastRunAt);
    f.Bind("addresses", self.Addresses);
    f.Bind("always_pass", self.AlwaysPass);
  }
};

// ---- Analytics ---------------------------------------------------------------------

// One check run with its counts.
struct AnalyticsRun {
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

  bool operator==(const AnalyticsRun&) const = default;
  template <typename Self, typename F>
  static void bindFields(Self& self, F& f) {
    f.Bind("id", self.ID);
    f.Bind("kind", self.Kind);
    f.Bind("state", self.State);
    f.Bind("started_at", self.StartedAt);
    f.Bind("finalized_at", self.FinalizedAt);
    f.Bind("addresses", self.Addresses);
    f.Bind("pass", self.Pass);
    f.Bind("partial", self.Partial);
    f.Bind("fail", self.Fail);
    f.Bind("cancelled", self.Cancelled);
    f.Bind("total", self.Total);
    f.Bind("pending", self.Pending);
  }
};

// ---- Configuration -------------------------------------------------------------------

struct ValidatorConfig {
  std::string ValidatorID{};
  std::string Hostname{};
  std::string OSPortID{};
  std::string State{};
  std::optional<WallTime> LastHeartbeatAt{};
  // Set while the validator's port refuses floating IPs; no key otherwise.
  std::optional<::wire::admin::PortRefusal> PortRefusal{};

  bool operator==(const ValidatorConfig&) const = default;
  template <typename Self, typename F>
  static void bindFields(Self& self, F& f) {
    f.Bind("validator_id", self.ValidatorID);
    f.Bind("hostname", self.Hostname);
    f.Bind("os_port_id", self.OSPortID);
    f.Bind("state", self.State);
    f.Bind("last_heartbeat_at", self.LastHeartbeatAt);
    f.Bind("port_refusal", self.PortRefusal, Empty::Omit);
  }
};

struct SiteConfig {
  int64_t Index = 0;
  std::string SiteID{};
  std::string Hostname{};
  std::string State{};
  std::optional<WallTime> LastHeartbeatAt{};

  bool operator==(const SiteConfig&) const = default;
  template <typename Self, typename F>
  static void bindFields(Self& self, F& f) {
    f.Bind("index", self.Index);
    f.Bind("site_id", self.SiteID);
    f.Bind("hostname", self.Hostname);
    f.Bind("state", self.State);
    f.Bind("last_heartbeat_at", self.LastHeartbeatAt);
  }
};

struct TargetGroup {
  std::string Name{};
  std::vector<std::string> Targets{};

  bool operator==(const TargetGroup&) const = default;
  template <typename Self, typename F>
  static void bindFields(Self& self, F& f) {
    f.Bind("name", self.Name);
    f.Bind("targets", self.Targets);
  }
};

struct CheckTypeConfig {
  std::string Name{};
  bool Enabled = false;
  std::optional<std::vector<std::string>> Targets{};  // none: the type has no list

  bool operator==(const CheckTypeConfig&) const = default;
  template <typename Self, typename F>
  static void bindFields(Self& self, F& f) {
    f.Bind("name", self.Name);
    f.Bind("enabled", self.Enabled);
    f.Bind("targets", self.Targets);
  }
};

struct OrchestratorSettings {
  int64_t FIPSettleSeconds = 0;
  int64_t HistoryRetentionCycles = 0;
  int64_t SelfCheckMaxAttempts = 0;

  bool operator==(const OrchestratorSettings&) const = default;
  template <typename Self, typename F>
  static void bindFields(Self& self, F& f) {
    f.Bind("fip_settle_seconds", self.FIPSettleSeconds);
    f.Bind("history_retention_cycles", self.HistoryRetentionCycles);
    f.Bind("self_check_max_attempts", self.SelfCheckMaxAttempts);
  }
};

// One TLS handshake check, in the form the prober's assignments carry too.
using TLSCheck = inbound::TLSCheck;

struct InboundChecks {
  std::vector<int64_t> Ports{};
  bool ICMP = false;
  // None: the default TLS rule; an empty list: no TLS checks.
  std::optional<std::vector<TLSCheck>> TLSChecks{};

  bool operator==(const InboundChecks&) const = default;
  template <typename Self, typename F>
  static void bindFields(Self& self, F& f) {
    f.Bind("ports", self.Ports);
    f.Bind("icmp", self.ICMP);
    f.Bind("tls_checks", self.TLSChecks);
  }
};

// ---- Automatic cycle and subnets ---------------------------------------------------------

struct AutoCycle {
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

  bool operator==(const AutoCycle&) const = default;
  template <typename Self, typename F>
  static void bindFields(Self& self, F& f) {
    f.Bind("enabled", self.Enabled);
    f.Bind("interval_seconds", self.IntervalSeconds);
    f.Bind("max_run_seconds", self.MaxRunSeconds);
    f.Bind("phase", self.Phase);
    f.Bind("run_started_at", self.RunStartedAt);
    f.Bind("next_run_at", self.NextRunAt);
    f.Bind("last_run_started_at", self.LastRunStartedAt);
    f.Bind("last_run_finished_at", self.LastRunFinishedAt);
    f.Bind("last_outcome", self.LastOutcome);
    f.Bind("last_error", self.LastError);
    f.Bind("last_scanned_free", self.LastScannedFree);
    f.Bind("runs_total", self.RunsTotal);
  }
};

// A named subnet: the label only when not empty.
struct Subnet {
  std::string CIDR{};
  std::string Label{};

  bool operator==(const Subnet&) const = default;
  template <typename Self, typename F>
  static void bindFields(Self& self, F& f) {
    f.Bind("cidr", self.CIDR);
    f.Bind("label", self.Label, Empty::Omit);
  }
};

// The subnet list, as read and as replaced.
struct SubnetList {
  std::vector<Subnet> Subnets{};

  bool operator==(const SubnetList&) const = default;
  template <typename Self, typename F>
  static void bindFields(Self& self, F& f) {
    f.Bind("subnets", self.Subnets);
  }
};

// ---- Diagnostics ---------------------------------------------------------------------------

// A diagnostic hold in force (never its port).
struct DiagnosticHold {
  std::string Address{};
  std::string ValidatorID{};
  std::string FIPID{};
  std::string Note{};
  WallTime CreatedAt{};

  bool operator==(const DiagnosticHold&) const = default;
  template <typename Self, typename F>
  static void bindFields(Self& self, F& f) {
    f.Bind("address", self.Address);
    f.Bind("validator_id", self.ValidatorID);
    f.Bind("fip_id", self.FIPID);
    f.Bind("note", self.Note);
    f.Bind("created_at", self.CreatedAt);
  }
};

// What became of one address of an attach or detach, or of an operation's
// item: the last three keys only when not empty.
struct DiagnosticResult {
  std::string Address{};
  std::string Status{};
  std::string ValidatorID{};
  std::string FIPID{};
  std::string Reason{};

  bool operator==(const DiagnosticResult&) const = default;
  template <typename Self, typename F>
  static void bindFields(Self& self, F& f) {
    f.Bind("address", self.Address);
    f.Bind("status", self.Status);
    f.Bind("validator_id", self.ValidatorID, Empty::Omit);
    f.Bind("fip_id", self.FIPID, Empty::Omit);
    f.Bind("reason", self.Reason, Empty::Omit);
  }
};

// The reply of an attach or a detach.
struct DiagnosticResults {
  std::vector<DiagnosticResult> Results{};

  bool operator==(const DiagnosticResults&) const = default;
  template <typename Self, typename F>
  static void bindFields(Self& self, F& f) {
    f.Bind("results", self.Results);
  }
};

// A background attach: its id and its items so far. Accepting one answers
// with the id alone.
struct DiagnosticOperation {
  std::string ID{};
  std::vector<DiagnosticResult> Items{};

  bool operator==(const DiagnosticOperation&) const = default;
  template <typename Self, typename F>
  static void bindFields(Self& self, F& f) {
    f.Bind("id", self.ID);
    f.Bind("items", self.Items);
  }
};

struct DiagnosticAccepted {
  std::string ID{};

  bool operator==(const DiagnosticAccepted&) const = default;
  template <typename Self, typename F>
  static void bindFields(Self& self, F& f) {
    f.Bind("id", self.ID);
  }
};

// ---- Requests ----------------------------------------------------------------------------------

// Addresses to submit or delete; null and absent are no list.
struct AddressesRequest {
  std::optional<std::vector<std::string>> Addresses{};

  bool operator==(const AddressesRequest&) const = default;
  template <typename Self, typename F>
  static void bindFields(Self& self, F& f) {
    f.Bind("addresses", self.Addresses);
  }
};

struct CreateValidatorRequest {
  std::string ValidatorID{};
  std::string OSPortID{};

  bool operator==(const CreateValidatorRequest&) const = default;
  template <typename Self, typename F>
  static void bindFields(Self& self, F& f) {
    f.Bind("validator_id", self.ValidatorID);
    f.Bind("os_port_id", self.OSPortID);
  }
};

struct UpdateValidatorRequest {
  std::string OSPortID{};

  bool operator==(const UpdateValidatorRequest&) const = default;
  template <typename Self, typename F>
  static void bindFields(Self& self, F& f) {
    f.Bind("os_port_id", self.OSPortID);
  }
};

struct PutSiteRequest {
  std::string SiteID{};

  bool operator==(const PutSiteRequest&) const = default;
  template <typename Self, typename F>
  static void bindFields(Self& self, F& f) {
    f.Bind("site_id", self.SiteID);
  }
};

// A target group's list; null and absent store an empty list.
struct PutTargetGroupRequest {
  std::optional<std::vector<std::string>> Targets{};

  bool operator==(const PutTargetGroupRequest&) const = default;
  template <typename Self, typename F>
  static void bindFields(Self& self, F& f) {
    f.Bind("targets", self.Targets);
  }
};

struct PutCheckTypeRequest {
  bool Enabled = false;                             // absent disables the type
  std::optional<std::vector<std::string>> Targets{};  // absent or null: no list

  bool operator==(const PutCheckTypeRequest&) const = default;
  template <typename Self, typename F>
  static void bindFields(Self& self, F& f) {
    f.Bind("enabled", self.Enabled);
    f.Bind("targets", self.Targets);
  }
};

struct PutOrchestratorSettingsRequest {
  int64_t FIPSettleSeconds = 0;                 // absent is written as 0
  int64_t HistoryRetentionCycles = 0;           // absent is written as 0
  std::optional<int64_t> SelfCheckMaxAttempts{};  // absent leaves the stored value

  bool operator==(const PutOrchestratorSettingsRequest&) const = default;
  template <typename Self, typename F>
  static void bindFields(Self& self, F& f) {
    f.Bind("fip_settle_seconds", self.FIPSettleSeconds);
    f.Bind("history_retention_cycles", self.HistoryRetentionCycles);
    f.Bind("self_check_max_attempts", self.SelfCheckMaxAttempts);
  }
};

struct PutInboundChecksRequest {
  std::optional<std::vector<int64_t>> Ports{};  // absent or null stores no ports
  bool ICMP = false;
  // Absent keeps the stored list, null returns to the default rule, a list
  // (of TLSCheck) replaces it. Kept as the sent value, which tolvane reads
  // as a list on its own, so that its errors name this key.
  Given<nlohmann::ordered_json> TLSChecks{};

  bool operator==(const PutInboundChecksRequest&) const = default;
  template <typename Self, typename F>
  static void bindFields(Self& self, F& f) {
    f.Bind("ports", self.Ports);
    f.Bind("icmp", self.ICMP);
    f.Bind("tls_checks", self.TLSChecks, Empty::Omit);
  }
};

// The cycle's two settings; an absent (or null) one is unchanged.
struct PutAutoCycleRequest {
  std::optional<int64_t> IntervalSeconds{};
  std::optional<int64_t> MaxRunSeconds{};

  bool operator==(const PutAutoCycleRequest&) const = default;
  template <typename Self, typename F>
  static void bindFields(Self& self, F& f) {
    f.Bind("interval_seconds", self.IntervalSeconds);
    f.Bind("max_run_seconds", self.MaxRunSeconds);
  }
};

// One address to put on diagnostics; an empty validator lets tolvane choose.
struct DiagnosticItem {
  std::string Address{};
  std::string ValidatorID{};

  bool operator==(const DiagnosticItem&) const = default;
  template <typename Self, typename F>
  static void bindFields(Self& self, F& f) {
    f.Bind("address", self.Address);
    f.Bind("validator_id", self.ValidatorID, Empty::Omit);
  }
};

// An attach, at once (without an id) or as a background operation.
struct DiagnosticAttachRequest {
  std::string ID{};
  std::vector<DiagnosticItem> Items{};
  std::string Note{};  // as sent, untrimmed

  bool operator==(const DiagnosticAttachRequest&) const = default;
  template <typename Self, typename F>
  static void bindFields(Self& self, F& f) {
    f.Bind("id", self.ID, Empty::Omit);
    f.Bind("items", self.Items);
    f.Bind("note", self.Note);
  }
};

// A detach of the addresses, or of every hold.
struct DiagnosticDetachRequest {
  Given<std::vector<std::string>> Addresses{};  // as sent, untrimmed
  bool All = false;

  bool operator==(const DiagnosticDetachRequest&) const = default;
  template <typename Self, typename F>
  static void bindFields(Self& self, F& f) {
    f.Bind("addresses", self.Addresses, Empty::Omit);
    f.Bind("all", self.All, Empty::Omit);
  }
};

}  // namespace wire::admin
