// The machine agent's configuration file: its record and its loader.
//
// Whole numbers are signed 64-bit and durations whole seconds. Each field
// with a default says when it takes it: "when 0" (an absent key, an empty
// value or 0) or "when 0 or less" (negative values too). Every number must
// then lie in the range written beside it (both ends included), so a
// negative value under the rule "when 0" is refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/errors.h"

namespace config {

// Section `self_check`.
struct SelfCheckCfg {
  int64_t TimeoutSeconds = 0;           // timeout_seconds, default 10 when 0, [1, 3600]
  std::vector<std::string> Methods;     // methods, default ["ip_echo"] when empty; "ip_echo" or "tolvane"
  std::vector<std::string> IPEchoURLs;  // ip_echo_urls, default kDefaultIPEchoURLs when empty, tried in order

  bool operator==(const SelfCheckCfg&) const = default;
};

// Section `checks.ssh`.
struct SSHCfg {
  bool Enabled = false;        // enabled, default false
  int64_t TimeoutSeconds = 0;  // timeout_seconds, default 5 when 0, [1, 3600]

  bool operator==(const SSHCfg&) const = default;
};

// Section `checks.traceroute`.
struct TracerouteCfg {
  std::optional<bool> Enabled;      // enabled; absent or null means on
  int64_t TimeoutSeconds = 0;       // timeout_seconds, default 90 when 0 or less, [1, 3600]
  int64_t MaxHops = 0;              // max_hops, default 30 when 0 or less, [1, 255]
  int64_t PollIntervalSeconds = 0;  // poll_interval_seconds, default 5 when 0 or less, [1, 3600]

  // True unless the file says `enabled: false`.
  bool IsEnabled() const { return Enabled.value_or(true); }

  bool operator==(const TracerouteCfg&) const = default;
};

// Section `checks`.
struct AgentChecks {
  int64_t HTTPSTimeoutSeconds = 0;     // https_timeout_seconds, default 10 when 0, [1, 3600]
  int64_t ICMPTimeoutSeconds = 0;      // icmp_timeout_seconds, default 5 when 0, [1, 3600]
  int64_t ICMPCount = 0;               // icmp_count, default 3 when 0, [any, 100]; 0 or less: the check fails
  SSHCfg SSH;                          // ssh
  int64_t HTTPSAttempts = 0;           // https_attempts, default 3 when 0 or less, [1, 100]
  int64_t HTTPSRetryDelaySeconds = 0;  // https_retry_delay_seconds, default 2 when 0 or less, [1, 3600]
  int64_t ResultsFlushSeconds = 0;     // results_flush_seconds, default 5 when 0 or less, [1, 3600]
  TracerouteCfg Traceroute;            // traceroute

  bool operator==(const AgentChecks&) const = default;
};

// The whole file.
struct Pellick {
  std::string ValidatorID;          // validator_id, required, UTF-8
  std::string TolvaneURL;           // tolvane_url, required; request paths are appended to it as written
  std::string TolvaneTokenEnv;      // tolvane_token_env, default "TOLVANE_AGENT_TOKEN" when empty
  int64_t PollIntervalSeconds = 0;  // poll_interval_seconds, default 5 when 0, [1, 3600]
  SelfCheckCfg SelfCheck;           // self_check
  AgentChecks Checks;               // checks

  bool operator==(const Pellick&) const = default;
};

// The public services that answer a GET with the caller's address as plain
// text, asked in this order when the file lists none.
inline const std::vector<std::string> kDefaultIPEchoURLs = {"https://api.ipify.org", "https://icanhazip.com"};

// Reads the file at `path`, fills the defaults and checks it. The first
// failure ends the load:
//   "read config <path>: ..." / "parse config <path>: ..." (the file itself);
//   `self_check.methods: unknown method "dns" (allowed: ip_echo, tolvane)`
//     (the first entry that is neither, after the default is filled in);
//   "validator_id is required" (or "config <path>: validator_id: ... is not
//     valid UTF-8");
//   "tolvane_url is required";
//   a number outside its range, poll_interval_seconds first:
//     "config <path>: poll_interval_seconds: -1 is out of range [1, 3600]".
// Unknown keys are ignored. The token variable is not read here.
platform::Result<Pellick> LoadPellick(const std::string& path);

}  // namespace config
