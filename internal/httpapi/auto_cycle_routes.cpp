// The automatic cycle's routes (its state, its two settings, start and stop)
// and the named subnets that group addresses in the registry and the run
// analytics. Start and stop go through the engine, which holds its
// auto-cycle lock for the change; the settings and the subnets go straight
// to the store. Every reply shows what is stored after the change.
#include <string>
#include <vector>

#include "internal/db/db.h"
#include "internal/httpapi/body.h"
#include "internal/httpapi/records.h"
#include "internal/httpapi/reply.h"
#include "internal/httpapi/server.h"
#include "internal/orchestrator/orchestrator.h"
#include "internal/platform/quote.h"
#include "internal/wire/admin_bodies.h"

namespace httpapi {
namespace {

// The stored state of the cycle, 200; a failed read through writeDBError (a
// missing row is no kind: 500).
void respondAutoCycle(Server& s, platform::ResponseWriter& w, platform::Request& r) {
  auto row = s.Orch->GetAutoCycle(r.Context());
  if (!row) return writeDBError(w, row.error());
  writeJSON(w, 200, wire::Encode(toBody(*row)));
}

}  // namespace

void Server::handleAdminGetAutoCycle(platform::ResponseWriter& w, platform::Request& r) {
  respondAutoCycle(*this, w, r);
}

void Server::handleAdminPutAutoCycle(platform::ResponseWriter& w, platform::Request& r) {
  wire::admin::PutAutoCycleRequest req;
  if (auto st = readJSON(r, req); !st) return writeError(w, 400, "invalid body: " + st.error().text());
  // The store checks both values before it writes either.
  if (auto st = DB->SetAutoCycleParams(r.Context(), req.IntervalSeconds, req.MaxRunSeconds); !st) {
    return writeDBError(w, st.error());
  }
  respondAutoCycle(*this, w, r);
}

void Server::handleAdminStartAutoCycle(platform::ResponseWriter& w, platform::Request& r) {
  if (auto st = Orch->StartAutoCycle(r.Context()); !st) return writeDBError(w, st.error());
  respondAutoCycle(*this, w, r);
}

void Server::handleAdminStopAutoCycle(platform::ResponseWriter& w, platform::Request& r) {
  if (auto st = Orch->StopAutoCycle(r.Context()); !st) return writeDBError(w, st.error());
  respondAutoCycle(*this, w, r);
}

void Server::handleConfigGetSubnets(platform::ResponseWriter& w, platform::Request& r) {
  auto subnets = DB->ListSubnets(r.Context());
  if (!subnets) return writeDBError(w, subnets.error());
  writeJSON(w, 200, wire::Encode(toBody(*subnets)));
}

void Server::handleConfigPutSubnets(platform::ResponseWriter& w, platform::Request& r) {
  wire::admin::SubnetList req;
  if (auto st = readJSON(r, req); !st) return writeError(w, 400, "invalid body: " + st.error().text());
  // Prefixes are trimmed, labels taken as sent.
  std::vector<db::Subnet> subnets;
  subnets.reserve(req.Subnets.size());
  for (auto& s : req.Subnets) subnets.push_back({std::string(platform::TrimSpace(s.CIDR)), std::move(s.Label)});
  if (auto st = DB->ReplaceSubnets(r.Context(), subnets); !st) return writeDBError(w, st.error());
  handleConfigGetSubnets(w, r);
}

}  // namespace httpapi
