#include "internal/dashboard/config.h"

#include <algorithm>

namespace dashboard {

namespace {

constexpr int64_t kMaxSeconds = 1'000'000'000;

platform::Duration seconds(int64_t s) { return std::chrono::seconds(std::clamp<int64_t>(s, -kMaxSeconds, kMaxSeconds)); }

}  // namespace

Config BuildConfig(const config::Quessel& file, const EnvLookup& env) {
  Config c;
  c.TolvaneBaseURL = file.Tolvane.BaseURL;
  c.TolvaneTimeout = seconds(file.Tolvane.TimeoutSeconds > 0 ? file.Tolvane.TimeoutSeconds : 10);
  c.LastCompletedCount = file.Overview.LastCompletedCount;
  c.OverviewPollIntervalS = std::clamp<int64_t>(file.Overview.PollIntervalSeconds, -kMaxSeconds, kMaxSeconds);
  c.TolvaneToken = env(file.Tolvane.TokenEnv);
  c.Username = env(file.Auth.UsernameEnv);
  c.Password = env(file.Auth.PasswordEnv);
  c.SessionSecret = env(file.Auth.SessionSecretEnv);
  const int64_t ttlMinutes = std::clamp<int64_t>(file.Auth.SessionTTLMinutes, -kMaxSeconds / 60, kMaxSeconds / 60);
  c.SessionTTL = seconds(ttlMinutes * 60);
  return c;
}

}  // namespace dashboard
