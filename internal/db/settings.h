// The orchestrator's run-time settings: one typed row.
#pragma once

#include <cstdint>

#include "internal/db/sqlite.h"
#include "internal/platform/errors.h"

namespace db {

// Bounds of Settings::SelfCheckMaxAttempts, both included.
inline constexpr int64_t MinSelfCheckMaxAttempts = 1;
inline constexpr int64_t MaxSelfCheckMaxAttempts = 50;

// Whether a settle delay leaves the self-check inside the lease: refuses a
// negative delay ("fip_settle_seconds must be >= 0") and one whose sum with
// the self-check time-out is not below the lease TTL ("fip_settle_seconds (%d)
// + self_check_timeout_seconds (%d) must be < lease_ttl_seconds (%d)"), both
// ErrValidation. A sum past the int64 range counts as not below.
platform::Status CheckSettleDelay(int64_t settle_seconds, int64_t self_check_timeout_seconds,
                                  int64_t lease_ttl_seconds);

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
