// Operators stopping work on addresses: cancel one, delete one or many, clear
// the queue. Besides the store change each cleans up in the cloud: it
// detaches the floating IPs the affected rows hold, then sweeps the ports of
// the validators involved for floating IPs of addresses this system knows.
// Cloud failures are logged and the operation goes on.
#include <algorithm>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "internal/orchestrator/orchestrator.h"
#include "internal/platform/mutex.h"
#include "internal/platform/quote.h"

namespace orchestrator {

namespace {

Error unknownAddress(std::string_view address) {
  return platform::Wrapf(Error(db::ErrNotFound), "ip {}", platform::Quote(address));
}

// Reads the row of an address; a missing row names the address.
Result<db::IPQueueItem> rowByAddress(db::DB& store, const ContextPtr& ctx, std::string_view address) {
  auto row = store.GetIPByAddress(ctx, address);
  if (!row) {
    if (platform::Is(row.error(), db::ErrNotFound)) return Fail(unknownAddress(address));
    return Fail(row.error());
  }
  return row;
}

// The refs of the cleared rows that were unfinished and held a floating IP.
std::vector<db::FIPRef> unfinishedRefs(const std::vector<db::ClearedHold>& cleared) {
  std::vector<db::FIPRef> out;
  for (const auto& c : cleared) {
    if (!db::IsTerminalIPState(c.State) && !c.FIPID.empty()) out.push_back(db::FIPRef{c.IPID, c.IPAddress, c.FIPID});
  }
  return out;
}

// The owners of the cleared rows that were unfinished, each once, in order.
std::vector<std::string> unfinishedOwners(const std::vector<db::ClearedHold>& cleared) {
  std::vector<std::string> out;
  for (const auto& c : cleared) {
    if (db::IsTerminalIPState(c.State) || !c.OwnerValidatorID) continue;
    if (std::find(out.begin(), out.end(), *c.OwnerValidatorID) == out.end()) out.push_back(*c.OwnerValidatorID);
  }
  return out;
}


}  // namespace

// Every operation below changes the store first and then cleans up exactly
// what the store reports it took off the rows: a row that the pass moved on
// between the caller's read and the change is never detached or freed on
// the strength of that older read.

Status Orchestrator::ForceCancel(const ContextPtr& ctx, std::string_view address) {
  PLATFORM_ASSIGN_OR_RETURN(auto row, rowByAddress(*DB, ctx, address));
  // The owner as read is held from before the change: once the row is
  // cancelled the pass could otherwise free it and hand it new work.
  PortHolds holds(*this);
  holds.Add(row.OwnerValidatorID);
  // A finished row is refused here, before any cloud call is made.
  PLATFORM_ASSIGN_OR_RETURN(auto cleared, DB->CancelIP(ctx, row.ID));
  holds.Add(cleared.OwnerValidatorID);
  const std::string owner = cleared.OwnerValidatorID.value_or("");
  if (!cleared.FIPID.empty()) {
    if (auto s = detachFromValidator(ctx, cleared.FIPID, owner, {}); !s) {
      Log->Failed(ctx, "disassociate fip on force cancel", s.error(),
                  {Attr("ip_id", row.ID), Attr("fip_id", cleared.FIPID)});
    }
  }
  if (!owner.empty()) {
    // Swept before the validator is freed; should the pass free it first,
    // the hold still keeps new work off its port until the sweep is done.
    releaseValidatorPorts(ctx, validatorsByID(ctx, {owner}), {db::FIPRef{row.ID, cleared.IPAddress, cleared.FIPID}});
    if (auto s = DB->FreeValidator(ctx, owner, row.ID); !s) return Fail(platform::Wrap("free validator", s.error()));
  }
  event(ctx, db::kSourceTolvane, "", row.ID, db::kEventForceCancel, db::ForceCancelPayload());
  return OK();
}

Status Orchestrator::DeleteIP(const ContextPtr& ctx, std::string_view address) {
  PLATFORM_ASSIGN_OR_RETURN(auto row, rowByAddress(*DB, ctx, address));
  PortHolds holds(*this);
  holds.Add(row.OwnerValidatorID);
  PLATFORM_ASSIGN_OR_RETURN(auto cleared, DB->DeleteIP(ctx, row.ID));
  holds.Add(cleared.OwnerValidatorID);
  // A finished row gets no cloud call: its recorded floating IP may have
  // been handed out since its verdict.
  if (!db::IsTerminalIPState(cleared.State)) {
    const std::string owner = cleared.OwnerValidatorID.value_or("");
    if (!cleared.FIPID.empty()) {
      if (auto s = detachFromValidator(ctx, cleared.FIPID, owner, {}); !s) {
        Log->Failed(ctx, "disassociate fip on delete", s.error(),
                    {Attr("ip_id", row.ID), Attr("fip_id", cleared.FIPID)});
      }
    }
    if (!owner.empty()) {
      releaseValidatorPorts(ctx, validatorsByID(ctx, {owner}), {db::FIPRef{row.ID, cleared.IPAddress, cleared.FIPID}});
    }
  }
  event(ctx, db::kSourceTolvane, "", std::nullopt, db::kEventIPDeleted, db::IPDeletedPayload(address));
  return OK();
}

Result<db::DeleteIPsResult> Orchestrator::DeleteIPs(const ContextPtr& ctx, const std::vector<std::string>& addresses) {
  std::vector<db::ClearedHold> cleared;
  PLATFORM_ASSIGN_OR_RETURN(auto result, DB->DeleteIPs(ctx, addresses, &cleared));
  PortHolds holds(*this);
  for (const auto& owner : unfinishedOwners(cleared)) holds.Add(owner);
  disassociateAll(ctx, cleared, "delete");
  releaseValidatorPorts(ctx, validatorsByID(ctx, unfinishedOwners(cleared)), unfinishedRefs(cleared));
  event(ctx, db::kSourceTolvane, "", std::nullopt, db::kEventIPsDeleted, db::IPsDeletedPayload(result.Deleted));
  return result;
}

Result<db::DeleteIPsResult> Orchestrator::ClearQueue(const ContextPtr& ctx) {
  // Every port is swept, so every validator known beforehand is held.
  PortHolds holds(*this);
  if (auto before = DB->ListValidators(ctx)) {
    for (const auto& v : *before) holds.Add(v.ValidatorID);
  }
  std::vector<db::ClearedHold> cleared;
  PLATFORM_ASSIGN_OR_RETURN(auto removed, DB->ClearAllIPs(ctx, &cleared));
  disassociateAll(ctx, cleared, "clear queue");
  if (auto all = DB->ListValidators(ctx); !all) {
    Log->Failed(ctx, "list validators to release ports", all.error());
  } else {
    releaseValidatorPorts(ctx, *all, unfinishedRefs(cleared));
  }
  event(ctx, db::kSourceTolvane, "", std::nullopt, db::kEventQueueCleared, db::QueueClearedPayload(removed));
  db::DeleteIPsResult out;
  out.Deleted = std::move(removed);
  return out;
}

void Orchestrator::disassociateAll(const ContextPtr& ctx, const std::vector<db::ClearedHold>& cleared,
                                   std::string_view label) {
  // The detaches running at once, at most maxParallelDetach.
  struct {
    platform::Mutex mu;
    platform::CondVar cv;
    int busy GUARDED_BY(mu) = 0;
  } running;
  const std::string msg = "disassociate fip on " + std::string(label);
  std::vector<std::jthread> workers;
  auto self = shared_from_this();
  for (const db::ClearedHold& c : cleared) {
    if (db::IsTerminalIPState(c.State) || c.FIPID.empty()) continue;
    {
      platform::MutexLock lk(running.mu);
      running.cv.Wait(running.mu, [&]() REQUIRES(running.mu) { return running.busy < maxParallelDetach; });
      running.busy++;
    }
    // Joined below, before anything the task refers to goes away.
    workers.emplace_back([&, self, c] {
      try {
        // Only from the port of the row's owner: the floating IP may since
        // have been attached for the address's next attempt elsewhere.
        if (auto s = self->detachFromValidator(ctx, c.FIPID, c.OwnerValidatorID.value_or(""), {}); !s) {
          self->Log->Failed(ctx, msg, s.error(), {Attr("ip_id", c.IPID), Attr("fip_id", c.FIPID)});
        }
      } catch (const std::exception& e) {
        self->Log->Error(msg, {Attr("ip_id", c.IPID), Attr("fip_id", c.FIPID), Attr("err", std::string_view(e.what()))});
      }
      {
        platform::MutexLock lk(running.mu);
        running.busy--;
      }
      running.cv.NotifyAll();
    });
  }
  workers.clear();  // joins
}

namespace {
constexpr std::string_view kListPortStep = "list floating ips of validator port";
constexpr std::string_view kDetachStep = "detach floating ip from validator port";
}  // namespace

Status Orchestrator::sweepValidatorPort(const ContextPtr& ctx, const db::Validator& v,
                                        const std::map<std::string, std::string>& pinned) {
  const std::string& port = v.OSPortID;
  // A mark made after this point (a detach failing meanwhile) outlives the
  // sweep, which may have listed the port before that floating IP arrived.
  const uint64_t since = portMarkSeq();
  auto failed = [&](std::string_view msg, const Error& err) {
    markPortDirty(v.ValidatorID);
    Log->Failed(ctx, msg, err, {Attr("validator", v.ValidatorID)});
    return Fail(err);
  };
  auto fips = listValidatorPort(ctx, v);
  if (!fips) {
    markPortDirty(v.ValidatorID);
    return Fail(fips.error());
  }
  std::vector<std::string> addresses;
  for (const auto& f : *fips) addresses.push_back(f.Address);
  auto known = DB->KnownAddresses(ctx, addresses);
  if (!known) return failed("check known addresses", known.error());
  auto inUse = DB->AddressesInUse(ctx, addresses);
  if (!inUse) return failed("check known addresses", inUse.error());

  Status first = OK();
  for (const auto& f : *fips) {
    if (f.PortID != port || f.ID.empty()) continue;
    if (!FIPScope.ProjectID.empty() && f.ProjectID != FIPScope.ProjectID) continue;
    if (auto it = pinned.find(f.Address); it != pinned.end() && !it->second.empty() && it->second != f.ID) continue;
    if (!known->contains(f.Address)) {
      Log->Warn("floating ip on validator port was not queued by this system, left attached",
                {Attr("validator", v.ValidatorID), Attr("ip", f.Address)});
      continue;
    }
    if (inUse->contains(f.Address)) {
      // Another row's work (the validator may already hold its next
      // address) or a diagnostic hold's.
      Log->Info("floating ip on validator port is in use, left attached",
                {Attr("validator", v.ValidatorID), Attr("ip", f.Address)});
      continue;
    }
    auto d = detachFromPort(ctx, f.ID, port);
    if (!d) {
      // A dirty port is swept on every pass until this works.
      episodeFailure(ctx, portEpisode(kDetachStep, v.ValidatorID), kDetachStep, d.error(),
                     {Attr("validator", v.ValidatorID), Attr("ip", f.Address)});
      if (first) first = Fail(d.error());
    } else if (*d) {
      Log->Info("detached floating ip from validator port", {Attr("validator", v.ValidatorID), Attr("ip", f.Address)});
    }
  }
  if (!first) {
    markPortDirty(v.ValidatorID);
    return first;
  }
  Episodes->Success(portEpisode(kDetachStep, v.ValidatorID), "validator port swept again",
                    {Attr("validator", v.ValidatorID), Attr("port", port)});
  clearPortMark(v.ValidatorID, since);
  return OK();
}

Result<std::vector<openstack::FloatingIP>> Orchestrator::listValidatorPort(const ContextPtr& ctx,
                                                                          const db::Validator& v) {
  auto fips = OS->ListFloatingIPsByPort(ctx, v.OSPortID);
  const std::string kind = portEpisode(kListPortStep, v.ValidatorID);
  if (!fips) {
    episodeFailure(ctx, kind, kListPortStep, fips.error(), {Attr("validator", v.ValidatorID), Attr("port", v.OSPortID)});
    return Fail(fips.error());
  }
  Episodes->Success(kind, "validator port listed again", {Attr("validator", v.ValidatorID), Attr("port", v.OSPortID)});
  return fips;
}

void Orchestrator::releaseValidatorPorts(const ContextPtr& ctx, const std::vector<db::Validator>& validators,
                                         const std::vector<db::FIPRef>& refs) {
  std::map<std::string, std::string> pinned;
  for (const auto& r : refs) pinned[r.IPAddress] = r.FIPID;

  auto self = shared_from_this();
  std::vector<std::jthread> workers;
  for (const db::Validator& v : validators) {
    if (v.OSPortID.empty() || v.State == db::kValidatorDiagnostic) continue;
    // Joined below, before `pinned` goes away.
    workers.emplace_back([&pinned, &ctx, v, self] {
      try {
        (void)self->sweepValidatorPort(ctx, v, pinned);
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

}  // namespace orchestrator
