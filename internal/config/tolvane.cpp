#include "internal/config/tolvane.h"

#include <fmt/format.h>

#include "internal/config/load.h"
#include "internal/config/server.h"

namespace config {

template <>
struct yamlDecoder<DatabaseConfig> {
  static platform::Status decode(const YAML::Node& n, const std::string& path, DatabaseConfig& c) {
    return decodeYAMLMap(n, path, {field("path", c.Path)});
  }
};

template <>
struct yamlDecoder<OpenStackConfig> {
  static platform::Status decode(const YAML::Node& n, const std::string& path, OpenStackConfig& c) {
    return decodeYAMLMap(n, path,
                         {
                             field("mode", c.Mode),
                             field("auth_method", c.AuthMethod),
                             field("auth_url_env", c.AuthURLEnv),
                             field("project_id_env", c.ProjectIDEnv),
                             field("region_env", c.RegionEnv),
                             field("interface_env", c.InterfaceEnv),
                             field("token_env", c.TokenEnv),
                             field("username_env", c.UsernameEnv),
                             field("user_domain_name_env", c.UserDomainNameEnv),
                             field("password_env", c.PasswordEnv),
                             field("list_page_size", c.ListPageSize),
                             field("request_timeout_seconds", c.RequestTimeoutSeconds),
                             field("list_page_retries", c.ListPageRetries),
                         });
  }
};

template <>
struct yamlDecoder<OrchestratorConfig> {
  static platform::Status decode(const YAML::Node& n, const std::string& path, OrchestratorConfig& c) {
    return decodeYAMLMap(n, path,
                         {
                             field("poll_interval_seconds", c.PollIntervalSeconds),
                             field("self_check_timeout_seconds", c.SelfCheckTimeoutSeconds),
                             field("checking_window_seconds", c.CheckingWindowSeconds),
                             field("max_retries", c.MaxRetries),
                             field("lease_ttl_seconds", c.LeaseTTLSeconds),
                             field("heartbeat_timeout_seconds", c.HeartbeatTimeoutSeconds),
                             field("fip_settle_seconds", c.FIPSettleSeconds),
                             field("fip_scan_interval_seconds", c.FIPScanIntervalSeconds),
                             field("fip_scan_timeout_seconds", c.FIPScanTimeoutSeconds),
                         });
  }
};

template <>
struct yamlDecoder<ValidatorConfig> {
  static platform::Status decode(const YAML::Node& n, const std::string& path, ValidatorConfig& c) {
    return decodeYAMLMap(n, path, {field("validator_id", c.ValidatorID), field("os_port_id", c.OSPortID)});
  }
};

template <>
struct yamlDecoder<SiteConfig> {
  static platform::Status decode(const YAML::Node& n, const std::string& path, SiteConfig& c) {
    return decodeYAMLMap(n, path, {field("site_id", c.SiteID), field("index", c.Index)});
  }
};

template <>
struct yamlDecoder<CheckTypeConfig> {
  static platform::Status decode(const YAML::Node& n, const std::string& path, CheckTypeConfig& c) {
    return decodeYAMLMap(n, path, {field("name", c.Name), field("enabled", c.Enabled), field("targets", c.Targets)});
  }
};

template <>
struct yamlDecoder<inbound::TLSCheck> {
  static platform::Status decode(const YAML::Node& n, const std::string& path, inbound::TLSCheck& c) {
    return decodeYAMLMap(n, path, {field("port", c.Port), field("version", c.Version)});
  }
};

template <>
struct yamlDecoder<InboundConfig> {
  static platform::Status decode(const YAML::Node& n, const std::string& path, InboundConfig& c) {
    return decodeYAMLMap(n, path, {field("ports", c.Ports), field("icmp", c.ICMP), field("tls_checks", c.TLSChecks)});
  }
};

template <>
struct yamlDecoder<TolvaneAuth> {
  static platform::Status decode(const YAML::Node& n, const std::string& path, TolvaneAuth& c) {
    return decodeYAMLMap(n, path, {field("admin_token_env", c.AdminTokenEnv), field("agent_token_env", c.AgentTokenEnv)});
  }
};

template <>
struct yamlDecoder<Tolvane> {
  static platform::Status decode(const YAML::Node& n, const std::string& path, Tolvane& c) {
    return decodeYAMLMap(n, path,
                         {
                             field("server", c.Server),
                             field("database", c.Database),
                             field("openstack", c.OpenStack),
                             field("orchestrator", c.Orchestrator),
                             field("validators", c.Validators),
                             field("sites", c.Sites),
                             field("check_types", c.CheckTypes),
                             field("targets", c.Targets),
                             field("inbound_checks", c.Inbound),
                             field("ip_addresses", c.IPAddresses),
                             field("auth", c.Auth),
                         });
  }
};

namespace {

void applyDefaults(Tolvane& c) {
  defaultText(c.Server.ListenAddr, ":8080");
  defaultText(c.Database.Path, "tolvane.db");

  OpenStackConfig& os = c.OpenStack;
  defaultText(os.Mode, "mock");
  defaultText(os.AuthMethod, "token");
  defaultText(os.AuthURLEnv, "OS_AUTH_URL");
  defaultText(os.ProjectIDEnv, "OS_PROJECT_ID");
  defaultText(os.RegionEnv, "OS_REGION_NAME");
  defaultText(os.InterfaceEnv, "OS_INTERFACE");
  defaultText(os.TokenEnv, "OS_TOKEN");
  defaultText(os.UsernameEnv, "OS_USERNAME");
  defaultText(os.UserDomainNameEnv, "OS_USER_DOMAIN_NAME");
  defaultText(os.PasswordEnv, "OS_PASSWORD");
  defaultIfZero(os.ListPageSize, 200);
  defaultIfZero(os.RequestTimeoutSeconds, 60);
  defaultIfZero(os.ListPageRetries, 5);

  OrchestratorConfig& o = c.Orchestrator;
  defaultIfZero(o.PollIntervalSeconds, 5);
  defaultIfZero(o.SelfCheckTimeoutSeconds, 60);
  defaultIfZero(o.CheckingWindowSeconds, 120);
  defaultIfZero(o.MaxRetries, 3);
  defaultIfZero(o.LeaseTTLSeconds, 180);
  defaultIfZero(o.HeartbeatTimeoutSeconds, 30);
  defaultIfZero(o.FIPScanTimeoutSeconds, 1800);
  // FIPSettleSeconds and FIPScanIntervalSeconds have no default: 0 is meaningful.

  defaultText(c.Auth.AdminTokenEnv, "TOLVANE_ADMIN_TOKEN");
  defaultText(c.Auth.AgentTokenEnv, "TOLVANE_AGENT_TOKEN");
}

// Every duration and count once the defaults are in. A value is refused only
// where it means nothing or would not survive its use; the reason stands
// beside each range. Values the service gives a meaning to load as written:
// a negative page size pages by 200, a negative request time limit means
// none, negative page retries count as 0, a negative max_retries fails an
// address on its first retry, a scan interval of 0 or less turns the
// periodic scan off and a negative scan time limit means 1800 s.
// Durations may be as long as the saturating time arithmetic holds them
// (kMaxSeconds); a longer one would silently be cut.
platform::Status checkTolvane(const std::string& path, const Tolvane& c) {
  const OpenStackConfig& os = c.OpenStack;
  const OrchestratorConfig& o = c.Orchestrator;
  PLATFORM_RETURN_IF_ERROR(checkRanges(
      path, {
                // A page is requested and held whole; beyond 100,000 floating
                // IPs a page alone takes tens of megabytes.
                {"openstack.list_page_size", os.ListPageSize, {kAnyInt, 100000}},
                {"openstack.request_timeout_seconds", os.RequestTimeoutSeconds, {kAnyInt, kMaxSeconds}},
                // openstack.list_page_retries: any; each retry waits at most
                // 30 s and the scan's own time limit ends the paging.
                // The heartbeat sweep runs at twice this period, and agents,
                // told it at registration, keep their own poll within an hour.
                {"orchestrator.poll_interval_seconds", o.PollIntervalSeconds, {1, 3600}},
                // The time the settle delay's bound keeps for the self-check
                // within the lease: below 1 it keeps none, and the bound
                // lets a settle delay last until the lease runs out (or
                // past it), so that no address could be self-checked.
                {"orchestrator.self_check_timeout_seconds", o.SelfCheckTimeoutSeconds, {1, kMaxSeconds}},
                // Below 1 every address would be aggregated before any check.
                {"orchestrator.checking_window_seconds", o.CheckingWindowSeconds, {1, kMaxSeconds}},
                // orchestrator.max_retries: any; negative fails on the first retry.
                // Below 1 a lease is over when it is taken: every claim is reclaimed.
                {"orchestrator.lease_ttl_seconds", o.LeaseTTLSeconds, {1, kMaxSeconds}},
                // Below 1 every agent would be unreachable at every sweep.
                {"orchestrator.heartbeat_timeout_seconds", o.HeartbeatTimeoutSeconds, {1, kMaxSeconds}},
                // The stored settle delay is at least 0, as the setter keeps it.
                {"orchestrator.fip_settle_seconds", o.FIPSettleSeconds, {0, kMaxSeconds}},
                {"orchestrator.fip_scan_interval_seconds", o.FIPScanIntervalSeconds, {kAnyInt, kMaxSeconds}},
                {"orchestrator.fip_scan_timeout_seconds", o.FIPScanTimeoutSeconds, {kAnyInt, kMaxSeconds}},
            }));
  // The lease set at the start of checking must outlast the checking window
  // by two poll intervals: the first pass after the window's end notices it
  // (at most one interval later) and the aggregation it starts has another.
  // A shorter lease runs out while the address legitimately awaits its
  // checks, and ends it by lease expiry (a retry, at the limit a failure)
  // instead of its verdict. (The settle delay and the self-check are held
  // within the lease where the settle delay is stored.) The ranges above
  // keep the sum far from overflowing.
  const int64_t fits = o.CheckingWindowSeconds + 2 * o.PollIntervalSeconds;
  if (o.LeaseTTLSeconds < fits) {
    return platform::Fail(configError(
        path, fmt::format("orchestrator.lease_ttl_seconds ({}) must be at least orchestrator.checking_window_seconds "
                          "({}) + 2 x orchestrator.poll_interval_seconds ({}): a shorter lease runs out while an "
                          "address awaits its checks and ends it by lease expiry instead of its verdict; the "
                          "smallest lease that fits is {}",
                          o.LeaseTTLSeconds, o.CheckingWindowSeconds, o.PollIntervalSeconds, fits)));
  }
  for (size_t i = 0; i < c.Validators.size(); i++) {
    PLATFORM_RETURN_IF_ERROR(
        checkID(path, yamlKeyPath(yamlIndexPath("validators", i), "validator_id"), c.Validators[i].ValidatorID));
  }
  for (size_t i = 0; i < c.Sites.size(); i++) {
    PLATFORM_RETURN_IF_ERROR(checkID(path, yamlKeyPath(yamlIndexPath("sites", i), "site_id"), c.Sites[i].SiteID));
  }
  return platform::OK();
}

}  // namespace

platform::Result<Tolvane> LoadTolvane(const std::string& path) {
  Tolvane cfg;
  PLATFORM_RETURN_IF_ERROR(loadYAML(path, cfg));
  applyDefaults(cfg);
  PLATFORM_RETURN_IF_ERROR(checkTolvane(path, cfg));
  return cfg;
}

}  // namespace config
