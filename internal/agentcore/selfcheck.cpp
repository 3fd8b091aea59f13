// The self-check: does the machine's outbound traffic leave with the
// floating IP that tolvane associated with it?
#include <array>
#include <sstream>

#include <fmt/format.h>

#include "internal/agentcore/agent.h"
#include "internal/agentcore/internal.h"
#include "internal/platform/ip.h"
#include "internal/platform/quote.h"
#include "internal/platform/url.h"

namespace agentcore {

using platform::ContextPtr;
using platform::Fail;

namespace {

constexpr std::string_view kMethodTolvane = "tolvane";
constexpr std::string_view kPrivateHint =
    " (tolvane sees a private address; it is reachable over the internal network, self-check via tolvane is not "
    "possible, use ip_echo)";
// The reply bytes read: the echo services' address text, tolvane's JSON.
constexpr size_t kEchoReadBytes = 256;
constexpr size_t kObservedReadBytes = 4096;
// Replies above this fail in the HTTP client; the reads above take less.
constexpr int64_t kReplyCap = int64_t{64} << 10;

// Equal as addresses when both texts are addresses (an IPv4-mapped IPv6
// address equals its IPv4 form), else equal as texts.
bool sameAddress(std::string_view a, std::string_view b) {
  auto pa = platform::IPAddr::Parse(a);
  auto pb = platform::IPAddr::Parse(b);
  // Both sides are unmapped, so the form in which a service writes an IPv4 address does not turn a
  // match into a mismatch.
  if (pa && pb) return pa->Unmap() == pb->Unmap();
  return a == b;
}

platform::Error notAnIP(std::string_view text) {
  return platform::Error("response is not a valid IP: " + platform::Quote(text));
}

}  // namespace

// Covers private, loopback and link-local ranges. runSelfCheckMethods uses it to add a hint to a
// failure line, so text that is no address just counts as not local.
bool isLocalAddr(std::string_view text) {
  auto ip = platform::IPAddr::Parse(text);
  if (!ip) return false;
  static const std::array<platform::IPPrefix, 8> kRanges = [] {
    std::array<platform::IPPrefix, 8> r;
    const std::array<const char*, 8> texts = {"10.0.0.0/8", "172.16.0.0/12",  "192.168.0.0/16", "fc00::/7",
                                              "127.0.0.0/8", "::1/128",       "169.254.0.0/16", "fe80::/10"};
    // The parse result is dereferenced unchecked, so each text must be a valid prefix; a new range
    // also needs the three array sizes raised together.
    for (size_t i = 0; i < texts.size(); i++) r[i] = *platform::IPPrefix::Parse(texts[i]);
    return r;
  }();
  // Without the unmapping, an IPv4-mapped private address would match none of the IPv4 ranges.
  const platform::IPAddr addr = ip->Unmap();
  for (const platform::IPPrefix& p : kRanges) {
    if (p.Contains(addr)) return true;
  }
  return false;
}

// Detects and reports first; from here the egress run is reached only through deliverSelfCheck and
// selfCheckAnswered, once tolvane has taken a successful report.
void Agent::handleSelfCheckAndRun(const ContextPtr& ctx, const Assignment& a) {
  postEvent(ctx, a, "config_received", "");
  // The overall deadline is the sum of the per-method ones: 3 methods at 10 seconds give 30. With
  // no methods the count is still 1, so the timeout does not shrink to zero.
  const int64_t methods = std::max<int64_t>(1, static_cast<int64_t>(cfg_.SelfCheck.Methods.size()));
  const ContextPtr checkCtx =
      platform::Context::WithTimeout(ctx, methods * secondsOf(cfg_.SelfCheck.TimeoutSeconds));
  const SelfCheckOutcome out = runSelfCheckMethods(checkCtx, a.IPAddress);
  checkCtx->Cancel();  // releases its timer; the reports and the run go on under ctx

  SelfCheckReport report;
  report.ipID = a.IPID;
  report.attempt = a.Attempt;
  report.body = {a.IPID, out.Detected, out.Success, out.Detail, wire::KnownAttempt(a.Attempt)};
  deliverSelfCheck(ctx, a, std::move(report));
}

// Takes the report by value so that an unanswered one can be moved into pendingSelfCheck_. Posted
// leads on to the egress run, Dropped ends here, and Retry leaves open whether tolvane has the
// report.
void Agent::deliverSelfCheck(const ContextPtr& ctx, const Assignment& a, SelfCheckReport report) {
  switch (postWithToken(ctx, "self-check", wire::Encode(report.body), "post self-check")) {
    case PostOutcome::Posted:
      selfCheckAnswered(ctx, a, report);
      return;
    case PostOutcome::Dropped:  // refused for good, and logged: tolvane does not take it
      return;
    case PostOutcome::Retry:
      break;
  }
  // tolvane may have taken it or not: no run until it says which.
  if (report.attempt == 0) {
    // Attempt 0 means not known, so the report could not be matched to an attempt later and is not
    // kept.
    log_->Warn("self-check report not answered: no egress run; the self-check is made again",
               {platform::Attr("ip", a.IPAddress), platform::Attr("ip_id", a.IPID)});
    return;
  }
  log_->Warn("self-check report not answered: no egress run yet; it goes again while the address awaits it",
             {platform::Attr("ip", a.IPAddress), platform::Attr("ip_id", a.IPID),
              platform::Attr("attempt", a.Attempt)});
  pendingSelfCheck_ = std::move(report);
}

// Must run only after tolvane has taken the report. The event goes out for either result, but a
// failed self-check stops short of runChecks.
void Agent::selfCheckAnswered(const ContextPtr& ctx, const Assignment& a, const SelfCheckReport& report) {
  postEvent(ctx, a, "self_check_result", report.body.Success ? R"({"success":true})" : R"({"success":false})");
  if (report.body.Success) {
    runChecks(ctx, a);
  } else {
    log_->Warn("self-check failed", {platform::Attr("ip", a.IPAddress), platform::Attr("detail", report.body.Detail)});
  }
}

// Tries the methods in configured order and stops at the first match, whose Detail drops the
// earlier failures. Without a match, Detail joins one line per method, and Detected holds the last
// address read: if the first method sees a wrong address and the second errors, the first one's
// address is still reported. With no methods, Detail stays empty.
SelfCheckOutcome Agent::runSelfCheckMethods(const ContextPtr& ctx, const std::string& assigned) {
  SelfCheckOutcome out;
  std::string failures;
  auto addLine = [&failures](const std::string& line) {
    if (!failures.empty()) failures += "; ";
    failures += line;
  };
  for (const std::string& method : cfg_.SelfCheck.Methods) {
    // A deadline of its own under the overall one, so a hanging method does not use up the time of
    // the next.
    const ContextPtr methodCtx = platform::Context::WithTimeout(ctx, secondsOf(cfg_.SelfCheck.TimeoutSeconds));
    // Any name but "tolvane" selects the echo services. Their error gets a prefix here; tolvane's
    // passes unchanged.
    platform::Result<std::string> got = method == kMethodTolvane ? detectViaTolvane(methodCtx) : [&] {
      auto r = detectViaIPEcho(methodCtx);
      if (!r) return platform::Result<std::string>(Fail(platform::Wrap("ip echo request failed", r.error())));
      return r;
    }();
    methodCtx->Cancel();
    if (!got) {
      addLine(method + ": " + got.error().text());
      continue;
    }
    if (sameAddress(*got, assigned)) {
      out.Detected = *got;
      out.Detail = "matched (" + method + ")";
      out.Success = true;
      return out;
    }
    out.Detected = *got;
    std::string line = fmt::format("{}: egress ip {} does not match assigned fip {}", method, platform::Quote(*got),
                                   platform::Quote(assigned));
    if (method == kMethodTolvane && isLocalAddr(*got)) line += kPrivateHint;
    addLine(line);
  }
  out.Detail = failures;
  return out;
}

platform::Result<std::string> Agent::detectViaTolvane(const ContextPtr& ctx) {
  std::string base = cfg_.TolvaneURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  platform::HTTPRequest req;
  req.url = base + apiclient::AgentPath(cfg_.ValidatorID, "observed-ip");
  if (auto parsed = platform::ParseURL(req.url); !parsed) return Fail(platform::Wrap("build request", parsed.error()));
  req.max_reply_bytes = kReplyCap;
  // A client of its own, dropped at the end: a fresh connection that no
  // keep-alive outlives, and never the agent token.
  const platform::HTTPClient own;
  auto reply = own.Do(ctx, req);
  if (!reply) return Fail(reply.error());
  if (reply->status < 200 || reply->status > 299) return Fail(platform::Errorf("unexpected status {}", reply->status));

  // The first JSON value of the first bytes; what follows it is not read.
  wire::ObservedIP observed;
  // The stream read throws on empty, malformed or cut-off JSON, while Decode returns its error;
  // both end as a "decode response" failure.
  try {
    std::istringstream in(reply->body.substr(0, kObservedReadBytes));
    nlohmann::ordered_json v;
    in >> v;
    if (auto st = wire::Decode(v, observed); !st) return Fail(platform::Wrap("decode response", st.error()));
  } catch (const std::exception& e) {
    return Fail(platform::Error(std::string("decode response: ") + e.what()));
  }
  const std::string& ip = observed.IP;
  if (!platform::IPAddr::Parse(ip)) return Fail(notAnIP(ip));
  return ip;
}

// The URLs share one method deadline, so a slow service leaves less time for the next. The first
// valid address is returned even if it is not the assigned one, as the comparison is left to
// runSelfCheckMethods. When all fail, only the last URL's error is kept.
platform::Result<std::string> Agent::detectViaIPEcho(const ContextPtr& ctx) {
  platform::Error last("no ip echo urls");
  for (const std::string& url : cfg_.SelfCheck.IPEchoURLs) {
    auto got = fetchIPEcho(ctx, url);
    if (got) return got;
    last = platform::Wrap(url, got.error());
  }
  return Fail(last);
}

platform::Result<std::string> Agent::fetchIPEcho(const ContextPtr& ctx, const std::string& url) {
  if (auto parsed = platform::ParseURL(url); !parsed) return Fail(platform::Wrap("build request", parsed.error()));
  platform::HTTPRequest req;
  req.url = url;
  req.redirects = platform::RedirectPolicy::Follow(10);
  req.max_reply_bytes = kReplyCap;
  auto reply = echoClient_->Do(ctx, req);
  if (!reply) return Fail(reply.error());
  if (reply->status >= 400) return Fail(platform::Errorf("unexpected status {}", reply->status));
  // Cut before trimming, so leading blanks count towards the limit, and an unexpected page is
  // quoted in the error only up to that length. The view points into reply, hence the copy on
  // return.
  const std::string_view text = platform::TrimSpace(std::string_view(reply->body).substr(0, kEchoReadBytes));
  if (!platform::IPAddr::Parse(text)) return Fail(notAnIP(text));
  return std::string(text);
}

}  // namespace agentcore
