// The run report: the JSON body that sums up one finished check run (or the
// part of it inside one subnet). Compute fills it; to_json writes it with
// its keys in order and its empty parts as null, [] or {} as clients expect.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/platform/clock.h"

namespace analytics {

struct RunInfo {
  int64_t ID = 0;
  std::string Kind;
  std::string State;
  platform::WallTime StartedAt{};
  std::optional<platform::WallTime> FinalizedAt;  // null while open
  int64_t DurationSeconds = 0;  // start to finalization, cut toward zero; 0 when open
  int64_t Rechecked = 0;        // always for the whole run
};

// Present only in a report narrowed to one subnet.
struct Scope {
  std::string Subnet;        // masked prefix text
  int64_t RunAddresses = 0;  // non-cancelled addresses of the whole run
};

struct Summary {
  int64_t Addresses = 0;  // non-cancelled, in scope
  int64_t Pass = 0;
  int64_t Partial = 0;
  int64_t Fail = 0;
  int64_t Cancelled = 0;
  int64_t EgressOK = 0;
  int64_t IngressOK = 0;
  int64_t EgressHTTPSAnyFailed = 0;
  int64_t EgressHTTPSAllFailed = 0;
  int64_t EgressHTTPSAllTargetsFailed = 0;
  int64_t IngressSSHAnyFailed = 0;
  int64_t IngressSSHAllFailed = 0;
  double AddressesPerMinute = 0;
};

// A partial-verdict reason or an ingress error class with its count.
struct NameCount {
  std::string Name;
  int64_t Count = 0;
  friend bool operator==(const NameCount&, const NameCount&) = default;
};

struct Quality {
  int64_t LateFailedChecksAtPass = 0;
  int64_t LateFailedAddressesAtPass = 0;
  int64_t IngressFailedChecks = 0;
  int64_t IngressFailedLate = 0;
  int64_t IncompleteAddresses = 0;
  int64_t PassWithFailedAddresses = 0;
  int64_t PassByFacts = 0;
};

struct SubnetRow {
  std::string CIDR;
  std::string Label;  // left out when empty
  int64_t Addresses = 0;
  int64_t Pass = 0;
  int64_t EgressOK = 0;
  int64_t IngressOK = 0;
};

struct TargetsBlock {
  std::vector<std::string> Types;    // egress families, ascending
  std::vector<std::string> Targets;  // normalised targets, most failed (lead family) first
  std::map<std::string, std::vector<int64_t>> Failed;  // family -> failed addresses per target
};

struct MatrixRow {
  std::string CIDR;
  int64_t Partial = 0;
  std::vector<int64_t> Percent;  // one per target
};

struct SiteStat {
  int64_t Total = 0;
  int64_t OK = 0;
  friend bool operator==(const SiteStat&, const SiteStat&) = default;
};

struct SiteRow {
  std::string Site;
  std::vector<SiteStat> Stats;  // one per ingress type
};

struct SitesBlock {
  std::vector<std::string> Types;  // ingress families, ascending
  std::vector<SiteRow> Rows;       // null when empty
};

struct ValidatorRow {
  std::string Validator;
  int64_t Total = 0;
  int64_t OK = 0;
};

struct Report {
  RunInfo Run;
  std::optional<analytics::Scope> Scope;
  analytics::Summary Summary;
  std::vector<NameCount> Reasons;  // null when empty
  analytics::Quality Quality;
  std::vector<SubnetRow> Subnets;  // null when empty
  TargetsBlock Targets;
  // Every egress family; an empty list is written as null.
  std::map<std::string, std::vector<MatrixRow>> Matrix;
  SitesBlock Sites;
  std::vector<NameCount> Errors;          // null when empty
  std::vector<ValidatorRow> Validators;   // null when empty
};

// The report body, keys in the order clients read them.
void to_json(nlohmann::ordered_json& j, const Report& r);
// The run object alone (also the start of a compared run).
void to_json(nlohmann::ordered_json& j, const RunInfo& r);

}  // namespace analytics
