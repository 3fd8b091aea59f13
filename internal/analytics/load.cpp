#include <algorithm>

#include "internal/analytics/analysis.h"
#include "internal/db/db.h"

namespace analytics {

platform::Result<Analysis> Load(const platform::ContextPtr& ctx, db::DB& store, int64_t run_id,
                                const std::optional<platform::IPPrefix>& prefix) {
  Input in;
  PLATFORM_ASSIGN_OR_RETURN(in.Run, store.GetRun(ctx, run_id));
  PLATFORM_ASSIGN_OR_RETURN(in.Results, store.ListRunResults(ctx, run_id));
  PLATFORM_ASSIGN_OR_RETURN(in.Subnets, store.ListSubnets(ctx));
  PLATFORM_ASSIGN_OR_RETURN(auto sites, store.ListSites(ctx));
  for (const auto& s : sites) in.SiteNames[s.Index] = s.SiteID;
  PLATFORM_ASSIGN_OR_RETURN(in.Rechecked, store.CountRecheckedInRun(ctx, run_id));
  in.Subnet = prefix;

  // The addresses whose checks count: those in scope that were not
  // cancelled (the checks of a cancelled address are ignored anyway). They
  // are read a chunk at a time, so that no single walk holds the store's
  // connection for long; the checks come in no fixed order either way.
  std::vector<int64_t> ids;
  ids.reserve(in.Results.size());
  for (const auto& r : in.Results) {
    if (r.Verdict == kVerdictCancelled) continue;
    if (prefix) {
      auto ip = platform::IPAddr::Parse(r.IPAddress);
      if (!ip || !prefix->Contains(*ip)) continue;
    }
    ids.push_back(r.RegistryID);
  }
  in.Each = [&](const CheckStep& step) -> platform::Status {
    for (size_t i = 0; i < ids.size(); i += kWalkChunk) {
      std::vector<int64_t> chunk(ids.begin() + i, ids.begin() + std::min(ids.size(), i + kWalkChunk));
      PLATFORM_RETURN_IF_ERROR(store.EachRunCheck(ctx, run_id, chunk, step));
    }
    return platform::OK();
  };
  return Compute(in);
}

}  // namespace analytics
