/*
 * Builds the console's settings in one pass, bounding the file's numbers where needed and reading
 * the token, login and session secret from environment variables whose names the file gives.
 */
#include "internal/dashboard/config.h"

#include <algorithm>

#include "internal/platform/duration.h"

namespace dashboard {

namespace {

constexpr int64_t kMaxSeconds = 1'000'000'000;

}  // namespace

Config BuildConfig(const config::Quessel& file, const EnvLookup& env) {
  Config c;
  c.TolvaneBaseURL = file.Tolvane.BaseURL;
  c.TolvaneTimeout = platform::CappedSeconds(file.Tolvane.TimeoutSeconds > 0 ? file.Tolvane.TimeoutSeconds : 10);
  c.LastCompletedCount = file.Overview.LastCompletedCount;
  // Bounded on both sides, so negative values keep their sign: 2'000'000'000 becomes
  // 1'000'000'000.
  c.OverviewPollIntervalS = std::clamp<int64_t>(file.Overview.PollIntervalSeconds, -kMaxSeconds, kMaxSeconds);
  c.TolvaneToken = env(file.Tolvane.TokenEnv);
  c.Username = env(file.Auth.UsernameEnv);
  c.Password = env(file.Auth.PasswordEnv);
  c.SessionSecret = env(file.Auth.SessionSecretEnv);
  c.SessionTTL = platform::CappedMinutes(file.Auth.SessionTTLMinutes);
  return c;
}

}  // namespace dashboard
