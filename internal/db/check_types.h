// Egress check configuration: named target groups and the check types that
// list them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/db/sqlite.h"

namespace db {

// One target_groups row: a named list of egress targets (URLs or hosts).
struct TargetGroup {
  std::string Name;
  std::vector<std::string> Targets;
  WallTime CreatedAt{};
  WallTime UpdatedAt{};
};

// One check_types row.
struct CheckType {
  std::string Name;
  bool Enabled = true;
  // Group names in stored order; none when the type was stored without a
  // list (the JSON null), empty for a stored empty list.
  std::optional<std::vector<std::string>> TargetGroups;
  WallTime CreatedAt{};
  WallTime UpdatedAt{};
};

// An enabled check type with the targets of its groups, expanded in list
// order (duplicates kept).
struct ResolvedCheckType {
  std::string Type;
  std::vector<std::string> Targets;
};

}  // namespace db
