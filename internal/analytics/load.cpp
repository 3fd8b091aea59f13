#include <algorithm>
#include <functional>
#include <iterator>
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

// Orders registry ids and digests by registry id.
struct RegistryLess {
  static int64_t of(int64_t reg) { return reg; }
  static int64_t of(const db::StoredRunDigest& d) { return d.RegistryID; }
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const {
    return of(a) < of(b);
  }
};

// Ranges of registry ids that cover `walk` (ascending) and no registry id of
// `results` (ascending) outside it, at most kWalkChunk of `walk` each, so that
// reading the checks of a few scattered addresses reads no one else's.
std::vector<IDRange> walkStretches(const std::vector<int64_t>& results, const std::vector<int64_t>& walk) {
  std::vector<IDRange> out;
  size_t n = 0;
  for (size_t i = 0; i < walk.size(); i++) {
    bool extend = !out.empty() && n < kWalkChunk;
    if (extend) {
      // Any result strictly between the last id and this one, not walked, ends the stretch.
      auto from = std::upper_bound(results.begin(), results.end(), walk[i - 1]);
      auto to = std::lower_bound(results.begin(), results.end(), walk[i]);
      extend = from == to;
    }
    if (!extend) {
      out.push_back({walk[i], walk[i]});
      n = 0;
    }
    out.back().hi = walk[i];
    n++;
  }
  return out;
}

}  // namespace

platform::Result<Analysis> Load(const platform::ContextPtr& ctx, db::DB& store, int64_t run_id,
                                const std::optional<platform::IPPrefix>& prefix) {
  Input in;
  // The data version is read before anything of the run: a write that lands
  // while the run is read then changes it, so the digests made from what was
  // read are never kept under a version that already counts that write.
  PLATFORM_ASSIGN_OR_RETURN(const std::string version, store.RunDataVersion(ctx, run_id));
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
  const std::vector<IDRange> ranges = walkRanges(results, counted, !prefix);
  // Reads the checks of the ranges, folds them into one digest per address
  // and hands each to fn. They come by registry id and cycle, so one cursor
  // finds each check's result.
  std::vector<int64_t> resultIDs(results.size());
  for (size_t i = 0; i < results.size(); i++) resultIDs[i] = results[i].RegistryID;
  auto resultOf = [&](int64_t reg) -> std::optional<size_t> {
    auto it = std::lower_bound(resultIDs.begin(), resultIDs.end(), reg);
    if (it == resultIDs.end() || *it != reg) return std::nullopt;
    return static_cast<size_t>(it - resultIDs.begin());
  };
  auto walkChecks = [&](const std::vector<IDRange>& walk_ranges,
                        const std::function<void(const db::RunDigest&)>& fn) -> platform::Status {
    db::RunDigestBuilder b;
    // The checks come by address: its result is looked up once.
    std::optional<int64_t> reg, cycle;
    for (const IDRange& r : walk_ranges) {
      PLATFORM_RETURN_IF_ERROR(store.EachRunCheck(ctx, run_id, r.lo, r.hi, [&](const db::RunCheck& c) {
        if (reg != c.RegistryID) {
          reg = c.RegistryID;
          cycle.reset();
          if (auto i = resultOf(c.RegistryID)) cycle = results[*i].CycleID;
        }
        if (const db::RunDigest* d = b.Add(c, cycle)) fn(*d);
      }));
      if (const db::RunDigest* d = b.Finish()) fn(*d);
    }
    return platform::OK();
  };

  PLATFORM_ASSIGN_OR_RETURN(db::RunDigestCoverage coverage, store.GetRunDigestCoverage(ctx, run_id));
  if (!coverage.Covered) {
    // No digests for this run yet: its checks are read, a range of registry
    // ids at a time, so that no single walk holds the store's connection for
    // long; the whole run's ranges reach every address with checks, so the
    // rechecked count is taken on the way.
    in.EachDigest = [&](const DigestStep& step) -> platform::Status {
      int64_t recheckedN = 0;
      PLATFORM_RETURN_IF_ERROR(walkChecks(ranges, [&](const db::RunDigest& d) {
        if (d.Rechecked) recheckedN++;
        if (auto i = resultOf(d.RegistryID); i && counted[*i]) step(d);
      }));
      if (!prefix) in.Rechecked = recheckedN;
      return platform::OK();
    };
    return Compute(in);
  }

  // The run's digests stand for its checks, but for the addresses listed
  // stale: those have their checks read, and the digests made from them are
  // kept for the next report.
  const std::vector<int64_t>& stale = coverage.Stale;
  auto isStale = [&](int64_t reg) { return std::binary_search(stale.begin(), stale.end(), reg); };
  in.EachDigest = [&](const DigestStep& step) -> platform::Status {
    int64_t recheckedN = 0;
    std::vector<bool> misfit(results.size());  // a digest of another cycle than the result's
    size_t cur = 0;
    auto fromStore = [&](const db::RunDigest& d) {
      if (isStale(d.RegistryID)) return;
      if (d.Rechecked) recheckedN++;
      while (cur < results.size() && results[cur].RegistryID < d.RegistryID) cur++;
      if (cur == results.size() || results[cur].RegistryID != d.RegistryID || !counted[cur]) return;
      if (d.CycleID == results[cur].CycleID) {
        step(d);
      } else {
        misfit[cur] = true;
      }
    };
    for (const IDRange& r : ranges) PLATFORM_RETURN_IF_ERROR(store.EachRunDigest(ctx, run_id, r.lo, r.hi, fromStore));

    // What is read from the checks: the stale addresses (those in scope, or
    // all of the run for the rechecked count) and any digest that did not fit.
    std::vector<int64_t> walk;
    for (int64_t reg : stale) {
      auto i = resultOf(reg);
      if (!prefix || (i && counted[*i])) walk.push_back(reg);
    }
    for (size_t i = 0; i < results.size(); i++) {
      if (misfit[i]) walk.push_back(results[i].RegistryID);
    }
    std::sort(walk.begin(), walk.end());
    walk.erase(std::unique(walk.begin(), walk.end()), walk.end());

    // The digests made are kept stretch by stretch as the walk goes, so that
    // no more than one stretch of them is held; those of addresses left
    // without checks are dropped. Each is kept only while nothing changed the
    // run since its data version was read; once one stretch could not be,
    // none after it is tried. A report is not failed for a digest it could
    // not keep.
    std::vector<db::StoredRunDigest> made;
    bool keep = true;
    auto fromChecks = [&](const db::RunDigest& d) {
      if (!std::binary_search(walk.begin(), walk.end(), d.RegistryID)) return;
      if (isStale(d.RegistryID) && d.Rechecked) recheckedN++;
      if (auto i = resultOf(d.RegistryID); i && counted[*i]) step(d);
      if (keep) made.push_back(db::ToStored(d));
    };
    for (const IDRange& r : walkStretches(resultIDs, walk)) {
      made.clear();
      PLATFORM_RETURN_IF_ERROR(walkChecks({r}, fromChecks));
      if (!keep) continue;
      // The walked addresses of the stretch that made no digest (made is in
      // registry order, as the walk went).
      const auto lo = std::lower_bound(walk.begin(), walk.end(), r.lo);
      const auto hi = std::upper_bound(walk.begin(), walk.end(), r.hi);
      std::vector<int64_t> gone;
      std::set_difference(lo, hi, made.begin(), made.end(), std::back_inserter(gone), RegistryLess{});
      if (made.empty() && gone.empty()) continue;
      auto kept = store.PutRunDigests(ctx, run_id, version, made, gone);
      keep = kept && *kept;
    }
    if (!prefix) in.Rechecked = recheckedN;
    return platform::OK();
  };
  return Compute(in);
}

}  // namespace analytics
