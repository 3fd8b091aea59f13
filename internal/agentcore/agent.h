// pellick's agent: registration with tolvane, the heartbeat, the assignment
// poll, the self-check that proves the machine's egress address, and the
// egress run that checks outbound reachability from it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/apiclient/client.h"
#include "internal/apiclient/reports.h"
#include "internal/apiclient/token_gate.h"
#include "internal/checkrunner/checks.h"
#include "internal/config/pellick.h"
#include "internal/platform/context.h"
#include "internal/platform/errors.h"
#include "internal/platform/http_client.h"
#include "internal/platform/log.h"
#include "internal/wire/agent_bodies.h"

namespace agentcore {

// One entry of an assignment's check configuration, and tolvane's answer
// to the assignment poll, as the wire defines them.
using CheckConfig = wire::CheckConfig;
using Assignment = wire::AgentAssignment;

// The outcome of the self-check methods.
struct SelfCheckOutcome {
  std::string Detected;  // the last address any method returned; "" when none did
  std::string Detail;    // "matched (<method>)" or the failure lines joined by "; "
  bool Success = false;
};

// Whether the text is a private (10/8, 172.16/12, 192.168/16, fc00::/7),
// loopback or link-local unicast (169.254/16, fe80::/10) address.
bool isLocalAddr(std::string_view text);

// The host an ICMP or SSH target names: "https://" or "http://" taken off
// when more follows, then the text before the first "/" or ":".
std::string egressHost(std::string_view target);

// What the environment of the agent may replace; the defaults are the real
// machine's.
struct Options {
  // The machine's host name; "unknown" is sent when it fails or is empty.
  std::function<platform::Result<std::string>()> hostname;
  // Passed to every check (resolver, SSH port, CA file of HTTPS targets).
  checkrunner::Options checks;
  // The traceroute program (searched on PATH without a "/").
  std::string traceroute_program = "traceroute";
  // Waits between the tries of the final posts of an egress run (results,
  // traceroute events, completion); what is still unsent after them waits
  // for the next polls.
  std::vector<platform::Duration> final_post_waits = {std::chrono::seconds(1), std::chrono::seconds(2)};
};

// The agent of one validator machine. Run drives it; the steps it is made
// of are public so that tests can drive them one by one.
//
// Threads: Run's thread polls and runs the self-check and the egress run;
// the heartbeat thread reads only `busy` and the read-only members; an
// egress run adds a flusher and one thread per traceroute, and none of them
// outlives the run.
class Agent {
 public:
  Agent(config::Pellick cfg, apiclient::Client client, std::shared_ptr<platform::Logger> log, Options opts = {});

  // First wait after a failed registration, and the largest one.
  platform::Duration registerRetryInitial = std::chrono::seconds(3);
  platform::Duration registerRetryMax = std::chrono::seconds(30);

  // Registers (retrying), starts the heartbeat, then polls at once and at
  // every tick of the poll interval until the context ends. Returns the
  // context's error; the heartbeat thread has ended by then. Time runs on
  // the context's clock.
  platform::Status Run(const platform::ContextPtr& ctx);

  // Registration until it succeeds, with waits doubling from
  // registerRetryInitial up to registerRetryMax; the context's error when it
  // ends first.
  platform::Status registerWithRetry(const platform::ContextPtr& ctx);
  // One registration.
  platform::Status registerAgent(const platform::ContextPtr& ctx);
  // A heartbeat at once and at every tick until the context ends.
  void heartbeatLoop(const platform::ContextPtr& ctx);
  platform::Status sendHeartbeat(const platform::ContextPtr& ctx);
  // One poll of the assignment and its handling. Reports that tolvane did
  // not take at the end of a run go again while tolvane hands out the same
  // attempt of the address for its checks; anything else drops them, and a
  // report of what was dropped goes to tolvane (the `dropped` list of a
  // results post), at once and, until tolvane takes it, at later polls.
  // While tolvane refuses the agent token (TokenGate) no self-check and no
  // run starts; polls go on, so that what is kept is dropped once the
  // address is handed out no more.
  void pollOnce(const platform::ContextPtr& ctx);
  // The self-check of an assignment, its reports and, on success, the
  // egress run. The run starts only once tolvane has answered the
  // self-check's report: a report that found no answer (a server error, a
  // refused token) is sent again by the polls that still hand out the same
  // attempt awaiting its self-check, and a poll that hands it out for its
  // checks starts the run (tolvane took the report; its answer was lost).
  // When tolvane does not name the attempt, nothing is kept and the
  // self-check is made again.
  void handleSelfCheckAndRun(const platform::ContextPtr& ctx, const Assignment& a);
  // The configured methods against the assigned address.
  SelfCheckOutcome runSelfCheckMethods(const platform::ContextPtr& ctx, const std::string& assigned);
  platform::Result<std::string> detectViaTolvane(const platform::ContextPtr& ctx);
  platform::Result<std::string> detectViaIPEcho(const platform::ContextPtr& ctx);
  platform::Result<std::string> fetchIPEcho(const platform::ContextPtr& ctx, const std::string& url);
  // The egress run of an assignment; returns once every thread of the run
  // has ended and its reports were posted, or, when tolvane could not be
  // reached, kept for the next polls.
  void runChecks(const platform::ContextPtr& ctx, const Assignment& a);

  // Reports of an assignment; failures are logged and dropped.
  void postEvent(const platform::ContextPtr& ctx, const Assignment& a, const std::string& type,
                 const std::string& payload);

  // The queue item whose egress run this agent completed last; 0 for none.
  int64_t lastHandledIPID() const { return lastHandledIPID_; }
  bool busy() const { return busy_.load(); }

 private:
  struct Batch;
  // A self-check's report with what the run after it needs.
  struct SelfCheckReport {
    int64_t ipID = 0;
    int64_t attempt = 0;
    wire::SelfCheckReport body;
  };
  // Reports of one address that tolvane has not taken yet, in the order they
  // go: results, traceroute events, then the completion. The completion
  // waits until everything before it went through or was refused, so that
  // tolvane never closes the address's egress checks while some of its
  // results are still on their way.
  struct Unsent {
    int64_t ipID = 0;
    int64_t attempt = 0;
    std::vector<wire::EgressResult> results;
    std::vector<wire::AgentEvent> events;  // traceroute events
    bool complete = false;                       // the completion is still due

    bool empty() const { return results.empty() && events.empty() && !complete; }
  };
  enum class PostOutcome { Posted, Retry, Dropped };
  // Posts one results batch: Retry when it failed for a reason worth another
  // try (no answer, a 5xx, a refused token, or held back while tolvane
  // refuses the token), Dropped when tolvane refused it otherwise.
  PostOutcome postResults(const platform::ContextPtr& ctx, const std::vector<wire::EgressResult>& results);
  // Posts the self-check's report; once tolvane has answered it, goes on
  // as selfCheckAnswered does, else keeps it for the next polls (when the
  // attempt is known).
  void deliverSelfCheck(const platform::ContextPtr& ctx, const Assignment& a, SelfCheckReport report);
  // The agent's own self_check_result event, then the egress run after a
  // match, or the WARN of a failed self-check.
  void selfCheckAnswered(const platform::ContextPtr& ctx, const Assignment& a, const SelfCheckReport& report);
  PostOutcome postComplete(const platform::ContextPtr& ctx, int64_t ip_id, int64_t attempt);
  PostOutcome sendEvent(const platform::ContextPtr& ctx, const wire::AgentEvent& body);
  // A post that needs the agent token, through the gate, and what its
  // outcome means; a failure is logged as `what` with `attrs` unless the
  // gate speaks for it.
  PostOutcome postWithToken(const platform::ContextPtr& ctx, std::string_view route,
                            const nlohmann::ordered_json& body, std::string_view what,
                            std::vector<platform::Attr> attrs = {}, const apiclient::ReplyDecoder& out = nullptr);
  // Posts the reports of dropped data that tolvane has not taken yet.
  void sendDroppedReports(const platform::ContextPtr& ctx);
  // Posts what `u` holds in its order and removes what went through or was
  // refused; stops at the first failure worth another try. True when
  // nothing is left.
  bool sendUnsent(const platform::ContextPtr& ctx, Unsent& u);
  // Forgets the kept reports, with a report of them for tolvane: it hands
  // out something else now.
  void dropUnsent();
  void runTraceroute(const platform::ContextPtr& ctx, Batch& batch, const Assignment& a, const std::string& target);
  checkrunner::CheckFunc buildCheck(const std::string& type, const std::string& target);
  std::string path(std::string_view route) const;

  const config::Pellick cfg_;
  const apiclient::Client client_;
  const std::shared_ptr<platform::Logger> log_;
  const Options opts_;
  // The shared client of the echo services: redirects followed, no token.
  const std::shared_ptr<const platform::HTTPClient> echoClient_;
  int64_t lastHandledIPID_ = 0;       // polling thread only
  int64_t lastHandledAttempt_ = 0;    // polling thread only: the attempt of that run
  // Reports of the run of lastHandledIPID_ that could not be posted yet;
  // posted again by the polls that still hand out that address for its
  // checks. Polling thread only.
  std::optional<Unsent> unsent_;
  // The self-check report that found no answer, while the same attempt may
  // still await it. Polling thread only.
  std::optional<SelfCheckReport> pendingSelfCheck_;
  // Reports of dropped reports not taken by tolvane yet. Polling thread only.
  apiclient::DroppedReports dropped_;
  apiclient::TokenGate gate_;
  std::atomic<bool> busy_{false};
};

}  // namespace agentcore
