#include "internal/config/quessel.h"

#include "internal/config/load.h"

namespace config {

template <>
struct yamlDecoder<DashboardTolvaneConfig> {
  static platform::Status decode(const YAML::Node& n, const std::string& path, DashboardTolvaneConfig& c) {
    return decodeYAMLMap(n, path,
                         {
                             field("base_url", c.BaseURL),
                             field("timeout_seconds", c.TimeoutSeconds),
                             field("token_env", c.TokenEnv),
                         });
  }
};

template <>
struct yamlDecoder<DashboardOverviewConfig> {
  static platform::Status decode(const YAML::Node& n, const std::string& path, DashboardOverviewConfig& c) {
    return decodeYAMLMap(n, path,
                         {
                             field("last_completed_count", c.LastCompletedCount),
                             field("poll_interval_seconds", c.PollIntervalSeconds),
                         });
  }
};

template <>
struct yamlDecoder<DashboardAuthConfig> {
  static platform::Status decode(const YAML::Node& n, const std::string& path, DashboardAuthConfig& c) {
    return decodeYAMLMap(n, path,
                         {
                             field("username_env", c.UsernameEnv),
                             field("password_env", c.PasswordEnv),
                             field("session_secret_env", c.SessionSecretEnv),
                             field("session_ttl_minutes", c.SessionTTLMinutes),
                         });
  }
};

template <>
struct yamlDecoder<Quessel> {
  static platform::Status decode(const YAML::Node& n, const std::string& path, Quessel& c) {
    return decodeYAMLMap(n, path,
                         {
                             field("server", c.Server),
                             field("tolvane", c.Tolvane),
                             field("overview", c.Overview),
                             field("auth", c.Auth),
                         });
  }
};

platform::Result<Quessel> LoadQuessel(const std::string& path) {
  Quessel cfg;
  PLATFORM_RETURN_IF_ERROR(loadYAML(path, cfg));
  defaultText(cfg.Server.ListenAddr, ":8090");
  if (cfg.Tolvane.BaseURL.empty()) return std::unexpected(platform::Error("tolvane.base_url is required"));
  defaultIfZero(cfg.Tolvane.TimeoutSeconds, 10);
  defaultText(cfg.Tolvane.TokenEnv, "QUESSEL_TOLVANE_TOKEN");
  defaultIfZero(cfg.Overview.LastCompletedCount, 20);
  defaultIfZero(cfg.Overview.PollIntervalSeconds, 5);
  defaultText(cfg.Auth.UsernameEnv, "QUESSEL_USERNAME");
  defaultText(cfg.Auth.PasswordEnv, "QUESSEL_PASSWORD");
  defaultText(cfg.Auth.SessionSecretEnv, "QUESSEL_SESSION_SECRET");
  defaultIfZero(cfg.Auth.SessionTTLMinutes, 480);
  PLATFORM_RETURN_IF_ERROR(checkRanges(
      path, {
                // Below 1 a call to tolvane is limited to 10 s, as with the
                // key absent (dashboard::BuildConfig): a call without a limit
                // would let a tolvane that holds it hold the page. Browsers
                // give up on a page long before an hour.
                {"tolvane.timeout_seconds", cfg.Tolvane.TimeoutSeconds, {kAnyInt, 3600}},
                // Below 1 the overview lists 20; tolvane lists at most 1,000
                // addresses a page, so more cannot be shown.
                {"overview.last_completed_count", cfg.Overview.LastCompletedCount, {kAnyInt, 1000}},
                // The browser polls with a timer of at most 2^31 - 1 ms; a
                // longer period would fire at once, again and again.
                {"overview.poll_interval_seconds", cfg.Overview.PollIntervalSeconds, {1, 2147483}},
                // Below 1 a session lasts 8 hours. Browsers keep a cookie 400
                // days at most, so a longer session cannot be had; 90 days is
                // an operator's choice (logout revokes no copied cookie, only
                // a new session secret ends every session).
                {"auth.session_ttl_minutes", cfg.Auth.SessionTTLMinutes, {kAnyInt, 576000}},
            }));
  return cfg;
}

}  // namespace config
