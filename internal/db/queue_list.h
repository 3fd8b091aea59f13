// Read-only views of the address queue: counts per state and per verdict,
// the filtered and paged listing, and the plain listing of the whole queue.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/db/queue.h"

namespace db {

// The filter of DB::ListIPsPage. Empty fields keep every row. The store does
// not check the values; callers refuse unknown states, verdicts and orders.
struct IPFilter {
  std::vector<std::string> States;  // keep rows in one of these states
  std::string Query;                // keep rows whose address contains this text (case-sensitive)
  std::string Result;               // keep rows with exactly this verdict
  std::string Order;                // kOrderAggregatedAtDesc, or anything else for queue order
};

// The verdict-time order of ListIPsPage: newest aggregation first, rows never
// aggregated last, ties in queue order.
inline constexpr std::string_view kOrderAggregatedAtDesc = "aggregated_at_desc";
// The queue order (by sequence), the order of every other Order value.
inline constexpr std::string_view kOrderSequence = "sequence";

// Whether the text is exactly one of the verdicts pass, partial, fail,
// cancelled (same case, no trimming).
bool IsValidResult(std::string_view s);

}  // namespace db
