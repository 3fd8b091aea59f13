// Diagnostic operations: idempotent creation, polls, and the worker's steps
// on items (take the next due one, postpone, finish).
//
// Items of one operation are worked strictly in submission order: an item is
// due only when no earlier item of its operation is still queued or running.
// A running item is handed out again once its retry time has passed, which is
// how postponed items and items left running by a stopped service come back.
// Taking an item is one statement; nothing protects a running item beyond its
// retry time, so one worker takes items at a time.
#include "internal/db/diagnostic_operations.h"

#include <chrono>

#include "internal/db/db.h"
#include "internal/db/diagnostic_holds.h"
#include "internal/db/events.h"
#include "internal/db/internal.h"

namespace db {

using platform::Error;
using platform::Fail;
using platform::OK;
using platform::Wrap;
using platform::Wrapf;

namespace {

// Unix milliseconds, the form of retry_at.
int64_t unixMillis(WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

Status DB::CreateDiagnosticOperation(const ContextPtr& ctx, std::string_view id, std::string_view note,
                                     std::string_view request_hash,
                                     const std::vector<DiagnosticOperationItem>& items) {
  const std::string now = timeToDB(Now());
  return InTx(ctx, [&](Tx& tx) -> Status {
    PLATFORM_ASSIGN_OR_RETURN(auto op, tx.Exec(ctx,
                                               "INSERT INTO diagnostic_operations (id, note, request_hash, created_at) "
                                               "VALUES (?, ?, ?, ?) ON CONFLICT (id) DO NOTHING",
                                               {id, note, request_hash, now}));
    if (op.rows_affected == 1) {
      for (const auto& it : items) {
        PLATFORM_RETURN_IF_ERROR(tx.Exec(ctx,
                                         "INSERT INTO diagnostic_operation_items (operation_id, address, "
                                         "requested_validator) VALUES (?, ?, ?)",
                                         {id, it.Address, it.RequestedValidator}));
      }
      return OK();
    }
    // The id is known: a repeat of the same request is harmless.
    std::string stored;
    PLATFORM_RETURN_IF_ERROR(tx.QueryRow(ctx, "SELECT request_hash FROM diagnostic_operations WHERE id = ?", {id},
                                         [&](const Row& r) {
                                           stored = r.Text(0);
                                           return OK();
                                         }));
    if (stored == request_hash) return OK();
    return Fail(Wrap("operation ID already used for a different request", Error(ErrConflict)));
  });
}

Result<DiagnosticOperation> DB::GetDiagnosticOperation(const ContextPtr& ctx, std::string_view id) {
  DiagnosticOperation out;
  out.ID = std::string(id);
  PLATFORM_RETURN_IF_ERROR(Query(ctx,
                                 "SELECT address, status, validator_id, fip_id, reason "
                                 "FROM diagnostic_operation_items WHERE operation_id = ? ORDER BY id",
                                 {id}, [&](const Row& r) {
                                   DiagnosticOperationItem it;
                                   it.Address = r.Text(0);
                                   it.Status = r.Text(1);
                                   it.ValidatorID = r.Text(2);
                                   it.FIPID = r.Text(3);
                                   it.Reason = r.Text(4);
                                   out.Items.push_back(std::move(it));
                                   return OK();
                                 }));
  if (out.Items.empty()) return Fail(Error(ErrNotFound));
  return out;
}

Result<DiagnosticOperationItem> DB::NextDiagnosticOperationItem(const ContextPtr& ctx) {
  const int64_t now = unixMillis(Now());
  std::optional<DiagnosticOperationItem> got;
  PLATFORM_RETURN_IF_ERROR(Query(
      ctx,
      "UPDATE diagnostic_operation_items SET status = 'running' WHERE id = ("
      "  SELECT i.id FROM diagnostic_operation_items i "
      "  WHERE i.status IN ('queued', 'running') AND i.retry_at <= ? "
      "  AND NOT EXISTS (SELECT 1 FROM diagnostic_operation_items p WHERE p.operation_id = i.operation_id "
      "    AND p.id < i.id AND p.status IN ('queued', 'running')) "
      "  ORDER BY i.id LIMIT 1) "
      "RETURNING id, operation_id, address, requested_validator, validator_id, port_id, fip_id, "
      "  (SELECT o.note FROM diagnostic_operations o WHERE o.id = diagnostic_operation_items.operation_id), "
      "  (SELECT o.created_at FROM diagnostic_operations o WHERE o.id = diagnostic_operation_items.operation_id)",
      {now}, [&](const Row& r) -> Status {
        DiagnosticOperationItem it;
        it.ID = r.Int(0);
        it.OperationID = r.Text(1);
        it.Address = r.Text(2);
        it.RequestedValidator = r.Text(3);
        it.ValidatorID = r.Text(4);
        it.PortID = r.Text(5);
        it.FIPID = r.Text(6);
        it.Note = r.Text(7);
        PLATFORM_ASSIGN_OR_RETURN(it.CreatedAt, r.RequiredTime(8));
        got = std::move(it);
        return OK();
      }));
  if (!got) return Fail(Error(ErrNotFound));
  return std::move(*got);
}

Status DB::RetryDiagnosticOperationItem(const ContextPtr& ctx, int64_t id, std::string_view reason,
                                        platform::Duration delay) {
  const int64_t at = unixMillis(Now()) + std::chrono::duration_cast<std::chrono::milliseconds>(delay).count();
  PLATFORM_RETURN_IF_ERROR(Exec(ctx,
                                "UPDATE diagnostic_operation_items SET reason = ?, retry_at = ? "
                                "WHERE id = ? AND status = 'running'",
                                {reason, at, id}));
  return OK();
}

Status DB::FinishDiagnosticOperationItem(const ContextPtr& ctx, const DiagnosticOperationItem& item,
                                         std::string_view reason, const std::optional<Event>& event) {
  const std::string now = timeToDB(Now());
  return InTx(ctx, [&](Tx& tx) -> Status {
    std::string_view status;
    if (event) {
      // Attached only when the reservation's hold is there to become active.
      PLATFORM_ASSIGN_OR_RETURN(
          auto act, tx.Exec(ctx, "UPDATE diagnostic_holds SET pending_item_id = NULL WHERE pending_item_id = ?",
                            {item.ID}));
      if (act.rows_affected != 1) {
        return Fail(Wrapf(Error(ErrInvalidState), "diagnostic operation item {} has no pending hold", item.ID));
      }
      PLATFORM_RETURN_IF_ERROR(insertEvent(ctx, tx, *event, now));
      status = kDiagItemAttached;
    } else {
      // Drop the reservation's hold, and free only the validator that hold
      // kept: the item's validator may meanwhile belong to another hold.
      std::optional<std::string> held_by;
      PLATFORM_RETURN_IF_ERROR(tx.Query(ctx, "DELETE FROM diagnostic_holds WHERE pending_item_id = ? RETURNING validator_id",
                                        {item.ID}, [&](const Row& r) {
                                          held_by = r.Text(0);
                                          return OK();
                                        }));
      if (held_by) PLATFORM_RETURN_IF_ERROR(resetDiagnosticValidatorTx(ctx, tx, *held_by, now));
      status = kDiagItemRejected;
    }
    PLATFORM_RETURN_IF_ERROR(tx.Exec(ctx,
                                     "UPDATE diagnostic_operation_items SET status = ?, reason = ?, retry_at = 0 "
                                     "WHERE id = ? AND status = 'running'",
                                     {status, reason, item.ID}));
    return OK();
  });
}

}  // namespace db
