// The bodies between the site probers and tolvane's prober routes, each
// defined once (see agent_bodies.h: the bodies both agents share, and the
// rules for attempts).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/inbound/tls.h"
#include "internal/wire/agent_bodies.h"
#include "internal/wire/fields.h"

namespace wire {

struct ProberRegistration {
  std::string SiteID;
  std::string Hostname;  // "" when the machine's name cannot be read
  template <typename Self, typename F>
  static void bindFields(Self& self, F& f) {
    f.Bind("site_id", self.SiteID);
    f.Bind("hostname", self.Hostname);
  }
  bool operator==(const ProberRegistration&) const = default;
};

// One address to probe, as tolvane lists it for the site (the reply is a
// list of these, [] when there is nothing to do). Every element carries the
// same ingress settings.
struct ProberAssignment {
  int64_t IPID = 0;
  std::string IPAddress;
  std::vector<int64_t> Ports;
  bool ICMP = false;
  // null (the default rule applies), [] (no TLS checks at all) or exactly
  // these checks: three forms that stay apart.
  std::optional<std::vector<inbound::TLSCheck>> TLSChecks;
  // The queue item's attempt, sent back with every result; 0 when tolvane
  // does not say.
  int64_t Attempt = 0;
  static constexpr std::string_view kTypeName = "assignment";
  template <typename Self, typename F>
  static void bindFields(Self& self, F& f) {
    f.Bind("ip_id", self.IPID);
    f.Bind("ip_address", self.IPAddress);
    f.Bind("ports", self.Ports);
    f.Bind("icmp", self.ICMP);
    f.Bind("tls_checks", self.TLSChecks);
    f.Bind("attempt", self.Attempt);
  }
  bool operator==(const ProberAssignment&) const = default;
};

// One ingress check result. There is no target: every ingress check is made
// against the address itself. The time is a text, as in EgressResult.
struct IngressResult {
  int64_t IPID = 0;
  std::optional<int64_t> Attempt;  // the attempt it was measured in
  std::string IPAddress;
  std::string CheckType;
  bool Success = false;
  int64_t LatencyMS = 0;
  std::string Detail;
  std::string CheckedAt;
  bool Complete = false;  // true only on the last result of the address
  template <typename Self, typename F>
  static void bindFields(Self& self, F& f) {
    f.Bind("ip_id", self.IPID);
    f.Bind("attempt", self.Attempt, Empty::Omit);
    f.Bind("ip_address", self.IPAddress);
    f.Bind("check_type", self.CheckType);
    f.Bind("success", self.Success);
    f.Bind("latency_ms", self.LatencyMS);
    f.Bind("detail", self.Detail, Empty::Omit);
    f.Bind("checked_at", self.CheckedAt);
    f.Bind("complete", self.Complete);
  }
  bool operator==(const IngressResult&) const = default;
};

// A results post of a prober: the results of one address (null when it had
// no checks to make), or [] with the reports of what it dropped.
struct IngressResults {
  std::optional<std::vector<IngressResult>> Results;
  HeldReports Held;
  template <typename Self, typename F>
  static void bindFields(Self& self, F& f) {
    f.Bind("results", self.Results);
    BindHeld(self.Held, f);
  }
  bool operator==(const IngressResults&) const = default;
};

}  // namespace wire
