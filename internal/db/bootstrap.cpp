// Seeding the configuration tables from the configuration file. Each table
// is written only while it is empty, in one transaction, after its section
// passed the same checks as the run-time setters: a start that fails leaves
// that table empty, so a corrected file seeds it at the next start.
#include <fmt/format.h>

#include "internal/db/db.h"
#include "internal/db/internal.h"

namespace db {

using platform::Error;
using platform::Fail;
using platform::OK;
using platform::Wrap;
using platform::Wrapf;

namespace {

// Runs `seed` in one transaction when `table` has no row.
template <typename F>
Status seedEmptyTable(const ContextPtr& ctx, DB& db, std::string_view table, F&& seed) {
  return db.InTx(ctx, [&](Tx& tx) -> Status {
    PLATFORM_ASSIGN_OR_RETURN(auto n, tx.QueryInt(ctx, fmt::format("SELECT COUNT(*) FROM {}", table)));
    if (n.value_or(0) > 0) return OK();
    return seed(tx, timeToDB(db.Now()));
  });
}

}  // namespace

Status DB::bootstrapValidators(const ContextPtr& ctx, const std::vector<config::ValidatorConfig>& list) {
  return seedEmptyTable(ctx, *this, "validators", [&](Tx& tx, const std::string& now) -> Status {
    for (const auto& v : list) {
      if (auto s = registerValidatorOn(ctx, tx, v.ValidatorID, "", v.OSPortID, "", now); !s) {
        return Fail(Wrapf(s.error(), "seed validator {}", v.ValidatorID));
      }
    }
    return OK();
  });
}

Status DB::bootstrapSites(const ContextPtr& ctx, const std::vector<config::SiteConfig>& list) {
  return seedEmptyTable(ctx, *this, "sites", [&](Tx& tx, const std::string& now) -> Status {
    for (const auto& s : list) {
      if (auto r = upsertSiteOn(ctx, tx, s.Index, s.SiteID, now); !r) {
        return Fail(Wrapf(r.error(), "seed site {}", s.SiteID));
      }
    }
    return OK();
  });
}

Status DB::bootstrapTargetGroups(const ContextPtr& ctx, const std::map<std::string, std::vector<std::string>>& groups) {
  return seedEmptyTable(ctx, *this, "target_groups", [&](Tx& tx, const std::string& now) -> Status {
    for (const auto& [name, targets] : groups) {
      if (auto r = upsertTargetGroupOn(ctx, tx, name, targets, now); !r) {
        return Fail(Wrapf(r.error(), "seed target group {}", name));
      }
    }
    return OK();
  });
}

Status DB::bootstrapCheckTypes(const ContextPtr& ctx, const std::vector<config::CheckTypeConfig>& list) {
  return seedEmptyTable(ctx, *this, "check_types", [&](Tx& tx, const std::string& now) -> Status {
    for (const auto& c : list) {
      if (auto r = upsertCheckTypeOn(ctx, tx, c.Name, c.Enabled, c.Targets, now); !r) {
        return Fail(Wrapf(r.error(), "seed check type {}", c.Name));
      }
    }
    return OK();
  });
}

Status DB::bootstrapSettings(const ContextPtr& ctx, const config::OrchestratorConfig& orch) {
  // A seeded table is never written again, so its section of the file is
  // only checked when it is about to be written.
  PLATFORM_RETURN_IF_ERROR(seedEmptyTable(ctx, *this, "settings", [&](Tx& tx, const std::string& now) -> Status {
    // The settle delay must leave the self-check time inside the lease, as
    // the run-time setter requires.
    const int64_t settle = orch.FIPSettleSeconds;
    PLATFORM_RETURN_IF_ERROR(CheckSettleDelay(settle, orch.SelfCheckTimeoutSeconds, orch.LeaseTTLSeconds));
    PLATFORM_RETURN_IF_ERROR(
        tx.Exec(ctx, "INSERT INTO settings (id, fip_settle_seconds, created_at, updated_at) VALUES (1, ?, ?, ?)",
                {settle, now, now}));
    return OK();
  }));
  // The stored delay was checked against the lease and the self-check
  // time-out of its day; a file changed since may give shorter ones, and
  // then every address's lease would run out while it settles or is
  // self-checked.
  PLATFORM_ASSIGN_OR_RETURN(Settings stored, GetSettings(ctx));
  if (CheckSettleDelay(stored.FIPSettleSeconds, orch.SelfCheckTimeoutSeconds, orch.LeaseTTLSeconds)) return OK();
  int64_t fits = 0;
  std::string need = "a longer orchestrator.lease_ttl_seconds";
  if (!__builtin_add_overflow(stored.FIPSettleSeconds, orch.SelfCheckTimeoutSeconds, &fits) &&
      !__builtin_add_overflow(fits, 1, &fits)) {
    need = fmt::format("orchestrator.lease_ttl_seconds of at least {}", fits);
  }
  return Fail(Wrap(fmt::format("the stored fip_settle_seconds ({}) + orchestrator.self_check_timeout_seconds ({}) "
                               "must be < orchestrator.lease_ttl_seconds ({}): a lease would run out while an address "
                               "settles or is self-checked; start with {}, then lower the settle delay through the "
                               "settings if the lease is to stay as it was",
                               stored.FIPSettleSeconds, orch.SelfCheckTimeoutSeconds, orch.LeaseTTLSeconds, need),
                   Error(ErrValidation)));
}

Status DB::bootstrapInboundChecks(const ContextPtr& ctx, const config::InboundConfig& in) {
  return seedEmptyTable(ctx, *this, "inbound_checks_settings", [&](Tx& tx, const std::string& now) -> Status {
    if (in.TLSChecks) PLATFORM_RETURN_IF_ERROR(inbound::ValidateTLSChecks(*in.TLSChecks));
    PLATFORM_RETURN_IF_ERROR(validateInboundPorts(in.Ports));
    const std::string ports = jsonIntArray(in.Ports);
    PLATFORM_RETURN_IF_ERROR(tx.Exec(ctx,
                                     "INSERT INTO inbound_checks_settings (id, ports, icmp, tls_checks, created_at, "
                                     "updated_at) VALUES (1, ?, ?, ?, ?, ?)",
                                     {ports, in.ICMP, inbound::EncodeTLSChecks(in.TLSChecks), now, now}));
    return OK();
  });
}

Status DB::BootstrapFromConfig(const ContextPtr& ctx, const config::Tolvane& cfg) {
  if (auto s = bootstrapValidators(ctx, cfg.Validators); !s) return Fail(Wrap("bootstrap validators", s.error()));
  if (auto s = bootstrapSites(ctx, cfg.Sites); !s) return Fail(Wrap("bootstrap sites", s.error()));
  if (auto s = bootstrapTargetGroups(ctx, cfg.Targets); !s) return Fail(Wrap("bootstrap target groups", s.error()));
  if (auto s = bootstrapCheckTypes(ctx, cfg.CheckTypes); !s) return Fail(Wrap("bootstrap check types", s.error()));
  if (auto s = bootstrapSettings(ctx, cfg.Orchestrator); !s) return Fail(Wrap("bootstrap settings", s.error()));
  if (auto s = bootstrapInboundChecks(ctx, cfg.Inbound); !s) return Fail(Wrap("bootstrap inbound checks", s.error()));
  if (auto s = SeedQueue(ctx, cfg.IPAddresses); !s) return Fail(Wrap("seed ip queue", s.error()));
  return OK();
}

}  // namespace db
