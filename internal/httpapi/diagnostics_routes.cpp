// The diagnostic hold routes: attach at once, attach as a background
// operation under a client-chosen id (safe to retry, polled by id), detach,
// and the list of holds in force. The engine places and releases holds; the
// store keeps holds and operations. Once a body is accepted, attach and
// detach never fail as a whole: each address's failure is its rejected
// result.
#include <regex>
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

// Reads and checks an attach body: it decodes, names at least one and at
// most maxAddressesPerRequest items, and every address is non-empty once
// trimmed. Returns the trimmed items, or none once it has written the 400.
std::optional<std::vector<orchestrator::DiagnosticItem>> readDiagnosticAttach(platform::ResponseWriter& w,
                                                                             platform::Request& r,
                                                                             wire::admin::DiagnosticAttachRequest& req) {
  if (auto st = readJSON(r, req); !st) {
    writeError(w, 400, "invalid body: " + st.error().text());
    return std::nullopt;
  }
  if (req.Items.empty()) {
    writeError(w, 400, "items must not be empty");
    return std::nullopt;
  }
  if (req.Items.size() > maxAddressesPerRequest) {
    writeTooManyAddresses(w);
    return std::nullopt;
  }
  std::vector<orchestrator::DiagnosticItem> items;
  items.reserve(req.Items.size());
  for (const auto& item : req.Items) {
    orchestrator::DiagnosticItem d{std::string(platform::TrimSpace(item.Address)),
                                   std::string(platform::TrimSpace(item.ValidatorID))};
    if (d.Address.empty()) {
      writeError(w, 400, "address must not be empty");
      return std::nullopt;
    }
    items.push_back(std::move(d));
  }
  return items;
}

void writeResults(platform::ResponseWriter& w, const std::vector<orchestrator::DiagnosticResult>& results) {
  writeJSON(w, 200, wire::Encode(wire::admin::DiagnosticResults{toBodies(results)}));
}

}  // namespace

void Server::handleAdminDiagnosticAttach(platform::ResponseWriter& w, platform::Request& r) {
  wire::admin::DiagnosticAttachRequest req;
  auto items = readDiagnosticAttach(w, r, req);
  if (!items) return;
  // Runs in the request's task for as long as the cloud calls of every item
  // take; a client that goes away does not stop it half-way.
  writeResults(w, Orch->DiagnosticAttach(r.Context(), *items, req.Note));
}

void Server::handleAdminStartDiagnosticOperation(platform::ResponseWriter& w, platform::Request& r) {
  wire::admin::DiagnosticAttachRequest req;
  auto items = readDiagnosticAttach(w, r, req);
  if (!items) return;
  if (!std::regex_match(req.ID, diagnosticOperationID())) return writeError(w, 400, "invalid operation ID");
  auto hash = diagnosticRequestHash(*items, req.Note);
  if (!hash) return writeError(w, 500, hash.error().text());
  std::vector<db::DiagnosticOperationItem> rows;
  rows.reserve(items->size());
  for (const auto& item : *items) {
    db::DiagnosticOperationItem row;
    row.Address = item.Address;
    row.RequestedValidator = item.ValidatorID;
    rows.push_back(std::move(row));
  }
  // A repeated request (same id, same hash) changes nothing and is accepted
  // again; the worker is woken either way.
  if (auto st = DB->CreateDiagnosticOperation(r.Context(), req.ID, req.Note, *hash, rows); !st) {
    return writeDBError(w, st.error());
  }
  Orch->WakeDiagnosticOperations();
  w.Header().Set("Location", "/api/v1/admin/diagnostics/operations/" + req.ID);
  writeJSON(w, 202, wire::Encode(wire::admin::DiagnosticAccepted{req.ID}));
}

void Server::handleAdminDiagnosticOperation(platform::ResponseWriter& w, platform::Request& r) {
  // On every reply of this route, errors included: a poll must never be
  // answered from a cache.
  w.Header().Set("Cache-Control", "no-store");
  auto op = DB->GetDiagnosticOperation(r.Context(), r.PathValue("id"));
  if (!op) return writeDBError(w, op.error());
  writeJSON(w, 200, wire::Encode(toBody(*op)));
}

void Server::handleAdminDiagnosticDetach(platform::ResponseWriter& w, platform::Request& r) {
  wire::admin::DiagnosticDetachRequest req;
  if (auto st = readJSON(r, req); !st) return writeError(w, 400, "invalid body: " + st.error().text());
  const std::vector<std::string>& addresses = req.Addresses.value;  // empty when absent or null
  if (!req.All && addresses.empty()) return writeError(w, 400, "addresses or all=true is required");
  if (addresses.size() > maxAddressesPerRequest) return writeTooManyAddresses(w);
  writeResults(w, Orch->DiagnosticDetach(r.Context(), addresses, req.All));
}

void Server::handleAdminDiagnosticList(platform::ResponseWriter& w, platform::Request& r) {
  auto holds = Orch->DiagnosticList(r.Context());
  if (!holds) return writeError(w, 500, holds.error().text());
  writeJSON(w, 200, wire::Encode(toBodies(*holds)));
}

}  // namespace httpapi
