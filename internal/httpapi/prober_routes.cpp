// The site probers' routes: registration, heartbeat, the addresses to probe
// with the ingress settings, and ingress results. The path's {site_id} is
// the site id the prober was configured with; the store maps it to a slot.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/db/db.h"
#include "internal/db/events.h"
#include "internal/httpapi/body.h"
#include "internal/httpapi/intake.h"
#include "internal/httpapi/reply.h"
#include "internal/httpapi/server.h"
#include "internal/orchestrator/orchestrator.h"
#include "internal/wire/prober_bodies.h"

namespace httpapi {
namespace {

void writeUnknownSite(platform::ResponseWriter& w, int status, const std::string& site_id) {
  writeError(w, status, "unknown site_id: " + site_id);
}

}  // namespace

void Server::handleProberRegister(platform::ResponseWriter& w, platform::Request& r) {
  wire::ProberRegistration req;
  if (auto st = readJSON(r, req); !st) return writeError(w, 400, "invalid body: " + st.error().text());
  const auto& ctx = r.Context();
  auto slot = Orch->SiteIndexForID(ctx, req.SiteID);
  if (!slot) return writeError(w, 500, slot.error().text());
  if (*slot == 0) return writeUnknownSite(w, 400, req.SiteID);
  if (auto st = DB->RegisterSiteProber(ctx, req.SiteID, req.Hostname); !st) {
    return writeError(w, 500, st.error().text());
  }
  Orch->RecordEvent(ctx, db::kSourceProber, req.SiteID, std::nullopt, db::kEventRegistered, db::RegisteredPayload());
  writeRegistered(*this, w);
}

void Server::handleProberHeartbeat(platform::ResponseWriter& w, platform::Request& r) {
  const std::string site_id = r.PathValue("site_id");
  wire::Heartbeat ignored;
  (void)readJSON(r, ignored);  // the body says nothing the service uses, and may be anything
  if (auto st = Orch->SiteHeartbeat(r.Context(), site_id); !st) return writeUnknownSite(w, 404, site_id);
  writeJSON(w, 200, okResponse{});
}

void Server::handleProberAssignments(platform::ResponseWriter& w, platform::Request& r) {
  const std::string site_id = r.PathValue("site_id");
  const auto& ctx = r.Context();
  auto slot = Orch->SiteIndexForID(ctx, site_id);
  if (!slot) return writeError(w, 500, slot.error().text());
  if (*slot == 0) return writeUnknownSite(w, 404, site_id);
  auto items = DB->ListCheckingForSite(ctx, *slot);
  if (!items) return writeError(w, 500, items.error().text());
  auto settings = DB->GetInboundChecks(ctx);
  if (!settings) return writeError(w, 500, settings.error().text());

  // Every element carries the same settings. The stored TLS list goes out as
  // it is: null (the default rule, which the prober expands) stays null.
  std::vector<wire::ProberAssignment> list;
  for (const auto& item : *items) {
    list.push_back({item.ID, item.IPAddress, settings->Ports, settings->ICMP, settings->TLSChecks, item.AttemptNumber});
  }
  writeJSON(w, 200, wire::Encode(list));
}

void Server::handleProberResults(platform::ResponseWriter& w, platform::Request& r) {
  const std::string site_id = r.PathValue("site_id");
  const auto& ctx = r.Context();
  // The site comes first: an unknown one is refused before the body is read.
  // A known site's post says its prober is alive, as a heartbeat does (any
  // prober, of any build, posts as it probes).
  auto slot = Orch->SiteSeen(ctx, site_id);
  if (!slot) return writeError(w, 500, slot.error().text());
  if (*slot == 0) return writeUnknownSite(w, 404, site_id);

  wire::IngressResults req;
  if (auto st = readJSON(r, req); !st) return writeError(w, 400, "invalid body: " + st.error().text());
  // Absent, null and [] are all no results.
  const std::vector<wire::IngressResult> results = std::move(req.Results).value_or(std::vector<wire::IngressResult>{});
  std::vector<int64_t> ids;
  for (const auto& res : results) ids.push_back(res.IPID);
  auto items = readBatchItems(*this, ctx, ids);
  if (!items) return writeError(w, 404, "unknown ip_id");

  const std::string source = db::InboundSource(*slot);
  std::vector<db::Check> checks;
  for (const auto& res : results) {
    const auto& item = items->at(res.IPID);
    db::Check c;
    c.IPID = item.ID;
    c.IPAddress = item.IPAddress;
    // The store takes a check only while the item is checking the attempt
    // it names.
    c.AttemptNumber = attemptOf(item, res.Attempt);
    c.Source = source;  // no validator id: the store takes the item's holder
    c.CheckType = res.CheckType;
    c.Target = res.IPAddress;
    c.Success = res.Success;
    c.LatencyMS = res.LatencyMS;
    c.Detail = res.Detail;
    c.CheckedAt = resultTime(*this, res.CheckedAt);
    checks.push_back(std::move(c));
  }
  std::vector<bool> written;
  if (!checks.empty()) {
    auto flags = Orch->RecordChecksIfOpen(ctx, checks);
    if (!flags) return writeError(w, 500, flags.error().text());
    written = std::move(*flags);
  }

  // A written result marked complete completes its item, for the attempt it
  // was written in, unless some other result of the item in this batch was
  // refused: the site is then asked for the item again rather than counted
  // complete without those checks.
  refusedResults refused;
  std::map<int64_t, int64_t> completed;  // queue item -> attempt
  for (size_t i = 0; i < checks.size(); i++) {
    if (!written[i]) {
      refused.Add(checks[i].IPID, checks[i].AttemptNumber,
                  refusalReason(items->at(checks[i].IPID), checks[i].AttemptNumber));
    } else if (results[i].Complete) {
      completed.emplace(checks[i].IPID, checks[i].AttemptNumber);
    }
  }
  for (const auto& [ip_id, attempt] : completed) {
    if (refused.Has(ip_id)) continue;
    // A requeue since the checks were written is left alone.
    if (auto st = Orch->MarkSiteComplete(ctx, ip_id, attempt, *slot); !st) {
      return writeError(w, 500, st.error().text());
    }
  }
  reportHeldDropped(*this, ctx, db::kSourceProber, site_id, source, req.Held);
  reportDropped(*this, ctx, db::kSourceProber, site_id, source, *items, refused);
  writeResults(w, refused);
}

}  // namespace httpapi
