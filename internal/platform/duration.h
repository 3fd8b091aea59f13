// The compact text form of durations used in log lines and messages:
// "1h2m3.5s", "1m30s", "250ms", "1.5µs", "0s".
#pragma once

#include <cstdint>
#include <string>

#include "internal/platform/clock.h"

namespace platform {

std::string FormatDuration(Duration d);

// `seconds` as a duration, capped at 200 years either way so that adding it
// to a time of this century cannot overflow.
inline Duration CappedSeconds(int64_t seconds) {
  constexpr int64_t cap = int64_t{200} * 365 * 24 * 3600;
  return std::chrono::seconds(seconds > cap ? cap : seconds < -cap ? -cap : seconds);
}

}  // namespace platform
