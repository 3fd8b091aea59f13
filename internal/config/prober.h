// The site prober's configuration file: its record and its loader.
//
// Whole numbers are signed 64-bit and durations whole seconds. A field with a
// default takes it when 0 (an absent key, an empty value or 0); every number
// must then lie in the range written beside it (both ends included).
#pragma once

#include <cstdint>
#include <string>

#include "internal/platform/errors.h"

namespace config {

// Section `checks`.
struct ProberChecks {
  int64_t TCPTimeoutSeconds = 0;   // tcp_timeout_seconds, default 5, [1, 3600]; also the TLS and SSH time limit
  int64_t ICMPTimeoutSeconds = 0;  // icmp_timeout_seconds, default 5, [1, 3600]
  int64_t ICMPCount = 0;           // icmp_count, default 3, [any, 100]; 0 or less: the check fails

  bool operator==(const ProberChecks&) const = default;
};

// The whole file.
struct Prober {
  std::string SiteID;               // site_id, required, UTF-8
  std::string TolvaneURL;           // tolvane_url, required; request paths are appended to it as written
  std::string TolvaneTokenEnv;      // tolvane_token_env, default "TOLVANE_AGENT_TOKEN" when empty
  int64_t PollIntervalSeconds = 0;  // poll_interval_seconds, default 5, [1, 3600]
  ProberChecks Checks;              // checks

  bool operator==(const Prober&) const = default;
};

// Reads the file at `path`, fills the defaults and checks it. The first
// failure ends the load: "read config <path>: ..." / "parse config <path>:
// ..." (the file itself); "site_id is required" (or "config <path>: site_id:
// ... is not valid UTF-8"); "tolvane_url is required"; then a number outside
// its range, "config <path>: poll_interval_seconds: -1 is out of range [1,
// 3600]". Unknown keys are ignored. The token variable is not read here.
platform::Result<Prober> LoadProber(const std::string& path);

}  // namespace config
