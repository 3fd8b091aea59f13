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
  return seedEmptyTable(ctx, *this, "settings", [&](Tx& tx, const std::string& now) -> Status {
    // The settle delay must leave the self-check time inside the lease, as
    // the run-time setter requires.
    const int64_t settle = orch.FIPSettleSeconds;
    PLATFORM_RETURN_IF_ERROR(CheckSettleDelay(settle, orch.SelfCheckTimeoutSeconds, orch.LeaseTTLSeconds));
    PLATFORM_RETURN_IF_ERROR(
        tx.Exec(ctx, "INSERT INTO settings (id, fip_settle_seconds, created_at, updated_at) VALUES (1, ?, ?, ?)",
                {settle, now, now}));
    return OK();
  });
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
