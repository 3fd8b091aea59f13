// The floating IP id cache. Mappings are kept per scope and replaced only by
// an observation at least as new; the legacy hints (one per address, from
// records made before scopes existed) are read, never written.
#include "internal/db/db.h"
#include "internal/db/internal.h"

namespace db {

using platform::OK;

Result<std::string> DB::FloatingIPCandidate(const ContextPtr& ctx, const FloatingIPScope& scope,
                                            std::string_view address) {
  std::string out;
  PLATFORM_RETURN_IF_ERROR(QueryRow(ctx,
                                    "SELECT COALESCE("
                                    "(SELECT fip_id FROM floating_ip_mappings "
                                    "WHERE project_id = ? AND region = ? AND address = ?), "
                                    "(SELECT fip_id FROM floating_ip_legacy_candidates WHERE address = ?), '')",
                                    {scope.ProjectID, scope.Region, address, address}, [&](const Row& r) -> Status {
                                      out = r.Text(0);
                                      return OK();
                                    }));
  return out;
}

Status DB::ConfirmFloatingIPs(const ContextPtr& ctx, const FloatingIPScope& scope,
                              const std::vector<FloatingIPMapping>& mappings, WallTime observed_at) {
  const int64_t confirmed = observed_at.time_since_epoch().count();  // Unix nanoseconds
  return InTx(ctx, [&](Tx& tx) -> Status {
    for (const auto& m : mappings) {
      PLATFORM_RETURN_IF_ERROR(tx.Exec(ctx,
                                       "INSERT INTO floating_ip_mappings (project_id, region, address, fip_id, "
                                       "confirmed_at) VALUES (?, ?, ?, ?, ?) "
                                       "ON CONFLICT (project_id, region, address) DO UPDATE SET "
                                       "fip_id = excluded.fip_id, confirmed_at = excluded.confirmed_at "
                                       "WHERE excluded.confirmed_at >= floating_ip_mappings.confirmed_at",
                                       {scope.ProjectID, scope.Region, m.Address, m.FIPID, confirmed}));
    }
    return OK();
  });
}

}  // namespace db
