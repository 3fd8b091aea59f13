// Routines shared by the store's own files; not for callers of the store.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/db/db.h"

namespace db {

// One schema migration: its version and its SQL script.
struct Migration {
  int version;
  std::string_view name;
  std::string_view sql;
};

// The schema migrations, versions 1 to 17 in order.
const std::vector<Migration>& Migrations();

// The newest schema version.
int LatestSchemaVersion();

// Applies every migration of `list` above the file's user_version, each in
// its own transaction together with its new user_version.
Status runMigrations(const ContextPtr& ctx, DB& db, const std::vector<Migration>& list);

// Applies the migrations up to and including `version` to a file opened with
// OpenRaw. Tests use it to build files at older schema versions.
Status MigrateTo(const ContextPtr& ctx, DB& db, int version);

// The id of the newest open check run; opens one of `kind` (manual when
// empty) with started_at `now` when none is open.
Result<int64_t> openRunTx(const ContextPtr& ctx, Tx& tx, std::string_view kind, const std::string& now);

// Attaches unfinished queue rows without a run to the newest open run,
// opening a manual one only when none is open and there is a row to attach.
Status adoptOrphanQueueRows(const ContextPtr& ctx, DB& db);

// The statement that ends a validator's hold on one queue row. Parameters:
// updated_at (time text), validator id, queue row id. The holder becomes idle
// unless it is unreachable; a validator holding another row is untouched.
const std::string& freeValidatorSQL();

// Queue states that end a row's work.
inline constexpr std::string_view kTerminalStatesSQL = "('done', 'failed', 'occupied')";

}  // namespace db
