#include <algorithm>
#include <limits>

#include "internal/analytics/analysis.h"
#include "internal/db/db.h"

namespace analytics {

namespace {

// Registry ids lo to hi, both included.
struct IDRange {
  int64_t lo = 0;
  int64_t hi = 0;
};

// The stretches of the results (ascending registry id) that one walk each
// covers: at most kWalkChunk results whose `walked` flag is set, with no
// result between them whose flag is clear. With `everything`, the stretches
// reach from the lowest id to the highest, so that every check of the run
// is read, also those of addresses without a result.
std::vector<IDRange> walkRanges(const std::vector<db::RunResult>& results, const std::vector<bool>& walked,
                                bool everything) {
  constexpr int64_t kLowest = std::numeric_limits<int64_t>::min();
  constexpr int64_t kHighest = std::numeric_limits<int64_t>::max();
  std::vector<IDRange> out;
  if (everything) {
    for (size_t i = 0; i < results.size(); i += kWalkChunk) {
      const size_t last = std::min(results.size(), i + kWalkChunk) - 1;
      out.push_back({i == 0 ? kLowest : results[i - 1].RegistryID + 1,
                     last + 1 == results.size() ? kHighest : results[last].RegistryID});
    }
    if (out.empty()) out.push_back({kLowest, kHighest});
    return out;
  }
  size_t n = 0;  // results in the open stretch
  for (size_t i = 0; i < results.size(); i++) {
    if (!walked[i]) {
      n = 0;
      continue;
    }
    if (n == 0 || n == kWalkChunk) {
      out.push_back({results[i].RegistryID, results[i].RegistryID});
      n = 0;
    }
    out.back().hi = results[i].RegistryID;
    n++;
  }
  return out;
}

}  // namespace

platform::Result<Analysis> Load(const platform::ContextPtr& ctx, db::DB& store, int64_t run_id,
                                const std::optional<platform::IPPrefix>& prefix) {
  Input in;
  PLATFORM_ASSIGN_OR_RETURN(in.Run, store.GetRun(ctx, run_id));
  PLATFORM_ASSIGN_OR_RETURN(in.Results, store.ListRunResults(ctx, run_id));
  PLATFORM_ASSIGN_OR_RETURN(in.Subnets, store.ListSubnets(ctx));
  PLATFORM_ASSIGN_OR_RETURN(auto sites, store.ListSites(ctx));
  for (const auto& s : sites) in.SiteNames[s.Index] = s.SiteID;
  in.Subnet = prefix;
  // A narrowed report still counts the rechecked addresses of the whole
  // run; the whole run's walk counts them on the way.
  if (prefix) {
    PLATFORM_ASSIGN_OR_RETURN(in.Rechecked, store.CountRecheckedInRun(ctx, run_id));
  }

  // The addresses whose checks count: those in scope that were not
  // cancelled (the checks of a cancelled address are ignored anyway).
  const std::vector<db::RunResult>& results = in.Results;
  std::vector<bool> counted(results.size());
  for (size_t i = 0; i < results.size(); i++) {
    const auto& r = results[i];
    if (r.Verdict == kVerdictCancelled) continue;
    if (prefix) {
      auto ip = platform::IPAddr::Parse(r.IPAddress);
      if (!ip || !prefix->Contains(*ip)) continue;
    }
    counted[i] = true;
  }
  // The checks are read a range of registry ids at a time, so that no single
  // walk holds the store's connection for long. They come by registry id and
  // cycle, so one cursor over the results finds each check's result, and an
  // address whose checks span more than one cycle shows as a change of
  // cycle within its id.
  const std::vector<IDRange> ranges = walkRanges(results, counted, !prefix);
  in.Each = [&](const CheckStep& step) -> platform::Status {
    size_t cur = 0;
    int64_t last_reg = 0, last_cycle = 0;
    bool seen = false, rechecked = false;
    int64_t recheckedN = 0;
    auto each = [&](const db::RunCheck& c) {
      if (!seen || c.RegistryID != last_reg) {
        seen = true;
        rechecked = false;
        last_reg = c.RegistryID;
        last_cycle = c.CycleID;
      } else if (c.CycleID != last_cycle && !rechecked) {
        rechecked = true;
        recheckedN++;
      }
      while (cur < results.size() && results[cur].RegistryID < c.RegistryID) cur++;
      if (cur == results.size() || results[cur].RegistryID != c.RegistryID) return;
      if (!counted[cur] || results[cur].CycleID != c.CycleID) return;
      step(c);
    };
    for (const IDRange& r : ranges) PLATFORM_RETURN_IF_ERROR(store.EachRunCheck(ctx, run_id, r.lo, r.hi, each));
    if (!prefix) in.Rechecked = recheckedN;
    return platform::OK();
  };
  return Compute(in);
}

}  // namespace analytics
