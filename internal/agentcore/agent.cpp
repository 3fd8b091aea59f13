#include "internal/agentcore/agent.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <thread>
#include <utility>

#include "internal/agentcore/internal.h"
#include "internal/platform/duration.h"
#include "internal/platform/tick_wait.h"

namespace agentcore {

using platform::Attr;
using platform::ContextPtr;
using platform::ErrAttr;
using platform::Fail;
using platform::Status;

namespace {

constexpr std::string_view kAgentVersion = "dev";

platform::Result<std::string> systemHostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return Fail(platform::Error("gethostname failed"));
  return std::string(buf);
}

std::string hostnameOrDefault(const std::function<platform::Result<std::string>()>& hostname) {
  auto h = hostname ? hostname() : systemHostname();
  if (!h || h->empty()) return "unknown";
  return *h;
}

}  // namespace

platform::Duration secondsOf(int64_t s) { return platform::CappedSeconds(s); }

Agent::Agent(config::Pellick cfg, apiclient::Client client, std::shared_ptr<platform::Logger> log, Options opts)
    : cfg_(std::move(cfg)),
      client_(std::move(client)),
      log_(std::move(log)),
      opts_(std::move(opts)),
      echoClient_(std::make_shared<platform::HTTPClient>()),
      dropped_(log_),
      gate_(cfg_.TolvaneTokenEnv, log_, secondsOf(cfg_.PollIntervalSeconds)) {}

std::string Agent::path(std::string_view route) const { return apiclient::AgentPath(cfg_.ValidatorID, route); }

Status Agent::Run(const ContextPtr& ctx) {
  PLATFORM_RETURN_IF_ERROR(registerWithRetry(ctx));
  const ContextPtr hbCtx = platform::Context::WithCancel(ctx);
  std::thread heartbeat([this, hbCtx] { heartbeatLoop(hbCtx); });
  pollOnce(ctx);
  {
    platform::TickWait poll(ctx->clock(), secondsOf(cfg_.PollIntervalSeconds));
    while (poll.Wait(ctx)) pollOnce(ctx);
  }
  hbCtx->Cancel();
  heartbeat.join();
  return Fail(*ctx->Err());
}

Status Agent::registerWithRetry(const ContextPtr& ctx) {
  platform::Duration wait = registerRetryInitial;
  for (;;) {
    auto s = registerAgent(ctx);
    if (s) return platform::OK();
    if (ctx->Done()) return Fail(*ctx->Err());
    log_->Warn("registration failed, will retry", {ErrAttr(s.error()), Attr("retry_in", wait)});
    PLATFORM_RETURN_IF_ERROR(platform::Sleep(ctx, wait));
    wait = std::min(wait * 2, registerRetryMax);
  }
}

Status Agent::registerAgent(const ContextPtr& ctx) {
  const wire::AgentRegistration body{cfg_.ValidatorID, hostnameOrDefault(opts_.hostname), std::string(kAgentVersion)};
  // The reply is decoded to check it; the poll interval stays the configured one.
  wire::RegisteredReply reply;
  auto r = client_.Do(ctx, "POST", "/api/v1/agents/register", wire::Encode(body),
                      [&reply](const nlohmann::json& v) { return wire::Decode(v, reply); });
  if (!r) return Fail(r.error());
  log_->Info("registered", {Attr("validator_id", cfg_.ValidatorID)});
  return platform::OK();
}

void Agent::heartbeatLoop(const ContextPtr& ctx) {
  // A refused token is said once, by the gate, for every route.
  auto beat = [&] {
    if (auto s = sendHeartbeat(ctx); !s && !ctx->Done() && !apiclient::TokenRefused(s.error())) {
      log_->Error("heartbeat", {ErrAttr(s.error())});
    }
  };
  beat();
  platform::TickWait tick(ctx->clock(), secondsOf(cfg_.PollIntervalSeconds));
  while (tick.Wait(ctx)) beat();
}

Status Agent::sendHeartbeat(const ContextPtr& ctx) {
  const wire::Heartbeat body{busy_.load() ? "checking" : "idle", ""};
  auto r = client_.Do(ctx, "POST", path("heartbeat"), wire::Encode(body));
  gate_.NoteUngated("heartbeat", r);
  if (!r) return Fail(r.error());
  return platform::OK();
}

void Agent::pollOnce(const ContextPtr& ctx) {
  Assignment a;
  auto got = client_.Do(ctx, "GET", path("assignment"), std::nullopt,
                        [&a](const nlohmann::json& v) { return wire::Decode(v, a); });
  // A refused token is said once, by the gate, for every route.
  if (gate_.NoteUngated("assignment", got)) return;
  if (!got) {
    // A poll cut short by the stop is not a failure: the program is ending.
    if (!ctx->Done()) log_->Error("get assignment", {ErrAttr(got.error())});
    return;
  }
  if (!*got) {
    lastHandledIPID_ = 0;
    lastHandledAttempt_ = 0;
    pendingSelfCheck_.reset();
    dropUnsent();
    sendDroppedReports(ctx);
    return;
  }
  // Only a finished run is not repeated: an address handed out again for its
  // self-check (a requeue keeps the queue item's id) is self-checked again.
  // While the same attempt of the finished one is still handed out for its
  // checks, what tolvane did not take of it yet goes again, without running
  // the checks again; it never goes to another attempt.
  if (a.IPID == lastHandledIPID_ && a.Attempt == lastHandledAttempt_ && a.Phase == kPhaseChecking) {
    sendDroppedReports(ctx);
    if (unsent_ && sendUnsent(ctx, *unsent_)) {
      log_->Info("kept reports sent", {Attr("ip_id", a.IPID)});
      unsent_.reset();
    }
    return;
  }
  dropUnsent();
  sendDroppedReports(ctx);
  // An unanswered self-check report belongs to the attempt it was made in.
  std::optional<SelfCheckReport> pending = std::exchange(pendingSelfCheck_, std::nullopt);
  if (pending && (pending->ipID != a.IPID || pending->attempt != a.Attempt)) {
    log_->Info("unanswered self-check report dropped: tolvane hands out another attempt",
               {Attr("ip_id", pending->ipID), Attr("attempt", pending->attempt)});
    pending.reset();
  }
  // Nothing of a self-check or a run could reach tolvane now.
  if (!gate_.Open(ctx->clock().Mono())) {
    pendingSelfCheck_ = std::move(pending);
    return;
  }

  busy_.store(true);
  struct BusyGuard {
    std::atomic<bool>& flag;
    ~BusyGuard() { flag.store(false); }
  } guard{busy_};
  if (a.Phase == kPhaseAwaitingSelfCheck) {
    if (pending) {
      deliverSelfCheck(ctx, a, std::move(*pending));
    } else {
      handleSelfCheckAndRun(ctx, a);
    }
  } else if (a.Phase == kPhaseChecking) {
    // With a report pending, tolvane took it and its answer was lost.
    if (pending) {
      selfCheckAnswered(ctx, a, *pending);
    } else {
      runChecks(ctx, a);
    }
  }
}

wire::AgentEvent eventBody(int64_t ip_id, int64_t attempt, const std::string& type, const std::string& payload) {
  return {type, ip_id, wire::KnownAttempt(attempt), payload};
}

void Agent::postEvent(const ContextPtr& ctx, const Assignment& a, const std::string& type,
                      const std::string& payload) {
  (void)sendEvent(ctx, eventBody(a.IPID, a.Attempt, type, payload));
}

Agent::PostOutcome Agent::sendEvent(const ContextPtr& ctx, const wire::AgentEvent& body) {
  return postWithToken(ctx, "events", wire::Encode(body), "post event", {Attr("type", body.EventType)});
}

Agent::PostOutcome Agent::postWithToken(const ContextPtr& ctx, std::string_view route,
                                        const nlohmann::ordered_json& body, std::string_view what,
                                        std::vector<platform::Attr> attrs, const apiclient::ReplyDecoder& out) {
  auto r = gate_.Do(ctx, client_, "POST", path(route), body, out);
  if (r) return PostOutcome::Posted;
  // The gate has said it once for a refused token, and held-back posts made
  // no call.
  const bool refused = apiclient::TokenRefused(r.error());
  if (!refused && !platform::Is(r.error(), apiclient::ErrHeldBack) && !ctx->Done()) {
    attrs.push_back(ErrAttr(r.error()));
    log_->Log(platform::Level::Error, what, attrs);
  }
  return refused || apiclient::Retryable(r.error()) ? PostOutcome::Retry : PostOutcome::Dropped;
}

}  // namespace agentcore
