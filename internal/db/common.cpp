/*
 * Converts times and integer lists to and from database text, and builds the updates that detach
 * validators from an IP.
 */
#include <fmt/format.h>

#include "internal/db/db.h"
#include "internal/db/internal.h"
#include "internal/platform/timetext.h"

namespace db {

std::string timeToDB(WallTime t) { return platform::FormatTimeText(t); }

Result<std::optional<WallTime>> nullStringToTimePtr(std::string_view text, bool valid) {
  if (!valid || text.empty()) return std::optional<WallTime>{};
  // Canonical text is tried first; for anything else, the general parser decides, and its error is
  // returned.
  if (auto t = platform::ParseCanonicalTimeText(text)) return std::optional<WallTime>(*t);
  PLATFORM_ASSIGN_OR_RETURN(WallTime t, platform::ParseTimeText(text));
  return std::optional<WallTime>(t);
}

// {3, 7} gives "[3,7]"; an empty list gives "[]".
std::string jsonIntArray(const std::vector<int64_t>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); i++) {
    if (i > 0) out += ',';
    out += std::to_string(values[i]);
  }
  return out + "]";
}

// Binds time, validator, IP in that order; matching the IP too leaves a validator that now holds
// another one untouched.
const std::string& freeValidatorSQL() {
  static const std::string sql = fmt::format(
      "UPDATE validators SET current_ip_id = NULL, state = {}, updated_at = ? "
      "WHERE validator_id = ? AND current_ip_id = ?",
      kIdleUnlessUnreachableSQL);
  return sql;
}

const std::string& freeHoldersSQL() {
  // Formatted once, on the first call, so the returned reference stays valid.
  static const std::string sql = fmt::format(
      "UPDATE validators SET current_ip_id = NULL, state = {}, updated_at = ? WHERE current_ip_id = ?",
      kIdleUnlessUnreachableSQL);
  return sql;
}

}  // namespace db
