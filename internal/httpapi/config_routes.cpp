// The configuration routes under /api/v1/admin/config: validators, site
// slots, target groups, check types, the orchestrator settings and the
// ingress check settings. Each route reads its path value and body, makes
// the few checks the API owns, and calls one store or engine operation; the
// store's refusals reach the client through writeDBError. No route tells the
// engine of a change: it reads these tables whenever it needs them.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/db/db.h"
#include "internal/httpapi/body.h"
#include "internal/httpapi/records.h"
#include "internal/httpapi/reply.h"
#include "internal/httpapi/server.h"
#include "internal/orchestrator/orchestrator.h"
#include "internal/platform/numbers.h"
#include "internal/wire/admin_bodies.h"

namespace httpapi {
namespace {

// The TLS argument of an ingress settings change from the raw value.
platform::Result<db::TLSChecksArg> tlsChecksArg(const wire::Given<nlohmann::ordered_json>& raw) {
  // Three cases have to stay apart up to the store: the key was not sent, it was sent as null, or
  // it holds a list. An empty list is still a list and is not folded into either of the other two.
  if (raw.IsAbsent()) return db::TLSChecksArg::NotGiven();
  if (raw.IsNull()) return db::TLSChecksArg::Null();
  std::vector<inbound::TLSCheck> checks;
  // A value of the wrong shape ends the function here with the decoder's error, which names the
  // field as tls_checks because that name is passed in.
  PLATFORM_RETURN_IF_ERROR(wire::decodeValue(raw.value, checks, "tls_checks"));
  return db::TLSChecksArg::List(std::move(checks));
}

// The slot number of {index}: a decimal integer, sign allowed. The store
// checks its range.
std::optional<int64_t> siteIndex(platform::Request& r) { return platform::ParseInt64(r.PathValue("index")); }

// Shared by the two site routes that take {index}, so both refuse a bad one with the same text.
void writeBadIndex(platform::ResponseWriter& w) { writeError(w, 400, "index must be an integer"); }

// Used for readJSON failures, which happen before a handler has written anything to the store.
void writeBadBody(platform::ResponseWriter& w, const platform::Error& err) {
  writeError(w, 400, "invalid body: " + err.text());
}

}  // namespace

// ---- Validators ----

void Server::handleConfigListValidators(platform::ResponseWriter& w, platform::Request& r) {
  auto validators = DB->ListValidators(r.Context());
  if (!validators) return writeDBError(w, validators.error());
  // The engine is passed along with the rows, and configBody is the function that shapes each row,
  // the same one the create route uses for its reply.
  writeJSON(w, 200, wire::Encode(validatorBodies(*Orch, *validators, configBody)));
}

void Server::handleConfigCreateValidator(platform::ResponseWriter& w, platform::Request& r) {
  wire::admin::CreateValidatorRequest req;
  if (auto st = readJSON(r, req); !st) return writeBadBody(w, st.error());
  // Has to follow the decoding. A request without a body decodes without error and leaves the id
  // empty, so this is where it is refused, as is one that sends "".
  if (req.ValidatorID.empty()) return writeError(w, 400, "validator_id must not be empty");
  if (auto st = DB->AdminCreateValidator(r.Context(), req.ValidatorID, req.OSPortID); !st) {
    return writeDBError(w, st.error());
  }
  // The new row as the store writes it; not read back.
  db::Validator v;
  // Just these three fields are set and the others keep the defaults of db::Validator, so the
  // reply stays true as long as the store creates a row with those same values.
  v.ValidatorID = req.ValidatorID;
  v.OSPortID = req.OSPortID;
  v.State = db::kValidatorIdle;
  writeJSON(w, 201, wire::Encode(configBody(v)));
}

void Server::handleConfigUpdateValidator(platform::ResponseWriter& w, platform::Request& r) {
  wire::admin::UpdateValidatorRequest req;
  if (auto st = readJSON(r, req); !st) return writeBadBody(w, st.error());
  // The id comes from the path and the port from the body. The reply is a plain acknowledgement,
  // so a client that wants the row has to list the validators again.
  if (auto st = DB->AdminUpdateValidatorPort(r.Context(), r.PathValue("id"), req.OSPortID); !st) {
    return writeDBError(w, st.error());
  }
  writeJSON(w, 200, okResponse{});
}

void Server::handleConfigDeleteValidator(platform::ResponseWriter& w, platform::Request& r) {
  // Whether the validator can be deleted is for the store to decide; no check is made here first.
  if (auto st = DB->DeleteValidator(r.Context(), r.PathValue("id")); !st) return writeDBError(w, st.error());
  writeJSON(w, 200, okResponse{});
}

// ---- Sites ----

void Server::handleConfigListSites(platform::ResponseWriter& w, platform::Request& r) {
  auto sites = DB->ListSites(r.Context());
  if (!sites) return writeDBError(w, sites.error());
  // The loop takes each row by reference, because the engine changes it in place. With a copy the
  // overlay would be lost before the rows are encoded. What it changes is this reply's list, not
  // the stored rows.
  for (auto& s : *sites) Orch->OverlaySiteHeartbeat(s);
  writeJSON(w, 200, wire::Encode(toBodies(*sites)));
}

void Server::handleConfigPutSite(platform::ResponseWriter& w, platform::Request& r) {
  // The index is read before the body, so a request with both wrong is told about the index. "abc"
  // stops here with 400, while "-1" is an integer and goes on to the store, which judges the
  // range.
  auto idx = siteIndex(r);
  if (!idx) return writeBadIndex(w);
  wire::admin::PutSiteRequest req;
  if (auto st = readJSON(r, req); !st) return writeBadBody(w, st.error());
  if (auto st = DB->UpsertSite(r.Context(), *idx, req.SiteID); !st) return writeDBError(w, st.error());
  // The slot as the store leaves it: its prober must register again.
  db::Site s;
  // Built from the request and not read back, like the reply to a new validator. The state is set
  // by hand and must match what UpsertSite writes.
  s.Index = *idx;
  s.SiteID = req.SiteID;
  s.State = db::kSiteUnregistered;
  writeJSON(w, 200, wire::Encode(toBody(s)));
}

void Server::handleConfigDeleteSite(platform::ResponseWriter& w, platform::Request& r) {
  auto idx = siteIndex(r);
  if (!idx) return writeBadIndex(w);
  if (auto st = DB->DeleteSite(r.Context(), *idx); !st) return writeDBError(w, st.error());
  writeJSON(w, 200, okResponse{});
}

// ---- Target groups ----

void Server::handleConfigListTargets(platform::ResponseWriter& w, platform::Request& r) {
  auto groups = DB->ListTargetGroups(r.Context());
  if (!groups) return writeDBError(w, groups.error());
  // bodiesOf applies the function to each row and keeps the reply's shape apart from the store's
  // record.
  writeJSON(w, 200, wire::Encode(bodiesOf(*groups, [](const db::TargetGroup& g) {
              return wire::admin::TargetGroup{g.Name, g.Targets};
            })));
}

void Server::handleConfigPutTargetGroup(platform::ResponseWriter& w, platform::Request& r) {
  const std::string name = r.PathValue("group");
  wire::admin::PutTargetGroupRequest req;
  if (auto st = readJSON(r, req); !st) return writeBadBody(w, st.error());
  // Absent targets become an empty list, so a PUT without them hands the store an empty group
  // instead of keeping the old list. The list is moved out of req, which is why the store call and
  // the reply below both use group.
  const wire::admin::TargetGroup group{name, std::move(req.Targets).value_or(std::vector<std::string>{})};
  if (auto st = DB->UpsertTargetGroup(r.Context(), name, group.Targets); !st) return writeDBError(w, st.error());
  writeJSON(w, 200, wire::Encode(group));
}

void Server::handleConfigDeleteTargetGroup(platform::ResponseWriter& w, platform::Request& r) {
  // A refusal, for example of a name the store will not delete, is left to the store and reaches
  // the client through writeDBError.
  if (auto st = DB->DeleteTargetGroup(r.Context(), r.PathValue("group")); !st) return writeDBError(w, st.error());
  writeJSON(w, 200, okResponse{});
}

// ---- Check types ----

void Server::handleConfigListCheckTypes(platform::ResponseWriter& w, platform::Request& r) {
  auto types = DB->ListCheckTypes(r.Context());
  if (!types) return writeDBError(w, types.error());
  writeJSON(w, 200, wire::Encode(bodiesOf(*types, [](const db::CheckType& t) {
              return wire::admin::CheckTypeConfig{t.Name, t.Enabled, t.TargetGroups};
            })));
}

void Server::handleConfigPutCheckType(platform::ResponseWriter& w, platform::Request& r) {
  // The name comes from the path alone and serves both the write and the reply, so the two cannot
  // disagree.
  const std::string name = r.PathValue("name");
  wire::admin::PutCheckTypeRequest req;
  if (auto st = readJSON(r, req); !st) return writeBadBody(w, st.error());
  if (auto st = DB->UpsertCheckType(r.Context(), name, req.Enabled, req.Targets); !st) {
    return writeDBError(w, st.error());
  }
  // Repeats what was sent and does not read it back, so a value the store adjusted while writing
  // would not show here.
  writeJSON(w, 200, wire::Encode(wire::admin::CheckTypeConfig{name, req.Enabled, req.Targets}));
}

void Server::handleConfigDeleteCheckType(platform::ResponseWriter& w, platform::Request& r) {
  if (auto st = DB->DeleteCheckType(r.Context(), r.PathValue("name")); !st) return writeDBError(w, st.error());
  writeJSON(w, 200, okResponse{});
}

// ---- Orchestrator settings ----

void Server::handleConfigGetOrchestratorSettings(platform::ResponseWriter& w, platform::Request& r) {
  auto settings = DB->GetSettings(r.Context());
  if (!settings) return writeDBError(w, settings.error());
  writeJSON(w, 200, wire::Encode(toBody(*settings)));
}

void Server::handleConfigPutOrchestratorSettings(platform::ResponseWriter& w, platform::Request& r) {
  wire::admin::PutOrchestratorSettingsRequest req;
  if (auto st = readJSON(r, req); !st) return writeBadBody(w, st.error());
  // The one check the API makes itself comes before any write.
  if (req.SelfCheckMaxAttempts && (*req.SelfCheckMaxAttempts < db::MinSelfCheckMaxAttempts ||
                                   *req.SelfCheckMaxAttempts > db::MaxSelfCheckMaxAttempts)) {
    // Both ends of the range are allowed. A request that leaves the field out skips the check, and
    // a value outside the range is refused while all three settings are still untouched.
    return writeError(w, 400,
                      "self_check_max_attempts must be in " + std::to_string(db::MinSelfCheckMaxAttempts) + ".." +
                          std::to_string(db::MaxSelfCheckMaxAttempts));
  }
  // Three separate writes: a later one that fails leaves the earlier ones
  // stored.
  const auto& ctx = r.Context();
  // The settle time goes through the engine and the other two straight to the store. This call and
  // the next are made whether or not their field was sent; the third is made just when there is a
  // value.
  if (auto st = Orch->SetFIPSettleSeconds(ctx, req.FIPSettleSeconds); !st) return writeDBError(w, st.error());
  if (auto st = DB->SetHistoryRetentionCycles(ctx, req.HistoryRetentionCycles); !st) {
    return writeDBError(w, st.error());
  }
  if (req.SelfCheckMaxAttempts) {
    if (auto st = DB->SetSelfCheckMaxAttempts(ctx, *req.SelfCheckMaxAttempts); !st) {
      return writeDBError(w, st.error());
    }
  }
  // The reply is read from the store after the writes, so it also shows settings this request did
  // not mention.
  handleConfigGetOrchestratorSettings(w, r);
}

// ---- Ingress check settings ----

void Server::handleConfigGetInboundChecks(platform::ResponseWriter& w, platform::Request& r) {
  auto settings = DB->GetInboundChecks(r.Context());
  if (!settings) return writeDBError(w, settings.error());
  writeJSON(w, 200, wire::Encode(toBody(*settings)));
}

void Server::handleConfigPutInboundChecks(platform::ResponseWriter& w, platform::Request& r) {
  wire::admin::PutInboundChecksRequest req;
  if (auto st = readJSON(r, req); !st) return writeBadBody(w, st.error());
  // Kept raw by the first decoding and decoded here, so a bad list gets its own prefix, "invalid
  // tls_checks: ", instead of "invalid body: ". It must come before the store call so that a bad
  // list leaves the ports and the rest unwritten.
  auto tls = tlsChecksArg(req.TLSChecks);
  if (!tls) return writeError(w, 400, "invalid tls_checks: " + tls.error().text());
  // All parts go to the store in one call. Absent ports are passed as an empty list, so for them
  // leaving the key out and sending [] come to the same, unlike the TLS checks, where the two stay
  // distinct.
  if (auto st = DB->SetInboundChecks(r.Context(), req.Ports.value_or(std::vector<int64_t>{}), req.ICMP, *tls); !st) {
    return writeDBError(w, st.error());
  }
  // Read back, so the client sees how the store resolved an absent or null tls_checks, which the
  // request alone does not tell.
  handleConfigGetInboundChecks(w, r);
}

}  // namespace httpapi
