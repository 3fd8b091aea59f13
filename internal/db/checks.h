// Check records: the result of one egress or ingress check of an address,
// keyed by registry identity, cycle, source, check type and target.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>


#include "internal/db/sqlite.h"

namespace db {

// One row of checks, fields in wire order. As the input of
// UpsertChecksIfOpen only IPID, IPAddress, AttemptNumber, ValidatorID, Source,
// CheckType, Target, Success, LatencyMS, Detail and CheckedAt are read.
struct Check {
  int64_t ID = 0;
  int64_t RegistryID = 0;
  int64_t CycleID = 0;
  int64_t IPID = 0;  // 0 once the queue row was deleted
  std::string IPAddress;
  int64_t AttemptNumber = 0;
  std::string ValidatorID;  // "" when no validator is known
  std::string Source;       // "egress" or "inbound-site-<slot>"
  std::string CheckType;
  std::string Target;
  bool Success = false;
  int64_t LatencyMS = 0;
  std::string Detail;
  WallTime CheckedAt{};  // the checking machine's clock
  WallTime CreatedAt{};  // when this key was first stored
};

// The fifteen columns of a check read, in Check order, for a query that
// reads checks without an alias.
extern const std::string_view kCheckColumns;

// Reads one row selected with kCheckColumns.
Result<Check> scanCheck(const Row& row);
// Reads every row of a query selecting kCheckColumns, in query order. A time
// that does not parse fails the whole read.
Result<std::vector<Check>> scanChecks(const ContextPtr& ctx, Execer& ex, std::string_view sql, const Args& args);

}  // namespace db
