#include <fmt/format.h>

#include "internal/db/db.h"
#include "internal/db/internal.h"

namespace db {

using platform::Fail;
using platform::OK;

Result<int64_t> openRunTx(const ContextPtr& ctx, Tx& tx, std::string_view kind, const std::string& now) {
  PLATFORM_ASSIGN_OR_RETURN(auto open, tx.QueryInt(ctx, "SELECT id FROM check_runs WHERE state = 'open' ORDER BY id DESC LIMIT 1"));
  if (open) return *open;
  auto r = tx.Exec(ctx, "INSERT INTO check_runs (kind, state, started_at) VALUES (?, 'open', ?)",
                   {kind.empty() ? std::string_view("manual") : kind, now});
  if (!r) return Fail(platform::Wrap("open run", r.error()));
  return r->last_insert_id;
}

Status adoptOrphanQueueRows(const ContextPtr& ctx, DB& db) {
  static const std::string count_sql = fmt::format(
      "SELECT COUNT(*) FROM ip_queue WHERE run_id IS NULL AND state NOT IN {}", kTerminalStatesSQL);
  static const std::string adopt_sql = fmt::format(
      "UPDATE ip_queue SET run_id = ? WHERE run_id IS NULL AND state NOT IN {}", kTerminalStatesSQL);
  return db.InTx(ctx, [&](Tx& tx) -> Status {
    PLATFORM_ASSIGN_OR_RETURN(auto n, tx.QueryInt(ctx, count_sql));
    if (n.value_or(0) == 0) return OK();
    PLATFORM_ASSIGN_OR_RETURN(int64_t run, openRunTx(ctx, tx, "manual", timeToDB(db.Now())));
    PLATFORM_RETURN_IF_ERROR(tx.Exec(ctx, adopt_sql, {run}));
    return OK();
  });
}

}  // namespace db
