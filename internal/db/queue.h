// Queue records: one row of the live work queue and the outcome of a submission.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/db/sqlite.h"

namespace db {

// One ip_queue row, fields in wire order.
struct IPQueueItem {
  int64_t ID = 0;
  std::string IPAddress;
  int64_t Sequence = 0;
  std::string State;
  std::optional<std::string> OwnerValidatorID;
  std::string FIPID;
  int64_t AttemptNumber = 0;
  int64_t RetryCount = 0;
  std::optional<WallTime> LeaseExpiresAt;
  bool EgressComplete = false;
  std::string OverallResult;
  std::optional<WallTime> AssignedAt;
  std::optional<WallTime> CheckingStartedAt;
  std::optional<WallTime> FIPAssociatedAt;
  std::optional<WallTime> AggregatedAt;
  std::optional<WallTime> FIPReleasedAt;
  int64_t RegistryID = 0;  // 0 when the row has none
  int64_t CycleID = 0;
  WallTime CreatedAt{};
  WallTime UpdatedAt{};
};

// What a submission did to each address, each list in input order.
struct SubmitIPsResult {
  std::vector<std::string> Added;
  std::vector<std::string> Requeued;
  std::vector<std::string> Reordered;
  std::vector<std::string> SkippedInProgress;
};

// A queue row that holds a floating IP.
struct FIPRef {
  int64_t IPID = 0;
  std::string IPAddress;
  std::string FIPID;
};

// What a cancel, delete or clear took off one row, read in the transaction
// that changed it: the row's state, owner and floating IP id just before the
// change. The engine detaches and frees exactly these.
struct ClearedHold {
  int64_t IPID = 0;
  std::string IPAddress;
  std::string State;
  std::optional<std::string> OwnerValidatorID;
  std::string FIPID;  // empty when the row held none
};

// What DeleteIPs did, each list in input order.
struct DeleteIPsResult {
  std::vector<std::string> Deleted;
  std::vector<std::string> NotFound;
};

// The outcome of a failed self-check.
struct SelfCheckFailure {
  int64_t Failures = 0;                 // failures of the current series, this one included
  bool Failed = false;                  // the attempt limit was reached: the row ended failed
  std::vector<std::string> Validators;  // validators of the newest Failures failures, oldest first
  bool NewRound = false;                // requeued, and every validator may take it again
};

// The eight queue states in order.
const std::vector<std::string>& IPStates();
// Whether the text is exactly one of the eight states.
bool IsValidIPState(std::string_view s);
// Whether the state is one of the four between queued and the end.
bool IsActiveIPState(std::string_view s);
// Whether the state ends a row's work: done, failed or occupied.
bool IsTerminalIPState(std::string_view s);

// Run kinds.
inline constexpr std::string_view kRunManual = "manual";
inline constexpr std::string_view kRunAuto = "auto";

// The twenty columns every queue read selects, in IPQueueItem order, for a
// query that reads ip_queue without an alias.
extern const std::string_view kIPQueueColumns;

// Reads one queue row selected with kIPQueueColumns.
Result<IPQueueItem> scanIPQueueItem(const Row& row);
// Reads every row of a query selecting kIPQueueColumns, in query order.
Result<std::vector<IPQueueItem>> scanIPQueueItems(const ContextPtr& ctx, Execer& ex, std::string_view sql,
                                                  const Args& args);

}  // namespace db
