// The sites table: numbered slots holding the ids of the inbound probers'
// sites, with the registration and heartbeats of each prober. No operation
// here is a transaction; UpsertSite is a lookup followed by one write.
#include <fmt/format.h>

#include "internal/db/db.h"
#include "internal/db/internal.h"
#include "internal/platform/quote.h"

namespace db {

using platform::Error;
using platform::Fail;
using platform::OK;
using platform::Quote;
using platform::Wrap;
using platform::Wrapf;

namespace {

// Reads idx, site_id, hostname, state, last_heartbeat_at, created_at, updated_at.
Result<Site> scanSite(const Row& row) {
  // Columns are read by position, so a SELECT that feeds this function must list them in exactly
  // this order.
  Site s;
  s.Index = row.Int(0);
  s.SiteID = row.Text(1);
  s.Hostname = row.Text(2);
  s.State = row.Text(3);
  // A site may have no heartbeat yet, which reads as nullopt. The two times after it are required,
  // and an empty one is an error.
  PLATFORM_ASSIGN_OR_RETURN(s.LastHeartbeatAt, row.Time(4));
  PLATFORM_ASSIGN_OR_RETURN(s.CreatedAt, row.RequiredTime(5));
  PLATFORM_ASSIGN_OR_RETURN(s.UpdatedAt, row.RequiredTime(6));
  return s;
}

}  // namespace

// One row with an unreadable time fails the whole call, and the rows gathered before it are
// dropped.
Result<std::vector<Site>> DB::ListSites(const ContextPtr& ctx) {
  std::vector<Site> out;
  PLATFORM_RETURN_IF_ERROR(Query(ctx,
                                 "SELECT idx, site_id, hostname, state, last_heartbeat_at, created_at, updated_at "
                                 "FROM sites ORDER BY idx",
                                 {}, [&](const Row& r) -> Status {
                                   PLATFORM_ASSIGN_OR_RETURN(auto s, scanSite(r));
                                   out.push_back(std::move(s));
                                   return OK();
                                 }));
  return out;
}

// An unknown id is not an error but index 0. That cannot be mistaken for a slot written by
// upsertSiteOn, which refuses indexes below 1.
Result<int64_t> DB::GetSiteIndex(const ContextPtr& ctx, std::string_view site_id) {
  PLATFORM_ASSIGN_OR_RETURN(auto idx, QueryInt(ctx, "SELECT idx FROM sites WHERE site_id = ?", {site_id}));
  return idx.value_or(0);
}

// Runs on the Execer it is given and takes the time as text, so the caller decides both. The
// checks go from slot to id to conflict, and the first that fails decides the error; nothing is
// written before all three pass.
Status upsertSiteOn(const ContextPtr& ctx, Execer& ex, int64_t idx, std::string_view site_id, const std::string& now) {
  if (idx <= 0) return Fail(Wrapf(Error(ErrValidation), "site index must be >= 1, got {}", idx));
  if (site_id.empty()) return Fail(Wrapf(Error(ErrValidation), "site_id must not be empty"));
  // Leaving out the slot itself lets it be rewritten with its own id. If slot 2 holds "a", writing
  // "a" to slot 2 finds nothing here, while writing it to slot 3 finds 2 and ends in ErrConflict.
  PLATFORM_ASSIGN_OR_RETURN(auto other,
                            ex.QueryInt(ctx, "SELECT idx FROM sites WHERE site_id = ? AND idx <> ?", {site_id, idx}));
  if (other) {
    return Fail(Wrapf(Error(ErrConflict), "site_id {} already assigned to slot {}", Quote(site_id), *other));
  }
  // Writing a slot, even with the id it already holds, forgets its prober.
  auto r = ex.Exec(ctx,
                "INSERT INTO sites (idx, site_id, created_at, updated_at) VALUES (?, ?, ?, ?) "
                "ON CONFLICT (idx) DO UPDATE SET site_id = excluded.site_id, updated_at = excluded.updated_at, "
                "hostname = '', state = 'unregistered', last_heartbeat_at = NULL",
                {idx, site_id, now, now});
  if (!r) return Fail(Wrap("upsert site", r.error()));
  return OK();
}

Status DB::UpsertSite(const ContextPtr& ctx, int64_t idx, std::string_view site_id) {
  return upsertSiteOn(ctx, *this, idx, site_id, timeToDB(Now()));
}

// Deleting an empty slot is an error, unlike marking an unknown site unreachable, so a caller that
// wants a repeatable delete must accept ErrNotFound.
Status DB::DeleteSite(const ContextPtr& ctx, int64_t idx) {
  PLATFORM_ASSIGN_OR_RETURN(auto r, Exec(ctx, "DELETE FROM sites WHERE idx = ?", {idx}));
  if (r.rows_affected == 0) return Fail(Wrapf(Error(ErrNotFound), "site slot {}", idx));
  return OK();
}

// The hostname is replaced on each registration. A state other than the two named in the CASE is
// kept, so registering again does not disturb it. One time text serves both columns, which
// therefore agree exactly.
Status DB::RegisterSiteProber(const ContextPtr& ctx, std::string_view site_id, std::string_view hostname) {
  const std::string now = timeToDB(Now());
  // Registration counts as a heartbeat.
  auto r = Exec(ctx,
                "UPDATE sites SET hostname = ?, last_heartbeat_at = ?, updated_at = ?, "
                "state = CASE WHEN state IN ('unregistered', 'unreachable') THEN 'idle' ELSE state END "
                "WHERE site_id = ?",
                {hostname, now, now, site_id});
  if (!r) return Fail(Wrap("register site prober", r.error()));
  if (r->rows_affected == 0) return Fail(Error(ErrNotFound));
  return OK();
}

// A heartbeat brings back an unreachable site but leaves an unregistered one as it is, since only
// registration supplies a hostname. The two times move in either case.
Status DB::SiteHeartbeat(const ContextPtr& ctx, std::string_view site_id) {
  const std::string now = timeToDB(Now());
  auto r = Exec(ctx,
                "UPDATE sites SET last_heartbeat_at = ?, updated_at = ?, "
                "state = CASE WHEN state = 'unreachable' THEN 'idle' ELSE state END WHERE site_id = ?",
                {now, now, site_id});
  if (!r) return Fail(Wrap("site heartbeat", r.error()));
  if (r->rows_affected == 0) return Fail(Error(ErrNotFound));
  return OK();
}

// The row count is not looked at, so an unknown id succeeds without effect. last_heartbeat_at is
// left alone and still tells when the prober was last heard.
Status DB::MarkSiteUnreachable(const ContextPtr& ctx, std::string_view site_id) {
  PLATFORM_RETURN_IF_ERROR(Exec(ctx, "UPDATE sites SET state = 'unreachable', updated_at = ? WHERE site_id = ?",
                                {timeToDB(Now()), site_id}));
  return OK();
}

}  // namespace db
