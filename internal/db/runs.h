// Check runs and their results.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "internal/db/sqlite.h"

namespace db {

inline constexpr std::string_view kRunOpen = "open";
inline constexpr std::string_view kRunFinalized = "finalized";

struct CheckRun {
  int64_t ID = 0;
  std::string Kind;
  std::string State;
  WallTime StartedAt{};
  std::optional<WallTime> FinalizedAt;
};

struct RunCounts {
  int64_t Addresses = 0;
  int64_t Pass = 0;
  int64_t Partial = 0;
  int64_t Fail = 0;
  int64_t Cancelled = 0;
};

// One row of the run listing.
struct RunSummary {
  CheckRun Run;
  RunCounts Counts;
  int64_t Pending = 0;  // queue rows of the run in an unfinished state
  int64_t Total = 0;    // queue rows of the run
};

struct RunResult {
  int64_t RegistryID = 0;
  std::string IPAddress;
  int64_t CycleID = 0;
  std::string Verdict;
  bool Derived = false;
  WallTime AggregatedAt{};
  int64_t ExpectedChecks = -1;  // -1 when unknown
  int64_t RecordedChecks = 0;
};

// One check of a run, handed to EachRunCheck's callback.
struct RunCheck {
  int64_t RegistryID = 0;
  int64_t CycleID = 0;
  std::string Source;
  std::string CheckType;
  std::string Target;
  bool Success = false;
  std::string ValidatorID;
  std::string Detail;
  WallTime RecordedAt{};
  bool AfterVerdict = false;
};

}  // namespace db
