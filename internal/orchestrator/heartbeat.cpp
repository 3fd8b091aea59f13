// Heartbeat supervision: heartbeat times kept in memory and written to the
// store at most once a minute per validator or site (at once while it is
// unreachable), and the sweeps that mark silent ones unreachable.
//
// Intervals (the write interval, the start-up grace) run on the monotonic
// clock; what is compared with stored times uses the wall clock.
#include <chrono>

#include "internal/orchestrator/orchestrator.h"

namespace orchestrator {

namespace {

std::string validatorKey(std::string_view id) { return "v:" + std::string(id); }
std::string siteKey(std::string_view id) { return "s:" + std::string(id); }

}  // namespace

bool Orchestrator::touch(const std::string& key, bool force) {
  const MonoTime mono = clock().Mono();
  const WallTime wall = clock().Now();
  platform::MutexLock lk(hb.mu);
  hb.seen[key] = heartbeatState::Seen{wall, mono};
  auto it = hb.persisted.find(key);
  if (!force && it != hb.persisted.end() && mono - it->second < heartbeatPersistInterval) return false;
  // Noted before the write is made and kept when it fails: the next write
  // of this key then waits out the interval unless it is forced.
  hb.persisted[key] = mono;
  return true;
}

std::optional<heartbeatState::Seen> Orchestrator::lastSeen(const std::string& key) {
  platform::MutexLock lk(hb.mu);
  auto it = hb.seen.find(key);
  if (it == hb.seen.end()) return std::nullopt;
  return it->second;
}

std::optional<WallTime> Orchestrator::newest(const std::string& key, std::optional<WallTime> stored) {
  auto seen = lastSeen(key);
  if (!seen) return stored;
  const WallTime mem = std::chrono::floor<std::chrono::milliseconds>(seen->wall);
  if (!stored || mem > *stored) return mem;
  return stored;
}

bool Orchestrator::inStartupGrace() const {
  return clock().Mono() - hb.startedAt < platform::CappedSeconds(Cfg.HeartbeatTimeoutSeconds);
}

Result<std::string> Orchestrator::siteState(const ContextPtr& ctx, std::string_view site_id) {
  PLATFORM_ASSIGN_OR_RETURN(auto sites, DB->ListSites(ctx));
  for (const auto& s : sites) {
    if (s.SiteID == site_id) return s.State;
  }
  return platform::Fail(platform::Error(db::ErrNotFound));
}

Status Orchestrator::ValidatorHeartbeat(const ContextPtr& ctx, std::string_view validator_id) {
  PLATFORM_ASSIGN_OR_RETURN(auto v, DB->GetValidator(ctx, validator_id));
  const bool force = v.State == db::kValidatorUnreachable;
  if (!touch(validatorKey(validator_id), force)) return platform::OK();
  return DB->Heartbeat(ctx, validator_id);
}

Status Orchestrator::SiteHeartbeat(const ContextPtr& ctx, std::string_view site_id) {
  PLATFORM_ASSIGN_OR_RETURN(auto state, siteState(ctx, site_id));
  const bool force = state == db::kSiteUnreachable;
  if (!touch(siteKey(site_id), force)) return platform::OK();
  return DB->SiteHeartbeat(ctx, site_id);
}

Result<int64_t> Orchestrator::SiteSeen(const ContextPtr& ctx, std::string_view site_id) {
  PLATFORM_ASSIGN_OR_RETURN(auto sites, DB->ListSites(ctx));
  for (const auto& s : sites) {
    if (s.SiteID != site_id) continue;
    // Noted in memory whatever the write does, as a heartbeat is.
    if (touch(siteKey(site_id), s.State == db::kSiteUnreachable)) (void)DB->SiteHeartbeat(ctx, site_id);
    return s.Index;
  }
  return 0;
}

Status Orchestrator::SweepStaleHeartbeats(const ContextPtr& ctx) {
  if (inStartupGrace()) return platform::OK();
  const WallTime cutoff = platform::SecondsBefore(DB->Now(), Cfg.HeartbeatTimeoutSeconds);
  PLATFORM_ASSIGN_OR_RETURN(auto validators, DB->ListValidators(ctx));
  for (const auto& v : validators) {
    if (v.State == db::kValidatorUnreachable || v.State == db::kValidatorDiagnostic) continue;
    auto last = newest(validatorKey(v.ValidatorID), v.LastHeartbeatAt);
    if (!last || *last >= cutoff) continue;
    auto marked = DB->MarkValidatorUnreachable(ctx, v.ValidatorID);
    if (!marked) {
      Log->Failed(ctx, "mark validator unreachable", marked.error(), {Attr("validator", v.ValidatorID)});
      continue;
    }
    if (!*marked) continue;  // put on diagnostic or marked since the listing
    event(ctx, db::kSourceTolvane, "", std::nullopt, db::kEventValidatorUnreachable,
          db::ValidatorUnreachablePayload(v.ValidatorID));
  }
  return platform::OK();
}

Status Orchestrator::SweepStaleSiteHeartbeats(const ContextPtr& ctx) {
  if (inStartupGrace()) return platform::OK();
  const WallTime cutoff = platform::SecondsBefore(DB->Now(), Cfg.HeartbeatTimeoutSeconds);
  PLATFORM_ASSIGN_OR_RETURN(auto sites, DB->ListSites(ctx));
  for (const auto& s : sites) {
    if (s.State == db::kSiteUnreachable) continue;
    auto last = newest(siteKey(s.SiteID), s.LastHeartbeatAt);
    if (!last || *last >= cutoff) continue;
    if (auto st = DB->MarkSiteUnreachable(ctx, s.SiteID); !st) {
      Log->Failed(ctx, "mark site unreachable", st.error(), {Attr("site_id", s.SiteID)});
      continue;
    }
    event(ctx, db::kSourceTolvane, "", std::nullopt, db::kEventSiteUnreachable, db::SiteUnreachablePayload(s.SiteID));
  }
  return platform::OK();
}

void Orchestrator::OverlayValidatorHeartbeat(db::Validator& v) {
  v.LastHeartbeatAt = newest(validatorKey(v.ValidatorID), v.LastHeartbeatAt);
}

void Orchestrator::OverlaySiteHeartbeat(db::Site& s) { s.LastHeartbeatAt = newest(siteKey(s.SiteID), s.LastHeartbeatAt); }

}  // namespace orchestrator
