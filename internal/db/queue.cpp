/*
 * Puts addresses into the ip_queue table and turns its rows back into IPQueueItem values. A
 * submission walks its list inside one transaction and picks for each address, by the state of its
 * row, between insert, requeue, reorder and skip; seeding only inserts what is absent. Both insert
 * through insertQueuedTx. Each call uses one timestamp for its writes and opens at most one run,
 * when the first row needs it. The state predicates forward to the platform functions.
 */
#include <fmt/format.h>

#include "internal/db/db.h"
#include "internal/db/internal.h"
#include "internal/platform/domain.h"

namespace db {

using platform::Error;
using platform::Fail;
using platform::OK;
using platform::Wrapf;

const std::vector<std::string>& IPStates() { return platform::IPStateTexts(); }

bool IsValidIPState(std::string_view s) { return platform::ParseIPState(s).has_value(); }

bool IsActiveIPState(std::string_view s) { return platform::IsActiveIPStateText(s); }

// The text is copied into a function-local static on the first call, so the returned reference
// stays valid and later calls build no string.
const std::string& activeStatesSQL() {
  static const std::string sql(platform::kActiveIPStatesSQL);
  return sql;
}

bool IsTerminalIPState(std::string_view s) { return platform::IsTerminalIPStateText(s); }

// The order is a contract with scanIPQueueItem, which reads by position: id is column 0 and
// updated_at column 19. Adding or moving a name here means renumbering there.
const std::string_view kIPQueueColumns =
    "id, ip_address, sequence, state, owner_validator_id, fip_id, attempt_number, retry_count, "
    "lease_expires_at, egress_complete, overall_result, assigned_at, checking_started_at, "
    "fip_associated_at, aggregated_at, fip_released_at, registry_id, cycle_id, created_at, updated_at";

// A time column that reports an error ends the scan with that error, so a half-filled item is
// never returned.
Result<IPQueueItem> scanIPQueueItem(const Row& row) {
  IPQueueItem it;
  it.ID = row.Int(0);
  it.IPAddress = row.Text(1);
  it.Sequence = row.Int(2);
  it.State = row.Text(3);
  // The owner is optional because a requeue writes NULL there, while it writes '' for a row
  // without a floating IP.
  it.OwnerValidatorID = row.NullText(4);
  it.FIPID = row.Text(5);
  it.AttemptNumber = row.Int(6);
  it.RetryCount = row.Int(7);
  PLATFORM_ASSIGN_OR_RETURN(it.LeaseExpiresAt, row.Time(8));
  it.EgressComplete = row.Bool(9);
  it.OverallResult = row.Text(10);
  PLATFORM_ASSIGN_OR_RETURN(it.AssignedAt, row.Time(11));
  PLATFORM_ASSIGN_OR_RETURN(it.CheckingStartedAt, row.Time(12));
  PLATFORM_ASSIGN_OR_RETURN(it.FIPAssociatedAt, row.Time(13));
  PLATFORM_ASSIGN_OR_RETURN(it.AggregatedAt, row.Time(14));
  PLATFORM_ASSIGN_OR_RETURN(it.FIPReleasedAt, row.Time(15));
  it.RegistryID = row.NullInt(16).value_or(0);
  it.CycleID = row.Int(17);
  // insertQueuedTx fills both of these columns, so they are read as required, unlike the times
  // above.
  PLATFORM_ASSIGN_OR_RETURN(it.CreatedAt, row.RequiredTime(18));
  PLATFORM_ASSIGN_OR_RETURN(it.UpdatedAt, row.RequiredTime(19));
  return it;
}

namespace {

// Eight values are bound for nine columns, as the state is a literal. Columns not named take their
// table defaults.
constexpr std::string_view kInsertQueued =
    "INSERT INTO ip_queue (ip_address, sequence, state, registry_id, cycle_id, run_id, sc_round_start_cycle, "
    "created_at, updated_at) VALUES (?, ?, 'queued', ?, ?, ?, ?, ?, ?)";

// Inserts a new queued row for an address that has none: a registry identity,
// a new cycle and the call's run (opened on first use).
Status insertQueuedTx(const ContextPtr& ctx, Tx& tx, const std::string& address, int64_t sequence,
                      std::string_view kind, std::optional<int64_t>& run, const std::string& now,
                      std::string_view insert_context) {
  PLATFORM_ASSIGN_OR_RETURN(int64_t reg, findOrCreateRegistryTx(ctx, tx, address, now));
  PLATFORM_ASSIGN_OR_RETURN(int64_t cycle, nextRegistryCycleTx(ctx, tx, reg, now));
  // The caller owns run, so the id opened for one row serves the rest of the call, and a call that
  // queues nothing new opens none.
  if (!run) {
    PLATFORM_ASSIGN_OR_RETURN(int64_t id, openRunTx(ctx, tx, kind, now));
    run = id;
  }
  // The cycle is bound twice, as cycle_id and as sc_round_start_cycle, so a new row starts its
  // round at its own first cycle.
  auto r = tx.Exec(ctx, kInsertQueued, {address, sequence, reg, cycle, *run, cycle, now, now});
  if (!r) return Fail(Wrapf(r.error(), "{} {}", insert_context, address));
  return OK();
}

}  // namespace

// Duplicates in the list are not filtered. With a highest sequence of 7, a new address listed
// twice is inserted at 8, then found queued and moved to 9, so it appears in both Added and
// Reordered.
Result<SubmitIPsResult> DB::SubmitIPsAs(const ContextPtr& ctx, const std::vector<std::string>& addresses,
                                        std::string_view kind) {
  if (addresses.empty()) return Fail(Wrapf(Error(ErrValidation), "addresses must not be empty"));
  return InTx(ctx, [&](Tx& tx) -> Result<SubmitIPsResult> {
    const std::string now = timeToDB(Now());
    SubmitIPsResult out;
    PLATFORM_ASSIGN_OR_RETURN(auto top, tx.QueryInt(ctx, "SELECT MAX(sequence) FROM ip_queue"));
    // MAX over an empty table is NULL, and numbering then starts at 0. Otherwise the list goes
    // behind every present row.
    const int64_t base = top ? *top + 1 : 0;
    std::optional<int64_t> run;
    for (size_t i = 0; i < addresses.size(); i++) {
      const std::string& addr = addresses[i];
      // The number follows the list position, so a skipped address leaves a gap: from base 8,
      // skipping the second of three uses 8 and 10.
      const int64_t seq = base + static_cast<int64_t>(i);
      // Stays empty when no row matches, which is what marks the address as new.
      std::optional<std::string> state;
      int64_t reg = 0, id = 0;
      PLATFORM_RETURN_IF_ERROR(tx.QueryRow(ctx, "SELECT state, registry_id, id FROM ip_queue WHERE ip_address = ?",
                                           {addr}, [&](const Row& r) {
                                             state = r.Text(0);
                                             reg = r.NullInt(1).value_or(0);
                                             id = r.Int(2);
                                             return OK();
                                           }));
      if (!state) {
        PLATFORM_RETURN_IF_ERROR(insertQueuedTx(ctx, tx, addr, seq, kind, run, now, "insert"));
        out.Added.push_back(addr);
      } else if (IsTerminalIPState(*state)) {
        PLATFORM_ASSIGN_OR_RETURN(int64_t cycle, nextRegistryCycleTx(ctx, tx, reg, now));
        if (!run) {
          PLATFORM_ASSIGN_OR_RETURN(int64_t opened, openRunTx(ctx, tx, kind, now));
          run = opened;
        }
        // The row is reused, so its id survives and attempt_number grows by one. The lease,
        // verdict, times and failure counts of the finished attempt are cleared, and the round
        // restarts at the new cycle.
        auto r = tx.Exec(ctx,
                         "UPDATE ip_queue SET state = 'queued', sequence = ?, owner_validator_id = NULL, fip_id = '', "
                         "retry_count = 0, attempt_number = attempt_number + 1, cycle_id = ?, lease_expires_at = NULL, "
                         "egress_complete = 0, overall_result = '', run_id = ?, sc_failures = 0, "
                         "sc_round_start_cycle = ?, assigned_at = NULL, checking_started_at = NULL, "
                         "fip_associated_at = NULL, aggregated_at = NULL, fip_released_at = NULL, updated_at = ? "
                         "WHERE ip_address = ?",
                         {seq, cycle, *run, cycle, now, addr});
        if (!r) return Fail(Wrapf(r.error(), "requeue {}", addr));
        // A finished row not yet released is still held by its last owner;
        // the requeued row has none, so the hold ends with it.
        auto f = tx.Exec(ctx, freeHoldersSQL(), {now, id});
        if (!f) return Fail(Wrapf(f.error(), "free the holder of {}", addr));
        out.Requeued.push_back(addr);
      } else if (*state == "queued") {
        // A waiting row only changes place; its cycle, run and attempt number stay.
        auto r = tx.Exec(ctx, "UPDATE ip_queue SET sequence = ?, updated_at = ? WHERE ip_address = ?",
                         {seq, now, addr});
        if (!r) return Fail(Wrapf(r.error(), "reorder {}", addr));
        out.Reordered.push_back(addr);
      } else {
        // Any state that is neither terminal nor queued lands here, and the row is left untouched
        // so that work under way is not disturbed.
        out.SkippedInProgress.push_back(addr);
      }
    }
    return out;
  });
}

Result<SubmitIPsResult> DB::SubmitIPs(const ContextPtr& ctx, const std::vector<std::string>& addresses) {
  return SubmitIPsAs(ctx, addresses, kRunManual);
}

// An empty list is accepted and writes nothing. An address that has a row is passed over whatever
// its state, so repeating a seed adds nothing.
Status DB::SeedQueue(const ContextPtr& ctx, const std::vector<std::string>& addresses) {
  return InTx(ctx, [&](Tx& tx) -> Status {
    const std::string now = timeToDB(Now());
    std::optional<int64_t> run;
    for (size_t i = 0; i < addresses.size(); i++) {
      const std::string& addr = addresses[i];
      // The callback ignores the row, since only the returned flag, whether one was found,
      // matters.
      auto exists = tx.QueryRow(ctx, "SELECT 1 FROM ip_queue WHERE ip_address = ?", {addr},
                                [](const Row&) { return OK(); });
      if (!exists) return Fail(Wrapf(exists.error(), "check existing {}", addr));
      if (*exists) continue;
      // The sequence is the plain list index: the third address gets 2 even when the first two
      // already exist.
      PLATFORM_RETURN_IF_ERROR(
          insertQueuedTx(ctx, tx, addr, static_cast<int64_t>(i), kRunManual, run, now, "seed"));
    }
    return OK();
  });
}

}  // namespace db
