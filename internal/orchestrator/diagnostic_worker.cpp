// The diagnostic operations worker: one background task that takes due
// operation items from the store one at a time and moves each a step on:
// reserve a validator and the floating IP, attach it, finish the item.
//
// Everything about an item lives in the store, so the worker keeps nothing
// between steps: a transient cloud failure postpones the item (it stays
// running, its reason shows kDiagnosticRetryNote), and an item cut off by a
// shut-down keeps its reservation and is taken again at the next start,
// through the reserved path. The store hands out one item at a time and
// relies on a single worker.
#include <chrono>
#include <optional>

#include "internal/orchestrator/orchestrator.h"

namespace orchestrator {

namespace {

// The claim's refusals that end the item; anything else is a store failure
// to try again.
bool claimRefused(const Error& e) {
  return platform::Is(e, db::ErrBusy) || platform::Is(e, db::ErrConflict) || platform::Is(e, db::ErrNotFound);
}

// The first tick after `now` of a ticker that started at `origin`.
MonoTime nextTickAfter(MonoTime origin, MonoTime now, Duration period) {
  if (now < origin) return origin;
  return origin + ((now - origin) / period + 1) * period;
}

}  // namespace

void Orchestrator::WakeDiagnosticOperations() { diagnosticWake.Notify(); }

Status Orchestrator::retryDiagnosticVerification(const ContextPtr& ctx, const db::DiagnosticOperationItem& item) {
  return DB->RetryDiagnosticOperationItem(ctx, item.ID, kDiagnosticRetryNote, kDiagnosticRetryDelay);
}

Status Orchestrator::finishDiagnosticOperationItem(const ContextPtr& ctx, const db::DiagnosticOperationItem& item,
                                                   std::string_view reason, const std::optional<db::Event>& event) {
  PLATFORM_RETURN_IF_ERROR(DB->FinishDiagnosticOperationItem(ctx, item, reason, event));
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(DB->Now() - item.CreatedAt).count();
  Log->Info("diagnostic attach result", {Attr("operation_id", item.OperationID), Attr("ip", item.Address),
                                         Attr("duration_ms", ms), Attr("reason", reason)});
  return OK();
}

Status Orchestrator::applyDiagnosticOperationItem(const ContextPtr& ctx, const db::DiagnosticOperationItem& taken) {
  db::DiagnosticOperationItem item = taken;
  openstack::FloatingIP fip;
  std::optional<FIPGuard> guard;

  // Reserved in an earlier step that was postponed or cut off: go on with
  // the recorded validator, port and floating IP, if the cloud still has it.
  bool readAgain = !item.FIPID.empty();
  if (item.FIPID.empty()) {
    DiagnosticPreparation prep =
        prepareDiagnosticAttach(ctx, DiagnosticItem{item.Address, item.RequestedValidator}, item.OperationID);
    if (prep.Err) {
      if (openstack::IsRetryableRequestError(*prep.Err)) return retryDiagnosticVerification(ctx, item);
      return Fail(*prep.Err);
    }
    if (!prep.Reason.empty()) return finishDiagnosticOperationItem(ctx, item, prep.Reason, std::nullopt);

    item.ValidatorID = prep.Validator->ValidatorID;
    item.PortID = prep.Validator->OSPortID;
    item.FIPID = prep.FIP->ID;
    // Held through the association, as by a direct attach.
    guard.emplace(*this, item.FIPID);
    const MonoTime start = clock().Mono();
    auto reserved = DB->ReserveDiagnosticOperationItem(ctx, item);
    logDiagnosticStage(item.OperationID, item.Address, "reserve", reserved, start);
    if (!reserved) {
      // Nothing was reserved: finish the item as it was taken, so that no
      // hold or validator of someone else is touched.
      if (claimRefused(reserved.error())) {
        return finishDiagnosticOperationItem(ctx, taken, reserved.error().text(), std::nullopt);
      }
      return Fail(reserved.error());
    }
    fip = *prep.FIP;
    // One already on the port is read again: a clean-up may have taken it
    // off before the reservation.
    readAgain = fip.PortID == item.PortID;
  }
  if (readAgain) {
    auto cur = readFloatingIP(ctx, item.OperationID, item.Address, item.FIPID);
    if (!cur) {
      if (openstack::IsNotFound(cur.error())) {
        return finishDiagnosticOperationItem(ctx, item, "floating ip no longer matches the reservation", std::nullopt);
      }
      return retryDiagnosticVerification(ctx, item);
    }
    fip = *cur;
  }

  if (!fip.PortID.empty() && fip.PortID != item.PortID) {
    return finishDiagnosticOperationItem(ctx, item, "floating ip is attached to another port", std::nullopt);
  }

  if (fip.PortID != item.PortID) {
    const MonoTime start = clock().Mono();
    auto assoc = OS->AssociateFloatingIP(ctx, item.FIPID, item.PortID);
    logDiagnosticStage(item.OperationID, item.Address, "associate", assoc, start);
    if (!assoc) {
      // Cut off by a shut-down: the item keeps its reservation and the next
      // start looks at the cloud again.
      if (auto e = ctx->Err()) return Fail(*e);
      // The call may have taken effect although it failed.
      auto cur = readFloatingIP(ctx, item.OperationID, item.Address, item.FIPID);
      if (!cur && !openstack::IsNotFound(cur.error())) return retryDiagnosticVerification(ctx, item);
      const bool onPort = cur && cur->PortID == item.PortID;
      if (!onPort) {
        if (cur && cur->PortID.empty() && openstack::IsRetryableRequestError(assoc.error())) {
          return retryDiagnosticVerification(ctx, item);
        }
        return finishDiagnosticOperationItem(ctx, item, "associate floating ip: " + assoc.error().text(),
                                             std::nullopt);
      }
    }
  }

  db::Event ev;
  ev.SourceType = std::string(db::kSourceTolvane);
  ev.SourceID = item.ValidatorID;
  ev.EventType = std::string(db::kEventDiagnosticAttached);
  ev.Payload = diagnosticPayload(item.Address, item.ValidatorID, item.FIPID, item.Note);
  ev.OccurredAt = DB->Now();
  PLATFORM_RETURN_IF_ERROR(finishDiagnosticOperationItem(ctx, item, "", ev));
  Log->Info("diagnostic hold attached",
            {Attr("operation_id", item.OperationID), Attr("ip", item.Address), Attr("validator", item.ValidatorID)});
  return OK();
}

void Orchestrator::RunDiagnosticOperations(const ContextPtr& ctx) {
  platform::Clock& clk = clock();
  // A ticker on the store's clock: ticks at origin + k periods, and a tick
  // that falls due while an item is worked is taken at the next wait.
  const MonoTime origin = clk.Mono() + kDiagnosticWorkerPeriod;
  MonoTime nextTick = origin;

  while (!ctx->Done()) {
    std::string operation_id;
    std::string ip;
    Status step;
    bool nothingDue = false;
    if (auto item = DB->NextDiagnosticOperationItem(ctx)) {
      operation_id = item->OperationID;
      ip = item->Address;
      step = applyDiagnosticOperationItem(ctx, *item);
      if (step) continue;  // finished or postponed: look for the next one at once
    } else {
      nothingDue = platform::Is(item.error(), db::ErrNotFound);
      step = Fail(item.error());
    }
    if (!nothingDue && !ctx->Done()) {
      Log->Failed(ctx, "process diagnostic operation item", step.error(),
                  {Attr("operation_id", operation_id), Attr("ip", ip)});
    }

    const MonoTime now = clk.Mono();
    if (now >= nextTick) {
      nextTick = nextTickAfter(origin, now, kDiagnosticWorkerPeriod);
      continue;
    }
    const bool woken = diagnosticWake.Wait(ctx, clk, nextTick - now);
    if (!woken && !ctx->Done()) nextTick = nextTickAfter(origin, clk.Mono(), kDiagnosticWorkerPeriod);
  }
}

}  // namespace orchestrator
