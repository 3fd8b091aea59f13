/*
 * Builds the version text of a run's analysis and serves analyses from a bounded map under a
 * mutex. The caller makes the version from freshly read rows and hands it to get, which compares
 * it as plain text with the stored one. A different version counts as a miss, so stale entries
 * need no separate step to drop them.
 */
#include "internal/httpapi/analytics_cache.h"

#include <algorithm>

#include "internal/httpapi/server.h"
#include "internal/platform/json.h"
#include "internal/platform/timetext.h"

namespace httpapi {

std::string analyticsVersion(const db::CheckRun& run, std::string_view run_data_version,
                             const std::vector<db::Subnet>& subnets, const std::vector<db::Site>& sites) {
  const nlohmann::json head = {run.ID, run.Kind, run.State, platform::FormatTimeText(run.StartedAt),
                               run.FinalizedAt ? platform::FormatTimeText(*run.FinalizedAt) : ""};
  nlohmann::json subs = nlohmann::json::array();
  for (const auto& s : subnets) subs.push_back({s.CIDR, s.Label});
  nlohmann::json slots = nlohmann::json::array();
  for (const auto& s : sites) slots.push_back({s.Index, s.SiteID});
  // The JSON arrays quote every text, so the parts cannot run into each other.
  return platform::DumpJSON(head) + "#" + std::string(run_data_version) + "#" + platform::DumpJSON(subs) + "#" +
         platform::DumpJSON(slots);
}

platform::Result<std::shared_ptr<const analytics::Analysis>> analyticsCache::get(const analyticsKey& key,
                                                                                 const std::string& version,
                                                                                 const Loader& load) {
  platform::MutexLock lk(mu_);
  // Each call takes its own clock value under the lock, so no two entries tie for oldest.
  clock_++;
  auto it = entries_.find(key);
  if (it != entries_.end() && it->second.version == version) {
    it->second.used = clock_;
    return it->second.an;
  }
  // The lock is held here, so load must not call back into this cache.
  auto an = load();
  if (!an) return platform::Fail(std::move(an.error()));
  auto shared = std::make_shared<const analytics::Analysis>(std::move(*an));
  // A stale entry of the same key is overwritten below without growing the map, so it must not
  // cost another key its place.
  if (it == entries_.end() && entries_.size() >= analyticsCacheMax) {
    auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                   [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
    entries_.erase(oldest);
  }
  entries_[key] = entry{version, shared, clock_};
  return shared;
}

size_t analyticsCache::size() const {
  platform::MutexLock lk(mu_);
  return entries_.size();
}

}  // namespace httpapi
