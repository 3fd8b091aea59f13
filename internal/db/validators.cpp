// The validators table: agent registration and heartbeats, reads, the
// unreachable mark, freeing, the repair run on every orchestrator pass, and
// the administrator's create, port change and delete.
//
// Only DeleteValidator and the port change are transactions. Registration,
// reconciliation and the admin create are separate statements on purpose:
// each one is a guarded update, so another call running between them changes nothing they rely on.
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

constexpr std::string_view kValidatorColumns =
    "validator_id, hostname, os_port_id, state, current_ip_id, agent_version, last_heartbeat_at, created_at, "
    "updated_at";

// Reads one row selected with kValidatorColumns.
Result<Validator> scanValidator(const Row& row) {
  Validator v;
  v.ValidatorID = row.Text(0);
  v.Hostname = row.Text(1);
  v.OSPortID = row.Text(2);
  v.State = row.Text(3);
  v.CurrentIPID = row.NullInt(4);
  v.AgentVersion = row.Text(5);
  PLATFORM_ASSIGN_OR_RETURN(v.LastHeartbeatAt, row.Time(6));
  PLATFORM_ASSIGN_OR_RETURN(v.CreatedAt, row.RequiredTime(7));
  PLATFORM_ASSIGN_OR_RETURN(v.UpdatedAt, row.RequiredTime(8));
  return v;
}

Result<std::vector<Validator>> listValidators(const ContextPtr& ctx, Execer& ex, std::string_view sql,
                                              const Args& args) {
  std::vector<Validator> out;
  PLATFORM_RETURN_IF_ERROR(ex.Query(ctx, sql, args, [&](const Row& r) -> Status {
    PLATFORM_ASSIGN_OR_RETURN(auto v, scanValidator(r));
    out.push_back(std::move(v));
    return OK();
  }));
  return out;
}

// An unreachable validator comes back as assigned while it still holds a
// queue row, else idle.
constexpr std::string_view kRevivedStateSQL = "CASE WHEN current_ip_id IS NULL THEN 'idle' ELSE 'assigned' END";

// Inside tx: the queue row the validator holds, none when it holds none;
// ErrNotFound ("validator %q: not found") when there is no such validator.
Result<std::optional<int64_t>> heldRowTx(const ContextPtr& ctx, Tx& tx, std::string_view validator_id) {
  std::optional<int64_t> current;
  PLATFORM_ASSIGN_OR_RETURN(bool found, tx.QueryRow(ctx, "SELECT current_ip_id FROM validators WHERE validator_id = ?",
                                                    {validator_id}, [&](const Row& r) {
                                                      current = r.NullInt(0);
                                                      return OK();
                                                    }));
  if (!found) return Fail(Wrapf(Error(ErrNotFound), "validator {}", Quote(validator_id)));
  return current;
}

// ErrBusy "validator %q owns ip_id %d": it carries an address.
Error ownsRow(std::string_view validator_id, int64_t ip_id) {
  return Wrapf(Error(ErrBusy), "validator {} owns ip_id {}", Quote(validator_id), ip_id);
}

}  // namespace

Status registerValidatorOn(const ContextPtr& ctx, Execer& ex, std::string_view validator_id, std::string_view hostname,
                           std::string_view os_port_id, std::string_view agent_version, const std::string& now,
                           bool keep_stored_port) {
  // The port is decided in the statement itself, so that a port set between
  // a caller's read and this write is not undone.
  auto up = ex.Exec(ctx,
                 "INSERT INTO validators (validator_id, hostname, os_port_id, state, agent_version, created_at, "
                 "updated_at) VALUES (?, ?, ?, 'idle', ?, ?, ?) "
                 "ON CONFLICT (validator_id) DO UPDATE SET hostname = excluded.hostname, "
                 "os_port_id = CASE WHEN ? THEN validators.os_port_id ELSE excluded.os_port_id END, "
                 "agent_version = excluded.agent_version, updated_at = excluded.updated_at",
                 {validator_id, hostname, os_port_id, agent_version, now, now, keep_stored_port});
  if (!up) return Fail(Wrap("register validator", up.error()));
  static const std::string reactivate = fmt::format(
      "UPDATE validators SET state = {}, updated_at = ? "
      "WHERE validator_id = ? AND state IN ('unregistered', 'unreachable')",
      kRevivedStateSQL);
  auto re = ex.Exec(ctx, reactivate, {now, validator_id});
  if (!re) return Fail(Wrap("register validator (reactivate)", re.error()));
  return OK();
}

Status DB::RegisterValidator(const ContextPtr& ctx, std::string_view validator_id, std::string_view hostname,
                             std::string_view os_port_id, std::string_view agent_version) {
  return registerValidatorOn(ctx, *this, validator_id, hostname, os_port_id, agent_version, timeToDB(Now()), true);
}

Status DB::Heartbeat(const ContextPtr& ctx, std::string_view validator_id) {
  const std::string now = timeToDB(Now());
  static const std::string sql = fmt::format(
      "UPDATE validators SET last_heartbeat_at = ?, updated_at = ?, "
      "state = CASE WHEN state = 'unreachable' THEN {} ELSE state END WHERE validator_id = ?",
      kRevivedStateSQL);
  auto r = Exec(ctx, sql, {now, now, validator_id});
  if (!r) return Fail(Wrap("heartbeat", r.error()));
  if (r->rows_affected == 0) return Fail(Error(ErrNotFound));
  return OK();
}

Result<Validator> DB::GetValidator(const ContextPtr& ctx, std::string_view validator_id) {
  static const std::string sql = fmt::format("SELECT {} FROM validators WHERE validator_id = ?", kValidatorColumns);
  std::optional<Validator> out;
  PLATFORM_RETURN_IF_ERROR(QueryRow(ctx, sql, {validator_id}, [&](const Row& r) -> Status {
    PLATFORM_ASSIGN_OR_RETURN(out, scanValidator(r));
    return OK();
  }));
  if (!out) return Fail(Error(ErrNotFound));
  return std::move(*out);
}

Result<std::vector<Validator>> DB::ListValidators(const ContextPtr& ctx) {
  static const std::string sql = fmt::format("SELECT {} FROM validators ORDER BY validator_id", kValidatorColumns);
  return listValidators(ctx, *this, sql, {});
}

Result<std::vector<Validator>> DB::ListIdleValidators(const ContextPtr& ctx) {
  static const std::string sql =
      fmt::format("SELECT {} FROM validators WHERE state = 'idle' ORDER BY validator_id", kValidatorColumns);
  return listValidators(ctx, *this, sql, {});
}

Result<bool> DB::MarkValidatorUnreachable(const ContextPtr& ctx, std::string_view validator_id) {
  // A hold attached since the caller's listing keeps its validator on
  // diagnostic: marking it would let the next heartbeat make it idle with
  // the hold still active.
  PLATFORM_ASSIGN_OR_RETURN(auto r, Exec(ctx,
                                         "UPDATE validators SET state = 'unreachable', updated_at = ? "
                                         "WHERE validator_id = ? AND state NOT IN ('diagnostic', 'unreachable')",
                                         {timeToDB(Now()), validator_id}));
  return r.rows_affected > 0;
}

Status DB::FreeValidator(const ContextPtr& ctx, std::string_view validator_id, int64_t ip_id) {
  PLATFORM_RETURN_IF_ERROR(Exec(ctx, freeValidatorSQL(), {timeToDB(Now()), validator_id, ip_id}));
  return OK();
}

Result<int64_t> DB::ReconcileValidators(const ContextPtr& ctx, const std::vector<int64_t>& releasing) {
  const std::string now = timeToDB(Now());
  // A hold is valid only on a row this validator owns that is still at work,
  // or on one whose release is still running.
  static const std::string release = fmt::format(
      "UPDATE validators SET current_ip_id = NULL, state = {}, updated_at = ? "
      "WHERE current_ip_id IS NOT NULL AND current_ip_id NOT IN (SELECT value FROM json_each(?)) "
      "AND NOT EXISTS (SELECT 1 FROM ip_queue q "
      "WHERE q.id = validators.current_ip_id AND q.owner_validator_id = validators.validator_id "
      "AND q.state NOT IN {})",
      kIdleUnlessUnreachableSQL, kTerminalStatesSQL);
  auto first = Exec(ctx, release, {now, jsonIntArray(releasing)});
  if (!first) return Fail(Wrap("reconcile validators", first.error()));
  auto second = Exec(ctx,
                     "UPDATE validators SET state = 'idle', updated_at = ? "
                     "WHERE state = 'assigned' AND current_ip_id IS NULL",
                     {now});
  // A failure here leaves the releases of the first statement in place; the
  // caller only learns of the failure.
  if (!second) return Fail(Wrap("reconcile validators", second.error()));
  return first->rows_affected + second->rows_affected;
}

Status DB::AdminCreateValidator(const ContextPtr& ctx, std::string_view validator_id, std::string_view os_port_id) {
  PLATFORM_ASSIGN_OR_RETURN(bool exists, QueryRow(ctx, "SELECT 1 FROM validators WHERE validator_id = ?",
                                                  {validator_id}, [](const Row&) { return OK(); }));
  if (exists) return Fail(Wrapf(Error(ErrConflict), "validator {}", Quote(validator_id)));
  const std::string now = timeToDB(Now());
  auto r = Exec(ctx,
                "INSERT INTO validators (validator_id, hostname, os_port_id, state, agent_version, created_at, "
                "updated_at) VALUES (?, '', ?, 'idle', '', ?, ?)",
                {validator_id, os_port_id, now, now});
  if (!r) return Fail(Wrap("create validator", r.error()));
  return OK();
}

Status DB::AdminUpdateValidatorPort(const ContextPtr& ctx, std::string_view validator_id,
                                    std::string_view os_port_id) {
  return InTx(ctx, [&](Tx& tx) -> Status {
    PLATFORM_ASSIGN_OR_RETURN(auto current, heldRowTx(ctx, tx, validator_id));
    // A validator carrying an address keeps its port: the address's floating
    // IP sits on the old port, and its release would only detach it from the
    // new one.
    if (current) return Fail(ownsRow(validator_id, *current));
    auto r = tx.Exec(ctx, "UPDATE validators SET os_port_id = ?, updated_at = ? WHERE validator_id = ?",
                     {os_port_id, timeToDB(Now()), validator_id});
    if (!r) return Fail(Wrap("update validator port", r.error()));
    return OK();
  });
}

Status DB::DeleteValidator(const ContextPtr& ctx, std::string_view validator_id) {
  return InTx(ctx, [&](Tx& tx) -> Status {
    PLATFORM_ASSIGN_OR_RETURN(auto current, heldRowTx(ctx, tx, validator_id));
    // Active and pending holds alike keep the validator.
    PLATFORM_ASSIGN_OR_RETURN(auto holds, tx.QueryInt(ctx, "SELECT COUNT(*) FROM diagnostic_holds WHERE validator_id = ?",
                                                      {validator_id}));
    if (holds.value_or(0) > 0) {
      return Fail(Wrapf(Error(ErrBusy), "validator {} is on diagnostic", Quote(validator_id)));
    }
    if (current) return Fail(ownsRow(validator_id, *current));
    // Finished rows keep their history but lose the reference.
    auto clear = tx.Exec(ctx, "UPDATE ip_queue SET owner_validator_id = NULL WHERE owner_validator_id = ?",
                         {validator_id});
    if (!clear) return Fail(Wrap("clear historical ip_queue references", clear.error()));
    auto del = tx.Exec(ctx, "DELETE FROM validators WHERE validator_id = ?", {validator_id});
    if (!del) return Fail(Wrap("delete validator", del.error()));
    return OK();
  });
}

}  // namespace db
