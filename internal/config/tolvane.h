// The control service's configuration file: its record and its loader.
//
// Every integer is signed 64-bit. Fields with a default take it when the file
// leaves them absent, zero or the empty text, so such keys cannot be set to
// zero. Every duration and count must then lie in the range written beside
// it (both ends included; "any" for none, max for 200 years, what the
// saturating time arithmetic holds); a value outside is refused at load. The
// reasons stand beside the ranges in tolvane.cpp.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/config/server.h"
#include "internal/inbound/tls.h"
#include "internal/platform/errors.h"

namespace config {


// Section `database`.
struct DatabaseConfig {
  std::string Path;  // path, default "tolvane.db"

  bool operator==(const DatabaseConfig&) const = default;
};

// Section `openstack`. The *Env fields name environment variables; the file
// never holds the credentials themselves.
struct OpenStackConfig {
  std::string Mode;               // mode, default "mock"; "real" selects the cloud client
  std::string AuthMethod;         // auth_method, default "token" ("token" or "password")
  std::string AuthURLEnv;         // auth_url_env, default "OS_AUTH_URL"
  std::string ProjectIDEnv;       // project_id_env, default "OS_PROJECT_ID"
  std::string RegionEnv;          // region_env, default "OS_REGION_NAME"
  std::string InterfaceEnv;       // interface_env, default "OS_INTERFACE"
  std::string TokenEnv;           // token_env, default "OS_TOKEN"
  std::string UsernameEnv;        // username_env, default "OS_USERNAME"
  std::string UserDomainNameEnv;  // user_domain_name_env, default "OS_USER_DOMAIN_NAME"
  std::string PasswordEnv;        // password_env, default "OS_PASSWORD"
  int64_t ListPageSize = 0;           // list_page_size, default 200, [any, 100000]; negative pages by 200
  int64_t RequestTimeoutSeconds = 0;  // request_timeout_seconds, default 60, [any, max]; negative: no limit
  int64_t ListPageRetries = 0;        // list_page_retries, default 5, any; negative counts as 0

  bool operator==(const OpenStackConfig&) const = default;
};

// Section `orchestrator`.
struct OrchestratorConfig {
  int64_t PollIntervalSeconds = 0;      // poll_interval_seconds, default 5, [1, 3600]
  int64_t SelfCheckTimeoutSeconds = 0;  // self_check_timeout_seconds, default 60, [1, max]
  int64_t CheckingWindowSeconds = 0;    // checking_window_seconds, default 120, [1, max]
  int64_t MaxRetries = 0;               // max_retries, default 3, any; negative: no retry
  int64_t LeaseTTLSeconds = 0;          // lease_ttl_seconds, default 180, [1, max]
  int64_t HeartbeatTimeoutSeconds = 0;  // heartbeat_timeout_seconds, default 30, [1, max]
  int64_t FIPSettleSeconds = 0;         // fip_settle_seconds, no default, [0, max]
  int64_t FIPScanIntervalSeconds = 0;   // fip_scan_interval_seconds, no default, [any, max]; 0 or less: no periodic scan
  int64_t FIPScanTimeoutSeconds = 0;    // fip_scan_timeout_seconds, default 1800, [any, max]; negative: 1800

  bool operator==(const OrchestratorConfig&) const = default;
};

// An entry of `validators`.
struct ValidatorConfig {
  std::string ValidatorID;  // validator_id, required, UTF-8
  std::string OSPortID;     // os_port_id

  bool operator==(const ValidatorConfig&) const = default;
};

// An entry of `sites`.
struct SiteConfig {
  std::string SiteID;  // site_id, required, UTF-8
  int64_t Index = 0;   // index: slot number, at least 1 (checked when seeding)

  bool operator==(const SiteConfig&) const = default;
};

// An entry of `check_types`.
struct CheckTypeConfig {
  std::string Name;      // name
  bool Enabled = false;  // enabled, default false
  // targets: names of target groups. nullopt when the key is absent or null,
  // an empty list when it is given as [].
  std::optional<std::vector<std::string>> Targets;

  bool operator==(const CheckTypeConfig&) const = default;
};

// Section `inbound_checks`.
struct InboundConfig {
  std::vector<int64_t> Ports;  // ports
  bool ICMP = false;           // icmp
  // tls_checks: nullopt when absent or null (the default TLS rule applies),
  // an empty list when given as [] (no TLS checks).
  std::optional<std::vector<inbound::TLSCheck>> TLSChecks;

  bool operator==(const InboundConfig&) const = default;
};

// Section `auth`: names of the variables holding the API tokens.
struct TolvaneAuth {
  std::string AdminTokenEnv;  // admin_token_env, default "TOLVANE_ADMIN_TOKEN"
  std::string AgentTokenEnv;  // agent_token_env, default "TOLVANE_AGENT_TOKEN"

  bool operator==(const TolvaneAuth&) const = default;
};

// The whole file.
struct Tolvane {
  ServerConfig Server;                                         // server
  DatabaseConfig Database;                                     // database
  OpenStackConfig OpenStack;                                   // openstack
  OrchestratorConfig Orchestrator;                             // orchestrator
  std::vector<ValidatorConfig> Validators;                     // validators
  std::vector<SiteConfig> Sites;                               // sites
  std::vector<CheckTypeConfig> CheckTypes;                     // check_types
  std::map<std::string, std::vector<std::string>> Targets;     // targets: group name -> targets
  InboundConfig Inbound;                                       // inbound_checks
  std::vector<std::string> IPAddresses;                        // ip_addresses
  TolvaneAuth Auth;                                            // auth

  bool operator==(const Tolvane&) const = default;
};

// Reads the file at `path` and fills the defaults. Unknown keys are ignored;
// an empty file gives every default. Fails with "read config <path>: ..."
// when the file cannot be read, "parse config <path>: ..." when it does
// not decode (the message names the offending key), "config <path>: <key>:
// <value> is out of range [<min>, <max>]" for a number outside its range and
// "<key> is required" or "config <path>: <key>: ... is not valid UTF-8" for a
// seeded validator or site id. Other list entries, environment variables
// and the auth method are left to their users.
platform::Result<Tolvane> LoadTolvane(const std::string& path);

}  // namespace config
