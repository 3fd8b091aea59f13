// The stored row of the automatic cycle: its settings and its progress, kept
// so that the cycle survives a restart of the control service.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/db/sqlite.h"

namespace db {

// The shortest interval between runs that the store accepts.
inline constexpr int64_t MinAutoCycleIntervalSeconds = 60;

// Phases of the automatic cycle.
inline constexpr std::string_view kAutoCyclePhaseIdle = "idle";
inline constexpr std::string_view kAutoCyclePhaseScanning = "scanning";
inline constexpr std::string_view kAutoCyclePhaseRunning = "running";
inline constexpr std::string_view kAutoCyclePhaseWaiting = "waiting";

// How a run ended (the store accepts any text).
inline constexpr std::string_view kAutoCycleOutcomeStopped = "stopped";
inline constexpr std::string_view kAutoCycleOutcomeError = "error";
inline constexpr std::string_view kAutoCycleOutcomeNoFreeIPs = "no_free_ips";
inline constexpr std::string_view kAutoCycleOutcomeTimeout = "timeout";
inline constexpr std::string_view kAutoCycleOutcomeCompleted = "completed";

// Whether the text is exactly one of the four phases (lower case).
bool IsValidAutoCyclePhase(std::string_view phase);

// The whole auto_cycle row.
struct AutoCycle {
  bool Enabled = false;
  int64_t IntervalSeconds = 0;
  int64_t MaxRunSeconds = 0;  // 0: no limit
  std::string Phase;
  std::optional<WallTime> RunStartedAt;  // only in phase running
  std::optional<WallTime> NextRunAt;
  std::optional<WallTime> LastRunStartedAt;
  std::optional<WallTime> LastRunFinishedAt;
  std::string LastOutcome;  // "" before the first run
  std::string LastError;
  int64_t LastScannedFree = 0;
  int64_t RunsTotal = 0;  // runs that ended completed
};

// The part of the row that the cycle's steps write: neither the switch nor
// the two settings.
struct AutoCycleState {
  std::string Phase;
  std::optional<WallTime> RunStartedAt;
  std::optional<WallTime> NextRunAt;
  std::optional<WallTime> LastRunStartedAt;
  std::optional<WallTime> LastRunFinishedAt;
  std::string LastOutcome;
  std::string LastError;
  int64_t LastScannedFree = 0;
  int64_t RunsTotal = 0;
};

}  // namespace db
