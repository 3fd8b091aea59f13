// Removing queue rows. The row goes; its history stays under its registry
// identity and cycle. The foreign keys have no ON DELETE action, so what
// points at the row is freed, detached or deleted first.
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

// Addresses per IN (...) list.
constexpr size_t kAddressChunk = 500;

// Reduces an Exec result to success or a wrapped error, where `what` names the statement that
// failed. The affected row count is dropped, so a statement that matched nothing passes: a row
// without checks has nothing to detach.
Status step(const Result<ExecResult>& r, std::string_view what) {
  if (!r) return Fail(Wrap(what, r.error()));
  return OK();
}

}  // namespace

// When no row matches, the callback does not run and the optional stays empty, so a missing row is
// told apart from a failed query. Columns are read by position, so the SELECT list and the
// initializer must change together.
Result<std::optional<ClearedHold>> readHoldTx(const ContextPtr& ctx, Execer& tx, int64_t id) {
  std::optional<ClearedHold> out;
  PLATFORM_RETURN_IF_ERROR(tx.QueryRow(ctx, "SELECT ip_address, state, owner_validator_id, fip_id FROM ip_queue WHERE id = ?",
                                       {id}, [&](const Row& r) {
                                         out = ClearedHold{id, r.Text(0), r.Text(1), r.NullText(2), r.Text(3)};
                                         return OK();
                                       }));
  return out;
}

// Runs in the caller's transaction and leaves run finalization to the caller, who does it once
// after the last removal. The hold is read first because the later statements free its holders and
// remove the row it describes.
Result<ClearedHold> deleteIPTx(const ContextPtr& ctx, Execer& tx, int64_t id, const std::string& now) {
  auto missing = [&] { return Fail(Wrapf(Error(ErrNotFound), "ip_id {}", id)); };
  PLATFORM_ASSIGN_OR_RETURN(auto held, readHoldTx(ctx, tx, id));
  if (!held) return missing();
  PLATFORM_RETURN_IF_ERROR(step(tx.Exec(ctx, freeHoldersSQL(), {now, id}), "free owning validator"));
  PLATFORM_RETURN_IF_ERROR(step(tx.Exec(ctx, "UPDATE checks SET ip_id = NULL WHERE ip_id = ?", {id}), "detach checks"));
  PLATFORM_RETURN_IF_ERROR(step(tx.Exec(ctx, "UPDATE events SET ip_id = NULL WHERE ip_id = ?", {id}), "detach events"));
  PLATFORM_RETURN_IF_ERROR(
      step(tx.Exec(ctx, "DELETE FROM ip_site_checks WHERE ip_id = ?", {id}), "delete ip_site_checks"));
  auto del = tx.Exec(ctx, "DELETE FROM ip_queue WHERE id = ?", {id});
  PLATFORM_RETURN_IF_ERROR(step(del, "delete ip_queue row"));
  // Gives the same not-found error as a failed lookup, so a hold is returned only when this call
  // removed the row.
  if (del->rows_affected == 0) return missing();
  return *held;
}

Result<ClearedHold> DB::DeleteIP(const ContextPtr& ctx, int64_t id) {
  return InTx(ctx, [&](Tx& tx) -> Result<ClearedHold> {
    // One timestamp serves both the freed holders and the run finalization.
    const std::string now = timeToDB(Now());
    PLATFORM_ASSIGN_OR_RETURN(auto held, deleteIPTx(ctx, tx, id, now));
    // Has to follow the deletion: while the row exists, its run may still have unfinished work.
    PLATFORM_RETURN_IF_ERROR(finalizeRunsTx(ctx, tx, now));
    return held;
  });
}

// An unknown address is recorded and skipped, while an error ends the call. The lookup is made per
// address, after the earlier deletions, so a repeat is no longer found: A, B, A with only A queued
// gives Deleted {A} and NotFound {B, A}.
Result<DeleteIPsResult> DB::DeleteIPs(const ContextPtr& ctx, const std::vector<std::string>& addresses,
                                      std::vector<ClearedHold>* cleared) {
  return InTx(ctx, [&](Tx& tx) -> Result<DeleteIPsResult> {
    DeleteIPsResult out;
    std::vector<ClearedHold> holds;
    const std::string now = timeToDB(Now());
    for (const std::string& addr : addresses) {
      PLATFORM_ASSIGN_OR_RETURN(auto id, tx.QueryInt(ctx, "SELECT id FROM ip_queue WHERE ip_address = ?", {addr}));
      if (!id) {
        out.NotFound.push_back(addr);
        continue;
      }
      auto held = deleteIPTx(ctx, tx, *id, now);
      // The inner error knows the row by id at most, so the address is added here.
      if (!held) return Fail(Wrapf(held.error(), "delete {}", addr));
      holds.push_back(std::move(*held));
      out.Deleted.push_back(addr);
    }
    // Sits outside the loop, so it runs once for the whole list, and also for an empty one.
    PLATFORM_RETURN_IF_ERROR(finalizeRunsTx(ctx, tx, now));
    // Assigned after the last statement, so an error from the steps above leaves the caller's
    // vector as it was. Earlier contents are replaced, not appended to.
    if (cleared) *cleared = std::move(holds);
    return out;
  });
}

// Does with table-wide statements what deleteIPTx does for one row, in the same order, so their
// number does not grow with the queue. The returned addresses and the holds come from one read and
// match index by index.
Result<std::vector<std::string>> DB::ClearAllIPs(const ContextPtr& ctx, std::vector<ClearedHold>* cleared) {
  return InTx(ctx, [&](Tx& tx) -> Result<std::vector<std::string>> {
    std::vector<std::string> out;
    std::vector<ClearedHold> holds;
    PLATFORM_RETURN_IF_ERROR(tx.Query(ctx,
                                      "SELECT id, ip_address, state, owner_validator_id, fip_id FROM ip_queue "
                                      "ORDER BY sequence, id",
                                      {}, [&](const Row& r) {
                                        out.push_back(r.Text(1));
                                        // The id is selected first here, so the other columns sit
                                        // one place further right than in readHoldTx.
                                        holds.push_back(ClearedHold{r.Int(0), r.Text(1), r.Text(2), r.NullText(3), r.Text(4)});
                                        return OK();
                                      }));
    const std::string now = timeToDB(Now());
    // The WHERE clause leaves validators without an address alone, so their updated_at does not
    // move.
    static const std::string free_all = fmt::format(
        "UPDATE validators SET current_ip_id = NULL, state = {}, updated_at = ? WHERE current_ip_id IS NOT NULL",
        kIdleUnlessUnreachableSQL);
    PLATFORM_RETURN_IF_ERROR(step(tx.Exec(ctx, free_all, {now}), "free owning validators"));
    PLATFORM_RETURN_IF_ERROR(
        step(tx.Exec(ctx, "UPDATE checks SET ip_id = NULL WHERE ip_id IS NOT NULL"), "detach checks"));
    PLATFORM_RETURN_IF_ERROR(
        step(tx.Exec(ctx, "UPDATE events SET ip_id = NULL WHERE ip_id IS NOT NULL"), "detach events"));
    PLATFORM_RETURN_IF_ERROR(step(tx.Exec(ctx, "DELETE FROM ip_site_checks"), "delete ip_site_checks"));
    PLATFORM_RETURN_IF_ERROR(step(tx.Exec(ctx, "DELETE FROM ip_queue"), "delete ip_queue rows"));
    PLATFORM_RETURN_IF_ERROR(finalizeRunsTx(ctx, tx, now));
    if (cleared) *cleared = std::move(holds);
    return out;
  });
}

namespace {

// The addresses among `addresses` that the query (ending in "IN (") selects,
// 500 to a statement.
Result<std::set<std::string>> addressesIn(const ContextPtr& ctx, DB& db, std::string_view query,
                                          const std::vector<std::string>& addresses) {
  std::set<std::string> out;
  // 1200 addresses make statements of 500, 500 and 200. An empty list skips the loop: no statement
  // runs and the result is empty.
  for (size_t start = 0; start < addresses.size(); start += kAddressChunk) {
    size_t end = std::min(addresses.size(), start + kAddressChunk);
    // Supplies the closing parenthesis that `query` leaves open. The number of marks must equal
    // the number of arguments below.
    std::string sql = std::string(query) + placeholders(end - start) + ")";
    Args args(addresses.begin() + static_cast<std::ptrdiff_t>(start), addresses.begin() + static_cast<std::ptrdiff_t>(end));
    PLATFORM_RETURN_IF_ERROR(db.Query(ctx, sql, args, [&](const Row& r) {
      out.insert(r.Text(0));
      return OK();
    }));
  }
  return out;
}

}  // namespace

// Asks the registry rather than the queue, so an address stays known after its queue row is
// deleted.
Result<std::set<std::string>> DB::KnownAddresses(const ContextPtr& ctx, const std::vector<std::string>& addresses) {
  return addressesIn(ctx, *this, "SELECT ip_address FROM ip_registry WHERE ip_address IN (", addresses);
}

// Joins two sources: queue rows that are neither waiting nor in a terminal state, and diagnostic
// holds, which count even without a queue row.
Result<std::set<std::string>> DB::AddressesInUse(const ContextPtr& ctx, const std::vector<std::string>& addresses) {
  static const std::string active = fmt::format(
      "SELECT ip_address FROM ip_queue WHERE state <> 'queued' AND state NOT IN {} AND ip_address IN (",
      kTerminalStatesSQL);
  PLATFORM_ASSIGN_OR_RETURN(auto out, addressesIn(ctx, *this, active, addresses));
  PLATFORM_ASSIGN_OR_RETURN(auto held,
                            addressesIn(ctx, *this, "SELECT address FROM diagnostic_holds WHERE address IN (", addresses));
  out.merge(held);
  return out;
}

}  // namespace db
