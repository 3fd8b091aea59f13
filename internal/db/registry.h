// The address registry: durable identities, their summaries, cycles, and the
// filter of the registry listing and statistics.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/db/check_class.h"
#include "internal/db/sqlite.h"

namespace db {

struct RegistryItem {
  int64_t ID = 0;
  std::string IPAddress;
  WallTime FirstSeenAt{};
  WallTime LastSeenAt{};
  int64_t NextCycle = 0;
  WallTime CreatedAt{};
  WallTime UpdatedAt{};
};

struct TypeStat {
  std::string Type;  // check family
  int64_t Total = 0;
  int64_t OK = 0;
};

// Check counts of one direction of one address.
struct LevelResult {
  int64_t Total = 0;
  int64_t OK = 0;
  std::vector<TypeStat> ByType;  // sorted by Type
};

struct RegistrySummary {
  RegistryItem Item;
  int64_t TotalCycles = 0;
  std::string LastResult;
  std::optional<WallTime> LastCheckedAt;
  bool InQueue = false;
  std::string CurrentState;
  int64_t LastCycleID = 0;
  LevelResult Egress;
  LevelResult Ingress;
};

// One cycle of an address's history.
struct RegistryCycle {
  int64_t CycleID = 0;
  int64_t RunID = 0;
  std::string Verdict;
  std::optional<WallTime> AggregatedAt;
  std::vector<std::string> SelfCheckFailedOn;  // distinct, ascending
};

struct RegistryFilter {
  std::string Query;       // substring of the address, case-sensitive
  std::string LastResult;  // verdict, or "" for any
  int64_t RunID = 0;       // above 0: only addresses with a result in the run
  std::string Subnet;      // prefix "addr/bits", or "" for any
  std::string Level;       // "egress", "ingress" or ""
  std::string Family;      // check family or ""
};

// A piece of SQL with its arguments in placeholder order.
struct SQLFragment {
  std::string sql;
  Args args;
};

// The part of a filter that decides which checks of an address count.
struct registrySlice {
  int64_t RunID = 0;
  std::string Level;
  std::string Family;

  bool scoped() const { return !Level.empty() || !Family.empty(); }
  // Level must be "", egress or ingress; then Family "" or a known family.
  Status validate() const;
  // Condition on the check row `c`.
  SQLFragment scopeCond() const;
  // Source of the counted checks of registry row `r` (with run: of run
  // result `rr`), for use after "FROM " inside a subquery.
  SQLFragment scopeFrom() const;
};

const std::vector<std::string>& RegistryLevels();
const std::vector<std::string>& RegistryFamilies();
bool IsValidRegistryLevel(std::string_view s);
bool IsValidRegistryFamily(std::string_view s);

// Batch size of the level fill.
inline constexpr size_t registryLevelsChunk = 500;
// Batch size of the summary fill (and of the listing's pieces).
inline constexpr size_t registrySummaryChunk = 500;

// "?, ?, ?" with n placeholders.
std::string placeholders(size_t n);

// Reads the seven ip_registry columns id, ip_address, first_seen_at,
// last_seen_at, next_cycle, created_at, updated_at.
Result<RegistryItem> scanRegistryItem(const Row& row);

}  // namespace db
