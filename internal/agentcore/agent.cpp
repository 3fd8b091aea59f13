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

const char* kindName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::object:
      return "object";
    default:
      return "number";
  }
}

platform::Error typeError(const nlohmann::json& v, std::string_view key, std::string_view type) {
  return platform::Errorf("json: cannot unmarshal {} into field {} of type {}", kindName(v), key, type);
}

// Readers of one object key: absent or null leaves `out` as it is.
Status readInt(const nlohmann::json& obj, std::string_view key, int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return platform::OK();
  if (it->is_number_integer() && !(it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX))) {
    out = it->get<int64_t>();
    return platform::OK();
  }
  return Fail(typeError(*it, key, "int64"));
}

Status readText(const nlohmann::json& obj, std::string_view key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return platform::OK();
  if (!it->is_string()) return Fail(typeError(*it, key, "string"));
  out = it->get<std::string>();
  return platform::OK();
}

Status readBool(const nlohmann::json& obj, std::string_view key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return platform::OK();
  if (!it->is_boolean()) return Fail(typeError(*it, key, "bool"));
  out = it->get<bool>();
  return platform::OK();
}

Status requireObject(const nlohmann::json& v, std::string_view type) {
  if (v.is_object() || v.is_null()) return platform::OK();
  return Fail(platform::Errorf("json: cannot unmarshal {} into value of type {}", kindName(v), type));
}

// The registration reply; decoded to check it, not used further.
Status decodeRegisterResp(const nlohmann::json& v) {
  PLATFORM_RETURN_IF_ERROR(requireObject(v, "registerResp"));
  if (v.is_null()) return platform::OK();
  bool ok = false;
  int64_t poll = 0;
  PLATFORM_RETURN_IF_ERROR(readBool(v, "ok", ok));
  return readInt(v, "poll_interval_seconds", poll);
}

}  // namespace

platform::Duration secondsOf(int64_t s) { return platform::CappedSeconds(s); }

Status DecodeAssignment(const nlohmann::json& v, Assignment& out) {
  PLATFORM_RETURN_IF_ERROR(requireObject(v, "assignmentResp"));
  if (v.is_null()) return platform::OK();
  PLATFORM_RETURN_IF_ERROR(readInt(v, "ip_id", out.IPID));
  PLATFORM_RETURN_IF_ERROR(readText(v, "ip_address", out.IPAddress));
  PLATFORM_RETURN_IF_ERROR(readText(v, "phase", out.Phase));
  PLATFORM_RETURN_IF_ERROR(readInt(v, "attempt", out.Attempt));
  auto cc = v.find("check_config");
  if (cc == v.end() || cc->is_null()) return platform::OK();
  if (!cc->is_array()) return Fail(typeError(*cc, "check_config", "[]checkConfigDTO"));
  out.Checks.clear();
  for (const auto& entry : *cc) {
    CheckConfig c;
    PLATFORM_RETURN_IF_ERROR(requireObject(entry, "checkConfigDTO"));
    if (!entry.is_null()) {
      PLATFORM_RETURN_IF_ERROR(readText(entry, "type", c.Type));
      auto t = entry.find("targets");
      if (t != entry.end() && !t->is_null()) {
        if (!t->is_array()) return Fail(typeError(*t, "targets", "[]string"));
        for (const auto& target : *t) {
          if (!target.is_string()) return Fail(typeError(target, "targets", "string"));
          c.Targets.push_back(target.get<std::string>());
        }
      }
    }
    out.Checks.push_back(std::move(c));
  }
  return platform::OK();
}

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
  nlohmann::ordered_json body = {
      {"validator_id", cfg_.ValidatorID},
      {"hostname", hostnameOrDefault(opts_.hostname)},
      {"agent_version", kAgentVersion},
  };
  auto r = client_.Do(ctx, "POST", "/api/v1/agents/register", body, decodeRegisterResp);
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
  nlohmann::ordered_json body = {{"local_state", busy_.load() ? "checking" : "idle"}};
  auto r = client_.Do(ctx, "POST", path("heartbeat"), body);
  gate_.NoteUngated("heartbeat", r);
  if (!r) return Fail(r.error());
  return platform::OK();
}

void Agent::pollOnce(const ContextPtr& ctx) {
  Assignment a;
  auto got = client_.Do(ctx, "GET", path("assignment"), std::nullopt,
                        [&a](const nlohmann::json& v) { return DecodeAssignment(v, a); });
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

nlohmann::ordered_json eventBody(int64_t ip_id, int64_t attempt, const std::string& type, const std::string& payload) {
  nlohmann::ordered_json body = {{"event_type", type}, {"ip_id", ip_id}};
  if (attempt != 0) body["attempt"] = attempt;
  body["payload"] = payload;
  return body;
}

void Agent::postEvent(const ContextPtr& ctx, const Assignment& a, const std::string& type,
                      const std::string& payload) {
  (void)sendEvent(ctx, eventBody(a.IPID, a.Attempt, type, payload));
}

Agent::PostOutcome Agent::sendEvent(const ContextPtr& ctx, const nlohmann::ordered_json& body) {
  return postWithToken(ctx, "events", body, "post event", {Attr("type", body.value("event_type", ""))});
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
