#include "internal/probercore/prober.h"

#include <unistd.h>

#include <algorithm>
#include <climits>

#include "internal/platform/duration.h"
#include "internal/platform/tick_wait.h"
#include "internal/platform/timetext.h"

namespace probercore {

using platform::Attr;
using platform::ContextPtr;
using platform::ErrAttr;
using platform::Status;
using nlohmann::json;

namespace {

// A number of the wire as the int the checks take; out of range gives -1,
// which no check can use.
int narrow(int64_t v) { return v < INT_MIN || v > INT_MAX ? -1 : static_cast<int>(v); }

platform::Result<std::string> systemHostname() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return platform::Fail(platform::Error("gethostname failed"));
  return std::string(buf);
}

wire::IngressResult resultOf(const Assignment& a, const checkrunner::Result& r) {
  return {a.IPID,      wire::KnownAttempt(a.Attempt), a.IPAddress, r.CheckType, r.Success, r.LatencyMS,
          r.Detail, platform::FormatTimeText(r.CheckedAt), false};
}

}  // namespace

std::vector<PlannedCheck> PlanChecks(const Assignment& a) {
  using Kind = PlannedCheck::Kind;
  std::vector<PlannedCheck> plan;
  for (int64_t port : a.Ports) {
    plan.push_back({Kind::TCP, port, ""});
    if (port == 22) plan.push_back({Kind::SSH, 22, ""});
  }
  for (const inbound::TLSCheck& c : inbound::EffectiveTLSChecks(a.Ports, a.TLSChecks)) {
    plan.push_back({Kind::TLS, c.Port, c.Version});
  }
  if (a.ICMP) plan.push_back({Kind::ICMP, 0, ""});
  return plan;
}

platform::Duration ClientTimeout(const config::Prober& cfg) {
  const int64_t tcp = cfg.Checks.TCPTimeoutSeconds;
  if (tcp <= 0) return std::chrono::seconds(15);
  return platform::CappedSeconds(tcp) + std::chrono::seconds(5);
}

Prober::Prober(config::Prober cfg, std::shared_ptr<const apiclient::Client> client,
               std::shared_ptr<platform::Logger> log, Options opts)
    : cfg_(std::move(cfg)),
      client_(std::move(client)),
      log_(std::move(log)),
      opts_(std::move(opts)),
      dropped_(log_),
      gate_(cfg_.TolvaneTokenEnv, log_, platform::CappedSeconds(cfg_.PollIntervalSeconds)) {}

Status Prober::Run(const ContextPtr& ctx) {
  PLATFORM_RETURN_IF_ERROR(registerWithRetry(ctx));

  PollOnce(ctx);
  {
    platform::TickWait poll(ctx->clock(), platform::CappedSeconds(cfg_.PollIntervalSeconds));
    while (poll.Wait(ctx)) PollOnce(ctx);
  }
  return platform::Fail(*ctx->Err());
}

Status Prober::registerWithRetry(const ContextPtr& ctx) {
  platform::Duration wait = first_retry_;
  for (;;) {
    auto st = registerOnce(ctx);
    if (st) return platform::OK();
    if (ctx->Done()) return platform::Fail(*ctx->Err());
    log_->Warn("registration failed, will retry", {ErrAttr(st.error()), Attr("retry_in", wait)});
    PLATFORM_RETURN_IF_ERROR(platform::Sleep(ctx, wait));
    wait = std::min(wait * 2, max_retry_);
  }
}

Status Prober::registerOnce(const ContextPtr& ctx) {
  std::string hostname;
  auto read = opts_.hostname ? opts_.hostname() : systemHostname();
  if (read) hostname = std::move(*read);
  const wire::ProberRegistration body{cfg_.SiteID, hostname};
  auto got = client_->Do(ctx, "POST", "/api/v1/probers/register", wire::Encode(body));
  if (!got) return platform::Fail(got.error());
  log_->Info("registered", {Attr("site_id", cfg_.SiteID)});
  return platform::OK();
}

Status Prober::heartbeat(const ContextPtr& ctx) {
  auto got = client_->Do(ctx, "POST", apiclient::ProberPath(cfg_.SiteID, "heartbeat"));
  gate_.NoteUngated("heartbeat", got);
  if (!got) return platform::Fail(got.error());
  return platform::OK();
}

void Prober::PollOnce(const ContextPtr& ctx) {
  platform::Clock& clock = ctx->clock();
  const platform::Duration period = platform::CappedSeconds(cfg_.PollIntervalSeconds);
  // Failures caused by the stop itself are not logged: the program is
  // ending; a refused token is said once, by the gate, for every route.
  auto logFailure = [&](const char* msg, const platform::Error& err) {
    if (!ctx->Done() && !apiclient::TokenRefused(err)) log_->Error(msg, {ErrAttr(err)});
  };

  platform::MonoTime last_heartbeat = clock.Mono();
  if (auto st = heartbeat(ctx); !st) return logFailure("heartbeat", st.error());

  std::vector<Assignment> list;
  auto got = client_->Do(ctx, "GET", apiclient::ProberPath(cfg_.SiteID, "assignments"), std::nullopt,
                         [&list](const json& v) { return wire::Decode(v, list); });
  gate_.NoteUngated("assignments", got);
  if (!got) return logFailure("get assignments", got.error());
  dropKeptNotIn(list);
  sendDroppedReports(ctx);

  for (size_t i = 0; i < list.size(); i++) {
    if (ctx->Done()) return;
    if (i > 0 && clock.Mono() - last_heartbeat >= period) {
      last_heartbeat = clock.Mono();
      if (auto st = heartbeat(ctx); !st) logFailure("heartbeat", st.error());
    }
    // Nothing could be posted now: what is kept stays, and nothing is probed.
    if (!gate_.Open(clock.Mono())) continue;
    // An address whose results are kept is not probed again: they go again.
    if (auto it = kept_.find(list[i].IPID); it != kept_.end()) {
      wire::IngressResults body = std::move(it->second.body);
      kept_.erase(it);
      postResults(ctx, list[i], std::move(body));
      continue;
    }
    probeOne(ctx, list[i]);
  }
}

void Prober::dropKeptNotIn(const std::vector<Assignment>& list) {
  for (auto it = kept_.begin(); it != kept_.end();) {
    const Assignment& a = it->second.assignment;
    if (std::find(list.begin(), list.end(), a) != list.end()) {
      ++it;
      continue;
    }
    log_->Warn("kept results dropped", {Attr("ip", a.IPAddress), Attr("ip_id", a.IPID), Attr("attempt", a.Attempt)});
    // The same attempt under other settings is probed again; otherwise the
    // attempt is over, and tolvane hears what it did not get.
    const bool relisted = std::any_of(list.begin(), list.end(), [&](const Assignment& l) {
      return l.IPID == a.IPID && l.Attempt == a.Attempt;
    });
    if (!relisted) {
      const auto& results = it->second.body.Results;
      dropped_.Add(a.IPID, a.Attempt, results ? static_cast<int64_t>(results->size()) : 0, 0,
                   results && !results->empty() && results->back().Complete);
    }
    it = kept_.erase(it);
  }
}

void Prober::sendDroppedReports(const ContextPtr& ctx) {
  if (dropped_.empty()) return;
  auto got = postWithToken(ctx, wire::IngressResults{std::vector<wire::IngressResult>{}, dropped_.Held()});
  if (got || (!apiclient::Retryable(got.error()) && !apiclient::TokenRefused(got.error()))) {
    if (!got) log_->Error("post dropped report", {ErrAttr(got.error())});
    dropped_.Clear();
  }
}

platform::Result<bool> Prober::postWithToken(const ContextPtr& ctx, const wire::IngressResults& body) {
  return gate_.Do(ctx, *client_, "POST", apiclient::ProberPath(cfg_.SiteID, "results"), wire::Encode(body),
                  apiclient::LogRefusedResults(log_));
}

checkrunner::Result Prober::runCheck(const ContextPtr& ctx, const Assignment& a, const PlannedCheck& c) const {
  const platform::Duration tcp_timeout = platform::CappedSeconds(cfg_.Checks.TCPTimeoutSeconds);
  switch (c.kind) {
    case PlannedCheck::Kind::TCP:
      return checkrunner::TCPConnect(a.IPAddress, narrow(c.port), tcp_timeout, opts_.checks)(ctx);
    case PlannedCheck::Kind::SSH:
      return checkrunner::SSHBanner(a.IPAddress, tcp_timeout, opts_.checks)(ctx);
    case PlannedCheck::Kind::TLS:
      return checkrunner::TLSHandshake(a.IPAddress, narrow(c.port), c.version, tcp_timeout, opts_.checks)(ctx);
    case PlannedCheck::Kind::ICMP:
      break;
  }
  return checkrunner::ICMPEcho(a.IPAddress, narrow(cfg_.Checks.ICMPCount),
                               platform::CappedSeconds(cfg_.Checks.ICMPTimeoutSeconds), opts_.checks)(ctx);
}

void Prober::probeOne(const ContextPtr& ctx, const Assignment& a) {
  // An address without checks posts a null list: its completion.
  wire::IngressResults body;
  for (const PlannedCheck& c : PlanChecks(a)) {
    if (ctx->Done()) return;
    if (!body.Results) body.Results.emplace();
    body.Results->push_back(resultOf(a, runCheck(ctx, a, c)));
  }
  // A check cut short by the stop would be reported as a failure of the
  // address; nothing is posted, and tolvane lists the address again.
  if (ctx->Done()) return;
  if (body.Results) body.Results->back().Complete = true;
  postResults(ctx, a, std::move(body));
}

void Prober::postResults(const ContextPtr& ctx, const Assignment& a, wire::IngressResults body) {
  auto got = postWithToken(ctx, body);
  if (got || ctx->Done()) return;
  // A refused token has had its one ERROR from the gate.
  const bool refused = apiclient::TokenRefused(got.error());
  if (!refused && !platform::Is(got.error(), apiclient::ErrHeldBack)) {
    log_->Error("post results", {Attr("ip", a.IPAddress), ErrAttr(got.error())});
  }
  // Kept only for an attempt tolvane named: without one, a later list of the
  // address could be another attempt's.
  if ((refused || apiclient::Retryable(got.error())) && a.Attempt != 0) kept_[a.IPID] = Kept{a, std::move(body)};
}

}  // namespace probercore
