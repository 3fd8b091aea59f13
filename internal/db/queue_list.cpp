/*
 * Reads the queue without changing it: grouped counts, a check for unfinished work, a filtered
 * page and a full listing. The page builds one WHERE clause and uses it for both the total and the
 * rows. The full listing first fixes the order of ids, then loads rows in chunks, and ListIPs
 * simply gathers those chunks. Rows become items through scanIPQueueItems, so those queries select
 * kIPQueueColumns.
 */
#include "internal/db/queue_list.h"

#include <fmt/format.h>

#include "internal/db/db.h"
#include "internal/db/internal.h"
#include "internal/platform/domain.h"

namespace db {

using platform::OK;

bool IsValidResult(std::string_view s) { return platform::IsVerdict(s); }

// A state without rows is absent from the map, not 0. The second value sums the groups: 3 queued
// and 2 done give 5.
Result<std::pair<std::map<std::string, int64_t>, int64_t>> DB::CountIPsByState(const ContextPtr& ctx) {
  std::map<std::string, int64_t> counts;
  int64_t total = 0;
  PLATFORM_RETURN_IF_ERROR(
      Query(ctx, "SELECT state, COUNT(*) FROM ip_queue GROUP BY state", {}, [&](const Row& r) {
        const int64_t n = r.Int(1);
        counts[r.Text(0)] = n;
        total += n;
        return OK();
      }));
  return std::make_pair(std::move(counts), total);
}

// Rows without a verdict are left out, so these counts can add up to less than the queue's size.
Result<std::map<std::string, int64_t>> DB::CountIPsByResult(const ContextPtr& ctx) {
  std::map<std::string, int64_t> counts;
  PLATFORM_RETURN_IF_ERROR(Query(
      ctx, "SELECT overall_result, COUNT(*) FROM ip_queue WHERE overall_result <> '' GROUP BY overall_result", {},
      [&](const Row& r) {
        counts[r.Text(0)] = r.Int(1);
        return OK();
      }));
  return counts;
}

Result<bool> DB::AnyNonTerminalIP(const ContextPtr& ctx) {
  // The state list is pasted in as SQL text, so the constant must bring its own parentheses.
  // EXISTS yields 0 or 1.
  PLATFORM_ASSIGN_OR_RETURN(
      auto any, QueryInt(ctx, fmt::format("SELECT EXISTS (SELECT 1 FROM ip_queue WHERE state NOT IN {})",
                                          kTerminalStatesSQL)));
  return any.value_or(0) != 0;
}

Result<std::pair<std::vector<IPQueueItem>, int64_t>> DB::ListIPsPage(const ContextPtr& ctx, const IPFilter& filter,
                                                                     int64_t limit, int64_t offset) {
  std::string where;
  Args args;
  // Placeholders are matched by position, so each condition's values must be appended to args in
  // the same order as the conditions.
  auto add = [&](std::string cond) { where += (where.empty() ? " WHERE " : " AND ") + cond; };
  if (!filter.States.empty()) {
    add("state IN (" + placeholders(filter.States.size()) + ")");
    for (const auto& s : filter.States) args.emplace_back(s);
  }
  if (!filter.Query.empty()) {
    // instr, not LIKE: the query is plain text, '%' and '_' included, and
    // case matters.
    add("instr(ip_address, ?) > 0");
    args.emplace_back(filter.Query);
  }
  if (!filter.Result.empty()) {
    add("overall_result = ?");
    args.emplace_back(filter.Result);
  }

  // Runs before the limit and offset join args, so the total covers all matches and the bound
  // values fit this statement.
  PLATFORM_ASSIGN_OR_RETURN(auto total, QueryInt(ctx, "SELECT COUNT(*) FROM ip_queue" + where, args));

  std::string sql = fmt::format("SELECT {} FROM ip_queue{}", kIPQueueColumns, where);
  if (filter.Order == kOrderAggregatedAtDesc) {
    // julianday compares instants at millisecond precision, whatever form
    // the text is in; a NULL or unreadable time sorts last.
    sql += " ORDER BY julianday(aggregated_at) IS NULL, julianday(aggregated_at) DESC, sequence, id";
  } else {
    sql += " ORDER BY sequence, id";
  }
  // A limit of 0 or less returns every match and ignores the offset. Limit 50 with offset 100
  // gives matches 101 to 150; a negative offset counts as 0.
  if (limit > 0) {
    sql += " LIMIT ? OFFSET ?";
    args.emplace_back(limit);
    args.emplace_back(offset > 0 ? offset : 0);
  }
  PLATFORM_ASSIGN_OR_RETURN(auto page, scanIPQueueItems(ctx, *this, sql, args));
  return std::make_pair(std::move(page), total.value_or(0));
}

Result<std::optional<std::vector<IPQueueItem>>> DB::ListIPs(const ContextPtr& ctx) {
  std::vector<IPQueueItem> all;
  PLATFORM_RETURN_IF_ERROR(ListIPChunks(ctx, [&](std::vector<IPQueueItem>& chunk) {
    std::move(chunk.begin(), chunk.end(), std::back_inserter(all));
    return OK();
  }));
  // An empty queue gives an empty optional, never an empty vector.
  if (all.empty()) return std::optional<std::vector<IPQueueItem>>{};
  return std::optional<std::vector<IPQueueItem>>(std::move(all));
}

Status DB::ListIPChunks(const ContextPtr& ctx, const std::function<Status(std::vector<IPQueueItem>&)>& chunk) {
  constexpr size_t kChunk = 500;
  std::vector<int64_t> ids;
  // Only ids are held for the whole queue; 1200 of them load as chunks of 500, 500 and 200.
  PLATFORM_RETURN_IF_ERROR(Query(ctx, "SELECT id FROM ip_queue ORDER BY sequence, id", {}, [&](const Row& r) {
    ids.push_back(r.Int(0));
    return OK();
  }));
  const std::string sql = fmt::format(
      "SELECT {} FROM ip_queue WHERE id IN (SELECT value FROM json_each(?)) ORDER BY sequence, id", kIPQueueColumns);
  for (size_t start = 0; start < ids.size(); start += kChunk) {
    const size_t end = std::min(ids.size(), start + kChunk);
    const std::vector<int64_t> part(ids.begin() + static_cast<std::ptrdiff_t>(start),
                                    ids.begin() + static_cast<std::ptrdiff_t>(end));
    // The ids travel as one JSON array in a single parameter, so the statement text is the same
    // for every chunk size.
    PLATFORM_ASSIGN_OR_RETURN(auto rows, scanIPQueueItems(ctx, *this, sql, {jsonIntArray(part)}));
    // Rows deleted since the ids were read are simply missing, and a chunk left with none is not
    // passed on. An error from the callback stops the listing.
    if (rows.empty()) continue;
    PLATFORM_RETURN_IF_ERROR(chunk(rows));
  }
  return OK();
}

}  // namespace db
