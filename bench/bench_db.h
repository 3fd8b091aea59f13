// The generated database the store benchmark runs on.
//
// Shape (defaults): 100,000 registered addresses in 40 groups of 2,500. Group
// g is checked in runs g+1, g+41, g+81, g+121 and g+161, one cycle each, so
// 200 finalized runs hold 2,500 run results apiece and every address has five
// checked cycles of 20 checks (8 egress: https to four targets, icmp to two,
// ssh to two; 12 ingress: tcp-22, tcp-443, tls-443 and icmp from three
// sites): 10,000,000 checks. Failures follow fixed per-check rates (a flaky
// cdn target, a filtered port 22 at site 2, some TLS handshakes, dead cycles)
// drawn from a hash, so every build is the same. Run 201 is open: 10,000
// addresses queued (the first ones with self-check failures on one validator
// and a diagnostic hold) and 16 in the active states on validators 1..16.
// 1,000 subnets: 900 /24s, 60 /20s, 20 IPv6 /48s and 20 empty /16s; 2% of the
// addresses are IPv6 and 2% lie outside every subnet.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/db/subnets.h"
#include "internal/platform/clock.h"
#include "internal/platform/errors.h"

namespace bench {

struct Shape {
  int64_t addresses = 100000;  // a multiple of runs / cycles, at most 254,000
  int64_t runs = 200;          // finalized runs, a multiple of cycles
  int64_t cycles = 5;          // checked cycles per address
  int64_t queued = 10000;      // queued rows of the open run (every tenth address)
  int64_t active = 16;         // active rows of the open run, at most 16

  int64_t groups() const { return runs / cycles; }
  int64_t perRun() const { return addresses / groups(); }
  int64_t openRun() const { return runs + 1; }
  int64_t checks() const { return addresses * cycles * 20; }
};

// Bump when the generated data changes, so that an older file is rebuilt.
inline constexpr int kGeneratorVersion = 1;

inline constexpr int kValidators = 20;
// The idle validator with a port that claims in the claim benchmark.
inline constexpr std::string_view kClaimValidator = "validator-17";
// An idle validator whose heartbeat is the small write of the latency benchmark.
inline constexpr std::string_view kHeartbeatValidator = "validator-18";

// The text of the address with this registry id.
std::string AddressOf(int64_t registry_id);
// The 1,000 configured subnets.
std::vector<db::Subnet> GeneratedSubnets();
// When run `run` (1-based; the open run is shape.openRun()) started.
platform::WallTime RunStart(int64_t run);

struct BuildReport {
  bool built = false;  // false: an existing file was reused
  double seconds = 0;  // build time
  std::string reason;  // why it was built
};

// Makes sure `path` holds the generated database of this shape at the
// store's current schema: reuses the file when its side file of parameters
// (path + ".params") matches, else builds it from scratch. `force` rebuilds.
platform::Result<BuildReport> EnsureDatabase(const std::string& path, const Shape& shape, bool force);

}  // namespace bench
