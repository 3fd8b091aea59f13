// The validator agents' routes: registration, heartbeat, assignment, the
// observed address, self-check, events, egress results and completion.
// The path's {id} is the validator id the agent was configured with.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/db/db.h"
#include "internal/db/events.h"
#include "internal/httpapi/body.h"
#include "internal/httpapi/intake.h"
#include "internal/httpapi/reply.h"
#include "internal/httpapi/server.h"
#include "internal/orchestrator/orchestrator.h"
#include "internal/platform/ip.h"
#include "internal/platform/json.h"
#include "internal/platform/quote.h"
#include "internal/platform/timetext.h"
#include "internal/wire/agent_bodies.h"

namespace httpapi {
namespace {

// The target a traceroute report names: its payload's "target", when the
// payload is a JSON object with a text there.
std::optional<std::string> traceTarget(std::string_view payload) {
  auto v = platform::ParseJSON(payload);
  if (!v || !v->is_object()) return std::nullopt;
  auto it = v->find("target");
  if (it == v->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

void writeUnknownValidator(platform::ResponseWriter& w, const std::string& id) {
  writeError(w, 404, "unknown validator: " + id);
}

// The caller's address from the connection alone (never a forwarding
// header), an IPv4 address mapped into IPv6 in its plain form.
platform::Result<std::string> clientIP(const platform::Request& r) {
  auto fail = [&](const platform::Error& e) {
    return platform::Fail(platform::Wrapf(e, "parse remote address {}", platform::Quote(r.RemoteAddr())));
  };
  auto hp = platform::SplitHostPort(r.RemoteAddr());
  if (!hp) return fail(hp.error());
  auto ip = platform::IPAddr::Parse(hp->first);
  if (!ip) return fail(ip.error());
  return ip->Unmap().String();
}

}  // namespace

void Server::handleAgentRegister(platform::ResponseWriter& w, platform::Request& r) {
  wire::AgentRegistration req;
  if (auto st = readJSON(r, req); !st) return writeError(w, 400, "invalid body: " + st.error().text());
  if (req.ValidatorID.empty()) return writeError(w, 400, "validator_id is required");
  const auto& ctx = r.Context();
  // A known validator keeps the port an operator gave it.
  std::string port;
  if (auto v = DB->GetValidator(ctx, req.ValidatorID)) {
    port = v->OSPortID;
  } else if (!platform::Is(v.error(), db::ErrNotFound)) {
    return writeError(w, 500, v.error().text());
  }
  if (auto st = DB->RegisterValidator(ctx, req.ValidatorID, req.Hostname, port, req.AgentVersion); !st) {
    return writeError(w, 500, st.error().text());
  }
  Orch->RecordEvent(ctx, db::kSourcePellick, req.ValidatorID, std::nullopt, db::kEventRegistered,
                    db::RegisteredPayload());
  writeRegistered(*this, w);
}

void Server::handleAgentHeartbeat(platform::ResponseWriter& w, platform::Request& r) {
  const std::string id = r.PathValue("id");
  wire::Heartbeat ignored;
  (void)readJSON(r, ignored);  // the body says nothing the service uses, and may be anything
  if (auto st = Orch->ValidatorHeartbeat(r.Context(), id); !st) return writeUnknownValidator(w, id);
  writeJSON(w, 200, okResponse{});
}

void Server::handleAgentAssignment(platform::ResponseWriter& w, platform::Request& r) {
  const std::string id = r.PathValue("id");
  auto a = Orch->AssignmentForValidator(r.Context(), id);
  if (!a) return writeUnknownValidator(w, id);
  if (!a->Item) {
    w.WriteHeader(204);  // nothing to do: no body, no content type
    return;
  }
  wire::AgentAssignment reply{a->Item->ID, a->Item->IPAddress, a->Item->State, {}, a->Item->AttemptNumber};
  for (const auto& c : a->Checks) reply.Checks.push_back({c.Type, c.Targets});
  writeJSON(w, 200, wire::Encode(reply));
}

void Server::handleAgentObservedIP(platform::ResponseWriter& w, platform::Request& r) {
  const std::string id = r.PathValue("id");
  if (auto v = DB->GetValidator(r.Context(), id); !v) {
    if (platform::Is(v.error(), db::ErrNotFound)) {
      return writeUnknownValidator(w, id);
    }
    return writeError(w, 500, v.error().text());
  }
  auto ip = clientIP(r);
  if (!ip) return writeError(w, 500, ip.error().text());
  writeJSON(w, 200, wire::Encode(wire::ObservedIP{*ip, "remote_addr"}));
}

void Server::handleAgentSelfCheck(platform::ResponseWriter& w, platform::Request& r) {
  wire::SelfCheckReport req;
  if (auto st = readJSON(r, req); !st) return writeError(w, 400, "invalid body: " + st.error().text());
  std::string detail = req.Detail;
  if (!req.DetectedEgressIP.empty()) detail = "detected_egress_ip=" + req.DetectedEgressIP + " " + req.Detail;
  if (auto st = Orch->SelfCheckResult(r.Context(), r.PathValue("id"), req.IPID, req.Success, detail, req.Attempt);
      !st) {
    return writeError(w, 500, st.error().text());
  }
  writeJSON(w, 200, okResponse{});
}

void Server::handleAgentEvent(platform::ResponseWriter& w, platform::Request& r) {
  wire::AgentEvent req;
  if (auto st = readJSON(r, req); !st) return writeError(w, 400, "invalid body: " + st.error().text());
  if (req.EventType.empty()) return writeError(w, 400, "event_type is required");
  const auto& ctx = r.Context();
  const std::string id = r.PathValue("id");
  // An event about a queue item is judged by the attempt it names and the
  // item's state, never by when the agent says it measured it. A traceroute
  // belongs to an egress run, which only the holder of an address that is
  // checking (the attempt named, when it names one) makes; another event of
  // a named attempt is filed with that attempt's cycle.
  std::optional<db::IPQueueItem> item;
  if (req.IPID) {
    if (auto got = DB->GetIP(ctx, *req.IPID)) item = std::move(*got);
  }
  auto refuse = [&](std::string_view why) {
    if (Log) {
      Log->Info("agent event refused", {platform::Attr("validator", id), platform::Attr("ip_id", *req.IPID),
                                        platform::Attr("type", req.EventType), platform::Attr("reason", why)});
    }
    writeJSON(w, 200, okResponse{});
  };
  const bool runEvent = req.EventType == db::kEventTracerouteResult;
  if (item && runEvent) {
    const int64_t attempt = attemptOf(*item, req.Attempt);
    if (item->OwnerValidatorID != id) return refuse("the address is not held by this validator");
    if (attempt != item->AttemptNumber || item->State != "checking") return refuse(refusalReason(*item, attempt));
  } else if (item && req.Attempt) {
    if (*req.Attempt < 1 || *req.Attempt > item->AttemptNumber) {
      return refuse(fmt::format("the address never had attempt {}", *req.Attempt));
    }
    if (*req.Attempt != item->AttemptNumber) {
      Orch->RecordEventForAttempt(ctx, db::kSourcePellick, id, item->ID, *req.Attempt, req.EventType, req.Payload);
      return writeJSON(w, 200, okResponse{});
    }
  }
  // Stored as sent; a refusal by the store is logged by the engine and never
  // reaches the agent. A traceroute is kept once per address, cycle and
  // target, so that a report sent again after a lost reply is not doubled.
  std::optional<std::string> target;
  if (req.IPID && runEvent) target = traceTarget(req.Payload);
  if (target) {
    Orch->RecordEventOncePerTarget(ctx, db::kSourcePellick, id, *req.IPID, req.EventType, req.Payload, *target);
  } else {
    Orch->RecordEvent(ctx, db::kSourcePellick, id, req.IPID, req.EventType, req.Payload);
  }
  writeJSON(w, 200, okResponse{});
}

void Server::handleAgentResults(platform::ResponseWriter& w, platform::Request& r) {
  const std::string id = r.PathValue("id");
  wire::EgressResults req;
  if (auto st = readJSON(r, req); !st) return writeError(w, 400, "invalid body: " + st.error().text());
  const auto& ctx = r.Context();
  std::vector<int64_t> ids;
  for (const auto& res : req.Results) ids.push_back(res.IPID);
  auto items = readBatchItems(*this, ctx, ids);
  if (!items) return writeError(w, 404, "unknown ip_id");

  std::vector<db::Check> checks;
  refusedResults refused;
  for (const auto& res : req.Results) {
    const auto& item = items->at(res.IPID);
    // The store takes a check only while the item is checking the attempt
    // it names.
    const int64_t attempt = attemptOf(item, res.Attempt);
    // Only the validator that holds the item may report for it.
    if (item.OwnerValidatorID != id) {
      refused.Add(res.IPID, attempt, "the address is not held by this validator");
      continue;
    }
    db::Check c;
    c.IPID = item.ID;
    c.IPAddress = item.IPAddress;
    c.AttemptNumber = attempt;
    c.ValidatorID = id;
    c.Source = db::kEgressSource;
    c.CheckType = res.CheckType;
    c.Target = res.Target;
    c.Success = res.Success;
    c.LatencyMS = res.LatencyMS;
    c.Detail = res.Detail;
    c.CheckedAt = resultTime(*this, res.CheckedAt);
    checks.push_back(std::move(c));
  }
  if (!checks.empty()) {
    auto written = Orch->RecordChecksIfOpen(ctx, checks);
    if (!written) return writeError(w, 500, written.error().text());
    for (size_t i = 0; i < checks.size(); i++) {
      if (!(*written)[i]) {
        refused.Add(checks[i].IPID, checks[i].AttemptNumber,
                    refusalReason(items->at(checks[i].IPID), checks[i].AttemptNumber));
      }
    }
  }
  reportHeldDropped(*this, ctx, db::kSourcePellick, id, "egress", req.Held);
  reportDropped(*this, ctx, db::kSourcePellick, id, "egress", *items, refused);
  writeResults(w, refused);
}

void Server::handleAgentComplete(platform::ResponseWriter& w, platform::Request& r) {
  const std::string id = r.PathValue("id");
  wire::AgentCompletion req;
  if (auto st = readJSON(r, req); !st) return writeError(w, 400, "invalid body: " + st.error().text());
  const auto& ctx = r.Context();
  auto item = DB->GetIP(ctx, req.IPID);
  if (!item) {
    if (platform::Is(item.error(), db::ErrNotFound)) return writeJSON(w, 200, okResponse{});
    return writeError(w, 500, item.error().text());
  }
  // The mark names the attempt the agent completed (or, from an agent that
  // names none, the one read here): when the item runs another attempt, the
  // store leaves it alone.
  if (item->OwnerValidatorID == id) {
    if (auto st = Orch->MarkEgressComplete(ctx, item->ID, attemptOf(*item, req.Attempt), id); !st) {
      return writeError(w, 500, st.error().text());
    }
  }
  writeJSON(w, 200, okResponse{});
}

}  // namespace httpapi
