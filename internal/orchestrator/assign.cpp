// Claiming queued addresses for idle validators and attaching their floating
// IPs; the retry rule; the floating IP lookups with the id cache; detaching a
// floating IP only from the port it is expected on.
#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "internal/orchestrator/orchestrator.h"

namespace orchestrator {

namespace {

// The err attribute of a step: the error's text, or "<nil>" when it succeeded.
Attr resultAttr(const Status& s) { return s ? Attr("err", "<nil>") : ErrAttr(s.error()); }

bool lostRace(const Error& e) { return platform::Is(e, db::ErrInvalidState); }

// The episodes of association failures that every claim meets alike: the
// cloud is away, or it refuses our token.
constexpr std::string_view kAssociateOutage = "associate fip: cloud unavailable";
constexpr std::string_view kAssociateRefused = "associate fip: token refused";
// A validator port that refuses floating IPs, one episode per validator.
constexpr std::string_view kPortRefusedStep = "port refuses floating ips";
constexpr std::string_view kPortRefusedMsg =
    "validator port already holds a floating ip: the validator takes addresses only on tries of its port, at "
    "growing intervals, until it is detached";
constexpr std::string_view kPortFailingMsg =
    "validator port takes no floating ip while the cloud answers: the validator takes addresses only on tries of "
    "its port, at growing intervals, until one is associated on it";

// An association failure that may be the port's: no answer in time, a
// broken connection, or the cloud's own error; not one that names the
// request or the floating IP (4xx).
bool portFault(const Error& e) {
  const int code = platform::HTTPStatusOf(e);
  return code >= 500 || (code == 0 && openstack::IsRetryableRequestError(e));
}

// Whether the cloud could not be asked at all (unreachable, overloaded, our
// token refused), as opposed to a failure that may be the address's own. A
// 500 stays the address's: it may recur for this floating IP alone, and
// then only the retry rule keeps it from holding the head of the queue.
bool cloudUnavailable(const Error& e) {
  const int code = platform::HTTPStatusOf(e);
  if (code == 401 || code == 429 || code == 502 || code == 503 || code == 504) return true;
  return code == 0 && openstack::IsRetryableRequestError(e);
}

// The episode a failure that is not the address's belongs to; a failure
// that may be the address's own is its own line.
std::optional<std::string_view> associateEpisode(const Error& e) {
  if (!cloudUnavailable(e)) return std::nullopt;
  return platform::HTTPStatusOf(e) == 401 ? kAssociateRefused : kAssociateOutage;
}

}  // namespace

// ---- Claims ------------------------------------------------------------------------

Status Orchestrator::assignIdleValidators(const ContextPtr& ctx, std::optional<MonoTime> until, int64_t* claimed_count) {
  auto idle = DB->ListIdleValidators(ctx);
  if (!idle) return Fail(platform::Wrap("list idle validators", idle.error()));
  // Validators whose refused port is due for a try claim after every other,
  // so that such a port never holds the head of the queue while a healthy
  // validator is idle.
  std::vector<const db::Validator*> tries;
  for (const db::Validator& v : *idle) {
    if (until && clock().Mono() >= *until) break;
    // A floating IP on an empty port can only fail and burn the address's
    // retries; the store refuses such a claim as well.
    if (v.OSPortID.empty()) continue;
    // An operator action is still sweeping this port: what it finds there
    // must not be mistaken for a new address's floating IP.
    if (portHeld(v.ValidatorID)) continue;
    if (portDirty(v.ValidatorID)) {
      // A detach failed earlier, or the port refused a floating IP for the
      // first time: the port is swept before it takes new work. The sweep
      // makes cloud calls, so it runs beside the pass, and the validator
      // waits for a later pass. Its failures are logged where they happen.
      auto self = shared_from_this();
      spawn("clean:" + v.ValidatorID, [self, ctx, v] { (void)self->cleanValidatorPort(ctx, v); });
      continue;
    }
    switch (portTurnOf(v.ValidatorID)) {
      case portTurn::kClaim:
        if (claimFor(ctx, v) && claimed_count) ++*claimed_count;
        break;
      case portTurn::kTry:
        tries.push_back(&v);
        break;
      case portTurn::kWait:
        break;
    }
  }
  for (const db::Validator* v : tries) {
    if (until && clock().Mono() >= *until) break;
    if (!claimFor(ctx, *v)) continue;
    if (claimed_count) ++*claimed_count;
    // Whatever comes of it, the port's next try waits its step again: a try
    // that meets an unreachable cloud must not become one a pass.
    platform::MutexLock lk(dirtyMu);
    if (auto it = refusedPorts.find(v->ValidatorID); it != refusedPorts.end()) {
      it->second.nextTry = clock().Mono() + portRetryDelay(it->second.shown.Refusals);
    }
  }
  return OK();
}

bool Orchestrator::claimFor(const ContextPtr& ctx, const db::Validator& v) {
  auto claimed = DB->ClaimNextQueued(ctx, v.ValidatorID, leaseTTL());
  if (!claimed) {
    Log->Failed(ctx, "claim next queued", claimed.error(), {Attr("validator", v.ValidatorID)});
    return false;
  }
  if (!claimed->has_value()) return false;
  const db::IPQueueItem row = **claimed;
  Log->Log(cloudAway() ? platform::Level::Debug : platform::Level::Info, "claimed ip",
           {Attr("validator", v.ValidatorID), Attr("ip", row.IPAddress), Attr("ip_id", row.ID)});
  auto self = shared_from_this();
  spawn(fmt::format("assign:{}", row.ID), [self, ctx, v, row] {
    auto s = self->associateFIP(ctx, v.ValidatorID, v.OSPortID, row);
    if (s) {
      for (std::string_view kind : {kAssociateOutage, kAssociateRefused}) {
        self->Episodes->Success(kind, "associate fip reaches the cloud again");
      }
    } else if (openstack::IsPortHasFloatingIP(s.error()) || self->PortRefusalOf(v.ValidatorID)) {
      // Told about already, as the port's problem.
    } else if (auto kind = associateEpisode(s.error())) {
      // Every claim of every validator fails alike until the cloud is back,
      // and its address goes back to the queue: one episode tells them all.
      self->episodeFailure(ctx, *kind, "associate fip", s.error(),
                           {Attr("validator", v.ValidatorID), Attr("ip", row.IPAddress),
                            Attr("then", "the address goes back to its place in the queue, no retry counted")});
    } else {
      self->Log->Failed(ctx, "associate fip", s.error(), {Attr("validator", v.ValidatorID), Attr("ip", row.IPAddress)});
    }
  });
  return true;
}

Status Orchestrator::associateFIP(const ContextPtr& ctx, const std::string& validator_id, const std::string& port_id,
                                  const db::IPQueueItem& row) {
  const MonoTime began = clock().Mono();
  // Once the row is queued again this task has nothing left to do with it,
  // so its key goes first: a validator later in the same pass may claim the
  // row at once, and its association must not be dropped for a task that is
  // only finishing.
  // An unreachable cloud, or one that refuses our token, is no fault of the
  // address: it goes back to its place in the queue without spending a
  // retry, or an outage of a minute would fail addresses nobody checked.
  auto retry = [&](const std::string& reason, const Error& cause) {
    releaseKey(fmt::format("assign:{}", row.ID));
    if (cloudUnavailable(cause)) {
      returnToQueue(ctx, validator_id, row, /*tell=*/false);
      return;
    }
    requeueOrFail(ctx, row.ID, validator_id, row.AttemptNumber, reason);
  };
  auto body = [&]() -> Status {
    auto found = resolveFloatingIP(ctx, "", row.IPAddress);
    if (!found) {
      retry(db::RetryReasonLookupFIP(found.error().text()), found.error());
      return Fail(found.error());
    }
    openstack::FloatingIP fip = *found;

    if (!fip.PortID.empty() && fip.PortID != port_id) {
      // On the port of one of our own validators, the floating IP is a
      // leftover of an earlier detach that failed, not someone else's use.
      auto validators = DB->ListValidators(ctx);
      if (!validators) {
        retry(db::RetryReasonAssociateFIP(platform::Wrap("list validators", validators.error()).text()),
              validators.error());
        return Fail(platform::Wrap("list validators", validators.error()));
      }
      const db::Validator* holder = nullptr;
      for (const auto& w : *validators) {
        if (!w.OSPortID.empty() && w.OSPortID == fip.PortID) holder = &w;
      }
      if (holder != nullptr) {
        Log->Info("floating ip left on another validator's port, detaching",
                  {Attr("ip", row.IPAddress), Attr("fip_id", fip.ID), Attr("validator", holder->ValidatorID)});
        // A detach like a clean-up's: the address may have gone round again
        // since the lookup and be at work there now.
        auto d = detachFromPort(ctx, fip.ID, fip.PortID, DetachCause{holder->ValidatorID, row.ID, row.AttemptNumber});
        if (!d) {
          retry(db::RetryReasonAssociateFIP(d.error().text()), d.error());
          return Fail(d.error());
        }
        // Left there (held, moved or gone), it is looked at again below.
        if (*d) fip.PortID.clear();
      } else {
        if (auto s = DB->MarkFIPOccupied(ctx, row.ID, validator_id, row.AttemptNumber); !s) {
          if (lostRace(s.error())) {
            Log->Info("address removed during association, not marked occupied",
                      {Attr("ip", row.IPAddress), Attr("ip_id", row.ID)});
            return OK();
          }
          Log->Failed(ctx, "mark fip occupied", s.error(), {Attr("ip_id", row.ID)});
          return Fail(s.error());
        }
        event(ctx, db::kSourceTolvane, "", row.ID, db::kEventFIPOccupied, db::FIPOccupiedPayload(fip.ID, fip.PortID));
        Log->Info("fip already occupied by another port, skipping check cycle",
                  {Attr("ip", row.IPAddress), Attr("fip_port_id", fip.PortID)});
        return OK();
      }
    }

    // The floating IP is attached and recorded under its lock. A detach
    // decided for an earlier attempt of the address (a failed self-check
    // report sent again, a lease reclaim) holds the same lock from its look
    // in the store to its last cloud call: it either ends before, and a
    // floating IP it left on the port is looked at again below, or comes
    // after the record and finds this attempt holding the floating IP.
    std::optional<FIPGuard> guard;
    guard.emplace(*this, fip.ID);
    if (!fip.PortID.empty()) {
      auto cur = readFloatingIP(ctx, "", row.IPAddress, fip.ID);
      if (!cur) {
        guard.reset();
        retry(db::RetryReasonLookupFIP(cur.error().text()), cur.error());
        return Fail(cur.error());
      }
      if (!cur->PortID.empty() && cur->PortID != port_id) {
        guard.reset();
        const Error e(fmt::format("floating ip stays on port {}", cur->PortID));
        retry(db::RetryReasonAssociateFIP(e.text()), e);
        return Fail(e);
      }
      fip = *cur;
    }

    if (fip.PortID.empty()) {
      const MonoTime start = clock().Mono();
      auto s = OS->AssociateFloatingIP(ctx, fip.ID, port_id);
      logFloatingIPStage("", row.IPAddress, fip.ID, "associate", start, s);
      if (!s) {
        if (openstack::IsPortHasFloatingIP(s.error())) {
          guard.reset();
          // Refused before anything was attached, and not the address's fault.
          portRefused(ctx, validator_id, port_id, row, fip.ID, s.error(), /*held=*/true);
          return Fail(s.error());
        }
        // Before the retry rule frees the validator for its next address;
        // under the lock already held.
        undoFailedAssociation(ctx, fip.ID, port_id, validator_id, row.IPAddress, /*own_hold=*/true);
        guard.reset();
        // The cloud has just answered the lookup of this floating IP: an
        // association that fails again on this port is the port's, not the
        // address's.
        if (portFailing(validator_id, s.error())) {
          portRefused(ctx, validator_id, port_id, row, fip.ID, s.error(), /*held=*/false);
          return Fail(s.error());
        }
        retry(db::RetryReasonAssociateFIP(s.error().text()), s.error());
        return Fail(s.error());
      }
    }

    if (auto s = DB->SetFIPAssociated(ctx, row.ID, validator_id, row.AttemptNumber, fip.ID, leaseTTL()); !s) {
      if (!lostRace(s.error())) return Fail(platform::Wrap("set fip associated", s.error()));
      // The row was cancelled, deleted or reclaimed meanwhile: the only cloud
      // call left is undoing our attach, while it is still on our port.
      Log->Info("address removed during association, detaching floating ip",
                {Attr("ip", row.IPAddress), Attr("fip_id", fip.ID)});
      // Still under the floating IP's lock: whatever waits for it (a
      // diagnostic attach of the address) comes after the undo.
      if (auto d = detachFromPortLocked(ctx, fip.ID, port_id, DetachCause{validator_id, row.ID, row.AttemptNumber});
          !d) {
        markPortDirty(validator_id);
        Log->Failed(ctx, "disassociate fip of removed address", d.error(),
                    {Attr("ip", row.IPAddress), Attr("fip_id", fip.ID)});
      }
      return OK();
    }
    guard.reset();
    event(ctx, db::kSourceTolvane, "", row.ID, db::kEventFIPAssociated, db::FIPAssociatedPayload(fip.ID, validator_id));
    portAccepted(validator_id, port_id);
    return OK();
  };
  Status result = body();
  Log->Log(quietWhileAway(result), "floating ip assignment",
           {Attr("ip", row.IPAddress), Attr("validator", validator_id),
            Attr("duration_ms", millisSince(clock(), began)), resultAttr(result)});
  return result;
}

// ---- The retry rule ------------------------------------------------------------------

void Orchestrator::requeueOrFail(const ContextPtr& ctx, int64_t ip_id, const std::string& validator_id,
                                 int64_t attempt, std::string_view reason, std::optional<WallTime> lease_seen) {
  if (auto s = DB->RequeueOrFail(ctx, ip_id, validator_id, attempt, Cfg.MaxRetries, lease_seen); !s) {
    if (lostRace(s.error())) {
      // Someone else moved the row on (cancel, delete, reclaim): not ours to retry.
      Log->Info("address moved on, retry not counted", {Attr("ip_id", ip_id), Attr("reason", reason)});
      return;
    }
    Log->Failed(ctx, "requeue or fail", s.error(), {Attr("ip_id", ip_id)});
    return;
  }
  event(ctx, db::kSourceTolvane, "", ip_id, db::kEventRetryOrFail, db::RetryOrFailPayload(reason));
}

// ---- Floating IP lookups -------------------------------------------------------------

bool Orchestrator::matchesFloatingIP(const std::optional<openstack::FloatingIP>& fip, std::string_view address) const {
  if (!fip || fip->ID.empty() || fip->Address != address) return false;
  return FIPScope.ProjectID.empty() || fip->ProjectID == FIPScope.ProjectID;
}

void Orchestrator::logFloatingIPStage(std::string_view operation_id, std::string_view address, std::string_view fip_id,
                                      std::string_view stage, MonoTime start, const Status& err) {
  // An operation's stages are always told; a claim's only while the cloud answers.
  const platform::Level level = operation_id.empty() ? quietWhileAway(err) : platform::Level::Info;
  Log->Log(level, "floating ip stage",
           {Attr("operation_id", operation_id), Attr("ip", address), Attr("fip_id", fip_id), Attr("stage", stage),
            Attr("duration_ms", millisSince(clock(), start)), resultAttr(err)});
}

bool Orchestrator::cloudAway() const {
  return Episodes->Open(kAssociateOutage) || Episodes->Open(kAssociateRefused);
}

platform::Level Orchestrator::quietWhileAway(const Status& s) const {
  return !s && cloudUnavailable(s.error()) && cloudAway() ? platform::Level::Debug : platform::Level::Info;
}

Result<openstack::FloatingIP> Orchestrator::readFloatingIP(const ContextPtr& ctx, std::string_view operation_id,
                                                           std::string_view address, const std::string& fip_id) {
  const MonoTime start = clock().Mono();
  auto got = OS->GetFloatingIP(ctx, fip_id);
  Result<openstack::FloatingIP> out = got;
  if (got && (!matchesFloatingIP(*got, address) || got->ID != fip_id)) {
    out = Fail(platform::Wrapf(openstack::ErrNotFound(address),
                               "resource {} does not match the expected address and project", fip_id));
  }
  logFloatingIPStage(operation_id, address, fip_id, "get_by_uuid", start,
                     out ? Status{} : Status(Fail(out.error())));
  return out;
}

Result<openstack::FloatingIP> Orchestrator::resolveFloatingIP(const ContextPtr& ctx, std::string_view operation_id,
                                                              std::string_view address) {
  auto cached = DB->FloatingIPCandidate(ctx, FIPScope, address);
  if (!cached) return Fail(platform::Wrap("read floating ip mapping", cached.error()));

  const WallTime t1 = DB->Now();
  std::optional<openstack::FloatingIP> fip;
  WallTime observed = t1;
  if (!cached->empty()) {
    auto r = readFloatingIP(ctx, operation_id, address, *cached);
    if (r) {
      fip = *r;
    } else if (!openstack::IsNotFound(r.error())) {
      return Fail(r.error());
    }
  }
  if (!fip) {
    observed = DB->Now();
    const MonoTime start = clock().Mono();
    auto r = OS->GetFloatingIPByAddress(ctx, std::string(address));
    if (r && !matchesFloatingIP(*r, address)) r = Fail(openstack::ErrNotFound(address));
    logFloatingIPStage(operation_id, address, "", "find_by_address", start, r ? Status{} : Status(Fail(r.error())));
    if (!r) return Fail(r.error());
    fip = *r;
  }
  if (auto s = DB->ConfirmFloatingIPs(ctx, FIPScope, {db::FloatingIPMapping{std::string(address), fip->ID}}, observed);
      !s) {
    return Fail(platform::Wrap("record floating ip mapping", s.error()));
  }
  return *fip;
}

// ---- Detaching ------------------------------------------------------------------------

void Orchestrator::lockFIP(const std::string& fip_id) {
  std::shared_ptr<fipLock> l;
  {
    platform::MutexLock lk(fipLocksMu);
    auto& slot = fipLocks[fip_id];
    if (!slot) slot = std::make_shared<fipLock>();
    slot->users++;
    l = slot;
  }
  l->mu.lock();
}

void Orchestrator::unlockFIP(const std::string& fip_id) {
  platform::MutexLock lk(fipLocksMu);
  auto it = fipLocks.find(fip_id);
  if (it == fipLocks.end()) return;
  it->second->mu.unlock();
  // The last user takes the entry with it, so the map holds only locks in use.
  if (--it->second->users == 0) fipLocks.erase(it);
}

int Orchestrator::fipLockUsers(const std::string& fip_id) {
  platform::MutexLock lk(fipLocksMu);
  auto it = fipLocks.find(fip_id);
  return it == fipLocks.end() ? 0 : it->second->users;
}

Result<bool> Orchestrator::detachFromPort(const ContextPtr& ctx, const std::string& fip_id, const std::string& port_id,
                                          const std::optional<DetachCause>& cause) {
  FIPGuard guard(*this, fip_id);
  return detachFromPortLocked(ctx, fip_id, port_id, cause);
}

Result<bool> Orchestrator::detachFromPortLocked(const ContextPtr& ctx, const std::string& fip_id,
                                                const std::string& port_id, const std::optional<DetachCause>& cause) {
  auto held = DB->HasDiagnosticHoldOnFIP(ctx, fip_id);
  if (!held) return Fail(platform::Wrap("look for a diagnostic hold", held.error()));
  if (*held) {
    Log->Info("floating ip is held for diagnostic, left attached", {Attr("fip_id", fip_id), Attr("port", port_id)});
    return false;
  }
  if (cause) {
    auto other = DB->FIPHeldByOtherAttempt(ctx, fip_id, cause->ValidatorID, cause->IPID, cause->Attempt);
    if (!other) return Fail(platform::Wrap("look for a newer attempt holding the floating ip", other.error()));
    if (*other) {
      Log->Info("floating ip is held by a newer attempt on the validator, left attached",
                {Attr("fip_id", fip_id), Attr("validator", cause->ValidatorID), Attr("ip_id", cause->IPID)});
      return false;
    }
  }
  return detachFromPortNow(ctx, fip_id, port_id);
}

Result<bool> Orchestrator::detachFromPortNow(const ContextPtr& ctx, const std::string& fip_id,
                                             const std::string& port_id) {
  if (!port_id.empty()) {
    auto cur = OS->GetFloatingIP(ctx, fip_id);
    if (!cur) {
      if (openstack::IsNotFound(cur.error())) return false;
      return Fail(cur.error());
    }
    if (cur->PortID.empty()) return false;
    if (cur->PortID != port_id) {
      Log->Info("floating ip is no longer on the expected port, left attached",
                {Attr("fip_id", fip_id), Attr("port", port_id), Attr("fip_port_id", cur->PortID)});
      return false;
    }
  }
  if (auto s = OS->DisassociateFloatingIP(ctx, fip_id); !s) {
    if (openstack::IsNotFound(s.error())) return false;
    return Fail(s.error());
  }
  return true;
}

Status Orchestrator::detachFromValidator(const ContextPtr& ctx, const std::string& fip_id,
                                         const std::string& validator_id, DetachCause cause) {
  std::string port;
  if (!validator_id.empty()) {
    if (auto v = DB->GetValidator(ctx, validator_id)) port = v->OSPortID;
  }
  cause.ValidatorID = validator_id;
  auto r = detachFromPort(ctx, fip_id, port, cause);
  if (!r) {
    if (!validator_id.empty()) markPortDirty(validator_id);
    return Fail(r.error());
  }
  return OK();
}

void Orchestrator::undoFailedAssociation(const ContextPtr& ctx, const std::string& fip_id, const std::string& port_id,
                                         const std::string& validator_id, std::string_view address, bool own_hold) {
  auto d = own_hold ? detachFromPortNow(ctx, fip_id, port_id) : detachFromPort(ctx, fip_id, port_id);
  if (!d) {
    markPortDirty(validator_id);
    Log->Failed(ctx, "detach floating ip after failed association", d.error(),
                {Attr("ip", address), Attr("fip_id", fip_id), Attr("validator", validator_id)});
  } else if (*d) {
    Log->Info("failed association had taken effect, floating ip detached again",
              {Attr("ip", address), Attr("fip_id", fip_id), Attr("validator", validator_id)});
  }
}

void Orchestrator::markPortDirty(const std::string& validator_id) {
  platform::MutexLock lk(dirtyMu);
  dirtyPorts[validator_id] = ++dirtySeq;
}

bool Orchestrator::portDirty(const std::string& validator_id) {
  platform::MutexLock lk(dirtyMu);
  return dirtyPorts.contains(validator_id);
}

uint64_t Orchestrator::portMarkSeq() {
  platform::MutexLock lk(dirtyMu);
  return dirtySeq;
}

void Orchestrator::clearPortMark(const std::string& validator_id, uint64_t since) {
  platform::MutexLock lk(dirtyMu);
  if (auto it = dirtyPorts.find(validator_id); it != dirtyPorts.end() && it->second <= since) dirtyPorts.erase(it);
}

void Orchestrator::holdPort(const std::string& validator_id) {
  platform::MutexLock lk(dirtyMu);
  portHolds[validator_id]++;
}

void Orchestrator::releasePort(const std::string& validator_id) {
  platform::MutexLock lk(dirtyMu);
  if (auto it = portHolds.find(validator_id); it != portHolds.end() && --it->second <= 0) portHolds.erase(it);
}

bool Orchestrator::portHeld(const std::string& validator_id) {
  platform::MutexLock lk(dirtyMu);
  return portHolds.contains(validator_id);
}

Status Orchestrator::cleanValidatorPort(const ContextPtr& ctx, const db::Validator& v) {
  if (v.OSPortID.empty()) {
    clearPortMark(v.ValidatorID, portMarkSeq());
    return OK();
  }
  // After a refusal the sweep detaches what this system left there; a
  // floating IP it leaves (someone else's, or one of a project this
  // listing cannot see) keeps the port refusing, which only a try tells.
  return sweepValidatorPort(ctx, v, {});
}

Duration Orchestrator::portRetryDelay(int64_t refusals) const {
  const Duration poll = platform::CappedSeconds(Cfg.PollIntervalSeconds);
  Duration d = poll;
  for (int64_t i = 1; i < refusals && d < portRetryCap; i++) d *= 2;
  return std::max(std::min(d, portRetryCap), poll);
}

Orchestrator::portTurn Orchestrator::portTurnOf(const std::string& validator_id) {
  platform::MutexLock lk(dirtyMu);
  auto it = refusedPorts.find(validator_id);
  if (it == refusedPorts.end()) return portTurn::kClaim;
  return clock().Mono() < it->second.nextTry ? portTurn::kWait : portTurn::kTry;
}

std::optional<PortRefusal> Orchestrator::PortRefusalOf(std::string_view validator_id) {
  platform::MutexLock lk(dirtyMu);
  auto it = refusedPorts.find(std::string(validator_id));
  if (it == refusedPorts.end()) return std::nullopt;
  PortRefusal out = it->second.shown;
  const Duration left = std::max(it->second.nextTry - clock().Mono(), Duration::zero());
  out.NextTryAt = std::chrono::floor<std::chrono::milliseconds>(platform::AddCapped(DB->Now(), left));
  return out;
}

void Orchestrator::returnToQueue(const ContextPtr& ctx, const std::string& validator_id, const db::IPQueueItem& row,
                                 bool tell) {
  if (auto s = DB->ReturnToQueue(ctx, row.ID, validator_id, row.AttemptNumber); !s) {
    if (lostRace(s.error())) {
      Log->Info("address moved on, not returned to the queue", {Attr("ip_id", row.ID)});
    } else {
      // The row stays claimed until its lease runs out.
      Log->Failed(ctx, "return address to the queue", s.error(), {Attr("ip_id", row.ID)});
    }
    return;
  }
  if (!tell) return;
  Log->Info("address returned to the queue, no retry counted",
            {Attr("ip", row.IPAddress), Attr("ip_id", row.ID), Attr("validator", validator_id)});
}

bool Orchestrator::portFailing(const std::string& validator_id, const Error& err) {
  platform::MutexLock lk(dirtyMu);
  if (!portFault(err)) {
    // Not the port's: the port's failures before it are no longer in a row.
    failingPorts.erase(validator_id);
    return false;
  }
  const int64_t failed = ++failingPorts[validator_id];
  return failed >= 2 || refusedPorts.contains(validator_id);
}

void Orchestrator::portRefused(const ContextPtr& ctx, const std::string& validator_id, const std::string& port_id,
                               const db::IPQueueItem& row, const std::string& fip_id, const Error& err, bool held) {
  const std::string_view msg = held ? kPortRefusedMsg : kPortFailingMsg;
  // The next try is set before the store frees the validator, so that the
  // next pass does not hand it another address at once.
  bool first = false;
  {
    platform::MutexLock lk(dirtyMu);
    auto [it, inserted] = refusedPorts.try_emplace(validator_id);
    first = inserted;
    refusedPort& r = it->second;
    if (first) r.shown.Since = DB->Now();
    r.shown.Refusals++;
    r.shown.Reason = held ? kPortHoldsFIP : kPortFails;
    r.nextTry = clock().Mono() + portRetryDelay(r.shown.Refusals);
  }
  releaseKey(fmt::format("assign:{}", row.ID));
  returnToQueue(ctx, validator_id, row);
  // The cloud has just answered the lookup of this floating IP: a time-out
  // on this port taken for an outage earlier was the port's, and no claim's
  // lines should stay quiet for it.
  if (!held) {
    Episodes->Success(kAssociateOutage, "associate fip reaches the cloud again",
                      {Attr("validator", validator_id), Attr("port", port_id)});
  }
  // Named by what the port holds, so the operator knows what to detach; a
  // floating IP of another project does not show in this project's listing.
  // Looked at after the first refusal and after each that says the port
  // holds one, which may be another one by then.
  std::string held_id;
  std::string held_ip;
  std::optional<Error> list_err;
  bool changed = first;
  if (first || held) {
    auto fips = OS->ListFloatingIPsByPort(ctx, port_id);
    if (!fips) list_err = fips.error();
    for (const auto& f : fips ? *fips : std::vector<openstack::FloatingIP>{}) {
      if (f.PortID == port_id && f.ID != fip_id) {
        held_id = f.ID;
        held_ip = f.Address;
        break;
      }
    }
    platform::MutexLock lk(dirtyMu);
    if (auto it = refusedPorts.find(validator_id); it != refusedPorts.end() && fips) {
      changed = changed || it->second.shown.FIPID != held_id;
      it->second.shown.FIPID = held_id;
      it->second.shown.FIPAddress = held_ip;
    }
  }
  // The port is swept when that changed: what this system left there (an
  // attach that took effect after its call had failed) is taken off;
  // anything else stays.
  if (changed) markPortDirty(validator_id);
  const std::string kind = portEpisode(kPortRefusedStep, validator_id);
  if (!first) {
    Episodes->Failure(kind, msg, err, {Attr("validator", validator_id), Attr("port", port_id)});
    return;
  }
  std::string_view action = "detach this floating ip from the port";
  if (held_id.empty()) {
    action = held ? "detach the floating ip on this port; it belongs to a project this one cannot see"
                  : "look for a floating ip on this port, perhaps of a project this one cannot see, and detach it; "
                    "or find out why the cloud fails associations on it";
  }
  std::vector<Attr> attrs{Attr("validator", validator_id), Attr("port", port_id), Attr("port_fip_id", held_id),
                          Attr("port_fip_ip", held_ip), Attr("action", action)};
  if (list_err) attrs.emplace_back("list_err", *list_err);
  Episodes->Failure(kind, msg, err, std::move(attrs));
}

void Orchestrator::portAccepted(const std::string& validator_id, const std::string& port_id) {
  {
    platform::MutexLock lk(dirtyMu);
    failingPorts.erase(validator_id);
    if (refusedPorts.erase(validator_id) == 0) return;
  }
  Episodes->Success(portEpisode(kPortRefusedStep, validator_id), "validator port takes floating ips again",
                    {Attr("validator", validator_id), Attr("port", port_id)});
}

}  // namespace orchestrator
