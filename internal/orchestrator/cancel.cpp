// Operators stopping work on addresses: cancel one, delete one or many, clear
// the queue. Besides the store change each cleans up in the cloud: it
// detaches the floating IPs the affected rows hold, then sweeps the ports of
// the validators involved for floating IPs of addresses this system knows.
// Cloud failures are logged and the operation goes on.
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "internal/orchestrator/orchestrator.h"
#include "internal/platform/quote.h"

namespace orchestrator {

namespace {

Error unknownAddress(std::string_view address) {
  return platform::Wrapf(Error(db::ErrNotFound), "ip {}", platform::Quote(address));
}

// Reads the row of an address; the store's no-row outcome becomes "not found".
Result<db::IPQueueItem> rowByAddress(db::DB& store, const ContextPtr& ctx, std::string_view address) {
  auto row = store.GetIPByAddress(ctx, address);
  if (!row) {
    if (platform::Is(row.error(), db::ErrNoRow)) return Fail(unknownAddress(address));
    return Fail(row.error());
  }
  return row;
}

}  // namespace

Status Orchestrator::ForceCancel(const ContextPtr& ctx, std::string_view address) {
  PLATFORM_ASSIGN_OR_RETURN(auto row, rowByAddress(*DB, ctx, address));
  if (!db::IsTerminalIPState(row.State) && !row.FIPID.empty()) {
    if (auto s = OS->DisassociateFloatingIP(ctx, row.FIPID); !s) {
      Log->Error("disassociate fip on force cancel",
                 {Attr("ip_id", row.ID), Attr("fip_id", row.FIPID), ErrAttr(s.error())});
    }
  }
  // A finished row is refused here, before any cloud call was made.
  PLATFORM_RETURN_IF_ERROR(DB->CancelIP(ctx, row.ID));
  if (row.OwnerValidatorID) {
    if (auto s = DB->FreeValidator(ctx, *row.OwnerValidatorID, row.ID); !s) {
      return Fail(platform::Wrap("free validator", s.error()));
    }
    releaseValidatorPorts(ctx, validatorsByID(ctx, {*row.OwnerValidatorID}),
                          {db::FIPRef{row.ID, std::string(address), row.FIPID}});
  }
  event(ctx, db::kSourceTolvane, "", row.ID, db::kEventForceCancel, db::ForceCancelPayload());
  return OK();
}

Status Orchestrator::DeleteIP(const ContextPtr& ctx, std::string_view address) {
  PLATFORM_ASSIGN_OR_RETURN(auto row, rowByAddress(*DB, ctx, address));
  const bool unfinished = !db::IsTerminalIPState(row.State);
  if (unfinished && !row.FIPID.empty()) {
    if (auto s = OS->DisassociateFloatingIP(ctx, row.FIPID); !s) {
      Log->Error("disassociate fip on delete", {Attr("ip_id", row.ID), Attr("fip_id", row.FIPID), ErrAttr(s.error())});
    }
  }
  std::vector<db::Validator> owner;
  if (unfinished && row.OwnerValidatorID) owner = validatorsByID(ctx, {*row.OwnerValidatorID});
  PLATFORM_RETURN_IF_ERROR(DB->DeleteIP(ctx, row.ID));
  releaseValidatorPorts(ctx, owner, {db::FIPRef{row.ID, std::string(address), row.FIPID}});
  event(ctx, db::kSourceTolvane, "", std::nullopt, db::kEventIPDeleted, db::IPDeletedPayload(address));
  return OK();
}

Result<db::DeleteIPsResult> Orchestrator::DeleteIPs(const ContextPtr& ctx, const std::vector<std::string>& addresses) {
  std::vector<db::FIPRef> refs;
  if (auto r = DB->ListFIPRefsByAddresses(ctx, addresses); !r) {
    Log->Error("list attached fips before delete", {ErrAttr(r.error())});
  } else {
    refs = std::move(*r);
  }
  disassociateAll(ctx, refs, "delete");
  auto busy = busyValidatorsFor(ctx, addresses);
  PLATFORM_ASSIGN_OR_RETURN(auto result, DB->DeleteIPs(ctx, addresses));
  releaseValidatorPorts(ctx, busy, refs);
  event(ctx, db::kSourceTolvane, "", std::nullopt, db::kEventIPsDeleted, db::IPsDeletedPayload(result.Deleted));
  return result;
}

Result<db::DeleteIPsResult> Orchestrator::ClearQueue(const ContextPtr& ctx) {
  auto refs = DB->ListFIPRefs(ctx);
  if (!refs) return Fail(platform::Wrap("list attached fips", refs.error()));
  disassociateAll(ctx, *refs, "clear queue");
  PLATFORM_ASSIGN_OR_RETURN(auto removed, DB->ClearAllIPs(ctx));
  if (auto all = DB->ListValidators(ctx); !all) {
    Log->Error("list validators to release ports", {ErrAttr(all.error())});
  } else {
    releaseValidatorPorts(ctx, *all, *refs);
  }
  event(ctx, db::kSourceTolvane, "", std::nullopt, db::kEventQueueCleared, db::QueueClearedPayload(removed));
  db::DeleteIPsResult out;
  out.Deleted = std::move(removed);
  return out;
}

void Orchestrator::disassociateAll(const ContextPtr& ctx, const std::vector<db::FIPRef>& refs, std::string_view label) {
  std::mutex mu;
  std::condition_variable cv;
  int busy = 0;  // guarded by mu
  const std::string msg = "disassociate fip on " + std::string(label);
  std::vector<std::jthread> workers;
  workers.reserve(refs.size());
  auto self = shared_from_this();
  for (const db::FIPRef& ref : refs) {
    {
      std::unique_lock<std::mutex> lk(mu);
      cv.wait(lk, [&] { return busy < maxParallelDetach; });
      busy++;
    }
    // Joined below, before anything the task refers to goes away.
    workers.emplace_back([&, self, ref] {
      try {
        if (auto s = self->OS->DisassociateFloatingIP(ctx, ref.FIPID); !s) {
          self->Log->Error(msg, {Attr("ip_id", ref.IPID), Attr("fip_id", ref.FIPID), ErrAttr(s.error())});
        }
      } catch (const std::exception& e) {
        self->Log->Error(msg, {Attr("ip_id", ref.IPID), Attr("fip_id", ref.FIPID), Attr("err", std::string_view(e.what()))});
      }
      {
        std::lock_guard<std::mutex> lk(mu);
        busy--;
      }
      cv.notify_all();
    });
  }
  workers.clear();  // joins
}

void Orchestrator::releaseValidatorPorts(const ContextPtr& ctx, const std::vector<db::Validator>& validators,
                                         const std::vector<db::FIPRef>& refs) {
  std::map<std::string, std::string> pinned;
  for (const auto& r : refs) pinned[r.IPAddress] = r.FIPID;

  auto self = shared_from_this();
  auto sweep = [self, ctx, &pinned](const db::Validator& v) {
    const std::string& port = v.OSPortID;
    auto fips = self->OS->ListFloatingIPsByPort(ctx, port);
    if (!fips) {
      self->markPortDirty(v.ValidatorID);
      self->Log->Error("list floating ips of validator port",
                       {Attr("validator", v.ValidatorID), Attr("port", port), ErrAttr(fips.error())});
      return;
    }
    std::vector<std::string> addresses;
    for (const auto& f : *fips) addresses.push_back(f.Address);
    auto known = self->DB->KnownAddresses(ctx, addresses);
    if (!known) {
      self->markPortDirty(v.ValidatorID);
      self->Log->Error("check known addresses", {Attr("validator", v.ValidatorID), ErrAttr(known.error())});
      return;
    }
    bool clean = true;
    for (const auto& f : *fips) {
      if (f.PortID != port || f.ID.empty()) continue;
      if (!self->FIPScope.ProjectID.empty() && f.ProjectID != self->FIPScope.ProjectID) continue;
      if (auto it = pinned.find(f.Address); it != pinned.end() && !it->second.empty() && it->second != f.ID) continue;
      if (!known->contains(f.Address)) {
        self->Log->Warn("floating ip on validator port was not queued by this system, left attached",
                        {Attr("validator", v.ValidatorID), Attr("ip", f.Address)});
        continue;
      }
      if (auto s = self->OS->DisassociateFloatingIP(ctx, f.ID); !s) {
        clean = false;
        self->Log->Error("detach floating ip from validator port",
                         {Attr("validator", v.ValidatorID), Attr("ip", f.Address), ErrAttr(s.error())});
      } else {
        self->Log->Info("detached floating ip from validator port",
                        {Attr("validator", v.ValidatorID), Attr("ip", f.Address)});
      }
    }
    if (clean) {
      std::lock_guard<std::mutex> lk(self->dirtyMu);
      self->dirtyPorts.erase(v.ValidatorID);
    } else {
      self->markPortDirty(v.ValidatorID);
    }
  };

  std::vector<std::jthread> workers;
  for (const db::Validator& v : validators) {
    if (v.OSPortID.empty() || v.State == db::kValidatorDiagnostic) continue;
    // Joined below, before `pinned` goes away.
    workers.emplace_back([&sweep, v, self] {
      try {
        sweep(v);
      } catch (const std::exception& e) {
        self->Log->Error("release validator port", {Attr("validator", v.ValidatorID), Attr("err", std::string_view(e.what()))});
      }
    });
  }
  workers.clear();  // joins
}

std::vector<db::Validator> Orchestrator::validatorsByID(const ContextPtr& ctx, const std::vector<std::string>& ids) {
  std::vector<db::Validator> out;
  for (const auto& id : ids) {
    if (auto v = DB->GetValidator(ctx, id)) out.push_back(std::move(*v));
  }
  return out;
}

std::vector<db::Validator> Orchestrator::busyValidatorsFor(const ContextPtr& ctx,
                                                           const std::vector<std::string>& addresses) {
  auto all = DB->ListValidators(ctx);
  if (!all) {
    Log->Error("list validators", {ErrAttr(all.error())});
    return {};
  }
  const std::set<std::string> wanted(addresses.begin(), addresses.end());
  std::vector<db::Validator> out;
  for (auto& v : *all) {
    if (!v.CurrentIPID) continue;
    auto row = DB->GetIP(ctx, *v.CurrentIPID);
    if (!row) continue;
    if (wanted.contains(row->IPAddress)) out.push_back(std::move(v));
  }
  return out;
}

}  // namespace orchestrator
