// The operators' queue routes: totals, the listing, one address in detail,
// submitting, scanning for free floating IPs, cancel, delete, clear, and the
// validator list. Submitting goes to the store; everything that touches the
// cloud or a running address goes through the engine.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "internal/db/db.h"
#include "internal/httpapi/body.h"
#include "internal/httpapi/records.h"
#include "internal/httpapi/reply.h"
#include "internal/httpapi/server.h"
#include "internal/httpapi/stream.h"
#include "internal/orchestrator/orchestrator.h"
#include "internal/platform/domain.h"
#include "internal/platform/ip.h"
#include "internal/platform/json.h"
#include "internal/platform/quote.h"
#include "internal/wire/admin_bodies.h"
#include "internal/wire/append.h"

namespace httpapi {
namespace {

// "invalid <what> "<value>" (valid: a, b, …)".
platform::Error invalidChoice(std::string_view what, std::string_view value, const std::vector<std::string>& valid) {
  std::string list;
  for (const auto& v : valid) list += (list.empty() ? "" : ", ") + v;
  return platform::Errorf("invalid {} {} (valid: {})", what, platform::Quote(value), list);
}

// The queue listing's filter from the query, checked in order.
platform::Result<db::IPFilter> listFilter(const platform::Values& q) {
  db::IPFilter f;
  f.Query = std::string(platform::TrimSpace(q.Get("q")));
  const std::string states = q.Get("state");
  for (size_t start = 0; start <= states.size();) {
    size_t comma = states.find(',', start);
    if (comma == std::string::npos) comma = states.size();
    const std::string part(platform::TrimSpace(std::string_view(states).substr(start, comma - start)));
    start = comma + 1;
    if (part.empty()) continue;
    if (!db::IsValidIPState(part)) return platform::Fail(invalidChoice("state", part, db::IPStates()));
    f.States.push_back(part);
  }
  f.Result = q.Get("result");
  if (!f.Result.empty() && !db::IsValidResult(f.Result)) {
    return platform::Fail(invalidChoice("result", f.Result, platform::VerdictTexts()));
  }
  f.Order = q.Get("order");
  if (f.Order.empty()) f.Order = std::string(db::kOrderSequence);
  if (f.Order != db::kOrderSequence && f.Order != db::kOrderAggregatedAtDesc) {
    return platform::Fail(invalidChoice(
        "order", f.Order, {std::string(db::kOrderSequence), std::string(db::kOrderAggregatedAtDesc)}));
  }
  return f;
}

// A query flag: absent, "", "0" and "false" are false, "1" and "true" true,
// in any letter case.
platform::Result<bool> queryFlag(const platform::Values& q, const std::string& name) {
  std::string v = q.Get(name);
  std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (v.empty() || v == "0" || v == "false") return false;
  if (v == "1" || v == "true") return true;
  return platform::Fail(platform::Errorf("{} must be true or false", name));
}

// The context of a destructive operation: the request's clock without its
// cancellation, so that a client that goes away does not stop a cancel,
// delete or clear half-way, bounded by destructiveOpTimeout. Ended once the
// reply is written.
class detachedContext {
 public:
  explicit detachedContext(const platform::Request& r)
      : ctx_(platform::Context::WithTimeout(platform::Context::Background(r.Context()->clock()),
                                            destructiveOpTimeout)) {}
  ~detachedContext() { ctx_->Cancel(); }
  detachedContext(const detachedContext&) = delete;
  detachedContext& operator=(const detachedContext&) = delete;
  const platform::ContextPtr& get() const { return ctx_; }

 private:
  platform::ContextPtr ctx_;
};

}  // namespace

void Server::handleAdminStatus(platform::ResponseWriter& w, platform::Request& r) {
  const auto& ctx = r.Context();
  auto by_state = DB->CountIPsByState(ctx);
  if (!by_state) return writeError(w, 500, by_state.error().text());
  auto by_result = DB->CountIPsByResult(ctx);
  if (!by_result) return writeError(w, 500, by_result.error().text());
  auto validators = DB->ListValidators(ctx);
  if (!validators) return writeError(w, 500, validators.error().text());
  wire::admin::Status body;
  for (const auto& [state, n] : by_state->first) body.IPsByState[state] = n;
  for (std::string_view verdict : platform::kVerdictTexts) body.ResultsByOverall[std::string(verdict)] = 0;
  for (const auto& [verdict, n] : *by_result) body.ResultsByOverall[verdict] = n;
  body.TotalIPs = by_state->second;
  body.TotalValidators = static_cast<int64_t>(validators->size());
  writeJSON(w, 200, wire::Encode(body));
}

// No query at all: the whole queue, null when it is empty; row by row, a
// chunk of the store's rows at a time, as the registry listing goes. The
// status goes with the first chunk, so that a store failure before it is a
// 500; one after it cuts the reply short.
void Server::streamAllIPs(platform::ResponseWriter& w, platform::Request& r) {
  bodyStream out(w);
  bool started = false;
  auto st = DB->ListIPChunks(r.Context(), [&](std::vector<db::IPQueueItem>& chunk) {
    std::string& b = out.Buffer();
    if (!started) {
      w.Header().Set("Content-Type", "application/json");
      w.WriteHeader(200);
      b += '[';
    }
    for (const auto& item : chunk) {
      if (started) b += ',';
      wire::AppendJSON(b, toBody(item));
      started = true;
      out.Maybe();
    }
    return platform::OK();
  });
  if (!st) {
    const bool sent = w.Sent();
    w.Abort();
    if (!sent) writeError(w, 500, st.error().text());
    return;
  }
  if (!started) return writeJSON(w, 200, nlohmann::ordered_json(nullptr));
  out.Buffer() += "]\n";
  out.Flush();
}

void Server::handleAdminIPs(platform::ResponseWriter& w, platform::Request& r) {
  const auto& q = r.Query();
  auto page = parsePaging(q);
  if (!page) return writeError(w, 400, page.error().text());
  auto filter = listFilter(q);
  if (!filter) return writeError(w, 400, filter.error().text());
  const auto& ctx = r.Context();
  if (q.Pairs().empty()) return streamAllIPs(w, r);
  auto found = DB->ListIPsPage(ctx, *filter, page->Limit, page->Offset);
  if (!found) return writeError(w, 500, found.error().text());
  auto items = toBodies(found->first);
  if (!page->Paged) return writeJSON(w, 200, wire::Encode(items));
  writeJSON(w, 200, wire::Encode(wire::admin::IPsPage{std::move(items), found->second, page->Limit, page->Offset}));
}

void Server::handleAdminSubmitIPs(platform::ResponseWriter& w, platform::Request& r) {
  wire::admin::AddressesRequest req;
  if (auto st = readJSON(r, req); !st) return writeError(w, 400, "invalid body: " + st.error().text());
  const std::vector<std::string> given = std::move(req.Addresses).value_or(std::vector<std::string>{});
  if (given.size() > maxAddressesPerRequest) return writeTooManyAddresses(w);
  // Only addresses enter the queue, each in one spelling: one bad entry
  // refuses the whole request before anything is stored.
  std::vector<std::string> addresses;
  addresses.reserve(given.size());
  for (const auto& a : given) {
    auto canonical = platform::CanonicalAddressText(a);
    if (!canonical) return writeDBError(w, platform::Wrap(canonical.error().text(), db::ErrValidation));
    addresses.push_back(std::move(*canonical));
  }
  auto res = DB->SubmitIPs(r.Context(), addresses);
  if (!res) return writeDBError(w, res.error());
  writeJSON(w, 200, wire::Encode(toBody(*res)));
}

void Server::handleAdminScanFloatingIPs(platform::ResponseWriter& w, platform::Request& r) {
  auto dry = queryFlag(r.Query(), "dry_run");
  if (!dry) return writeError(w, 400, dry.error().text());
  auto wait = queryFlag(r.Query(), "wait");
  if (!wait) return writeError(w, 400, wait.error().text());
  const orchestrator::ScanOptions opts{.ClearFirst = false, .DryRun = *dry};
  if (!*wait) {
    // The running scan's status: a request that joins a scan sees that
    // scan's dry-run flag, not its own.
    return writeJSON(w, 202, wire::Encode(toBody(Orch->StartScan(opts).first)));
  }
  auto res = Orch->ScanAndWait(r.Context(), opts);
  if (!res) return writeError(w, 502, res.error().text());
  writeJSON(w, 200, wire::Encode(wire::admin::ScanWaitResult{res->Free, toBody(res->Submit)}));
}

void Server::handleAdminScanStatus(platform::ResponseWriter& w, platform::Request&) {
  writeJSON(w, 200, wire::Encode(toBody(Orch->ScanStatus())));
}

void Server::handleAdminIPDetail(platform::ResponseWriter& w, platform::Request& r) {
  const std::string address = r.PathValue("ip");
  const auto& ctx = r.Context();
  auto item = DB->GetIPByAddress(ctx, address);
  if (!item) return writeError(w, 404, "unknown ip: " + address);
  auto checks = DB->ListChecksForAttempt(ctx, item->ID, item->AttemptNumber);
  if (!checks) return writeError(w, 500, checks.error().text());
  auto events = DB->ListEventsForIP(ctx, item->ID);
  if (!events) return writeError(w, 500, events.error().text());
  auto run = DB->GetIPRunID(ctx, item->ID);
  if (!run) return writeError(w, 500, run.error().text());
  auto failed_on = DB->ListSelfCheckFailedOn(ctx, item->RegistryID, *run);
  if (!failed_on) return writeError(w, 500, failed_on.error().text());
  writeJSON(w, 200,
            wire::Encode(wire::admin::IPDetail{toBody(*item), toBodies(*checks), toBodies(*events), *failed_on}));
}

void Server::handleAdminCancelIP(platform::ResponseWriter& w, platform::Request& r) {
  detachedContext ctx(r);
  if (auto st = Orch->ForceCancel(ctx.get(), r.PathValue("ip")); !st) return writeDBError(w, st.error());
  writeJSON(w, 200, okResponse{});
}

void Server::handleAdminDeleteIP(platform::ResponseWriter& w, platform::Request& r) {
  detachedContext ctx(r);
  if (auto st = Orch->DeleteIP(ctx.get(), r.PathValue("ip")); !st) return writeDBError(w, st.error());
  writeJSON(w, 200, okResponse{});
}

void Server::handleAdminDeleteIPs(platform::ResponseWriter& w, platform::Request& r) {
  wire::admin::AddressesRequest req;
  if (auto st = readJSON(r, req); !st) return writeError(w, 400, "invalid body: " + st.error().text());
  const std::vector<std::string> given = std::move(req.Addresses).value_or(std::vector<std::string>{});
  if (given.empty()) return writeError(w, 400, "addresses must not be empty");
  if (given.size() > maxAddressesPerRequest) return writeTooManyAddresses(w);
  detachedContext ctx(r);
  auto res = Orch->DeleteIPs(ctx.get(), given);
  if (!res) return writeDBError(w, res.error());
  writeJSON(w, 200, wire::Encode(wire::admin::DeleteIPsResult{res->Deleted, res->NotFound}));
}

void Server::handleAdminClearQueue(platform::ResponseWriter& w, platform::Request& r) {
  detachedContext ctx(r);
  auto res = Orch->ClearQueue(ctx.get());
  if (!res) return writeDBError(w, res.error());
  const auto count = static_cast<int64_t>(res->Deleted.size());
  writeJSON(w, 200, wire::Encode(wire::admin::ClearQueueResult{std::move(res->Deleted), count}));
}

void Server::handleAdminValidators(platform::ResponseWriter& w, platform::Request& r) {
  auto validators = DB->ListValidators(r.Context());
  if (!validators) return writeError(w, 500, validators.error().text());
  // The store's list: null when there are none.
  if (validators->empty()) return writeJSON(w, 200, nlohmann::ordered_json(nullptr));
  writeJSON(w, 200,
            wire::Encode(validatorBodies(*Orch, *validators, [](const db::Validator& v) { return toBody(v); })));
}

}  // namespace httpapi
