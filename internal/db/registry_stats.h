// Registry statistics: the per-target or per-site breakdown of the counted
// checks, their trend over finalized check runs, and the addresses whose
// checks always passed over a period of runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/db/sqlite.h"

namespace db {

// Counted checks of one key: an egress target or an ingress site source.
struct BreakdownRow {
  std::string Key;
  int64_t Total = 0;
  int64_t OK = 0;  // of Total, those that passed
};

struct Breakdown {
  std::string Group;               // "target" (egress) or "site" (ingress)
  int64_t Addresses = 0;           // the registry listing's total for the filter
  std::vector<BreakdownRow> Rows;  // OK descending, then Key in byte order
};

// A calendar day of a trend or always-pass period (UTC). Any day of the
// years 0000 to 9999 can bound a period.
using Day = std::chrono::sys_days;

// Runs of a trend or always-pass period: without a period the newest
// TrendDefaultRuns finalized runs, with one at most TrendMaxRuns.
inline constexpr int64_t TrendDefaultRuns = 30;
inline constexpr int64_t TrendMaxRuns = 200;

struct TrendRun {
  int64_t ID = 0;
  WallTime StartedAt{};
  std::optional<WallTime> FinalizedAt;
  int64_t Addresses = 0;  // run results of the run, within the subnet when one is given
};

struct TrendPoint {
  int64_t RunID = 0;
  std::string Key;  // target (egress) or source (ingress)
  int64_t Total = 0;
  int64_t OK = 0;
};

struct Trend {
  std::string Group;               // "target" (egress) or "site" (ingress)
  bool Truncated = false;          // older matching runs were left out
  std::vector<TrendRun> Runs;      // oldest first
  std::vector<TrendPoint> Points;  // by key, then run id
};

// The summary of the always-pass view.
struct AlwaysPass {
  int64_t Runs = 0;  // chosen runs
  bool Truncated = false;
  std::optional<WallTime> FirstRunAt;  // start of the oldest chosen run
  std::optional<WallTime> LastRunAt;   // start of the newest chosen run
  int64_t Addresses = 0;               // addresses with a counted check in the chosen runs
  int64_t Passed = 0;                  // of them, those whose counted checks all passed
};

// One address whose counted checks all passed.
struct AlwaysPassRow {
  std::string IPAddress;
  int64_t RunsChecked = 0;  // chosen runs in which it had counted checks
  int64_t Checks = 0;
  WallTime FirstRunAt{};  // start of the lowest of those runs
  WallTime LastRunAt{};   // start of the highest of those runs
};

}  // namespace db
