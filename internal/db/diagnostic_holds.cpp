// Diagnostic holds: the claim with its refusals, the release and the reads.
//
// A claim tests the queue, the existing holds and the validator and writes
// the hold inside one transaction on the store's one connection, so it cannot
// interleave with a queue claim, another diagnostic claim or a validator
// change. Every refusal rolls the whole claim back.
#include "internal/db/diagnostic_holds.h"

#include <fmt/format.h>

#include "internal/db/db.h"
#include "internal/db/internal.h"
#include "internal/platform/quote.h"

namespace db {

using platform::Error;
using platform::Fail;
using platform::OK;
using platform::Quote;
using platform::Wrapf;

namespace {

// Queue states in which an address is being checked and cannot be held.

// The six columns scanHold reads, in its order.
constexpr std::string_view kHoldColumns = "address, validator_id, fip_id, note, created_at, port_id";

Result<DiagnosticHold> scanHold(const Row& r) {
  DiagnosticHold h;
  h.Address = r.Text(0);
  h.ValidatorID = r.Text(1);
  h.FIPID = r.Text(2);
  h.Note = r.Text(3);
  PLATFORM_ASSIGN_OR_RETURN(h.CreatedAt, r.RequiredTime(4));
  h.PortID = r.Text(5);
  return h;
}

// Makes the hold and puts the validator on diagnostic. Without an item the
// hold is active at once; with one it is pending on the item, and the
// reservation is written on the item, which must still be running.
Status claimDiagnostic(DB& db, const ContextPtr& ctx, std::string_view validator_id, std::string_view expected_port,
                       std::string_view address, std::string_view fip_id, std::string_view note,
                       const DiagnosticOperationItem* item) {
  const std::string now = timeToDB(db.Now());
  return db.InTx(ctx, [&](Tx& tx) -> Status {
    PLATFORM_ASSIGN_OR_RETURN(
        auto checking,
        tx.QueryInt(ctx,
                    fmt::format("SELECT 1 FROM ip_queue WHERE ip_address = ? AND state IN {} LIMIT 1", activeStatesSQL()),
                    {address}));
    if (checking) return Fail(Wrapf(Error(ErrBusy), "address {} is being checked", Quote(address)));

    PLATFORM_ASSIGN_OR_RETURN(
        auto held,
        tx.QueryInt(ctx, "SELECT 1 FROM diagnostic_holds WHERE address = ? OR validator_id = ? LIMIT 1",
                    {address, validator_id}));
    if (held) {
      return Fail(Wrapf(Error(ErrConflict), "address {} or validator {} is already held", Quote(address),
                        Quote(validator_id)));
    }

    std::string take =
        "UPDATE validators SET state = 'diagnostic', updated_at = ? "
        "WHERE validator_id = ? AND state = 'idle' AND current_ip_id IS NULL";
    Args take_args{now, validator_id};
    if (!expected_port.empty()) {
      take += " AND os_port_id = ?";
      take_args.emplace_back(expected_port);
    }
    PLATFORM_ASSIGN_OR_RETURN(auto taken, tx.Exec(ctx, take, take_args));

    if (taken.rows_affected != 1) {
      PLATFORM_ASSIGN_OR_RETURN(auto known,
                                tx.QueryInt(ctx, "SELECT 1 FROM validators WHERE validator_id = ?", {validator_id}));
      if (!known) return Fail(Wrapf(Error(ErrNotFound), "validator {}", Quote(validator_id)));
      return Fail(Wrapf(Error(ErrBusy), "validator {} is no longer idle on the selected port", Quote(validator_id)));
    }

    std::optional<int64_t> pending;
    if (item != nullptr) {
      // A hold pending on an item that has ended could never become active
      // nor be released: such a reservation is refused.
      PLATFORM_ASSIGN_OR_RETURN(auto rec, tx.Exec(ctx,
                                                   "UPDATE diagnostic_operation_items SET validator_id = ?, port_id = ?, "
                                                   "fip_id = ? WHERE id = ? AND status = 'running'",
                                                   {validator_id, item->PortID, fip_id, item->ID}));
      if (rec.rows_affected != 1) {
        return Fail(Wrapf(Error(ErrInvalidState), "diagnostic operation item {} is no longer running", item->ID));
      }
      pending = item->ID;
    }

    PLATFORM_RETURN_IF_ERROR(tx.Exec(ctx,
                                     "INSERT INTO diagnostic_holds (address, validator_id, fip_id, note, created_at, "
                                     "pending_item_id, port_id) "
                                     "SELECT ?, ?, ?, ?, ?, ?, os_port_id FROM validators WHERE validator_id = ?",
                                     {address, validator_id, fip_id, note, now, pending, validator_id}));
    return OK();
  });
}

}  // namespace

Status resetDiagnosticValidatorTx(const ContextPtr& ctx, Execer& tx, std::string_view validator_id,
                                  const std::string& now) {
  PLATFORM_RETURN_IF_ERROR(tx.Exec(ctx,
                                   "UPDATE validators SET state = 'idle', updated_at = ? "
                                   "WHERE validator_id = ? AND state = 'diagnostic'",
                                   {now, validator_id}));
  return OK();
}

Status DB::ClaimDiagnosticAtPort(const ContextPtr& ctx, std::string_view validator_id, std::string_view port_id,
                                 std::string_view address, std::string_view fip_id, std::string_view note) {
  return claimDiagnostic(*this, ctx, validator_id, port_id, address, fip_id, note, nullptr);
}

Status DB::ReserveDiagnosticOperationItem(const ContextPtr& ctx, const DiagnosticOperationItem& item) {
  return claimDiagnostic(*this, ctx, item.ValidatorID, item.PortID, item.Address, item.FIPID, item.Note, &item);
}

Result<DiagnosticHold> DB::ReleaseDiagnostic(const ContextPtr& ctx, std::string_view address) {
  const std::string now = timeToDB(Now());
  return InTx(ctx, [&](Tx& tx) -> Result<DiagnosticHold> {
    std::optional<DiagnosticHold> hold;
    PLATFORM_RETURN_IF_ERROR(tx.QueryRow(
        ctx, fmt::format("SELECT {} FROM diagnostic_holds WHERE address = ? AND pending_item_id IS NULL", kHoldColumns),
        {address}, [&](const Row& r) -> Status {
          PLATFORM_ASSIGN_OR_RETURN(hold, scanHold(r));
          return OK();
        }));
    if (!hold) return Fail(Wrapf(Error(ErrNotFound), "address {} is not on diagnostic", Quote(address)));
    PLATFORM_RETURN_IF_ERROR(
        tx.Exec(ctx, "DELETE FROM diagnostic_holds WHERE address = ? AND pending_item_id IS NULL", {address}));
    PLATFORM_RETURN_IF_ERROR(resetDiagnosticValidatorTx(ctx, tx, hold->ValidatorID, now));
    return std::move(*hold);
  });
}

Result<bool> DB::HasDiagnosticHold(const ContextPtr& ctx, std::string_view address) {
  PLATFORM_ASSIGN_OR_RETURN(auto found,
                            QueryInt(ctx, "SELECT 1 FROM diagnostic_holds WHERE address = ? LIMIT 1", {address}));
  return found.has_value();
}

Result<bool> DB::HasDiagnosticHoldOnFIP(const ContextPtr& ctx, std::string_view fip_id) {
  if (fip_id.empty()) return false;
  PLATFORM_ASSIGN_OR_RETURN(auto found,
                            QueryInt(ctx, "SELECT 1 FROM diagnostic_holds WHERE fip_id = ? LIMIT 1", {fip_id}));
  return found.has_value();
}

Result<std::vector<DiagnosticHold>> DB::ListDiagnosticHolds(const ContextPtr& ctx) {
  std::vector<DiagnosticHold> out;
  PLATFORM_RETURN_IF_ERROR(Query(
      ctx, fmt::format("SELECT {} FROM diagnostic_holds WHERE pending_item_id IS NULL ORDER BY id", kHoldColumns), {},
      [&](const Row& r) -> Status {
        PLATFORM_ASSIGN_OR_RETURN(auto h, scanHold(r));
        out.push_back(std::move(h));
        return OK();
      }));
  return out;
}

}  // namespace db
