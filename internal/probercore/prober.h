// The site prober: registers its site with tolvane, then at every poll sends
// a heartbeat, fetches the addresses the site must probe, checks each one
// inbound (TCP per port, the SSH banner on 22, TLS handshakes, ICMP echo)
// and posts the results, the last one of each address marked complete.
//
// Everything runs on the task that calls Run: registration, heartbeats,
// fetching, every check and every post. No lock is needed.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/apiclient/client.h"
#include "internal/apiclient/reports.h"
#include "internal/apiclient/token_gate.h"
#include "internal/checkrunner/checks.h"
#include "internal/config/prober.h"
#include "internal/inbound/tls.h"
#include "internal/platform/clock.h"
#include "internal/platform/context.h"
#include "internal/platform/errors.h"
#include "internal/platform/log.h"
#include "internal/wire/prober_bodies.h"

namespace probercore {

// One address to probe, as tolvane lists it for the site; a reply is a
// list of them (wire::Decode into a std::vector<Assignment>).
using Assignment = wire::ProberAssignment;

// One check of an address: its kind and the parameters the check needs.
struct PlannedCheck {
  enum class Kind { TCP, SSH, TLS, ICMP };
  Kind kind = Kind::TCP;
  int64_t port = 0;     // TCP and TLS
  std::string version;  // TLS: "1.2", "1.3" or "" (any)

  bool operator==(const PlannedCheck&) const = default;
};

// The checks of one address in the order they run: TCP for each port in
// order, the SSH banner right after port 22, then the TLS checks of the
// default rule (inbound::EffectiveTLSChecks), then ICMP when asked for.
std::vector<PlannedCheck> PlanChecks(const Assignment& a);

// What the program's environment may replace (tests).
struct Options {
  // The machine's host name, sent at registration; empty when it fails.
  // gethostname when not set.
  std::function<platform::Result<std::string>()> hostname;
  // The checks' resolver and SSH port.
  checkrunner::Options checks;
};

class Prober {
 public:
  // Waits after failed registrations: 3 s after the first, doubling, at most 30 s.
  static constexpr platform::Duration kFirstRetryWait = std::chrono::seconds(3);
  static constexpr platform::Duration kMaxRetryWait = std::chrono::seconds(30);

  // `cfg` must have passed config::LoadProber (a positive poll interval).
  Prober(config::Prober cfg, std::shared_ptr<const apiclient::Client> client, std::shared_ptr<platform::Logger> log,
         Options opts = {});

  // Registers (retrying for ever), then polls at once and at every tick of
  // the poll interval on the context's clock, until the context ends; returns
  // the context's error then. A poll that overruns its period leaves at most
  // one tick pending. A stop in the middle of a poll ends it before the next
  // check: the address being probed is not posted.
  platform::Status Run(const platform::ContextPtr& ctx);

  // One poll: a heartbeat (its failure ends the poll), the assignment list
  // (its failure ends the poll), then every address in the list's order. Before
  // each address after the first, another heartbeat once a poll interval has
  // passed since the last one, so that a long poll does not make the site
  // look gone; its failure is logged and the poll goes on.
  //
  // Results whose post found no answer, a server error (5xx) or a refused
  // token are kept and posted again, without probing again, by the polls
  // that still list the same assignment (the same attempt of the address
  // under the same settings). A list without it drops them: when the
  // attempt is still listed under other settings it is probed again;
  // otherwise the attempt is over, and a report of what was dropped goes to
  // tolvane (the `dropped` list of a results post), at once and, until
  // tolvane takes it, at later polls. When tolvane does not name the
  // attempt, nothing is kept: no list could tell one attempt from the next,
  // so the address is probed again while it is listed. What tolvane answers
  // it refused of a post is logged with why.
  //
  // While tolvane refuses the agent token (TokenGate), results are neither
  // posted nor probed for addresses without kept results; heartbeats and
  // lists go on, so that what is kept is dropped when the address leaves
  // the list, and the first post after the wait finds out whether the
  // token is accepted again.
  void PollOnce(const platform::ContextPtr& ctx);

 private:
  platform::Status registerWithRetry(const platform::ContextPtr& ctx);
  platform::Status registerOnce(const platform::ContextPtr& ctx);
  platform::Status heartbeat(const platform::ContextPtr& ctx);
  void probeOne(const platform::ContextPtr& ctx, const Assignment& a);
  // Posts one address's results body; keeps it when the post may go through
  // later.
  void postResults(const platform::ContextPtr& ctx, const Assignment& a, wire::IngressResults body);
  // Forgets kept results whose assignment is not in `list`, with a report
  // for those whose attempt is not listed any more.
  void dropKeptNotIn(const std::vector<Assignment>& list);
  // Posts the reports of dropped results that tolvane has not taken yet.
  void sendDroppedReports(const platform::ContextPtr& ctx);
  // A post that needs the agent token, through the gate; the call is not
  // made (a failure of no status) while the gate is closed.
  platform::Result<bool> postWithToken(const platform::ContextPtr& ctx, const wire::IngressResults& body);
  checkrunner::Result runCheck(const platform::ContextPtr& ctx, const Assignment& a, const PlannedCheck& c) const;

  const config::Prober cfg_;
  const std::shared_ptr<const apiclient::Client> client_;
  const std::shared_ptr<platform::Logger> log_;
  const platform::Duration first_retry_ = kFirstRetryWait;
  const platform::Duration max_retry_ = kMaxRetryWait;
  const Options opts_;

  // A results body not taken by tolvane yet, with the assignment it answers.
  struct Kept {
    Assignment assignment;
    wire::IngressResults body;
  };
  // By queue item id; only ids of the last list fetched, so at most one entry
  // per address tolvane lists for this site.
  std::map<int64_t, Kept> kept_;
  // Reports of dropped results not taken by tolvane yet.
  apiclient::DroppedReports dropped_;
  apiclient::TokenGate gate_;
};

// The HTTP time limit of the prober's client: tcp_timeout_seconds plus 5 s
// when that is positive, else 15 s.
platform::Duration ClientTimeout(const config::Prober& cfg);

}  // namespace probercore
