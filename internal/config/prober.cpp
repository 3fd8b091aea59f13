/*
 * Loads the site prober's YAML file into a checked Prober record. The two yamlDecoder
 * specializations write the known keys into a zeroed record; LoadProber then fills the defaults
 * and checks the identity, the poll interval and the numbers under `checks`, in that order.
 * Defaults must come before the checks, because a time-out left at 0 is outside its range.
 */
#include "internal/config/prober.h"

#include "internal/config/load.h"

namespace config {

template <>
struct yamlDecoder<ProberChecks> {
  static platform::Status decode(const YAML::Node& n, const std::string& path, ProberChecks& c) {
    return decodeYAMLMap(n, path,
                         {
                             field("tcp_timeout_seconds", c.TCPTimeoutSeconds),
                             field("icmp_timeout_seconds", c.ICMPTimeoutSeconds),
                             field("icmp_count", c.ICMPCount),
                         });
  }
};

template <>
struct yamlDecoder<Prober> {
  static platform::Status decode(const YAML::Node& n, const std::string& path, Prober& c) {
    return decodeYAMLMap(n, path,
                         {
                             field("site_id", c.SiteID),
                             field("tolvane_url", c.TolvaneURL),
                             field("tolvane_token_env", c.TolvaneTokenEnv),
                             field("poll_interval_seconds", c.PollIntervalSeconds),
                             field("checks", c.Checks),
                         });
  }
};

platform::Result<Prober> LoadProber(const std::string& path) {
  Prober cfg;
  PLATFORM_RETURN_IF_ERROR(loadYAML(path, cfg));
  defaultText(cfg.TolvaneTokenEnv, kDefaultAgentTokenEnv);
  // All four numbers take their default only when 0. A tcp_timeout_seconds of -1 thus stays and is
  // refused below, while an icmp_count of -1 stays and is accepted.
  defaultIfZero(cfg.PollIntervalSeconds, 5);
  defaultIfZero(cfg.Checks.TCPTimeoutSeconds, 5);
  defaultIfZero(cfg.Checks.ICMPTimeoutSeconds, 5);
  defaultIfZero(cfg.Checks.ICMPCount, 3);
  // SiteID has no default, so a file that is empty or holds only comments fails here with "site_id
  // is required".
  PLATFORM_RETURN_IF_ERROR(checkID(path, "site_id", cfg.SiteID));
  PLATFORM_RETURN_IF_ERROR(checkAgentBasics(path, cfg.TolvaneURL, cfg.PollIntervalSeconds));
  // As for pellick (pellick.cpp): time-outs of 1 s to an hour, and a count
  // of echoes of 0 or less, which sends none and fails.
  PLATFORM_RETURN_IF_ERROR(checkRanges(path, {
                                                 {"checks.tcp_timeout_seconds", cfg.Checks.TCPTimeoutSeconds, kCheckTimeoutRange},
                                                 {"checks.icmp_timeout_seconds", cfg.Checks.ICMPTimeoutSeconds, kCheckTimeoutRange},
                                                 {"checks.icmp_count", cfg.Checks.ICMPCount, kICMPCountRange},
                                             }));
  return cfg;
}

}  // namespace config
