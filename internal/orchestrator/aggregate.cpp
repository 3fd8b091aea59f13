// The end of a check cycle: the checking-window sweep, the expected check
// count, the verdict and the release; and the reclaim of expired leases.
//
// Tasks take the row as it was listed. A task whose compare-and-set move
// loses (the row was cancelled, deleted or reclaimed meanwhile) stops
// quietly: no cloud call after it and no event for an outcome it did not
// cause.
#include <algorithm>
#include <chrono>
#include <set>

#include <fmt/format.h>

#include "internal/inbound/tls.h"
#include "internal/orchestrator/orchestrator.h"
#include "internal/platform/domain.h"

namespace orchestrator {

namespace {

bool lostRace(const platform::Error& e) { return platform::Is(e, db::ErrInvalidState); }

}  // namespace

// ---- Checking window -------------------------------------------------------------------

Duration Orchestrator::windowGrace() const {
  return platform::CappedSeconds(Cfg.PollIntervalSeconds) + agentRetryInterval;
}

bool Orchestrator::inWindowGrace() const { return clock().Mono() - hb.startedAt < windowGrace(); }

namespace {

// The window of the row is counted from the start of checking, else from
// the claim; it has run out when that lies strictly before the deadline.
bool windowRanOut(const db::IPQueueItem& row, WallTime deadline) {
  const std::optional<WallTime> start = row.CheckingStartedAt ? row.CheckingStartedAt : row.AssignedAt;
  return start && *start < deadline;
}

// Every site of the table completed the row's current attempt (`done`
// holds the slots that did); with no sites, true.
bool sitesComplete(const std::vector<db::Site>& sites, const std::set<int64_t>& done) {
  return std::ranges::all_of(sites, [&](const db::Site& s) { return done.contains(s.Index); });
}

}  // namespace

Status Orchestrator::sweepCheckingWindow(const ContextPtr& ctx) {
  const WallTime deadline = platform::SecondsBefore(DB->Now(), Cfg.CheckingWindowSeconds);
  // Right after a start the window includes the time tolvane was down, when
  // the agents could post nothing: until they have had a poll and a retry
  // to send what they held, only complete rows are aggregated.
  const bool grace = inWindowGrace();
  auto rows = DB->ListChecking(ctx);
  if (!rows) return Fail(platform::Wrap("list checking", rows.error()));
  auto sites = DB->ListSites(ctx);
  if (!sites) return Fail(platform::Wrap("list sites", sites.error()));
  // The sites' completions of every checking row at once: with hundreds of
  // rows in checking, a read per row would keep the pass waiting for the
  // store behind every request in between.
  auto completions = DB->ListCheckingSiteCompletions(ctx);
  if (!completions) return Fail(platform::Wrap("list site completions", completions.error()));
  static const std::set<int64_t> none;
  int64_t waiting = 0;
  for (const db::IPQueueItem& row : *rows) {
    const bool ran_out = windowRanOut(row, deadline);
    auto done = completions->find(row.ID);
    const bool ready = (!grace && ran_out) ||
                       (row.EgressComplete && sitesComplete(*sites, done == completions->end() ? none : done->second));
    if (!ready) {
      if (grace && ran_out) waiting++;
      continue;
    }
    auto self = shared_from_this();
    spawn(fmt::format("aggregate:{}", row.ID), [self, ctx, row] {
      if (auto s = self->aggregateAndRelease(ctx, row); !s) {
        self->Log->Failed(ctx, "aggregate and release", s.error(), {Attr("ip_id", row.ID)});
      }
    });
  }
  if (waiting > 0) {
    Log->Info("checking window ran out while tolvane was down: waiting for the agents after start",
              {Attr("addresses", waiting), Attr("grace", windowGrace())});
  }
  return OK();
}

Result<bool> Orchestrator::isReadyToAggregate(const ContextPtr& ctx, const db::IPQueueItem& row, WallTime deadline,
                                              const std::vector<db::Site>& sites) {
  if (windowRanOut(row, deadline)) return true;
  if (!row.EgressComplete) return false;
  PLATFORM_ASSIGN_OR_RETURN(auto done, DB->ListCompletedSiteIndices(ctx, row.ID, row.AttemptNumber));
  return sitesComplete(sites, done);
}

Result<int64_t> Orchestrator::expectedCheckCount(const ContextPtr& ctx) {
  PLATFORM_ASSIGN_OR_RETURN(auto types, DB->ListResolvedCheckTypes(ctx));
  PLATFORM_ASSIGN_OR_RETURN(auto sites, DB->ListSites(ctx));
  PLATFORM_ASSIGN_OR_RETURN(auto inbound, DB->GetInboundChecks(ctx));
  int64_t e = 0;
  for (const auto& t : types) e += static_cast<int64_t>(t.Targets.size());
  const int64_t s = static_cast<int64_t>(sites.size());
  const int64_t p = static_cast<int64_t>(inbound.Ports.size());
  const int64_t i = inbound.ICMP ? 1 : 0;
  const int64_t t = static_cast<int64_t>(inbound::EffectiveTLSChecks(inbound.Ports, inbound.TLSChecks).size());
  const int64_t h = std::ranges::find(inbound.Ports, int64_t{22}) != inbound.Ports.end() ? 1 : 0;
  return e + s * (p + t + i + h);
}

// ---- Aggregation and release ---------------------------------------------------------

Status Orchestrator::aggregateAndRelease(const ContextPtr& ctx, const db::IPQueueItem& row) {
  // The owner claims nothing until this release has detached the floating
  // IP, whatever frees it in the store meanwhile (the address submitted
  // again once it has its verdict): its next association must not meet the
  // old floating IP still on its port.
  PortHolds hold(*this);
  hold.Add(row.OwnerValidatorID);
  if (auto s = DB->SetAggregating(ctx, row.ID); !s) {
    if (lostRace(s.error())) {
      Log->Info("address left checking before aggregation, skipped", {Attr("ip_id", row.ID)});
      return OK();
    }
    return s;
  }
  PLATFORM_ASSIGN_OR_RETURN(auto checks, DB->ListChecksForAttempt(ctx, row.ID, row.AttemptNumber));
  auto expected = expectedCheckCount(ctx);
  if (!expected) return Fail(platform::Wrap("expected check count", expected.error()));

  const int64_t n = static_cast<int64_t>(checks.size());
  int64_t passed = 0, egress = 0, ingress = 0;
  for (const auto& c : checks) {
    if (c.Success) passed++;
    const std::string level = db::CheckLevel(c.Source);
    if (level == db::kLevelEgress) egress++;
    if (level == db::kLevelIngress) ingress++;
  }
  const int64_t missing = std::max<int64_t>(*expected - n, 0);
  // A check that never came counts against the address as a failed one.
  const std::string verdict(platform::Text(platform::VerdictFor(passed, n + missing)));

  if (auto s = DB->FinishIPExpected(ctx, row.ID, verdict, *expected); !s) {
    if (lostRace(s.error())) {
      // Cancelled or reclaimed while aggregating: that operation owns the
      // row's end, its floating IP and its validator.
      Log->Info("address left aggregating before its verdict, dropped", {Attr("ip_id", row.ID)});
      return OK();
    }
    return s;
  }
  event(ctx, db::kSourceTolvane, "", row.ID, db::kEventAggregated,
        db::AggregatedPayload(verdict, n, passed, missing, egress, ingress));

  if (auto settings = DB->GetSettings(ctx); !settings) {
    Log->Failed(ctx, "get settings for history retention", settings.error(), {Attr("ip_id", row.ID)});
  } else if (settings->HistoryRetentionCycles > 0) {
    if (auto s = DB->PruneRegistryHistory(ctx, row.RegistryID, settings->HistoryRetentionCycles); !s) {
      Log->Failed(ctx, "prune registry history", s.error(),
                  {Attr("ip_id", row.ID), Attr("registry_id", row.RegistryID)});
    }
  }

  const std::string owner = row.OwnerValidatorID.value_or("");
  if (!row.FIPID.empty()) {
    if (auto s = detachFromValidator(ctx, row.FIPID, owner, {owner, row.ID, row.AttemptNumber}); !s) {
      Log->Failed(ctx, "disassociate fip", s.error(), {Attr("ip_id", row.ID), Attr("fip_id", row.FIPID)});
    }
  }
  if (!owner.empty()) {
    if (auto s = DB->ReleaseFIP(ctx, row.ID, owner); !s) {
      // Requeued or handed on since the verdict: the validator was freed
      // by whoever did that.
      if (lostRace(s.error())) return OK();
      return s;
    }
  }
  return OK();
}

// ---- Lease expiry ----------------------------------------------------------------------

Status Orchestrator::sweepExpiredLeases(const ContextPtr& ctx) {
  auto rows = DB->ListExpiredLeases(ctx, DB->Now());
  if (!rows) return Fail(platform::Wrap("list expired leases", rows.error()));
  for (const db::IPQueueItem& row : *rows) {
    auto self = shared_from_this();
    spawn(fmt::format("lease:{}", row.ID), [self, ctx, row] { self->reclaimLease(ctx, row); });
  }
  return OK();
}

void Orchestrator::reclaimLease(const ContextPtr& ctx, const db::IPQueueItem& row) {
  // The listing may be older than a verdict, a cancel or a renewal that
  // came in since; only the row as listed is reclaimed.
  auto cur = DB->GetIP(ctx, row.ID);
  if (!cur) {
    if (!platform::Is(cur.error(), db::ErrNotFound)) {
      Log->Failed(ctx, "read address for lease reclaim", cur.error(), {Attr("ip_id", row.ID)});
    }
    return;
  }
  if (cur->State != row.State || cur->AttemptNumber != row.AttemptNumber ||
      cur->OwnerValidatorID != row.OwnerValidatorID || cur->LeaseExpiresAt != row.LeaseExpiresAt) {
    Log->Info("address moved on since its lease expired, not reclaimed", {Attr("ip_id", row.ID)});
    return;
  }
  const std::string owner = row.OwnerValidatorID.value_or("");
  Log->Info("lease expired, reclaiming", {Attr("ip_id", row.ID), Attr("ip", row.IPAddress), Attr("validator", owner)});
  if (!row.FIPID.empty()) {
    if (auto s = detachFromValidator(ctx, row.FIPID, owner, {owner, row.ID, row.AttemptNumber}); !s) {
      Log->Failed(ctx, "disassociate fip on lease reclaim", s.error(), {Attr("ip_id", row.ID)});
    }
  }
  // Written before the retry so that it lands in the cycle whose lease ran out.
  event(ctx, db::kSourceTolvane, "", row.ID, db::kEventLeaseExpired, db::LeaseExpiredPayload(owner));
  requeueOrFail(ctx, row.ID, owner, row.AttemptNumber, db::kRetryReasonLeaseExpired, row.LeaseExpiresAt);
}

}  // namespace orchestrator
