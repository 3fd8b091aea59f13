// The orchestrator's run-time settings: one typed row.
#pragma once

#include <cstdint>

#include "internal/db/sqlite.h"

namespace db {

// Bounds of Settings::SelfCheckMaxAttempts, both included.
inline constexpr int64_t MinSelfCheckMaxAttempts = 1;
inline constexpr int64_t MaxSelfCheckMaxAttempts = 50;

// The settings row.
struct Settings {
  // Pause after a floating IP is associated before the self-check may start.
  int64_t FIPSettleSeconds = 0;
  // Newest check cycles of history kept per address; 0 keeps all.
  int64_t HistoryRetentionCycles = 0;
  // Self-check failures of one address after which it fails.
  int64_t SelfCheckMaxAttempts = 5;
  WallTime CreatedAt{};
  WallTime UpdatedAt{};  // last change of any setting
};

}  // namespace db
