// The compact text form of durations used in log lines and messages:
// "1h2m3.5s", "1m30s", "250ms", "1.5µs", "0s".
#pragma once

#include <cstdint>
#include <string>

#include "internal/platform/clock.h"

namespace platform {

std::string FormatDuration(Duration d);

// Configured seconds become durations and time points here and nowhere else,
// so that no value, however large, wraps around.

// The most seconds CappedSeconds keeps as they are: 200 years, so that adding
// such a span to a time of this century cannot overflow.
inline constexpr int64_t kMaxCappedSeconds = int64_t{200} * 365 * 24 * 3600;

// `seconds` as a duration, capped at kMaxCappedSeconds either way.
inline Duration CappedSeconds(int64_t seconds) {
  constexpr int64_t cap = kMaxCappedSeconds;
  return std::chrono::seconds(seconds > cap ? cap : seconds < -cap ? -cap : seconds);
}

// `minutes` as a duration, capped as CappedSeconds is.
inline Duration CappedMinutes(int64_t minutes) {
  constexpr int64_t cap = int64_t{200} * 365 * 24 * 60;
  return CappedSeconds((minutes > cap ? cap : minutes < -cap ? -cap : minutes) * 60);
}

// t moved by d, held at the ends of the time point's range instead of
// wrapping around them.
template <typename TimePoint>
TimePoint AddCapped(TimePoint t, Duration d) {
  using Rep = typename TimePoint::rep;
  const auto step = std::chrono::duration_cast<typename TimePoint::duration>(d).count();
  Rep sum{};
  if (__builtin_add_overflow(t.time_since_epoch().count(), step, &sum)) {
    return step > 0 ? TimePoint::max() : TimePoint::min();
  }
  return TimePoint(typename TimePoint::duration(sum));
}

// The time point `seconds` after t, or before t.
template <typename TimePoint>
TimePoint SecondsAfter(TimePoint t, int64_t seconds) {
  return AddCapped(t, CappedSeconds(seconds));
}
template <typename TimePoint>
TimePoint SecondsBefore(TimePoint t, int64_t seconds) {
  return AddCapped(t, -CappedSeconds(seconds));
}

}  // namespace platform
