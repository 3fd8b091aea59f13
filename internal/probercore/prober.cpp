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
using nlohmann::ordered_json;

namespace {

platform::Error fieldError(const char* key, const char* want) {
  return platform::Errorf("{}: want {}", key, want);
}

// A key that is absent or null keeps the zero value, as in the other decoders
// of tolvane's replies.
const json* member(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

Status decodeInt(const json& obj, const char* key, int64_t& out) {
  const json* v = member(obj, key);
  if (!v) return platform::OK();
  if (!v->is_number_integer()) return platform::Fail(fieldError(key, "a whole number"));
  if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
    return platform::Fail(fieldError(key, "a whole number"));
  }
  out = v->get<int64_t>();
  return platform::OK();
}

Status decodeAssignment(const json& v, Assignment& a) {
  if (!v.is_object()) return platform::Fail(platform::Error("assignment: want an object"));
  PLATFORM_RETURN_IF_ERROR(decodeInt(v, "ip_id", a.IPID));
  PLATFORM_RETURN_IF_ERROR(decodeInt(v, "attempt", a.Attempt));
  if (const json* s = member(v, "ip_address")) {
    if (!s->is_string()) return platform::Fail(fieldError("ip_address", "a text"));
    a.IPAddress = s->get<std::string>();
  }
  if (const json* b = member(v, "icmp")) {
    if (!b->is_boolean()) return platform::Fail(fieldError("icmp", "true or false"));
    a.ICMP = b->get<bool>();
  }
  if (const json* ports = member(v, "ports")) {
    if (!ports->is_array()) return platform::Fail(fieldError("ports", "a list"));
    for (const json& p : *ports) {
      if (!p.is_number_integer() || (p.is_number_unsigned() && p.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))) {
        return platform::Fail(fieldError("ports", "a list of whole numbers"));
      }
      a.Ports.push_back(p.get<int64_t>());
    }
  }
  // Absent and null both mean "no list"; [] is a list without checks.
  if (const json* tls = member(v, "tls_checks")) {
    if (!tls->is_array()) return platform::Fail(fieldError("tls_checks", "a list"));
    std::vector<inbound::TLSCheck> checks;
    try {
      for (const json& c : *tls) checks.push_back(c.is_null() ? inbound::TLSCheck{} : c.get<inbound::TLSCheck>());
    } catch (const json::exception&) {
      return platform::Fail(fieldError("tls_checks", "a list of {\"port\", \"version\"} objects"));
    }
    a.TLSChecks = std::move(checks);
  }
  return platform::OK();
}

// A number of the wire as the int the checks take; out of range gives -1,
// which no check can use.
int narrow(int64_t v) { return v < INT_MIN || v > INT_MAX ? -1 : static_cast<int>(v); }

platform::Result<std::string> systemHostname() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return platform::Fail(platform::Error("gethostname failed"));
  return std::string(buf);
}

ordered_json resultDTO(const Assignment& a, const checkrunner::Result& r) {
  ordered_json j;
  j["ip_id"] = a.IPID;
  if (a.Attempt != 0) j["attempt"] = a.Attempt;
  j["ip_address"] = a.IPAddress;
  j["check_type"] = r.CheckType;
  j["success"] = r.Success;
  j["latency_ms"] = r.LatencyMS;
  if (!r.Detail.empty()) j["detail"] = r.Detail;
  j["checked_at"] = platform::FormatTimeText(r.CheckedAt);
  j["complete"] = false;
  return j;
}

}  // namespace

platform::Result<std::vector<Assignment>> DecodeAssignments(const json& value) {
  std::vector<Assignment> list;
  if (value.is_null()) return list;
  if (!value.is_array()) return platform::Fail(platform::Error("want a list of assignments"));
  for (const json& v : value) {
    Assignment a;
    PLATFORM_RETURN_IF_ERROR(decodeAssignment(v, a));
    list.push_back(std::move(a));
  }
  return list;
}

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
  ordered_json body;
  body["site_id"] = cfg_.SiteID;
  body["hostname"] = hostname;
  auto got = client_->Do(ctx, "POST", "/api/v1/probers/register", body);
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
                         [&list](const json& v) -> Status {
                           PLATFORM_ASSIGN_OR_RETURN(list, DecodeAssignments(v));
                           return platform::OK();
                         });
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
      ordered_json body = std::move(it->second.body);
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
      const ordered_json& results = it->second.body["results"];
      dropped_.Add(a.IPID, a.Attempt, results.is_array() ? static_cast<int64_t>(results.size()) : 0, 0,
                   results.is_array() && !results.empty() && results.back().value("complete", false));
    }
    it = kept_.erase(it);
  }
}

void Prober::sendDroppedReports(const ContextPtr& ctx) {
  if (dropped_.empty()) return;
  auto got = postWithToken(ctx, dropped_.Body());
  if (got || (!apiclient::Retryable(got.error()) && !apiclient::TokenRefused(got.error()))) {
    if (!got) log_->Error("post dropped report", {ErrAttr(got.error())});
    dropped_.Clear();
  }
}

platform::Result<bool> Prober::postWithToken(const ContextPtr& ctx, const ordered_json& body) {
  return gate_.Do(ctx, *client_, "POST", apiclient::ProberPath(cfg_.SiteID, "results"), body,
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
  ordered_json results = nullptr;
  for (const PlannedCheck& c : PlanChecks(a)) {
    if (ctx->Done()) return;
    results.push_back(resultDTO(a, runCheck(ctx, a, c)));
  }
  // A check cut short by the stop would be reported as a failure of the
  // address; nothing is posted, and tolvane lists the address again.
  if (ctx->Done()) return;
  if (!results.is_null()) results.back()["complete"] = true;

  ordered_json body;
  body["results"] = std::move(results);
  postResults(ctx, a, std::move(body));
}

void Prober::postResults(const ContextPtr& ctx, const Assignment& a, ordered_json body) {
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
