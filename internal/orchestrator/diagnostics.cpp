// Diagnostic attach and detach on the caller's thread: the checks before an
// attach, the validator pick, one attach and one detach, the events and the
// stage log line that the operations worker shares.
//
// Cloud calls of one attach: the floating IP lookup (by the cached id, else
// or when that id is not found by address), then an association only when
// the floating IP has no port; one found on the validator's port is read
// again by id once the hold is made. Of one detach: a read by the hold's floating
// IP id, then a disassociation only when it sits on the expected port.
// Nothing is retried here; only the operations worker waits out transient
// cloud failures.
#include <chrono>
#include <map>

#include <fmt/format.h>

#include "internal/orchestrator/orchestrator.h"

namespace orchestrator {

namespace {

DiagnosticResult rejected(std::string_view address, std::string reason) {
  DiagnosticResult r;
  r.Address = std::string(address);
  r.Status = std::string(kDiagnosticRejected);
  r.Reason = std::move(reason);
  return r;
}

DiagnosticResult held(std::string_view status, std::string_view address, std::string_view validator_id,
                      std::string_view fip_id) {
  DiagnosticResult r;
  r.Address = std::string(address);
  r.Status = std::string(status);
  r.ValidatorID = std::string(validator_id);
  r.FIPID = std::string(fip_id);
  return r;
}

std::string internalError(const Error& e) { return "internal error: " + e.text(); }

}  // namespace

// ---- Shared pieces ----------------------------------------------------------------------

std::string Orchestrator::diagnosticPayload(std::string_view address, std::string_view validator_id,
                                            std::string_view fip_id, std::string_view note) {
  return db::DiagnosticAttachedPayload(address, fip_id, note, validator_id);
}

void Orchestrator::diagnosticEvent(const ContextPtr& ctx, std::string_view event_type, std::string_view address,
                                   std::string_view validator_id, std::string_view fip_id, std::string_view note) {
  event(ctx, db::kSourceTolvane, validator_id, std::nullopt, event_type,
        diagnosticPayload(address, validator_id, fip_id, note));
}

void Orchestrator::logDiagnosticStage(std::string_view operation_id, std::string_view address, std::string_view stage,
                                      const Status& err, MonoTime start) {
  Log->Info("diagnostic stage", {Attr("operation_id", operation_id), Attr("ip", address), Attr("stage", stage),
                                 Attr("duration_ms", millisSince(clock(), start)),
                                 err ? Attr("err", "<nil>") : ErrAttr(err.error())});
}

// ---- Checks before an attach ------------------------------------------------------------

std::expected<db::Validator, std::string> Orchestrator::pickDiagnosticValidator(const ContextPtr& ctx,
                                                                                std::string_view validator_id) {
  if (!validator_id.empty()) {
    auto v = DB->GetValidator(ctx, validator_id);
    if (!v) {
      if (platform::Is(v.error(), db::ErrNotFound)) return std::unexpected<std::string>("validator not found");
      return std::unexpected(internalError(v.error()));
    }
    if (v->State != db::kValidatorIdle) {
      return std::unexpected(fmt::format("validator is not idle ({})", v->State));
    }
    if (v->OSPortID.empty()) return std::unexpected<std::string>("validator has no port");
    return *v;
  }
  auto idle = DB->ListIdleValidators(ctx);
  if (!idle) return std::unexpected(internalError(idle.error()));
  for (const auto& v : *idle) {
    if (!v.OSPortID.empty()) return v;
  }
  return std::unexpected<std::string>("no idle validators left");
}

DiagnosticPreparation Orchestrator::prepareDiagnosticAttach(const ContextPtr& ctx, const DiagnosticItem& item,
                                                            std::string_view operation_id) {
  DiagnosticPreparation out;
  auto has = DB->HasDiagnosticHold(ctx, item.Address);
  if (!has) {
    out.Err = has.error();
    return out;
  }
  if (*has) {
    out.Reason = "address is already on diagnostic";
    return out;
  }

  // A row that cannot be read counts as an address outside the queue; the
  // store's claim tests the queue again in its own transaction.
  if (auto row = DB->GetIPByAddress(ctx, item.Address); row && db::IsActiveIPState(row->State)) {
    out.Reason = fmt::format("address is being checked ({})", row->State);
    return out;
  }

  auto fip = resolveFloatingIP(ctx, operation_id, item.Address);
  if (!fip) {
    if (openstack::IsNotFound(fip.error())) {
      out.Reason = "floating ip not found in the project";
      return out;
    }
    out.Reason = "cloud lookup failed: " + fip.error().text();
    if (openstack::IsRetryableRequestError(fip.error())) out.Err = fip.error();
    return out;
  }

  auto v = pickDiagnosticValidator(ctx, item.ValidatorID);
  if (!v) {
    out.Reason = std::move(v.error());
    return out;
  }
  if (!fip->PortID.empty() && fip->PortID != v->OSPortID) {
    out.Reason = "floating ip is attached to another port";
    return out;
  }
  out.Validator = std::move(*v);
  out.FIP = std::move(*fip);
  return out;
}

// ---- Attach ---------------------------------------------------------------------------------

DiagnosticResult Orchestrator::diagnosticAttachOne(const ContextPtr& ctx, const DiagnosticItem& item,
                                                   std::string_view note) {
  DiagnosticPreparation prep = prepareDiagnosticAttach(ctx, item, "");
  if (!prep.Reason.empty()) return rejected(item.Address, prep.Reason);
  if (prep.Err) return rejected(item.Address, internalError(*prep.Err));
  const db::Validator& v = *prep.Validator;
  const openstack::FloatingIP& fip = *prep.FIP;

  // From the claim on under the floating IP's lock: a clean-up that decided
  // to detach before the hold existed either has finished, and the floating
  // IP is looked at again, or comes later and finds the hold.
  FIPGuard guard(*this, fip.ID);
  if (auto s = DB->ClaimDiagnosticAtPort(ctx, v.ValidatorID, v.OSPortID, item.Address, fip.ID, note); !s) {
    return rejected(item.Address, "validator " + v.ValidatorID + " cannot be claimed: " + s.error().text());
  }
  auto rollBack = [&](std::string reason) {
    if (auto r = DB->ReleaseDiagnostic(ctx, item.Address); !r) {
      Log->Failed(ctx, "roll back diagnostic hold", r.error(), {Attr("ip", item.Address)});
    }
    return rejected(item.Address, std::move(reason));
  };

  // A floating IP already on the validator's port needs no association (the
  // checks allow no other port), if it is still there.
  bool onPort = !fip.PortID.empty();
  if (onPort) {
    auto cur = readFloatingIP(ctx, "", item.Address, fip.ID);
    if (!cur) {
      if (openstack::IsNotFound(cur.error())) return rollBack("floating ip not found in the project");
      return rollBack("cloud lookup failed: " + cur.error().text());
    }
    if (!cur->PortID.empty() && cur->PortID != v.OSPortID) return rollBack("floating ip is attached to another port");
    onPort = !cur->PortID.empty();
  }
  if (!onPort) {
    const MonoTime start = clock().Mono();
    auto s = OS->AssociateFloatingIP(ctx, fip.ID, v.OSPortID);
    logDiagnosticStage("", item.Address, "associate", s, start);
    if (!s) {
      // Taken off the port before the hold goes and the validator may work again.
      undoFailedAssociation(ctx, fip.ID, v.OSPortID, v.ValidatorID, item.Address, true);
      return rollBack("associate floating ip: " + s.error().text());
    }
  }

  diagnosticEvent(ctx, db::kEventDiagnosticAttached, item.Address, v.ValidatorID, fip.ID, note);
  Log->Info("diagnostic hold attached", {Attr("ip", item.Address), Attr("validator", v.ValidatorID)});
  return held(kDiagnosticAttached, item.Address, v.ValidatorID, fip.ID);
}

std::vector<DiagnosticResult> Orchestrator::DiagnosticAttach(const ContextPtr& ctx,
                                                             const std::vector<DiagnosticItem>& items,
                                                             std::string_view note) {
  const MonoTime began = clock().Mono();
  std::vector<DiagnosticResult> out;
  out.reserve(items.size());
  for (const auto& item : items) out.push_back(diagnosticAttachOne(ctx, item, note));
  Log->Info("diagnostic attach request",
            {Attr("items", static_cast<int64_t>(out.size())), Attr("duration_ms", millisSince(clock(), began))});
  return out;
}

// ---- Detach ---------------------------------------------------------------------------------

DiagnosticResult Orchestrator::diagnosticDetachOne(const ContextPtr& ctx, const db::DiagnosticHold& hold) {
  if (hold.FIPID.empty()) return rejected(hold.Address, "diagnostic hold has no recorded floating ip UUID");

  auto fip = readFloatingIP(ctx, "", hold.Address, hold.FIPID);
  if (!fip && !openstack::IsNotFound(fip.error())) {
    return rejected(hold.Address, "cloud lookup failed: " + fip.error().text());
  }

  // A floating IP that is gone, or on no port, needs no cloud change.
  if (fip && !fip->PortID.empty()) {
    std::string expected = hold.PortID;
    if (expected.empty()) {
      auto v = DB->GetValidator(ctx, hold.ValidatorID);
      if (!v) return rejected(hold.Address, "cannot verify the diagnostic validator port: " + v.error().text());
      expected = v->OSPortID;
    }
    if (fip->PortID != expected) return rejected(hold.Address, "floating ip is attached to another port");
    const MonoTime start = clock().Mono();
    auto s = OS->DisassociateFloatingIP(ctx, hold.FIPID);
    logDiagnosticStage("", hold.Address, "disassociate", s, start);
    if (!s && !openstack::IsNotFound(s.error())) {
      return rejected(hold.Address, "disassociate floating ip: " + s.error().text());
    }
  }

  const MonoTime start = clock().Mono();
  auto released = DB->ReleaseDiagnostic(ctx, hold.Address);
  logDiagnosticStage("", hold.Address, "detach_release", released ? Status{} : Status(Fail(released.error())), start);
  if (!released) return rejected(hold.Address, "release: " + released.error().text());

  diagnosticEvent(ctx, db::kEventDiagnosticDetached, hold.Address, hold.ValidatorID, hold.FIPID, hold.Note);
  Log->Info("diagnostic hold detached", {Attr("ip", hold.Address), Attr("validator", hold.ValidatorID)});
  return held(kDiagnosticDetached, hold.Address, hold.ValidatorID, hold.FIPID);
}

std::vector<DiagnosticResult> Orchestrator::DiagnosticDetach(const ContextPtr& ctx,
                                                             const std::vector<std::string>& addresses, bool all) {
  const MonoTime began = clock().Mono();
  std::vector<std::string> work = addresses;
  auto logRequest = [&] {
    Log->Info("diagnostic detach request",
              {Attr("items", static_cast<int64_t>(work.size())), Attr("duration_ms", millisSince(clock(), began))});
  };

  auto holds = DB->ListDiagnosticHolds(ctx);
  if (!holds) {
    Log->Failed(ctx, "list holds for diagnostic detach", holds.error());
    logRequest();
    return {rejected("", internalError(holds.error()))};
  }

  // Built once before any detach: an address named twice finds its hold the
  // second time too, and the release then fails.
  std::map<std::string, const db::DiagnosticHold*> byAddress;
  for (const auto& h : *holds) {
    byAddress.emplace(h.Address, &h);
    if (all) work.push_back(h.Address);
  }

  std::vector<DiagnosticResult> out;
  out.reserve(work.size());
  for (const auto& address : work) {
    auto it = byAddress.find(address);
    if (it == byAddress.end()) {
      const std::string reason = "address is not on diagnostic";
      Log->Warn("diagnostic detach rejected", {Attr("ip", address), Attr("reason", reason)});
      out.push_back(rejected(address, reason));
      continue;
    }
    out.push_back(diagnosticDetachOne(ctx, *it->second));
  }
  logRequest();
  return out;
}

Result<std::vector<db::DiagnosticHold>> Orchestrator::DiagnosticList(const ContextPtr& ctx) {
  return DB->ListDiagnosticHolds(ctx);
}

}  // namespace orchestrator
