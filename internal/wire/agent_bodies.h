// The bodies between the agents (pellick, prober) and tolvane's agent and
// prober routes, each defined once: tolvane decodes the requests and
// encodes the replies with these, and the agents encode the requests and
// decode the replies with the same (see fields.h for the rules). The
// definitions give the shape; what a value may be is checked where it is
// used.
//
// Peers of earlier builds exist on both sides: a key's name and what is
// written for an empty value stay as they are. An attempt of 0 is not known
// and is never sent (KnownAttempt); tolvane takes a report without one for
// the item's current attempt.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/wire/fields.h"

namespace wire {

// The attempt to send for one an agent was handed: none when it is 0 (a
// tolvane of an earlier build named none).
inline std::optional<int64_t> KnownAttempt(int64_t attempt) {
  if (attempt == 0) return std::nullopt;
  return attempt;
}

// ---- shared by both agents ----

// tolvane's answer to a registration. The agents take the poll interval
// from their own configuration.
struct RegisteredReply {
  bool OK = false;
  int64_t PollIntervalSeconds = 0;
  static constexpr std::string_view kTypeName = "registerResp";
  template <typename Self, typename F>
  static void bindFields(Self& self, F& f) {
    f.Bind("ok", self.OK);
    f.Bind("poll_interval_seconds", self.PollIntervalSeconds);
  }
  bool operator==(const RegisteredReply&) const = default;
};

// A heartbeat; tolvane reads it and uses none of it. The prober sends no
// body at all.
struct Heartbeat {
  std::string LocalState;        // "checking" or "idle"
  std::string CurrentIPAddress;  // never sent by pellick
  template <typename Self, typename F>
  static void bindFields(Self& self, F& f) {
    f.Bind("local_state", self.LocalState);
    f.Bind("current_ip_address", self.CurrentIPAddress, Empty::Omit);
  }
  bool operator==(const Heartbeat&) const = default;
};

// What an agent gave up on without tolvane taking it: the queue item, the
// attempt it was measured in (absent: not known), the numbers of results
// and events, and whether the completion was among it.
struct DroppedReport {
  int64_t IPID = 0;
  std::optional<int64_t> Attempt;
  int64_t Results = 0;
  int64_t Events = 0;
  bool Complete = false;
  template <typename Self, typename F>
  static void bindFields(Self& self, F& f) {
    f.Bind("ip_id", self.IPID);
    f.Bind("attempt", self.Attempt, Empty::Omit);
    f.Bind("results", self.Results);
    f.Bind("events", self.Events);
    f.Bind("complete", self.Complete);
  }
  bool operator==(const DroppedReport&) const = default;
};

// What a results body reports beside its results: the `dropped` list
// (absent from a post of results only; a post of reports alone has it, even
// empty) and `reports_lost`, the number of reports the agent gave up on
// before tolvane took them (left out when 0). Bound into the results bodies
// by BindHeld.
struct HeldReports {
  std::optional<std::vector<DroppedReport>> Dropped;
  int64_t ReportsLost = 0;
  bool operator==(const HeldReports&) const = default;
};

template <typename Self, typename F>
void BindHeld(Self& held, F& f) {
  f.Bind("dropped", held.Dropped, Empty::Omit);
  f.Bind("reports_lost", held.ReportsLost, Empty::Omit);
}

// One group of refused results in tolvane's answer to a results post.
struct RefusedGroup {
  int64_t IPID = 0;
  int64_t Attempt = 0;
  int64_t Results = 0;
  std::string Reason;
  template <typename Self, typename F>
  static void bindFields(Self& self, F& f) {
    f.Bind("ip_id", self.IPID);
    f.Bind("attempt", self.Attempt);
    f.Bind("results", self.Results);
    f.Bind("reason", self.Reason);
  }
  bool operator==(const RefusedGroup&) const = default;
};

// tolvane's answer to a results post: "ignored" (the refused results in
// all) and "refused" (by queue item and attempt) only when some were.
struct ResultsReply {
  bool OK = false;
  int64_t Ignored = 0;
  std::vector<RefusedGroup> Refused;
  template <typename Self, typename F>
  static void bindFields(Self& self, F& f) {
    f.Bind("ok", self.OK);
    f.Bind("ignored", self.Ignored, Empty::Omit);
    f.Bind("refused", self.Refused, Empty::Omit);
  }
  bool operator==(const ResultsReply&) const = default;
};

// ---- pellick ----

struct AgentRegistration {
  std::string ValidatorID;
  std::string Hostname;
  std::string AgentVersion;
  template <typename Self, typename F>
  static void bindFields(Self& self, F& f) {
    f.Bind("validator_id", self.ValidatorID);
    f.Bind("hostname", self.Hostname);
    f.Bind("agent_version", self.AgentVersion);
  }
  bool operator==(const AgentRegistration&) const = default;
};

// One entry of an assignment's check configuration.
struct CheckConfig {
  std::string Type;                  // check type name: "https", "icmp", "ssh", ...
  std::vector<std::string> Targets;  // target texts, in order; [] when none
  static constexpr std::string_view kTypeName = "checkConfigDTO";
  template <typename Self, typename F>
  static void bindFields(Self& self, F& f) {
    f.Bind("type", self.Type);
    f.Bind("targets", self.Targets);
  }
  bool operator==(const CheckConfig&) const = default;
};

// tolvane's answer to the assignment poll (204 without a body when there is
// nothing to do).
struct AgentAssignment {
  int64_t IPID = 0;       // ip_id: the queue item
  std::string IPAddress;  // ip_address: the floating IP
  std::string Phase;      // phase: "awaiting_self_check", "checking", ...
  std::vector<CheckConfig> Checks;  // check_config, left out when empty
  // attempt: the queue item's attempt, sent back with every report of it so
  // that tolvane files them with the attempt they were measured in; 0 when
  // tolvane does not say.
  int64_t Attempt = 0;
  static constexpr std::string_view kTypeName = "assignmentResp";
  template <typename Self, typename F>
  static void bindFields(Self& self, F& f) {
    f.Bind("ip_id", self.IPID);
    f.Bind("ip_address", self.IPAddress);
    f.Bind("phase", self.Phase);
    f.Bind("attempt", self.Attempt);
    f.Bind("check_config", self.Checks, Empty::Omit);
  }
  bool operator==(const AgentAssignment&) const = default;
};

// tolvane's answer to the observed-address request: the caller's address as
// tolvane's connection saw it.
struct ObservedIP {
  std::string IP;
  std::string Source;  // "remote_addr"
  template <typename Self, typename F>
  static void bindFields(Self& self, F& f) {
    f.Bind("ip", self.IP);
    f.Bind("source", self.Source);
  }
  bool operator==(const ObservedIP&) const = default;
};

// The report of a self-check. The attempt comes last: agents of earlier
// builds sent it so.
struct SelfCheckReport {
  int64_t IPID = 0;
  std::string DetectedEgressIP;  // may be empty
  bool Success = false;
  std::string Detail;
  std::optional<int64_t> Attempt;  // the attempt it was made in
  template <typename Self, typename F>
  static void bindFields(Self& self, F& f) {
    f.Bind("ip_id", self.IPID);
    f.Bind("detected_egress_ip", self.DetectedEgressIP);
    f.Bind("success", self.Success);
    f.Bind("detail", self.Detail);
    f.Bind("attempt", self.Attempt, Empty::Omit);
  }
  bool operator==(const SelfCheckReport&) const = default;
};

// An event of an agent. pellick always names the queue item; tolvane takes
// an absent or null ip_id as an event of no address.
struct AgentEvent {
  std::string EventType;
  std::optional<int64_t> IPID;
  std::optional<int64_t> Attempt;  // the attempt it was measured in
  std::string Payload;             // a JSON object as text, or ""
  template <typename Self, typename F>
  static void bindFields(Self& self, F& f) {
    f.Bind("event_type", self.EventType);
    f.Bind("ip_id", self.IPID);
    f.Bind("attempt", self.Attempt, Empty::Omit);
    f.Bind("payload", self.Payload);
  }
  bool operator==(const AgentEvent&) const = default;
};

// One egress check result. The time is the agent's text of when it was
// made (platform::FormatTimeText), kept as a text: it is data to store and
// show, and a text that is not a time never refuses the result.
struct EgressResult {
  int64_t IPID = 0;
  std::optional<int64_t> Attempt;  // the attempt it was measured in
  std::string CheckType;
  std::string Target;  // as configured in the assignment
  bool Success = false;
  int64_t LatencyMS = 0;
  std::string Detail;
  std::string CheckedAt;
  template <typename Self, typename F>
  static void bindFields(Self& self, F& f) {
    f.Bind("ip_id", self.IPID);
    f.Bind("attempt", self.Attempt, Empty::Omit);
    f.Bind("check_type", self.CheckType);
    f.Bind("target", self.Target, Empty::Omit);
    f.Bind("success", self.Success);
    f.Bind("latency_ms", self.LatencyMS);
    f.Bind("detail", self.Detail, Empty::Omit);
    f.Bind("checked_at", self.CheckedAt);
  }
  bool operator==(const EgressResult&) const = default;
};

// A results post of pellick: results ([] when none), and the reports of
// what it dropped.
struct EgressResults {
  std::vector<EgressResult> Results;
  HeldReports Held;
  template <typename Self, typename F>
  static void bindFields(Self& self, F& f) {
    f.Bind("results", self.Results);
    BindHeld(self.Held, f);
  }
  bool operator==(const EgressResults&) const = default;
};

// The completion of an address's egress checks.
struct AgentCompletion {
  int64_t IPID = 0;
  std::optional<int64_t> Attempt;  // the attempt it completes
  template <typename Self, typename F>
  static void bindFields(Self& self, F& f) {
    f.Bind("ip_id", self.IPID);
    f.Bind("attempt", self.Attempt, Empty::Omit);
  }
  bool operator==(const AgentCompletion&) const = default;
};

}  // namespace wire
