// Shared texts of the registry, analytics and comparison pages: run labels,
// digit grouping, short local times, run durations and the filter links.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/dashboard/dto.h"
#include "internal/platform/http_server.h"
#include "internal/platform/url.h"

namespace dashboard {

// The broken-down local time of `t` (localtime_r in the process's zone).
struct localTime {
  int Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0;
};
localTime toLocal(WallTime t);

// "авто" for the automatic kind, "ручной" for any other.
std::string kindLabel(std::string_view kind);
// Decimal digits with a no-break space (U+00A0) between groups of three.
std::string groupThousands(int64_t n);
// Local "DD.MM.YYYY HH:MM".
std::string fmtShort(WallTime t);
// "меньше минуты", "%d мин" or "%d ч %d мин" of a span rounded to minutes.
std::string fmtRunDuration(Duration d);
// The text a run select shows for `run`; its pass share counts the addresses
// with a verdict (cancelled ones left out, as in the run's report).
std::string runLabel(const analyticsRun& run);
// The first `run` query value when it is a decimal number above 0.
std::optional<int64_t> parseRunParam(const platform::Request& r);
// "/analytics?..." with the filter's keys and `run` set to `run_id`.
std::string analyticsURL(int64_t run_id, const registryQuery& f);
// "/analytics/compare?..." with the filter's keys and `target` set.
std::string compareURL(int64_t target, const registryQuery& f);

// The registry filter's query keys (q, last_result, run, subnet, direction,
// protocol), empty values and a non-positive run left out.
platform::QueryValues registryFilterValues(const registryQuery& f);

}  // namespace dashboard
