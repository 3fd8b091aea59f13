// The overview page: queue totals, progress and its estimate, the addresses
// in work, the next queued ones, the last completed ones, and notes on a
// running scan, the automatic cycle and diagnostic holds.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/dashboard/dto.h"
#include "internal/dashboard/server.h"
#include "internal/htmltmpl/value.h"

namespace dashboard {

inline constexpr int64_t kOverviewActiveLimit = 100;
inline constexpr int64_t kOverviewQueueLimit = 10;
inline constexpr size_t kETAMinSamples = 5;
inline constexpr int64_t kDefaultLastCompleted = 20;

struct overviewProgress {
  int64_t Total = 0;
  int64_t Done = 0;
  int64_t Active = 0;
  int64_t Queued = 0;
  int64_t Percent = 0;
  std::string ETA;  // empty: no estimate
};

struct overviewData {
  PageData Page;
  statusResponse Status;
  std::vector<ipQueueItem> ActiveItems;
  int64_t ActiveTotal = 0;
  std::vector<ipQueueItem> QueuedItems;
  int64_t QueuedTotal = 0;
  std::vector<ipQueueItem> LastCompleted;
  std::map<std::string, int64_t> Breakdown;
  int64_t LastN = 0;
  int64_t PollSeconds = 0;
  std::string Query;
  std::string StatusFilter;
  overviewProgress Progress;
  std::optional<autoCycleDTO> AutoCycle;
  std::optional<scanStatusDTO> Scan;
  int64_t Diagnostics = 0;
  // The totals and lists were read; a failed load shows its figures as "—"
  // rather than as an empty queue.
  bool Loaded = false;
};

// Totals, share done and, when allowed, the time left estimated from the
// aggregation times of `completed` (newest first).
overviewProgress computeProgress(const statusResponse& status, const std::vector<ipQueueItem>& completed,
                                 bool allowEstimate);

htmltmpl::Record toValue(const overviewData& d, WallTime now);

}  // namespace dashboard
