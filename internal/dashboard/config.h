// The settings the console is built from: the configuration file's values
// and the secrets read from the environment.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "internal/config/quessel.h"
#include "internal/platform/clock.h"

namespace dashboard {

struct Config {
  std::string TolvaneBaseURL;
  platform::Duration TolvaneTimeout{};
  int64_t LastCompletedCount = 0;
  int64_t OverviewPollIntervalS = 0;
  std::string TolvaneToken;
  std::string Username;
  std::string Password;
  std::string SessionSecret;
  platform::Duration SessionTTL{};
};

// Reads an environment variable; empty when unset.
using EnvLookup = std::function<std::string(const std::string& name)>;

// The settings from the configuration file and the environment. A call
// limit of 0 or less becomes 10 seconds; seconds and minutes are capped
// (about 31 years) so that they always fit a duration.
Config BuildConfig(const config::Quessel& file, const EnvLookup& env);

}  // namespace dashboard
