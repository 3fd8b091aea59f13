// Diagnostic operations: batches of diagnostic attach requests stored under a
// client's identifier and worked one item at a time in the background.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/db/events.h"
#include "internal/db/sqlite.h"

namespace db {

// One diagnostic_operation_items row with its operation's note and creation
// time, fields in declared order. Only Address, Status, ValidatorID, FIPID and
// Reason are sent to clients (the last three left out when empty).
struct DiagnosticOperationItem {
  int64_t ID = 0;  // ascending in submission order across all operations
  std::string OperationID;
  std::string Note;      // the operation's note
  WallTime CreatedAt{};  // when the operation was created
  std::string Address;
  std::string RequestedValidator;  // empty for any idle validator
  std::string Status;
  std::string ValidatorID;  // the reserved validator
  std::string PortID;       // that validator's port
  std::string FIPID;        // the reserved floating IP
  std::string Reason;       // why it was rejected, or a note while it waits for a retry
};

// An operation as a poll shows it: its items in submission order.
struct DiagnosticOperation {
  std::string ID;
  std::vector<DiagnosticOperationItem> Items;
};

// Item statuses.
inline constexpr std::string_view kDiagItemQueued = "queued";
inline constexpr std::string_view kDiagItemRunning = "running";
inline constexpr std::string_view kDiagItemAttached = "attached";
inline constexpr std::string_view kDiagItemRejected = "rejected";

}  // namespace db
