// The settings singleton (row 1). Seeding creates the row; until then the
// read and every setter report ErrNotFound.
#include "internal/db/db.h"
#include "internal/db/internal.h"

namespace db {

using platform::Error;
using platform::Fail;
using platform::OK;
using platform::Wrap;
using platform::Wrapf;

namespace {

// Sets one column of row 1 and updated_at. SQLite counts the rows the WHERE
// matched, so no change means no row 1 (not an unchanged value).
Status setSettingsColumn(const ContextPtr& ctx, DB& db, std::string_view sql, int64_t value) {
  // Both arguments bind by position, so a statement passed here needs the placeholder of its value
  // column before the one of updated_at.
  PLATFORM_ASSIGN_OR_RETURN(auto r, db.Exec(ctx, sql, {value, timeToDB(db.Now())}));
  if (r.rows_affected == 0) return Fail(Error(ErrNotFound));
  return OK();
}

}  // namespace

// The comparison is strict: a delay of 20 with a time-out of 30 passes for a TTL of 51 and is
// refused for a TTL of 50.
Status CheckSettleDelay(int64_t settle_seconds, int64_t self_check_timeout_seconds, int64_t lease_ttl_seconds) {
  if (settle_seconds < 0) return Fail(Wrap("fip_settle_seconds must be >= 0", Error(ErrValidation)));
  int64_t sum = 0;
  // The builtin returns true when the sum does not fit, so a wrapped sum is never compared.
  // Without it INT64_MAX + 1 would turn negative and pass as shorter than the lease.
  if (__builtin_add_overflow(settle_seconds, self_check_timeout_seconds, &sum) || sum >= lease_ttl_seconds) {
    return Fail(Wrapf(Error(ErrValidation),
                      "fip_settle_seconds ({}) + self_check_timeout_seconds ({}) must be < lease_ttl_seconds ({})",
                      settle_seconds, self_check_timeout_seconds, lease_ttl_seconds));
  }
  return OK();
}

// The callback fills the result. With no row 1 it does not run, so the empty optional is what
// tells a missing row from a stored one.
Result<Settings> DB::GetSettings(const ContextPtr& ctx) {
  std::optional<Settings> out;
  PLATFORM_RETURN_IF_ERROR(QueryRow(ctx,
                                    "SELECT fip_settle_seconds, history_retention_cycles, self_check_max_attempts, "
                                    "created_at, updated_at FROM settings WHERE id = 1",
                                    {}, [&](const Row& r) -> Status {
                                      Settings s;
                                      s.FIPSettleSeconds = r.Int(0);
                                      s.HistoryRetentionCycles = r.Int(1);
                                      s.SelfCheckMaxAttempts = r.Int(2);
                                      // A time that cannot be read leaves the callback here,
                                      // before the result is set, and its error becomes the error
                                      // of the whole read.
                                      PLATFORM_ASSIGN_OR_RETURN(s.CreatedAt, r.RequiredTime(3));
                                      PLATFORM_ASSIGN_OR_RETURN(s.UpdatedAt, r.RequiredTime(4));
                                      out = s;
                                      return OK();
                                    }));
  if (!out) return Fail(Error(ErrNotFound));
  return *out;
}

// This tests the sign alone. The comparison with the lease TTL is in CheckSettleDelay, which is
// not called from here.
Status DB::SetFIPSettleSeconds(const ContextPtr& ctx, int64_t seconds) {
  if (seconds < 0) return Fail(Wrap("fip_settle_seconds must be >= 0", Error(ErrValidation)));
  return setSettingsColumn(ctx, *this, "UPDATE settings SET fip_settle_seconds = ?, updated_at = ? WHERE id = 1",
                           seconds);
}

Status DB::SetHistoryRetentionCycles(const ContextPtr& ctx, int64_t cycles) {
  if (cycles < 0) return Fail(Wrap("history_retention_cycles must be >= 0", Error(ErrValidation)));
  return setSettingsColumn(ctx, *this,
                           "UPDATE settings SET history_retention_cycles = ?, updated_at = ? WHERE id = 1", cycles);
}

// The range is tested before the database is touched, so 0 or 51 gives ErrValidation even when row
// 1 does not exist.
Status DB::SetSelfCheckMaxAttempts(const ContextPtr& ctx, int64_t attempts) {
  if (attempts < MinSelfCheckMaxAttempts || attempts > MaxSelfCheckMaxAttempts) {
    return Fail(Wrapf(Error(ErrValidation), "self_check_max_attempts must be in {}..{}", MinSelfCheckMaxAttempts,
                      MaxSelfCheckMaxAttempts));
  }
  return setSettingsColumn(ctx, *this,
                           "UPDATE settings SET self_check_max_attempts = ?, updated_at = ? WHERE id = 1", attempts);
}

}  // namespace db
