/*
 * Turns the machine agent's YAML file into a checked Pellick record. The yamlDecoder
 * specializations tie each mapping's keys to struct members, and LoadPellick runs them through
 * loadYAML on a zeroed record. After that a 0 or an empty value stands for "not given", so
 * applyDefaults must come after decoding and before checkRanges, which would refuse an untouched 0
 * wherever the range starts at 1. The first failure ends the load, so the caller gets either a
 * complete record or an error, not a half-filled one.
 */
#include "internal/config/pellick.h"

#include <string_view>

#include "internal/config/load.h"
#include "internal/platform/quote.h"

namespace config {

template <>
struct yamlDecoder<SelfCheckCfg> {
  // field() binds each member by reference, so decoding writes straight into `c`, and a key the
  // file leaves out keeps the member's zero value for applyDefaults to find.
  static platform::Status decode(const YAML::Node& n, const std::string& path, SelfCheckCfg& c) {
    return decodeYAMLMap(n, path,
                         {
                             field("timeout_seconds", c.TimeoutSeconds),
                             field("methods", c.Methods),
                             field("ip_echo_urls", c.IPEchoURLs),
                         });
  }
};

template <>
struct yamlDecoder<SSHCfg> {
  static platform::Status decode(const YAML::Node& n, const std::string& path, SSHCfg& c) {
    return decodeYAMLMap(n, path, {field("enabled", c.Enabled), field("timeout_seconds", c.TimeoutSeconds)});
  }
};

template <>
struct yamlDecoder<TracerouteCfg> {
  // `enabled` is a std::optional<bool>, so an absent key stays distinct from an explicit false;
  // SSHCfg's plain bool cannot tell the two apart and reads an absent key as off.
  static platform::Status decode(const YAML::Node& n, const std::string& path, TracerouteCfg& c) {
    return decodeYAMLMap(n, path,
                         {
                             field("enabled", c.Enabled),
                             field("timeout_seconds", c.TimeoutSeconds),
                             field("max_hops", c.MaxHops),
                             field("poll_interval_seconds", c.PollIntervalSeconds),
                         });
  }
};

// Stands after the SSHCfg and TracerouteCfg decoders because field() uses them here: a
// specialization has to be declared before its first use. The key path grows on the way down, so a
// bad value is reported as, say, "checks.ssh.timeout_seconds".
template <>
struct yamlDecoder<AgentChecks> {
  static platform::Status decode(const YAML::Node& n, const std::string& path, AgentChecks& c) {
    return decodeYAMLMap(n, path,
                         {
                             field("https_timeout_seconds", c.HTTPSTimeoutSeconds),
                             field("icmp_timeout_seconds", c.ICMPTimeoutSeconds),
                             field("icmp_count", c.ICMPCount),
                             field("ssh", c.SSH),
                             field("https_attempts", c.HTTPSAttempts),
                             field("https_retry_delay_seconds", c.HTTPSRetryDelaySeconds),
                             field("results_flush_seconds", c.ResultsFlushSeconds),
                             field("traceroute", c.Traceroute),
                         });
  }
};

template <>
struct yamlDecoder<Pellick> {
  static platform::Status decode(const YAML::Node& n, const std::string& path, Pellick& c) {
    return decodeYAMLMap(n, path,
                         {
                             field("validator_id", c.ValidatorID),
                             field("tolvane_url", c.TolvaneURL),
                             field("tolvane_token_env", c.TolvaneTokenEnv),
                             field("poll_interval_seconds", c.PollIntervalSeconds),
                             field("self_check", c.SelfCheck),
                             field("checks", c.Checks),
                         });
  }
};

namespace {

constexpr std::string_view kMethodIPEcho = "ip_echo";
constexpr std::string_view kMethodTolvane = "tolvane";

// Fills what decoding left at zero, by two rules. With https_timeout_seconds: -1 the value stays
// and checkRanges later refuses it; with https_attempts: -1 it becomes 3 and the file loads.
void applyDefaults(Pellick& c) {
  defaultText(c.TolvaneTokenEnv, kDefaultAgentTokenEnv);
  defaultIfZero(c.PollIntervalSeconds, 5);

  SelfCheckCfg& s = c.SelfCheck;
  defaultIfZero(s.TimeoutSeconds, 10);
  // An empty list counts as not given, so `methods: []` does not turn the self-check's methods off
  // but selects ip_echo.
  defaultList(s.Methods, {std::string(kMethodIPEcho)});
  defaultList(s.IPEchoURLs, kDefaultIPEchoURLs);

  AgentChecks& k = c.Checks;
  defaultIfZero(k.HTTPSTimeoutSeconds, 10);
  defaultIfZero(k.ICMPTimeoutSeconds, 5);
  // A count of 0 therefore cannot be asked for: 0 becomes 3, while -2 stays -2 and passes the open
  // lower end of kICMPCountRange.
  defaultIfZero(k.ICMPCount, 3);
  defaultIfZero(k.SSH.TimeoutSeconds, 5);
  defaultIfNotPositive(k.HTTPSAttempts, 3);
  defaultIfNotPositive(k.HTTPSRetryDelaySeconds, 2);
  defaultIfNotPositive(k.ResultsFlushSeconds, 5);
  defaultIfNotPositive(k.Traceroute.TimeoutSeconds, 90);
  defaultIfNotPositive(k.Traceroute.MaxHops, 30);
  defaultIfNotPositive(k.Traceroute.PollIntervalSeconds, 5);
}

}  // namespace

platform::Result<Pellick> LoadPellick(const std::string& path) {
  Pellick cfg;
  PLATFORM_RETURN_IF_ERROR(loadYAML(path, cfg));
  applyDefaults(cfg);
  // Compares exactly, case and spaces included; repeated names are accepted and stay in the list.
  // This runs before the identity checks, so a file with a bad method and no validator_id is told
  // about the method.
  for (const std::string& m : cfg.SelfCheck.Methods) {
    if (m != kMethodIPEcho && m != kMethodTolvane) {
      return platform::Fail(platform::Errorf("self_check.methods: unknown method {} (allowed: {}, {})",
                                             platform::Quote(m), kMethodIPEcho, kMethodTolvane));
    }
  }
  PLATFORM_RETURN_IF_ERROR(checkID(path, "validator_id", cfg.ValidatorID));
  PLATFORM_RETURN_IF_ERROR(checkAgentBasics(path, cfg.TolvaneURL, cfg.PollIntervalSeconds));
  const AgentChecks& k = cfg.Checks;
  // Time-outs below 1 would fail every check at once with a time-out text;
  // an hour is longer than any one check or method needs (and keeps the
  // self-check's limit, the methods' count times its time-out, far from any
  // overflow). A count of echoes of 0 or less sends none and fails with "no
  // reply received", as the check library says; the echoes share the check's
  // time-out, so beyond 100 each would wait too short for a far reply.
  // Attempts and delays below 1 took their defaults above.
  PLATFORM_RETURN_IF_ERROR(checkRanges(
      path, {
                {"self_check.timeout_seconds", cfg.SelfCheck.TimeoutSeconds, kCheckTimeoutRange},
                {"checks.https_timeout_seconds", k.HTTPSTimeoutSeconds, kCheckTimeoutRange},
                {"checks.icmp_timeout_seconds", k.ICMPTimeoutSeconds, kCheckTimeoutRange},
                {"checks.icmp_count", k.ICMPCount, kICMPCountRange},
                {"checks.ssh.timeout_seconds", k.SSH.TimeoutSeconds, kCheckTimeoutRange},
                // Each attempt can take its time-out and its delay.
                {"checks.https_attempts", k.HTTPSAttempts, {1, 100}},
                {"checks.https_retry_delay_seconds", k.HTTPSRetryDelaySeconds, {1, 3600}},
                {"checks.results_flush_seconds", k.ResultsFlushSeconds, {1, 3600}},
                {"checks.traceroute.timeout_seconds", k.Traceroute.TimeoutSeconds, kCheckTimeoutRange},
                // A hop count is an IP time-to-live: 8 bits.
                {"checks.traceroute.max_hops", k.Traceroute.MaxHops, {1, 255}},
                {"checks.traceroute.poll_interval_seconds", k.Traceroute.PollIntervalSeconds, {1, 3600}},
            }));
  // From here on every number lies in its range, so all but Checks.ICMPCount are at least 1.
  return cfg;
}

}  // namespace config
