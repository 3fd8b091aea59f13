// The console's configuration file: its record and its loader.
//
// Fields with a default take it when the file leaves them absent, zero or the empty text;
// every number must then lie in the range written beside it (both ends included).
#pragma once

#include <cstdint>
#include <string>

#include "internal/config/server.h"
#include "internal/platform/errors.h"

namespace config {

// Section `tolvane`: the admin API the console is a client of.
struct DashboardTolvaneConfig {
  std::string BaseURL;       // base_url, required
  int64_t TimeoutSeconds{};  // timeout_seconds, default 10, [any, 3600]; negative: 10 s
  std::string TokenEnv;      // token_env, default "QUESSEL_TOLVANE_TOKEN"

  bool operator==(const DashboardTolvaneConfig&) const = default;
};

// Section `overview`.
struct DashboardOverviewConfig {
  int64_t LastCompletedCount{};   // last_completed_count, default 20, [any, 1000]; negative: 20
  int64_t PollIntervalSeconds{};  // poll_interval_seconds, default 5, [1, 2147483]

  bool operator==(const DashboardOverviewConfig&) const = default;
};

// Section `auth`: names of the environment variables holding the login and the session key.
struct DashboardAuthConfig {
  std::string UsernameEnv;       // username_env, default "QUESSEL_USERNAME"
  std::string PasswordEnv;       // password_env, default "QUESSEL_PASSWORD"
  std::string SessionSecretEnv;  // session_secret_env, default "QUESSEL_SESSION_SECRET"
  int64_t SessionTTLMinutes{};   // session_ttl_minutes, default 480, [any, 576000]; negative: 8 hours

  bool operator==(const DashboardAuthConfig&) const = default;
};

struct Quessel {
  ServerConfig Server;               // server; listen_addr default ":8090"
  DashboardTolvaneConfig Tolvane;    // tolvane
  DashboardOverviewConfig Overview;  // overview
  DashboardAuthConfig Auth;          // auth

  bool operator==(const Quessel&) const = default;
};

// Reads the file at path (loadYAML's errors unchanged), fills the listen address's default,
// refuses an empty base URL with "tolvane.base_url is required", then fills the other defaults
// and refuses a number outside its range ("config <path>: <key>: <value> is out of range [<min>, <max>]").
platform::Result<Quessel> LoadQuessel(const std::string& path);

}  // namespace config
