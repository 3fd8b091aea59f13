// Registry statistics: the per-target or per-site breakdown of the counted
// checks, their trend over finalized check runs, and the addresses whose
// checks always passed over a period of runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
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

// One check of a breakdown's list, its texts seen in the list that holds it.
struct ListedCheck {
  std::string_view IPAddress;
  std::string_view ValidatorID;
  std::string_view Source;
  std::string_view CheckType;
  std::string_view Target;
  bool Success = false;
  int64_t LatencyMS = 0;
  std::string_view Detail;
  WallTime CheckedAt{};
};

// The checks of a breakdown's list, kept small while a large list is read,
// sorted and written: each check's own texts (address, detail) in one arena,
// the texts that repeat over many checks (validator, source, check type,
// target) once each, and a fixed record per check. The views of a
// ListedCheck stay valid while the list lives and is not added to.
class ListedChecks {
 public:
  ListedChecks() = default;
  // The interned texts are seen through views into the list's own strings.
  ListedChecks(const ListedChecks&) = delete;
  ListedChecks& operator=(const ListedChecks&) = delete;
  ListedChecks(ListedChecks&&) = default;
  ListedChecks& operator=(ListedChecks&&) = default;

  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  // The check at place i of the list's order.
  ListedCheck operator[](size_t i) const { return at(order_.empty() ? i : order_[i]); }

  // Adds a check from nine columns starting at `at`: address, validator,
  // source, check type, target, success, latency, detail, checked at. A
  // checked-at time that does not parse fails and adds nothing.
  Status Append(const Row& row, int at);
  // The check in the order it was added (before Order).
  ListedCheck Added(size_t i) const { return at(i); }
  // Puts the checks in the order of `order`, a permutation of the indexes
  // in the order of adding.
  void Order(std::vector<uint32_t> order) { order_ = std::move(order); }

 private:
  struct Item {
    uint64_t texts_at = 0;  // the address, then the detail, in arena_
    uint32_t ip_size = 0;
    uint32_t detail_size = 0;
    uint32_t validator = 0, source = 0, check_type = 0, target = 0;  // into texts_
    int64_t latency_ms = 0;
    WallTime checked_at{};
    bool success = false;
  };

  // The target of a check that targets its own address (an inbound check)
  // is not kept again.
  static constexpr uint32_t kTheAddress = UINT32_MAX;
  enum Shared { kValidator, kSource, kCheckType, kTarget, kShared };

  ListedCheck at(size_t i) const;
  // The id of the text kept once, tried first against the same field of the
  // check added last (checks of one address share most of them).
  uint32_t intern(Shared field, std::string_view text);

  std::string arena_;
  std::deque<std::string> texts_;  // never moves what it holds
  std::unordered_map<std::string_view, uint32_t> text_ids_;
  uint32_t last_[kShared] = {kTheAddress, kTheAddress, kTheAddress, kTheAddress};
  std::deque<Item> items_;  // grows without a second copy of itself
  std::vector<uint32_t> order_;  // empty: the order of adding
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
